// The conventions every pipeline class follows (see conventions.hpp).
#include "zorv_core/pipelines/conventions.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/bias_values.hpp"
#include "zorv_core/dataset_loader.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::pipelines {

using support::truthy;

namespace {

// Logged when a pipeline is given a model that is already fitted; kept as it is.
constexpr const char* kFittedModelWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you "
    "used to train the model and you pass on just the training/validation/test split without passing on "
    "which was your validation dataset when you fitted the model, some observations that were previously in "
    "train can now be in test - which can skew your results";

py::object base_init() { return pipeline_type().attr("__init__"); }

// The project of the pipeline this one is built on, when the keywords name no project:
// results and KPI records of a pipeline built on another belong beside that pipeline's, not
// in whatever project happens to be current.
void take_parent_project(py::dict& keywords) {
    // A project given as anything but None always wins. Without a parent, with a None parent, or
    // with a parent whose project is missing or None, the keywords stay as they are. For example,
    // {parent_pipeline: p} where p.project is 'x' becomes {parent_pipeline: p, project: 'x'}.
    if (keywords.contains("project") && !py::object(keywords["project"]).is_none()) return;
    if (!keywords.contains("parent_pipeline")) return;
    const py::object parent = keywords["parent_pipeline"];
    if (parent.is_none()) return;
    if (auto project = support::lookup(parent, "project"); project && !project->is_none())
        keywords["project"] = *project;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Classes and the base constructor.

support::ClassBuilder pipeline_class(py::handle module, const char* name, const char* type, const char* doc) {
    // Each class made here derives from Pipeline and carries its type text as the class entry
    // TYPE. The builder is handed back so the caller can add methods and groups to it.
    support::ClassBuilder builder(module, name, doc);
    builder.base(pipeline_type()).entry("TYPE", py::str(type));
    return builder;
}

// The named keywords are gathered into a dict and merged with the caller's further ones against
// the base __init__. The parent's project is filled in only after the merge, so `parent_pipeline`
// and `project` count whether they came from the named keywords or the further ones. Only then is
// the base __init__ run, with the whole merged set.
void init_base(const py::object& self, std::initializer_list<BaseKeyword> named, const py::kwargs& further) {
    py::dict own;
    for (const auto& [name, value] : named) own[name] = value;
    py::dict keywords = support::merge_keywords(base_init(), own, further);
    take_parent_project(keywords);
    base_init()(self, **keywords);
}

// ---------------------------------------------------------------------------------------
// Declared parameter types.

py::object pipeline_type() { return module_attr("pipeline", "Pipeline"); }

py::object store_type() { return module_attr("store", "Store"); }

py::object model_type() { return module_attr("model", "Model"); }

// List[Callable], the declared type of a metrics parameter.
py::object metrics_type() {
    return support::lazy_attr<"typing", "List">()[support::lazy_attr<"typing", "Callable">()];
}

// List[Union[Pipeline, Step]]: a plan may mix whole pipelines and single steps.
py::object plan_type() {
    const py::object items = support::lazy_attr<"typing", "Union">()[py::make_tuple(
        pipeline_type(), module_attr("pipeline", "Step"))];
    return support::lazy_attr<"typing", "List">()[items];
}

// ---------------------------------------------------------------------------------------
// Getters.

py::object store_entry(const py::object& pipeline, const char* key) {
    // The key is read as an attribute of the store, so a missing entry surfaces as whatever the
    // store's attribute lookup raises.
    return pipeline.attr("store").attr(key);
}

// The getters are copied into a vector because the initializer_list's storage ends with this call,
// while the returned group runs later, when a class is built.
Group store_getters(std::initializer_list<StoreGetter> getters) {
    return [getters = std::vector<StoreGetter>(getters)](support::ClassBuilder& builder) {
        for (const StoreGetter& getter : getters) {
            // The key is captured as a bare pointer, so the text it points to must outlive every
            // method made from it.
            const char* key = getter.key;
            // With a holder, the entry comes from the store of the object held under that
            // attribute (self.<holder>.store), not from the instance's own store.
            if (getter.holder)
                builder.method(
                    getter.name.c_str(),
                    [key, holder = getter.holder](py::object self) {
                        return store_entry(self.attr(holder), key);
                    },
                    getter.doc.c_str());
            else
                builder.method(
                    getter.name.c_str(), [key](py::object self) { return store_entry(self, key); },
                    getter.doc.c_str());
        }
    };
}

// The method ignores self and returns None, so classes given this group do no debiasing of their
// own.
void auto_debias(support::ClassBuilder& builder) {
    builder.method("auto_debias", [](py::object) { return py::none(); }, "Nothing; returns None.");
}

py::object data_set_of(const py::object& store, const py::object& owner) {
    // On a miss, two different messages explain why: one for a store that went through pickle, one
    // for a store that does not read through to a data pipeline's.
    if (auto dataset = support::lookup(store, keys::kDataset)) return *dataset;
    const std::string where = "There is no data set (no 'dataset' entry) in the store of the pipeline " +
                              support::str_text(owner) + " nor in the stores it reads through: ";
    if (went_through_pickle(store))
        support::raise(PyExc_RuntimeError,
                       where +
                           "a pipeline that went through pickle (sent to another process) keeps its "
                           "settings and results but no data set. Build the data pipeline where it is "
                           "used, from the table or from the loader's data set and encoded bias "
                           "parameters (loader.initial_dataset and loader.bias_params, as dataset= and "
                           "bias_params=), and build this pipeline on it");
    support::raise(PyExc_RuntimeError,
                   where +
                       "its store does not read through to its data pipeline's. A pipeline run as a "
                       "phase of another works on that pipeline's store, which here holds no data set. "
                       "Run it by itself (its run()), or give the pipeline that runs it a store that "
                       "reads through to the data pipeline's (inherit_store=data_pipeline.store)");
}

void needs_a_data_set(support::ClassBuilder& builder) {
    // The data set found is discarded: the check is only whether data_set_of raises.
    builder.method(
        "_check_before_run", [](py::object self) { data_set_of(self.attr("store"), self.attr("name")); },
        "A RuntimeError when no store of the chain holds a data set: the run then ends FAILED\n"
        "before any step runs.");
}

void check_bias_values(const py::object& dataset, const py::object& bias_params, const py::object& loader) {
    // The check is skipped only when both the data set and the bias parameters are the very
    // objects (by identity, not equality) that the parent's loader holds.
    const bool loader_data =
        !loader.is_none() && support::attr_or_none(loader, "initial_dataset").is(dataset);
    if (loader_data && support::attr_or_none(loader, "bias_params").is(bias_params)) return;
    // Beside the loader whose data set this is, with encoders, the data set is known to hold
    // their codes, whatever value was refused; elsewhere a text asked of a column that holds
    // only numbers says as much.
    const bool encoded = loader_data && !support::attr_or_none(loader, "encoder").is_none();
    // The hint is left empty in the encoded case, because the catch below then adds a loader hint
    // of its own to the message.
    const std::string codes_hint =
        encoded ? std::string()
                : "The data set holds numbers where bias_params holds a text: a loader's data set "
                  "(loader.initial_dataset) holds the codes of its encoded columns; pass the loader's "
                  "bias_params, which hold them, as bias_params=";
    const py::object protected_name = bias_params.attr("protected");
    // The protected column and the label column are each checked over both the train and the valid
    // split, against the same bias parameters.
    try {
        bias_values::check(
            {"the protected column " + support::repr_text(py::str(support::str_text(protected_name))) +
                 " of the data set",
             {dataset.attr("protected_train"), dataset.attr("protected_valid")},
             py::none(),
             codes_hint},
            {"the label column of the data set",
             {dataset.attr("y_train"), dataset.attr("y_valid")},
             py::none(),
             codes_hint},
            bias_params, bias_params);
    } catch (py::error_already_set& error) {
        // Only a ValueError in the encoded case is rewritten, keeping the original text and adding
        // the loader hint. Every other error propagates as it was.
        if (!encoded || !error.matches(PyExc_ValueError)) throw;
        support::raise(PyExc_ValueError,
                       support::str_text(error.value()) +
                           ". The loader's data set holds the codes of its encoded columns: pass the "
                           "loader's bias_params, which hold them, as bias_params=");
    }
}

void check_feature_texts(const py::object& dataset) {
    // An empty text means the feature columns hold no texts. Any other text is the refusal itself,
    // raised as a ValueError.
    const std::string refusal = dataset_loader::texts_in_features(dataset);
    if (!refusal.empty()) support::raise(PyExc_ValueError, refusal);
}

void checks_its_groups(support::ClassBuilder& builder) {
    builder.method(
        "_check_before_run",
        [](py::object self) {
            // The data set is looked up first, so a missing data set gives its RuntimeError before
            // any value check can run.
            const py::object store = self.attr("store");
            const py::object dataset = data_set_of(store, self.attr("name"));
            const py::object loader =
                support::attr_or_none(support::attr_or_none(self, "parent"), "dataset_loader");
            check_bias_values(dataset, store.attr(keys::kBiasParams), loader);
            check_feature_texts(dataset);
        },
        "A RuntimeError when no store of the chain holds a data set, and a ValueError when a\n"
        "group value or an outcome label of the store's bias parameters is not among the data\n"
        "set's values, the two of a pair are equal, or the labels hold a value besides the two\n"
        "outcome labels, or when feature columns of the data set hold texts: the run then ends\n"
        "FAILED before any step runs.");
}

void no_debias_params_by_key(support::ClassBuilder& builder) {
    builder.method(
        "get_debias_params_by_key", [](py::object, py::object) { return py::none(); }, py::arg("key"),
        "Nothing; returns None.");
}

// auto_debias is applied here too, so every class with these getters also gets an auto_debias that
// returns None.
void model_getters(support::ClassBuilder& builder) {
    builder
        .method(
            "get_model_architecture",
            [](py::object self) { return self.attr("model").attr("model_architecture"); },
            "The model's unfitted estimator.")
        .method(
            "get_model_fit", [](py::object self) { return self.attr("model").attr("model_fitted"); },
            "The model's fitted estimator (None before the first fit).")
        .method(
            "get_model", [](py::object self) { return self.attr("model"); }, "The model (a Model).")
        .apply(auto_debias);
}

namespace {

py::object segment_all_labels(py::object self) {
    const py::object store = self.attr("store");
    // Only an AttributeError from the store is turned into this message; any other error
    // propagates unchanged.
    try {
        return store.attr(keys::kAllSegmentLabels);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    // Kept as it is (lower-case first letter).
    support::raise(PyExc_AttributeError, "there is no mask available for the segment");
}

py::tuple segment_by_label(py::object self, py::object name) {
    const py::object store = self.attr("store");
    // The label list is read outside the try below, so a store without it raises the store's own
    // AttributeError here rather than the mask message.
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
    // One mask indexes x, y and protected of the training split alike, so the three returned parts
    // stay row-aligned.
    const py::object mask = masks[name];
    return py::make_tuple(dataset.attr("x_train")[mask], dataset.attr("y_train")[mask],
                          dataset.attr("protected_train")[mask]);
}

}  // namespace

Group segment_getters(const char* all_labels_doc, const char* by_label_doc) {
    // The doc pointers are captured as they are, so the texts must outlive the class being built.
    return [all_labels_doc, by_label_doc](support::ClassBuilder& builder) {
        builder.method("get_identify_segment_all_labels", &segment_all_labels, all_labels_doc)
            .method("get_identify_segment_by_label", &segment_by_label, py::arg("name"), by_label_doc);
    };
}

// ---------------------------------------------------------------------------------------
// Where the metrics stored for a run come from.

namespace {

// A class declared with `metrics_of_nearest`: its module below the package root, its name and
// the ancestor class whose metrics it reports. Names, not the class objects: a failed import
// leaves no Python object behind here, and a second import declares the same entries again.
struct MetricsSource {
    // The module path is taken below the package root, e.g. "pipelines.foo" for
    // "zorv_core.pipelines.foo".
    std::string module;
    std::string name;
    // The name of the ancestor class whose metrics are reported, kept as a bare pointer.
    const char* ancestor;
};

std::vector<MetricsSource>& metrics_sources() {
    // A function-local static, shared across the process and never cleared, so entries survive a
    // failed or repeated import of a module.
    static std::vector<MetricsSource> sources;
    return sources;
}

}  // namespace

Group metrics_of_nearest(const char* ancestor) {
    return [ancestor](support::ClassBuilder& builder) {
        // The package prefix is stripped, e.g. "zorv_core.pipelines.foo" becomes "pipelines.foo".
        // A module outside the package keeps its full name.
        std::string module = py::str(builder.module().attr("__name__"));
        constexpr std::string_view kRoot = "zorv_core.";
        if (module.starts_with(kRoot)) module.erase(0, kRoot.size());
        // A class already declared under the same module and name is not added twice, so a second
        // import does not duplicate its entry.
        for (const MetricsSource& source : metrics_sources())
            if (source.module == module && source.name == builder.name()) return;
        metrics_sources().push_back({std::move(module), builder.name(), ancestor});
    };
}

// Sources are tried in the order they were declared. The first whose class the pipeline is an
// instance of gives its ancestor, so when a subclass and its base are both declared, the one
// declared first wins.
const char* metrics_source(const py::object& pipeline) {
    for (const MetricsSource& source : metrics_sources()) {
        // The class is resolved by name through require on every call; a module lacking the name
        // is skipped.
        const auto cls = support::lookup(require(source.module), source.name.c_str());
        if (cls && py::isinstance(pipeline, *cls)) return source.ancestor;
    }
    // nullptr when no declared class matches the pipeline.
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Construction helpers.

py::object step(const char* name) { return module_attr("pipelines.steps", name); }

py::object pipeline_store(const py::object& store, const py::object& parent) {
    // A truthy store is used as it is. Otherwise a new store is made from the parent's store, or
    // from None when there is no truthy parent.
    if (truthy(store)) return store;
    return new_store(truthy(parent) ? py::object(parent.attr("store")) : py::object(py::none()));
}

void set_store_defaults(const py::object& store, std::initializer_list<const char*> lists,
                        std::initializer_list<const char*> maps) {
    const py::object set_default = store.attr("set_default");
    // A fresh object is made for each key, so no two keys share one list or dict. The
    // repaired-datasets key gets new_repaired_datasets() instead of a plain empty list.
    for (const char* key : lists)
        set_default(key,
                    std::string_view(key) == keys::kRepairedDatasets ? new_repaired_datasets() : py::list());
    for (const char* key : maps) set_default(key, py::dict());
}

py::object model_or_default(const py::object& model, const char* parameter) {
    // (an object whose truth test cannot tell, as an unfitted scikit-learn ensemble, was given)
    if (!support::truthy_or(model, true)) return module_attr("model", "DefaultRandomForestClassifier")();
    steps::check_model(model, parameter);
    return model;
}

void set_model_and_metrics(const py::object& self, const py::object& model, const py::object& metrics) {
    self.attr("model") = model_or_default(model, "model");
    // Falsy metrics, such as None or an empty list, give a new list holding only true_pos_rate,
    // made on each call so instances never share it.
    if (truthy(metrics)) {
        self.attr("metrics") = metrics;
        return;
    }
    py::list defaults;
    defaults.append(module_attr("metrics", "true_pos_rate"));
    self.attr("metrics") = defaults;
}

py::object fit_step(const py::object& dataset) {
    // The fit step is built with refit=True over the training split of the data set.
    return step("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"), py::arg("refit") = true);
}

py::object measure_step(const py::object& dataset, const py::object& bias_params, const py::object& metrics) {
    // The metrics step measures on the valid split; pred is passed as None.
    return step("CalculateMetricsStep")(py::arg("x") = dataset.attr("x_valid"), py::arg("pred") = py::none(),
                                        py::arg("label") = dataset.attr("y_valid"),
                                        py::arg("protected") = dataset.attr("protected_valid"),
                                        py::arg("bias_params") = bias_params, py::arg("metrics") = metrics);
}

void warn_when_fitted(const py::object& self) {
    // The warning is logged through the instance's own log, and only when the model is already
    // fitted.
    if (steps::model_is_fitted(self.attr("model"))) self.attr("log").attr("warning")(kFittedModelWarning);
}

}  // namespace zorv::pipelines
