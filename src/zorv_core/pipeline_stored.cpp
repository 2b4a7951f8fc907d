// The stored form of a pipeline: the bytes the database keeps of it.
//
// A stored pipeline holds settings, results and reports, never the data it worked on nor a
// model's fit. The form is taken in one pickling pass over everything the pipeline reaches
// (its members, its steps, its store and the store's parents, the pipelines it refers to and
// theirs), with a pickler that puts a stand-in in place of each of these, wherever it is met:
//
//   a data set (Dataset)                    None
//   an estimator that predicts              its settings: scikit-learn's clone, a new unfitted
//                                           estimator with the same parameters; None when it
//                                           has no parameters to tell its settings from its
//                                           fit, or cannot be cloned
//   a model wrapper (Model)                 the same wrapper without its fit (model_fitted None)
//                                           and with its estimator's settings, as above
//   a step's arrays, frames and series      None: they are the rows the step was pointed at;
//                                           its other attributes are its settings
//
// Loaders leave their data out by themselves, and stores their data-set, model and loader
// entries. Only the stored form goes through this pass: pickling a live object anywhere else
// (pickle.dumps, save_obj) keeps everything it holds.
#include "zorv_core/pipeline_stored.hpp"

#include <optional>
#include <utility>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

using stored::name_of;
using stored::protocol;
using stored::step_without_rows;
using stored::type_has;

// A reduce value that restores as None.
const py::object& none_stand_in() {
    return support::lazy([] { return py::object(py::make_tuple(py::type::of(py::none()), py::tuple())); });
}

// The reduce value `obj` gives of itself, with `change` applied to a copy of its state when
// that state is an instance dictionary (unchanged when it has none: it holds nothing); nothing
// when it pickles its state in a form of its own.
template <typename Change>
std::optional<py::object> with_state(const py::handle& obj, Change&& change) {
    py::object reduced = obj.attr("__reduce_ex__")(protocol());
    if (!PyTuple_Check(reduced.ptr()) || PyTuple_GET_SIZE(reduced.ptr()) < 3) return std::nullopt;
    const auto parts = py::reinterpret_borrow<py::tuple>(reduced);
    if (parts[2].is_none()) return reduced;
    if (!PyDict_Check(parts[2].ptr())) return std::nullopt;
    py::dict state = py::reinterpret_borrow<py::dict>(parts[2]).attr("copy")();
    std::forward<Change>(change)(state);
    py::list rebuilt(parts);
    rebuilt[2] = state;
    return py::tuple(rebuilt);
}

// An estimator's settings are what scikit-learn's clone keeps of it: a new, unfitted estimator
// built from its parameters. An object without parameters, or one that cannot be cloned, has
// nothing that tells its settings from its fit: None.
py::object settings_of(const py::handle& estimator) {
    if (!type_has(estimator, name_of<"get_params">()) || !type_has(estimator, name_of<"fit">()))
        return py::none();
    try {
        return support::lazy_attr<"sklearn.base", "clone">()(estimator);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// A wrapper keeps the settings of its estimator and leaves its fit out. An estimator that
// predicts is replaced by this pass wherever it is met; any other (an object whose fit returns
// the trained estimator) is replaced here. A wrapper that keeps its state its own way may hide
// the fit anywhere: it is left out.
py::object model_without_fit(const py::handle& model) {
    auto reduced = with_state(model, [](py::dict& state) {
        if (state.contains("model_fitted")) state["model_fitted"] = py::none();
        if (!state.contains("model_architecture")) return;
        py::object architecture = state["model_architecture"];
        if (!architecture.is_none() && !type_has(architecture, name_of<"predict">()))
            state["model_architecture"] = settings_of(architecture);
    });
    return reduced ? *reduced : none_stand_in();
}

// A predicting estimator's stand-in: its settings, or None when it has none.
py::object estimator_stand_in(const py::handle& estimator) {
    py::object settings = settings_of(estimator);
    return settings.is_none() ? none_stand_in() : py::object(settings.attr("__reduce_ex__")(protocol()));
}

// The pickler's hook, asked for every object but the plain containers and atoms: a stand-in's
// reduce value, or NotImplemented for an object pickled as it is.
py::object stored_form_pickler_reducer_override(py::object /*self*/, py::object obj) {
    if (PyType_Check(obj.ptr())) return not_implemented();
    if (auto reduced = stored::stand_in_reduced(obj)) return *reduced;
    if (py::isinstance(obj, support::lazy([] { return module_attr("dataset", "Dataset"); })))
        return none_stand_in();
    if (py::isinstance(obj, support::lazy([] { return module_attr("model", "Model"); })))
        return model_without_fit(obj);
    if (py::isinstance(obj, support::lazy([] { return module_attr("pipeline", "Step"); })))
        return step_without_rows(obj);
    if (type_has(obj, name_of<"predict">())) return estimator_stand_in(obj);
    return not_implemented();
}

}  // namespace

py::bytes stored_form(const py::object& pipeline) {
    py::object buffer = support::lazy_attr<"io", "BytesIO">()();
    module_attr("pipeline", "_StoredFormPickler")(buffer, protocol()).attr("dump")(pipeline);
    return buffer.attr("getvalue")();
}

void define_stored_form_pickler(py::module_& m) {
    support::ClassBuilder(m, "_StoredFormPickler",
                          "Pickles a pipeline for the database: its data sets, the fits of its models\n"
                          "and its steps' rows are left out wherever they are reached.")
        .base(support::lazy_attr<"pickle", "Pickler">())
        .method("reducer_override", &stored_form_pickler_reducer_override, py::arg("obj"))
        .build();
    stored::define_rows_stand_in(m);
}

}  // namespace zorv
