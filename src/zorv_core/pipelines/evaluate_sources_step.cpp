// EvaluateSourcesBiasStep: reruns a debias pipeline's identification on the repaired data
// set that pipeline made and brings the results back to the pipeline that runs the step.
//
// The evaluation works on copies so that the caller's objects keep what they hold: both
// inner pipelines get fresh, unfitted models of the caller's model classes, the
// identification runs as an unrecorded copy of the identify pipeline, and neither inner
// pipeline reports to the project (no KPI steps) nor is recorded. The results land in the
// running pipeline's store all together, after every one of them has been read.
#include <array>
#include <utility>
#include <vector>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipelines/conventions.hpp"
#include "zorv_core/pipelines/debias_pipeline.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

using namespace pipelines;
using support::lazy_attr;
using support::truthy;

// The identification results copied from the inner run, in copy order.
constexpr std::array kCopiedEntries = {
    keys::kSegmentLabels,          keys::kAllSegmentLabels,      keys::kRepairedDatasets,
    keys::kProfilerDataframeClean, keys::kProfilerDataframeTop5, keys::kSamplingDataframeClean,
    keys::kProxyDataframeClean,    keys::kCorrDataframeClean,    keys::kIssuesDataframeFinal,
    keys::kIssuesSummary,          keys::kComputedMetrics,       keys::kDiffMetrics,
    keys::kProtectedMetrics,
};

// The metric maps among them, re-keyed to the running pipeline's name.
constexpr std::array kMetricMaps = {keys::kComputedMetrics, keys::kDiffMetrics, keys::kProtectedMetrics};

// A model of `model`'s own class and settings around a clone of its estimator, so that
// fitting it leaves the caller's model as it is. `keep_fit` keeps the caller's fitted
// estimator for predictions (predicting does not change it; a fit replaces it with the
// clone's); otherwise the model starts unfitted.
py::object model_copy(const py::object& model, bool keep_fit) {
    py::object copy = lazy_attr<"copy", "copy">()(model);
    copy.attr("model_architecture") = lazy_attr<"sklearn.base", "clone">()(model.attr("model_architecture"));
    if (!keep_fit) copy.attr("model_fitted") = py::none();
    return copy;
}

py::object fresh_model(const py::object& model) { return model_copy(model, false); }

// A copy of `pipeline` that runs like it and changes nothing of it: unrecorded, with its own
// child list, its own copy of each step (so attributes a step writes while it runs stay on
// the copy), nested pipelines copied the same way, and a copy of its model (`model_copy`,
// keeping its fit) wherever the pipeline or a step holds it: the identification fits an
// unfitted model, or fits it per segment when asked to. Its store is the one it shares until it runs as a
// phase, which replaces the copy's store only.
py::object unrecorded_copy(const py::object& pipeline) {
    const py::object& copy = lazy_attr<"copy", "copy">();
    const py::object pipeline_base = pipeline_type();
    py::object twin = copy(pipeline);
    twin.attr("record_to_db") = false;
    twin.attr("id") = -1;
    twin.attr("child_pipelines") = py::list();

    const py::object model = support::attr_or_none(pipeline, "model");
    const py::object twin_model = model.is_none() ? model : model_copy(model, true);
    if (!model.is_none()) twin.attr("model") = twin_model;

    const py::object steps = pipeline.attr("steps");
    if (!py::isinstance<py::list>(steps)) return twin;
    py::list items;
    for (py::handle item : steps) {
        if (py::isinstance(item, pipeline_base)) {
            items.append(unrecorded_copy(py::reinterpret_borrow<py::object>(item)));
            continue;
        }
        py::object step_copy = copy(item);
        if (!model.is_none())
            if (auto held = support::lookup(step_copy, "model"); held && held->is(model))
                step_copy.attr("model") = twin_model;
        items.append(step_copy);
    }
    twin.attr("steps") = items;
    return twin;
}

// The preconditions, checked before anything runs.
struct Evaluation {
    py::object repaired;  // the repaired data set the debias pipeline's last run made
    py::object identify;  // the identify pipeline to rerun
};

Evaluation check_preconditions(const py::object& pipeline) {
    const py::object debias = pipeline.attr("debias_pipeline");
    const py::object identify = pipeline.attr("identify_pipeline");
    if (!truthy(identify))
        support::raise(PyExc_ValueError,
                       "There is no identify pipeline to evaluate the repaired dataset with");
    const py::object store = debias.attr("store");
    // A debias pipeline that went through pickle holds no repaired data sets: the store says so.
    const py::object repaired_list = went_through_pickle(store)
                                         ? py::object(store.attr(keys::kRepairedDatasets))
                                         : store.attr("get")(keys::kRepairedDatasets, py::none());
    py::object repaired =
        repaired_list.is_none() ? repaired_list : steps::dataset_made_by_last_run(debias, repaired_list);
    if (repaired.is_none())
        support::raise(PyExc_ValueError,
                       "The debias pipeline has made no repaired dataset to evaluate: run it first, with a "
                       "repair pipeline or steps of its own that make one");
    return {repaired, identify};
}

// The inner data pipeline: the repaired data set with the data pipeline's bias parameters,
// metrics and loader, a fresh model, and only the fit and the measurement.
py::object inner_data_pipeline(const py::object& pipeline, const py::object& repaired) {
    const py::object data = pipeline.attr("data_pipeline");
    const py::object bias_params = data.attr("store").attr(keys::kBiasParams);
    const py::object metrics = data.attr("metrics");
    py::list plan;
    plan.append(fit_step(repaired));
    plan.append(measure_step(repaired, bias_params, metrics));
    return module_attr("pipelines.data_pipeline", "DataPipeline")(
        py::arg("dataset") = repaired, py::arg("bias_params") = bias_params,
        py::arg("model") = fresh_model(data.attr("model")), py::arg("metrics") = metrics,
        py::arg("dataset_loader") = data.attr("dataset_loader"), py::arg("steps") = plan,
        py::arg("record_to_db") = false, py::arg("project") = pipeline.attr("project"));
}

// The inner debias pipeline: the identification copy as its phase, then the refit and the
// measurement on the repaired data set, without the KPI step.
py::object inner_debias_pipeline(const py::object& pipeline, const py::object& inner_data,
                                 const py::object& identify_copy) {
    const py::object debias = pipeline.attr("debias_pipeline");
    py::object inner = module_attr("pipelines.debias_pipeline", "DebiasPipeline")(
        py::arg("data_pipeline") = inner_data, py::arg("model") = fresh_model(debias.attr("model")),
        py::arg("metrics") = debias.attr("metrics"), py::arg("identify_pipeline") = identify_copy,
        py::arg("record_to_db") = false, py::arg("project") = pipeline.attr("project"));
    const py::object kpi_step = step("DebiasPipelineKPIsStep");
    py::list plan;
    for (py::handle item : inner.attr("steps"))
        if (!py::isinstance(item, kpi_step)) plan.append(item);
    inner.attr("steps") = plan;
    // Steps of the identification that decode values (tree segmentation) find the caller's
    // encoders, None included.
    const py::object debias_store = debias.attr("store");
    if (py::hasattr(debias_store, keys::kEncoder))
        inner.attr("store").attr(keys::kEncoder) = debias_store.attr(keys::kEncoder);
    return inner;
}

bool ended_complete(const py::object& pipeline) {
    return support::compare(pipeline.attr("state"), module_attr("pipeline", "PipelineState").attr("COMPLETE"),
                            Py_EQ);
}

// Read every result first (a missing one raises before anything is written), then write
// them all, with the metric maps re-keyed from the inner debias pipeline's name to the
// running pipeline's, and the evaluated data set and bias parameters beside them.
void copy_results(const py::object& pipeline, const py::object& inner_debias, const py::object& repaired,
                  const py::object& bias_params) {
    const py::object inner_store = inner_debias.attr("store");
    std::vector<std::pair<const char*, py::object>> entries;
    for (const char* key : kCopiedEntries) entries.emplace_back(key, inner_store.attr(key));
    const py::object inner_name = inner_debias.attr("name");
    std::vector<py::object> measured;
    for (const char* key : kMetricMaps) measured.push_back(inner_store.attr(key)[inner_name]);

    const py::object store = pipeline.attr("store");
    const py::object name = pipeline.attr("name");
    for (std::size_t i = 0; i < kMetricMaps.size(); ++i) {
        const py::object map = inner_store.attr(kMetricMaps[i]);
        map[name] = measured[i];
        map.attr("pop")(inner_name);
    }
    for (const auto& [key, value] : entries) store.attr(key) = value;
    store.attr(keys::kDataset) = repaired;
    store.attr(keys::kBiasParams) = bias_params;
}

void evaluate_sources_bias_step_execute(py::object /*self*/, py::object /*log*/, py::object pipeline,
                                        const py::kwargs& /*kwargs*/) {
    const Evaluation evaluation = check_preconditions(pipeline);
    const py::object inner_data = inner_data_pipeline(pipeline, evaluation.repaired);
    inner_data.attr("run")();
    if (!ended_complete(inner_data))
        support::raise(PyExc_RuntimeError,
                       "The model could not be fitted and measured on the repaired dataset");

    const py::object identify_copy = unrecorded_copy(evaluation.identify);
    const py::object inner_debias = inner_debias_pipeline(pipeline, inner_data, identify_copy);
    inner_debias.attr("run")();
    if (!ended_complete(identify_copy))
        support::raise(PyExc_RuntimeError, "The identification on the repaired dataset failed");
    if (!ended_complete(inner_debias))
        support::raise(PyExc_RuntimeError,
                       "The model could not be refitted and measured on the repaired dataset");
    copy_results(pipeline, inner_debias, evaluation.repaired,
                 inner_data.attr("store").attr(keys::kBiasParams));
}

}  // namespace

void define_evaluate_sources_bias_step(py::module_& m) {
    steps::step_class(m, "EvaluateSourcesBiasStep",
                      "Reruns the debias pipeline's identification on the repaired dataset it made and\n"
                      "stores the results, the evaluated dataset and its bias parameters in the running\n"
                      "pipeline's store.")
        .method("execute", &evaluate_sources_bias_step_execute, py::arg("log"), py::arg("pipeline"),
                "`pipeline` offers debias_pipeline, data_pipeline, identify_pipeline, name and store.\n"
                "The inner runs use fresh models and an unrecorded copy of the identify pipeline and\n"
                "report nothing to the project; the caller's models and pipelines are left as they are.")
        .build();
}

}  // namespace zorv
