// Fitting the pipeline's model and measuring it: FitModelStep and CalculateMetricsStep.
#include "support/classes.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/require.hpp"

namespace zorv::steps {

namespace {

void fit_model_step_execute(py::object self, py::object log, py::object pipeline, const py::kwargs&) {
    // refit is read for its Python truthiness. get_model() is called on each execution, so the
    // model fitted is whatever the pipeline returns at that moment.
    fit_when_needed(log, pipeline.attr("get_model")(), support::truthy(self.attr("refit")), self.attr("x"),
                    self.attr("y"));
}

// Predicts on every run unless the caller gave `pred`: a prediction kept from an earlier
// run would measure a model that has since been refitted or replaced.
void calculate_metrics_step_execute(py::object self, py::object log, py::object pipeline, const py::kwargs&) {
    py::object x = self.attr("x");
    py::object pred = self.attr("pred");
    if (pred.is_none()) pred = pipeline.attr("model").attr("predict")(x);

    // Field order matters: prediction, label, protected values, rows, bias_params. The label and
    // protected values are read back from here for the row check below.
    const MetricInputs inputs{pred, self.attr("label"), self.attr("protected"), x, self.attr("bias_params")};
    // Row counts are checked before any metric runs, so mismatched inputs stop the step before
    // anything reaches the store. "measured" names the rows in the check's messages.
    check_rows("measured", {{"x", nullptr, x},
                            {"label", "label", inputs.label},
                            {"protected", "protected value", inputs.protected_},
                            {"pred", "prediction", pred, false}});
    // route_metrics splits the chosen metric functions into the lists that are stored. They are
    // moved into the store under the pipeline's name, replacing that name's earlier lists.
    MetricLists lists = route_metrics(self.attr("metrics"), inputs);
    store_metric_lists(pipeline.attr("store"), pipeline.attr("name"), std::move(lists));
    // The message is the same whatever rows `x` holds.
    log.attr("info")("Computed metrics for the initial dataset");
}

}  // namespace

void define_fit_model_step(py::module_& m) {
    // refit defaults to true, so a second run fits an already fitted model again unless told
    // otherwise.
    step_class(m, "FitModelStep", "Step for training the model")
        .init(keeps_arguments(param("x"), param("y"), param("refit", true)),
              "Fit the pipeline's model on the training features `x` and labels `y`; a model\n"
              "that is already fitted is fitted again only when `refit` is true.")
        .method("execute", &fit_model_step_execute, py::arg("log"), py::arg("pipeline"),
                "Fit the model of `pipeline.get_model()`, logging \"Fitting model\" or \"Refitting\n"
                "model\". Further keyword arguments are ignored.")
        .build();
}

void define_calculate_metrics_step(py::module_& m) {
    // One list for every step built without metrics, made once; no step changes it.
    py::list default_metrics;
    // The attribute is looked up when the class is defined, so this module must import before the
    // step is defined.
    default_metrics.append(module_attr("metrics", "true_pos_rate"));

    step_class(m, "CalculateMetricsStep")
        .init(keeps_arguments(param("x", py::none()), param("pred", py::none()), param("label", py::none()),
                              param("protected", py::none()), param("bias_params", py::none()),
                              param("metrics", default_metrics).typed(list_type())),
              "Measure the predictions for the rows `x` (true labels `label`, protected values\n"
              "`protected`) with every metric function of `metrics`, for all rows, per group\n"
              "and as the privileged-minus-unprivileged difference, with the outcome labels\n"
              "and group values of `bias_params`. Without `pred`, every run predicts `x` with\n"
              "the pipeline's model.")
        .method("execute", &calculate_metrics_step_execute, py::arg("log"), py::arg("pipeline"),
                "Store this run's computed, protected and difference lists under the pipeline's\n"
                "name in the store maps computed_metrics, protected_metrics and diff_metrics.\n"
                "Further keyword arguments are ignored.")
        .build();
}

}  // namespace zorv::steps
