// After a repair: fitting the pipeline's model on a repaired data set, measuring it there,
// and comparing its validation predictions with a baseline pipeline's.
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

// Kept as they are: the first has sixteen blanks before "pipeline", the second a leading
// blank.
constexpr const char* kFitMissing =
    "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep";
// Fitting hands choose_repaired_dataset this as its second message, after kFitMissing; the metrics
// step below has one message and passes it in both places.
constexpr const char* kFitEmpty = "There were no repaired datasets available";
constexpr const char* kMetricsMissing =
    " There is no repaired dataset available for CalculateRepairedMetricsStep";

// Runs as FitRepairedModelStep.execute: it chooses one repaired data set and fits the model on
// that set's training features and labels. Extra keyword arguments are accepted and never read.
void fit_repaired_model_step_execute(py::object self, py::object log, py::object pipeline,
                                     const py::kwargs&) {
    const auto dataset = choose_repaired_dataset(self, log, pipeline, kFitMissing, kFitEmpty);
    // When no data set is chosen the step returns here and leaves the model as it is.
    if (!dataset) return;
    // `refit` is read for its truth value, so any truthy object asks for a refit. The model is
    // fetched through get_model() on every run.
    fit_when_needed(log, pipeline.attr("get_model")(), support::truthy(self.attr("refit")),
                    dataset->attr("x_train"), dataset->attr("y_train"));
}

// The pipeline's metrics, or, with step metrics, both lists joined: the pipeline's first,
// then the step's, each function once.
py::object metric_list(const py::object& self, const py::object& pipeline) {
    py::object metrics = pipeline.attr("metrics");
    const py::object extra = self.attr("step_metrics");
    // Falsy step metrics (None or an empty list) return the pipeline's own metrics object rather
    // than a joined list.
    if (!support::truthy(extra)) return metrics;
    py::list joined(metrics);
    for (py::handle metric : extra) joined.append(metric);
    // Later duplicates are dropped and first positions kept: pipeline [acc, f1] with step [f1,
    // tpr] gives [acc, f1, tpr].
    return support::distinct_in_order(joined);
}

// Predicts on every run unless the caller gave `pred`: a prediction kept from an earlier
// run would measure a model that has since been refitted on another data set. The metrics'
// `data` are the chosen data set's own validation features, so that predictions, labels,
// groups and features always describe the same rows.
void calculate_repaired_metrics_step_execute(py::object self, py::object log, py::object pipeline,
                                             const py::kwargs&) {
    // One message serves both the missing-list case and the empty-list case.
    const auto dataset = choose_repaired_dataset(self, log, pipeline, kMetricsMissing, kMetricsMissing);
    if (!dataset) return;
    const py::object x_valid = dataset->attr("x_valid");
    // A non-None `pred` is used unchanged. Nothing checks which model produced it; only its row
    // count is checked below.
    py::object pred = self.attr("pred");
    // Predicts with `pipeline.model`, not get_model(), on the chosen set's own validation
    // features.
    if (pred.is_none()) pred = pipeline.attr("model").attr("predict")(x_valid);

    const py::object store = pipeline.attr("store");
    // The bias parameters come from the pipeline's store at each run, so later changes to the
    // store reach the next run.
    const MetricInputs inputs{pred, dataset->attr("y_valid"), dataset->attr("protected_valid"), x_valid,
                              store.attr(keys::kBiasParams)};
    // Predictions, labels, protected values and features are checked together under the name
    // "validation" before any metric is routed.
    check_rows("validation", {{"x_valid", nullptr, x_valid},
                              {"y_valid", "label", inputs.label},
                              {"protected_valid", "protected value", inputs.protected_},
                              {"pred", "prediction", pred, false}});
    // Each metric is routed with the same inputs, and the resulting lists are moved into the store
    // call under the pipeline's name.
    MetricLists lists = route_metrics(metric_list(self, pipeline), inputs);
    store_metric_lists(store, pipeline.attr("name"), std::move(lists));
    log.attr("info")("Computed metrics for the repaired dataset");
}

// Runs as CalculatePipelineChangeStatsStep.execute. It predicts the repaired side first, then the
// baseline side. A missing data set or model on either side ends the step early, before anything
// is compared or stored.
void calculate_pipeline_change_stats_step_execute(py::object self, py::object log, py::object pipeline,
                                                  const py::kwargs&) {
    const py::object store = pipeline.attr("store");
    // Takes no id or index, unlike the fit and metrics steps, so the repaired data set is chosen
    // from the store list alone.
    const auto repaired_dataset =
        run_repaired_dataset(log, store.attr(keys::kRepairedDatasets),
                             "There are no repaired datasets to compare to the initial dataset");
    if (!repaired_dataset) return;
    const auto model =
        fitted_model(log, pipeline, *repaired_dataset, "The pipeline does not have an available model",
                     "Fitting model on the repaired dataset");
    if (!model) return;
    const py::object predf = model->attr("predict")(repaired_dataset->attr("x_valid"));

    const py::object baseline = self.attr("baseline_pipeline");
    // With the default baseline of None, `None.store` raises AttributeError. This read turns that
    // error into the given message and an early return.
    const auto baseline_dataset =
        guarded_read(log, "There is no dataset available for the baseline pipeline", PyExc_AttributeError,
                     [&] { return baseline.attr("store").attr(keys::kDataset); });
    if (!baseline_dataset) return;
    const auto baseline_model = fitted_model(log, baseline, *baseline_dataset,
                                             "There is no model available for the baseline pipeline",
                                             "Fitting model on the baseline pipeline dataset");
    if (!baseline_model) return;
    const py::object predi = baseline_model->attr("predict")(baseline_dataset->attr("x_valid"));

    // A baseline predicting 100 validation rows against a repaired side predicting 98 raises
    // IndexError here, before any comparison function runs.
    if (py::len(predf) != py::len(predi))
        support::raise(
            PyExc_IndexError,
            "The length of the array with model predictions for the baseline pipeline validation dataset "
            "is different than the length of the array with model predictions for the pipeline "
            "validation dataset. The two arrays with predictions cannot be compared");

    // Every metric's counts are kept, merged in metric order.
    py::dict compared;
    // An empty `metrics` list stores nothing and logs nothing.
    for (py::handle metric : self.attr("metrics")) {
        // The bias parameters are read from this pipeline's store, not the baseline's, for every
        // metric.
        const py::object bias_params = store.attr(keys::kBiasParams);
        // dict.update lets a later metric's keys replace an earlier one's: {"a": 1} and then {"a":
        // 2, "b": 3} leave {"a": 2, "b": 3}.
        compared.attr("update")(
            metric(py::arg("predi") = predi, py::arg("predf") = predf,
                   py::arg("positive_outcome_label") = bias_params.attr("positive_outcome_label"),
                   py::arg("negative_outcome_label") = bias_params.attr("negative_outcome_label")));
        // The same dict is stored again after every metric, so if a later metric raises, the store
        // still holds the results merged so far.
        store.attr(keys::kComparedPredMetrics) = compared;
        log.attr("info")("Compare pipeline predictions");
    }
}

}  // namespace

void define_fit_repaired_model_step(py::module_& m) {
    // keeps_arguments keeps each constructor argument as an attribute of the same name, which
    // execute then reads, such as self.refit.
    step_class(m, "FitRepairedModelStep", "Fit the model to a repaired dataset in the pipeline store.")
        .init(keeps_arguments(param("repaired_dataset_index", py::none()),
                              param("repaired_dataset_id", py::none()), param("refit", true)),
              "Fit the pipeline's model on the training part of a repaired data set of the store\n"
              "list repaired_datasets: the one whose id is `repaired_dataset_id`, else the one at\n"
              "position `repaired_dataset_index`, else the newest one made on behalf of the run\n"
              "the step is part of (a debias run that made none fails; outside a debias run the\n"
              "newest of the list). A fitted model is fitted again only when `refit` is true.")
        .method("execute", &fit_repaired_model_step_execute, py::arg("log"), py::arg("pipeline"),
                "Fit `pipeline.get_model()`, logging \"Fitting model\" or \"Refitting model\".\n"
                "Further keyword arguments are ignored.")
        .build();
}

void define_calculate_repaired_metrics_step(py::module_& m) {
    // `step_metrics` is typed as a list; execute joins it with the pipeline's metrics through
    // metric_list.
    step_class(m, "CalculateRepairedMetricsStep")
        .init(keeps_arguments(param("repaired_dataset_index", py::none()),
                              param("repaired_dataset_id", py::none()), param("pred", py::none()),
                              param("step_metrics", py::none()).typed(list_type())),
              "Measure the pipeline's model on the validation part of a repaired data set,\n"
              "chosen as FitRepairedModelStep chooses it, with the pipeline's metrics (joined\n"
              "with `step_metrics`, each function once). Without `pred`, every run predicts\n"
              "the data set's validation features with the pipeline's model.")
        .method("execute", &calculate_repaired_metrics_step_execute, py::arg("log"), py::arg("pipeline"),
                "Store this run's computed, protected and difference lists under the pipeline's\n"
                "name in the store maps computed_metrics, protected_metrics and diff_metrics.\n"
                "`log` is a logging.Logger. Further keyword arguments are ignored.")
        .build();
}

void define_calculate_pipeline_change_stats_step(py::module_& m) {
    // With fresh_when_false, a falsy `metrics` argument is replaced by a list that new_metric_list
    // builds at construction. That list names predictions_changed, which the class text gives as
    // the default.
    step_class(m, "CalculatePipelineChangeStatsStep",
               "Change of predictions between a baseline pipeline and a pipeline with a repaired\n"
               "data set: the baseline pipeline's model predicts its data set's validation rows,\n"
               "the pipeline's model the repaired data set's (chosen as FitRepairedModelStep\n"
               "chooses it without an id or index), each fitted first when it is not, and every\n"
               "comparison function of `metrics` (by default [predictions_changed]) compares the\n"
               "two; the store entry compared_pred_metrics holds their results merged in order.")
        .init(keeps_arguments(param("baseline_pipeline", py::none()),
                              fresh_when_false(param("metrics", py::none()).typed(list_type()),
                                               &new_metric_list<"predictions_changed">)))
        .method("execute", &calculate_pipeline_change_stats_step_execute, py::arg("log"), py::arg("pipeline"),
                "Compare the two sets of validation predictions into compared_pred_metrics.\n"
                "Further keyword arguments are ignored.")
        .build();
}

}  // namespace zorv::steps
