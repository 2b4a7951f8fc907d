// zorv_core.pipelines.data_pipeline: the data pipeline, root of every analysis.
//
// It holds the user's data set, bias parameters and baseline model, creates the containers
// that every pipeline built on it shares (the metric maps, the KPI map, the repaired data
// sets) and, by default, fits the model, measures it, computes the false-negative KPIs and
// bins the continuous features.
#include <array>

#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"
#include "zorv_core/pipelines/shared.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

using support::truthy;

// The pipeline's warning about the protected column, kept as it is.
constexpr const char* kProtectedColumnWarning =
    "Zorv removed the column encoding the protected attribute values from the dataset. The models are fitted "
    "and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute "
    "values can "
    "be found in the protected_train or protected_valid fields of each dataset";

void data_pipeline_init(py::object self, py::object dataset_loader, py::object dataset,
                        py::object bias_params, py::object model, py::object metrics, py::object store,
                        py::object steps, const py::kwargs& kwargs) {
    if (!truthy(dataset_loader) && !truthy(dataset))
        support::raise(PyExc_ValueError,
                       "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from");
    if (truthy(dataset) && !truthy(bias_params))
        support::raise(PyExc_ValueError,
                       "A DataPipeline object needs bias parameters passed in the bias_params variable");

    self.attr("model") = truthy(model) ? model : module_attr("model", "DefaultRandomForestClassifier")();
    if (!truthy(metrics)) {
        py::list defaults;
        defaults.append(module_attr("metrics", "true_pos_rate"));
        metrics = defaults;
    }
    self.attr("metrics") = metrics;
    if (!truthy(store)) store = module_attr("store", "Store")();
    self.attr("dataset_loader") = dataset_loader;

    if (truthy(dataset)) {
        store.attr(keys::kDataset) = dataset;
        store.attr(keys::kBiasParams) = bias_params;
    } else {
        store.attr(keys::kDataset) = dataset_loader.attr("initial_dataset");
        store.attr(keys::kBiasParams) = dataset_loader.attr("bias_params");
        store.attr(keys::kEncoder) = dataset_loader.attr("encoder");
    }
    store.attr(keys::kModel) = model;
    store.attr("set_default")(keys::kRepairedDatasets, py::list());
    for (const char* key : {keys::kComputedMetrics, keys::kProtectedMetrics, keys::kDiffMetrics, keys::kKpis})
        store.attr("set_default")(key, py::dict());

    py::dict named;
    named["steps"] = steps;
    named["store"] = store;
    init_pipeline_base(self, named, kwargs);

    self.attr("add_tag")("data pipeline");
    py::object log = self.attr("log");
    if (truthy(self.attr("model").attr("model_fitted"))) log.attr("warning")(kFittedModelWarning);
    log.attr("warning")(kProtectedColumnWarning);
}

// The default step plan, built from the store at the start of the first run.
void data_pipeline_init_steps(py::object self) {
    if (truthy(self.attr("steps"))) return;
    py::object store = self.attr("store");
    py::object dataset = store.attr(keys::kDataset);
    const auto step = [](const char* name) { return module_attr("pipelines.steps", name); };
    py::list steps;
    steps.append(
        step("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"), py::arg("refit") = true));
    steps.append(step("CalculateMetricsStep")(
        py::arg("x") = dataset.attr("x_valid"), py::arg("pred") = py::none(),
        py::arg("label") = dataset.attr("y_valid"), py::arg("protected") = dataset.attr("protected_valid"),
        py::arg("bias_params") = store.attr(keys::kBiasParams), py::arg("metrics") = self.attr("metrics")));
    steps.append(step("DataPipelineKPIsStep")());
    steps.append(step("BinningStep")());
    self.attr("steps") = steps;
}

py::object store_entry(const py::object& self, const char* key) { return self.attr("store").attr(key); }

}  // namespace

void init_pipelines_data_pipeline(py::module_& m) {
    require("pipelines.steps");
    require("store");
    model_getters(
        support::ClassBuilder(
            m, "DataPipeline",
            "The root pipeline of an analysis: the data set, its bias parameters and the baseline\n"
            "model, fitted on the training rows and measured on the validation rows.")
            .base(module_attr("pipeline", "Pipeline"))
            .entry("TYPE", py::str("data"))
            .method("__init__", &data_pipeline_init, support::none_arg("dataset_loader"),
                    support::none_arg("dataset"), support::none_arg("bias_params"),
                    support::none_arg("model"), support::none_arg("metrics"), support::none_arg("store"),
                    support::none_arg("steps"),
                    "DataPipeline(dataset_loader: DatasetLoader = None, dataset: Dataset = None,\n"
                    "             bias_params: BiasParams = None, model: Model = None,\n"
                    "             metrics: List[Callable] = None, store: Store = None,\n"
                    "             steps: List[Union[Pipeline, Step]] = None, **kwargs)\n"
                    "\n"
                    "Take the data from `dataset` with `bias_params`, else from the loader's initial\n"
                    "data set, encoded bias parameters and encoders. Without `model` a new\n"
                    "DefaultRandomForestClassifier is used, without `metrics` a list holding\n"
                    "true_pos_rate. Further keywords (name, project, record_to_db, ...) go to Pipeline.")
            .method("init_steps", &data_pipeline_init_steps,
                    "Without steps: fit the model on the training rows, measure it on the validation\n"
                    "rows, compute the false-negative KPIs and bin the continuous features.")
            .method(
                "get_debias_params_by_key", [](py::object, py::object) { return py::none(); }, py::arg("key"),
                "Nothing; returns None.")
            .method(
                "get_debias_params_all", [](py::object self) { return store_entry(self, keys::kBiasParams); },
                "The store's bias parameters.")
            .method(
                "get_dataset", [](py::object self) { return store_entry(self, keys::kDataset); },
                "The store's data set."))
        .build();
}

}  // namespace zorv
