// The pipeline classes' call of the Pipeline constructor (see shared.hpp).
#include "zorv_core/pipelines/shared.hpp"

#include <pybind11/eval.h>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/package.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

// The caller's keywords, with the project of the pipeline this one is built on when the
// caller names none: results and KPI records of a pipeline built on another belong beside
// that pipeline's, not in whatever project happens to be current.
py::dict with_parent_project(const py::dict& named, const py::kwargs& kwargs) {
    py::dict keywords;
    for (const auto& [key, value] : kwargs) keywords[key] = value;
    if (keywords.contains("project") && !py::object(keywords["project"]).is_none()) return keywords;
    const char* parent_key = "parent_pipeline";
    const py::dict& holder = named.contains(parent_key) ? named : keywords;
    if (!holder.contains(parent_key)) return keywords;
    const py::object parent = holder[parent_key];
    if (parent.is_none()) return keywords;
    if (auto project = support::lookup(parent, "project"); project && !project->is_none())
        keywords["project"] = *project;
    return keywords;
}

}  // namespace

void init_pipeline_base(const py::object& self, const py::dict& named, const py::kwargs& kwargs) {
    // A keyword the base does not take is refused here, in the interpreter's words, before
    // the base's own argument check could answer in its binding layer's.
    for (const auto& [key, value] : kwargs) {
        bool known = false;
        for (const char* name :
             {"name", "steps", "store", "inherit_store", "project", "parent_pipeline", "record_to_db"})
            known = known || support::compare(key, py::str(name), Py_EQ);
        if (!known)
            support::raise(PyExc_TypeError,
                           "__init__() got an unexpected keyword argument '" + support::str_text(key) + "'");
    }
    const py::object& call = support::lazy([] {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        return py::object(py::eval("lambda init, self, named, kwargs: init(self, **named, **kwargs)", scope));
    });
    call(module_attr("pipeline", "Pipeline").attr("__init__"), self, named,
         with_parent_project(named, kwargs));
}

support::ClassBuilder& model_getters(support::ClassBuilder& builder) {
    return builder
        .method(
            "get_model_architecture",
            [](py::object self) { return self.attr("model").attr("model_architecture"); },
            "The model's unfitted estimator.")
        .method(
            "get_model_fit", [](py::object self) { return self.attr("model").attr("model_fitted"); },
            "The model's fitted estimator (None before the first fit).")
        .method(
            "get_model", [](py::object self) { return self.attr("model"); },
            "get_model() -> Model\n\nThe model.")
        .method("auto_debias", [](py::object) { return py::none(); }, "Nothing; returns None.");
}

py::object identify_segment_all_labels(const py::object& store) {
    try {
        return store.attr(keys::kAllSegmentLabels);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    // Kept as it is (lower-case first letter).
    support::raise(PyExc_AttributeError, "there is no mask available for the segment");
}

py::tuple identify_segment_by_label(const py::object& store, const py::object& name) {
    if (!support::contains(store.attr(keys::kAllSegmentLabels), name))
        // Kept as it is ("definedby").
        support::raise(PyExc_ValueError,
                       support::str_text(name) + " not in the segments definedby the identify method");
    py::object masks, dataset;
    try {
        masks = store.attr(keys::kSegmentLabels);
        dataset = store.attr(keys::kDataset);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        support::raise(PyExc_AttributeError, "There is no mask available for the segment");
    }
    const py::object mask = masks[name];
    return py::make_tuple(dataset.attr("x_train")[mask], dataset.attr("y_train")[mask],
                          dataset.attr("protected_train")[mask]);
}

}  // namespace zorv
