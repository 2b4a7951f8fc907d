// zorv_core.pipelines.evaluate_debias_pipeline: the evaluation of a debias pipeline's repair.
//
// The pipeline reruns the debias pipeline's identification on the repaired data set that
// pipeline made (its one default step, EvaluateSourcesBiasStep) and reports every
// identification result twice: after repair from its own store, which the step fills, and
// before repair from the debias pipeline's store, where the identify phase left its results.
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

// The results the step fills, each an empty list until it runs.
constexpr std::array kListDefaults = {
    keys::kSegmentLabels,          keys::kAllSegmentLabels,      keys::kRepairedDatasets,
    keys::kProfilerDataframeClean, keys::kProfilerDataframeTop5, keys::kSamplingDataframeClean,
    keys::kProxyDataframeClean,    keys::kCorrDataframeClean,    keys::kIssuesDataframeFinal,
    keys::kIssuesSummary,
};
constexpr std::array kMapDefaults = {keys::kComputedMetrics, keys::kProtectedMetrics, keys::kDiffMetrics,
                                     keys::kComparedPredMetrics};

void evaluate_debias_pipeline_init(py::object self, py::object data_pipeline, py::object debias_pipeline,
                                   py::object identify_pipeline, py::object steps, py::object store,
                                   py::object random_seed, const py::kwargs& kwargs) {
    if (!truthy(debias_pipeline))
        support::raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
    self.attr("debias_pipeline") = debias_pipeline;
    self.attr("data_pipeline") =
        truthy(data_pipeline) ? data_pipeline : debias_pipeline.attr("data_pipeline");
    self.attr("identify_pipeline") =
        truthy(identify_pipeline) ? identify_pipeline : debias_pipeline.attr("identify_pipeline");
    self.attr("random_seed") = random_seed;

    if (!truthy(store)) store = module_attr("store", "Store")();
    if (!truthy(steps)) {
        py::list plan;
        plan.append(module_attr("pipelines.debias_pipeline", "EvaluateSourcesBiasStep")());
        steps = plan;
    }
    for (const char* key : kListDefaults) store.attr("set_default")(key, py::list());
    for (const char* key : kMapDefaults) store.attr("set_default")(key, py::dict());

    py::dict named;
    named["steps"] = steps;
    named["store"] = store;
    named["parent_pipeline"] = debias_pipeline;
    init_pipeline_base(self, named, kwargs);
}

// A getter of the entry `Key` of the pipeline's own store (after repair).
template <const char* const& Key>
py::object own_entry(py::object self) {
    return self.attr("store").attr(Key);
}

// A getter of the entry `Key` of the debias pipeline's store (before repair).
template <const char* const& Key>
py::object debias_entry(py::object self) {
    return self.attr("debias_pipeline").attr("store").attr(Key);
}

}  // namespace

void init_pipelines_evaluate_debias_pipeline(py::module_& m) {
    require("pipelines.debias_pipeline");
    require("store");
    support::ClassBuilder(
        m, "EvaluateDebiasPipeline",
        "Evaluates the repair made by a debias pipeline.\n"
        "\n"
        "Reruns the identification on the repaired dataset the debias pipeline made, with fresh\n"
        "models and an unrecorded copy of the identify pipeline, and reports each result after\n"
        "repair (from its own store) and before repair (from the debias pipeline's store).")
        .base(module_attr("pipeline", "Pipeline"))
        .entry("TYPE", py::str("evaluate-debias"))
        .method("__init__", &evaluate_debias_pipeline_init, support::none_arg("data_pipeline"),
                support::none_arg("debias_pipeline"), support::none_arg("identify_pipeline"),
                support::none_arg("steps"), support::none_arg("store"), py::arg("random_seed") = 4,
                "EvaluateDebiasPipeline(data_pipeline: DataPipeline = None,\n"
                "                       debias_pipeline: DebiasPipeline = None,\n"
                "                       identify_pipeline: Pipeline = None,\n"
                "                       steps: List[Union[Pipeline, Step]] = None, store: Store = None,\n"
                "                       random_seed=4, **kwargs)\n"
                "\n"
                ":param debias_pipeline: the debias pipeline whose repair is evaluated; required\n"
                ":param data_pipeline: the baseline (the debias pipeline's when not given)\n"
                ":param identify_pipeline: the identification to rerun (the debias pipeline's when\n"
                "    not given)\n"
                ":param steps: the steps to run instead of the evaluation\n"
                ":param store: a Store of one's own instead of a new one\n"
                ":param random_seed: the seed of steps that take theirs from the pipeline\n"
                "Further keywords (name, project, record_to_db) go to Pipeline.")
        .method(
            "init_steps", [](py::object) {}, "The plan is fixed at construction; nothing to build.")
        .method("get_debias_params_all", &own_entry<keys::kBiasParams>,
                "The bias parameters of the evaluated dataset.")
        .method("get_dataset", &own_entry<keys::kDataset>, "The evaluated repaired dataset.")
        .method(
            "auto_debias", [](py::object) { return py::none(); }, "Nothing; returns None.")
        .method("get_issues_list_after_repair", &own_entry<keys::kIssuesDataframeFinal>,
                "The table of issues per segment after repair.")
        .method("get_issues_list_before_repair", &debias_entry<keys::kIssuesDataframeFinal>,
                "The table of issues per segment before repair.")
        .method("get_corr_summary_after_repair", &own_entry<keys::kCorrDataframeClean>,
                "The per-segment correlation table after repair.")
        .method("get_corr_summary_before_repair", &debias_entry<keys::kCorrDataframeClean>,
                "The per-segment correlation table before repair.")
        .method("get_proxy_summary_after_repair", &own_entry<keys::kProxyDataframeClean>,
                "The per-segment proxy table after repair.")
        .method("get_proxy_summary_before_repair", &debias_entry<keys::kProxyDataframeClean>,
                "The per-segment proxy table before repair.")
        .method("get_profiler_after_repair", &own_entry<keys::kProfilerDataframeClean>,
                "The segment profile table after repair.")
        .method("get_profiler_before_repair", &debias_entry<keys::kProfilerDataframeClean>,
                "The segment profile table before repair.")
        .method("get_profiler_top5_after_repair", &own_entry<keys::kProfilerDataframeTop5>,
                "The five most deviating features per segment after repair.")
        .method("get_profiler_top5_before_repair", &debias_entry<keys::kProfilerDataframeTop5>,
                "The five most deviating features per segment before repair.")
        .method("get_issues_summary_after_repair", &own_entry<keys::kIssuesSummary>,
                "The issue summary after repair.")
        .method("get_issues_summary_before_repair", &debias_entry<keys::kIssuesSummary>,
                "The issue summary before repair.")
        .method("get_identify_segment_labels", &own_entry<keys::kSegmentLabels>,
                "The map from segment label to mask over the evaluated dataset's training rows.")
        .method(
            "get_identify_segment_all_labels",
            [](py::object self) { return identify_segment_all_labels(self.attr("store")); },
            "The list of every segment label of the evaluation, in creation order.")
        .method(
            "get_identify_segment_by_label",
            [](py::object self, py::object name) {
                return identify_segment_by_label(self.attr("store"), name);
            },
            py::arg("name"),
            "(x_train, y_train, protected_train) of the evaluated dataset's training rows in the\n"
            "segment `name`.")
        .build();
}

}  // namespace zorv
