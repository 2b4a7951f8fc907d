// zorv_core.pipelines.data_pipeline: the data pipeline, root of every analysis.
//
// It holds the user's data set, bias parameters and baseline model, creates the containers
// that every pipeline built on it shares (the metric maps, the KPI map, the repaired data
// sets) and, by default, fits the model, measures it, computes the false-negative KPIs and
// bins the continuous features.
#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/pipelines/conventions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

using namespace pipelines;
using support::truthy;

// The pipeline's warning about the protected column, kept as it is.
constexpr const char* kProtectedColumnWarning =
    "Zorv removed the column encoding the protected attribute values from the dataset. The models are fitted "
    "and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute "
    "values can "
    "be found in the protected_train or protected_valid fields of each dataset";

// A loader that went through pickle (sent to a worker process) comes back without its data.
constexpr const char* kLoaderWithoutData =
    "The DatasetLoader holds no data: a pickled loader keeps only its settings, so one sent to another "
    "process (a spawn, forkserver or joblib worker) arrives without its data sets. Send the table "
    "instead and build the loader where it is used, or send the loader's data set and encoded bias "
    "parameters (loader.initial_dataset and loader.bias_params, not the BiasParams built with the "
    "table's own values) and pass them as dataset= and bias_params=";

// Whether an optional argument was supplied: a truthy value, as for every optional argument of
// a pipeline, and also a table or array, whose truth value is ambiguous, so that what it is can
// be said.
bool supplied(const py::object& value) {
    if (value.is_none()) return false;
    try {
        return truthy(value);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return true;
    }
}

// What a DataPipeline accepts in place of a loader or a data set, and what it was given.
[[noreturn]] void refuse_source(const char* expected, const py::object& given) {
    support::raise(PyExc_TypeError,
                   std::string(expected) + ", not from an object of type " +
                       support::str_text(py::type::of(given).attr("__name__")) +
                       ": build a loader from a table with dataset_loader_from_pandas or "
                       "dataset_loader_from_csv, or pass a Dataset as dataset= with its encoded bias "
                       "parameters (the loader's bias_params) as bias_params=");
}

// What stands where the loader goes, when the data come from it: a DatasetLoader (or an
// object with a loader's initial_dataset).
void check_loader(const py::object& loader) {
    if (py::isinstance(loader, module_attr("dataset_loader", "DatasetLoader")) ||
        support::lookup(loader, "initial_dataset"))
        return;
    refuse_source("A DataPipeline reads its data from a DatasetLoader (dataset_loader, its first argument)",
                  loader);
}

// What stands where the data set goes: a Dataset (or an object with a data set's x_train).
void check_dataset(const py::object& dataset) {
    if (py::isinstance(dataset, module_attr("dataset", "Dataset")) || support::lookup(dataset, "x_train"))
        return;
    refuse_source("A DataPipeline reads a given data set (dataset=) from a Dataset", dataset);
}

constexpr const char* kDoc =
    "The root pipeline of an analysis: the data set, its bias parameters and the baseline\n"
    "model, fitted on the training rows and measured on the validation rows.";

constexpr const char* kInitDoc =
    "Take the data from `dataset` with `bias_params`, else from the loader's initial\n"
    "data set, encoded bias parameters and encoders. Without `model` a new\n"
    "DefaultRandomForestClassifier is used, without `metrics` a list holding\n"
    "true_pos_rate. Further keywords (name, project, record_to_db, ...) go to Pipeline.";

void data_pipeline_init(py::object self, py::object dataset_loader, py::object dataset,
                        py::object bias_params, py::object model, py::object metrics, py::object store,
                        py::object steps, const py::kwargs& kwargs) {
    // A given data set wins: the loader is then not read, whatever it is.
    const bool from_dataset = supplied(dataset);
    if (!from_dataset && supplied(dataset_loader)) check_loader(dataset_loader);
    if (!from_dataset && !supplied(dataset_loader))
        support::raise(PyExc_ValueError,
                       "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from");
    if (from_dataset && !truthy(bias_params))
        support::raise(PyExc_ValueError,
                       "A DataPipeline object needs bias parameters passed in the bias_params variable");
    if (from_dataset) check_dataset(dataset);
    if (!from_dataset && support::attr_or_none(dataset_loader, "initial_dataset").is_none())
        support::raise(PyExc_ValueError, kLoaderWithoutData);

    set_model_and_metrics(self, model, metrics);
    store = pipeline_store(store, py::none());
    self.attr("dataset_loader") = dataset_loader;

    if (from_dataset) {
        store.attr(keys::kDataset) = dataset;
        store.attr(keys::kBiasParams) = bias_params;
    } else {
        store.attr(keys::kDataset) = dataset_loader.attr("initial_dataset");
        store.attr(keys::kBiasParams) = dataset_loader.attr("bias_params");
        store.attr(keys::kEncoder) = dataset_loader.attr("encoder");
    }
    store.attr(keys::kModel) = model;
    set_store_defaults(store, {keys::kRepairedDatasets},
                       {keys::kComputedMetrics, keys::kProtectedMetrics, keys::kDiffMetrics, keys::kKpis});
    init_base(self, {{"steps", steps}, {"store", store}}, kwargs);

    self.attr("add_tag")("data pipeline");
    warn_when_fitted(self);
    self.attr("log").attr("warning")(kProtectedColumnWarning);
}

// A data pipeline checks its bias parameters against the data set's labels and protected
// values before it runs, as the loader checks its table; only a loader's own initial data set
// with the loader's own bias parameters was checked when the loader was built. Feature columns
// of texts, of which the loader only warns, end the run here.
void data_pipeline_check_before_run(py::object self) {
    const py::object store = self.attr("store");
    const py::object dataset = data_set_of(store, self.attr("name"));
    check_bias_values(dataset, store.attr(keys::kBiasParams), self.attr("dataset_loader"));
    check_feature_texts(dataset);
}

// The default step plan, built from the store at the start of the first run. A pipeline that
// went through pickle has no data set to build it from: nothing is built, and the check inside
// the run fails it saying why.
void data_pipeline_init_steps(py::object self) {
    if (truthy(self.attr("steps"))) return;
    const py::object store = self.attr("store");
    if (went_through_pickle(store) && !support::lookup(store, keys::kDataset)) return;
    const py::object dataset = store.attr(keys::kDataset);
    py::list plan;
    plan.append(fit_step(dataset));
    plan.append(measure_step(dataset, store.attr(keys::kBiasParams), self.attr("metrics")));
    plan.append(step("DataPipelineKPIsStep")());
    plan.append(step("BinningStep")());
    self.attr("steps") = plan;
}

}  // namespace

void init_pipelines_data_pipeline(py::module_& m) {
    require("pipelines.steps");
    require("store");
    pipeline_class(m, "DataPipeline", "data", kDoc)
        .init(support::constructor(
                  &data_pipeline_init,
                  support::none_param("dataset_loader").typed(module_attr("dataset_loader", "DatasetLoader")),
                  support::none_param("dataset").typed(module_attr("dataset", "Dataset")),
                  support::none_param("bias_params").typed(module_attr("biasparams", "BiasParams")),
                  support::none_param("model").typed(model_type()),
                  support::none_param("metrics").typed(metrics_type()),
                  support::none_param("store").typed(store_type()),
                  support::none_param("steps").typed(plan_type())),
              kInitDoc)
        .method("init_steps", &data_pipeline_init_steps,
                "Without steps: fit the model on the training rows, measure it on the validation\n"
                "rows, compute the false-negative KPIs and bin the continuous features.")
        .method("_check_before_run", &data_pipeline_check_before_run,
                "Unless it reads the loader's own data set and bias parameters: a ValueError when a group "
                "value or an outcome label of the\n"
                "bias parameters is not among the data set's values, the two of a pair are equal,\n"
                "or the labels hold a value besides the two outcome labels. A ValueError when feature\n"
                "columns of the data set hold texts.")
        .apply(no_debias_params_by_key)
        .apply(store_getters({{"get_debias_params_all", keys::kBiasParams, "The store's bias parameters."},
                              {"get_dataset", keys::kDataset, "The store's data set."}}))
        .apply(model_getters)
        .build();
}

}  // namespace zorv
