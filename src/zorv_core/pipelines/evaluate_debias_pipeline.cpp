// zorv_core.pipelines.evaluate_debias_pipeline: the evaluation of a debias pipeline's repair.
//
// The pipeline reruns the debias pipeline's identification on the repaired data set that
// pipeline made (its one default step, EvaluateSourcesBiasStep) and reports every
// identification result twice: after repair from its own store, which the step fills, and
// before repair from the debias pipeline's store, where the identify phase left its results.
#include <string>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/pipelines/conventions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

using namespace pipelines;
using support::truthy;

constexpr const char* kDoc =
    "Evaluates the repair made by a debias pipeline.\n"
    "\n"
    "Reruns the identification on the repaired dataset the debias pipeline made, with fresh\n"
    "models and an unrecorded copy of the identify pipeline, and reports each result after\n"
    "repair (from its own store) and before repair (from the debias pipeline's store).";

constexpr const char* kInitDoc =
    ":param debias_pipeline: the debias pipeline whose repair is evaluated; required\n"
    ":param data_pipeline: the baseline (the debias pipeline's when not given)\n"
    ":param identify_pipeline: the identification to rerun (the debias pipeline's when\n"
    "    not given)\n"
    ":param steps: the steps to run instead of the evaluation\n"
    ":param store: a Store of one's own instead of a new one\n"
    ":param random_seed: the seed of steps that take theirs from the pipeline\n"
    "Further keywords (name, project, record_to_db) go to Pipeline.";

// Every fallback below reads from debias_pipeline, so it is checked and stored first; all
// attributes are set before init_base, which then gets the steps, the store, the debias pipeline
// as parent and the caller's remaining keywords.
void evaluate_debias_pipeline_init(py::object self, py::object data_pipeline, py::object debias_pipeline,
                                   py::object identify_pipeline, py::object steps, py::object store,
                                   py::object random_seed, const py::kwargs& kwargs) {
    // truthy rejects None and any other falsy value, so a missing debias pipeline stops
    // construction before any attribute is written.
    if (!truthy(debias_pipeline))
        support::raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
    self.attr("debias_pipeline") = debias_pipeline;
    // For example, EvaluateDebiasPipeline(debias_pipeline=d) takes d.data_pipeline here and
    // d.identify_pipeline below; a given argument wins only when it is truthy.
    self.attr("data_pipeline") =
        truthy(data_pipeline) ? data_pipeline : debias_pipeline.attr("data_pipeline");
    self.attr("identify_pipeline") =
        truthy(identify_pipeline) ? identify_pipeline : debias_pipeline.attr("identify_pipeline");
    self.attr("random_seed") = random_seed;

    // Called with None where identify_store passes the parent pipeline, so no pipeline is offered
    // for choosing the store.
    store = pipeline_store(store, py::none());
    // An empty list is falsy too, so steps=[] also gets the one-step default plan; each pipeline
    // built this way gets a new EvaluateSourcesBiasStep of its own.
    if (!truthy(steps)) {
        py::list plan;
        // Looked up by module name when the constructor runs; the module initializer requires
        // pipelines.debias_pipeline before defining this class.
        plan.append(module_attr("pipelines.debias_pipeline", "EvaluateSourcesBiasStep")());
        steps = plan;
    }
    // The results the step fills, each empty until it runs.
    set_store_defaults(
        store,
        {keys::kSegmentLabels, keys::kAllSegmentLabels, keys::kRepairedDatasets,
         keys::kProfilerDataframeClean, keys::kProfilerDataframeTop5, keys::kSamplingDataframeClean,
         keys::kProxyDataframeClean, keys::kCorrDataframeClean, keys::kIssuesDataframeFinal,
         keys::kIssuesSummary},
        {keys::kComputedMetrics, keys::kProtectedMetrics, keys::kDiffMetrics, keys::kComparedPredMetrics});
    init_base(self, {{"steps", steps}, {"store", store}, {"parent_pipeline", debias_pipeline}}, kwargs);
}

// The identification results reported twice: `<name>_after_repair()` from the pipeline's own
// store and `<name>_before_repair()` from the debias pipeline's store.
struct RepairReport {
    // The method stem; the two getter names append _after_repair and _before_repair to it.
    const char* name;
    // The store key that both getters of the pair read.
    const char* key;
    // The docstring stem, completed with " after repair." or " before repair.".
    const char* what;
};
// Six entries, so repair_reports adds twelve getters.
constexpr RepairReport kRepairReports[] = {
    {"get_issues_list", keys::kIssuesDataframeFinal, "The table of issues per segment"},
    {"get_corr_summary", keys::kCorrDataframeClean, "The per-segment correlation table"},
    {"get_proxy_summary", keys::kProxyDataframeClean, "The per-segment proxy table"},
    {"get_profiler", keys::kProfilerDataframeClean, "The segment profile table"},
    {"get_profiler_top5", keys::kProfilerDataframeTop5, "The five most deviating features per segment"},
    {"get_issues_summary", keys::kIssuesSummary, "The issue summary"},
};

void repair_reports(support::ClassBuilder& builder) {
    for (const RepairReport& report : kRepairReports) {
        // Copied into std::string so the suffixes can be appended: get_issues_list yields
        // get_issues_list_after_repair and get_issues_list_before_repair, both on
        // kIssuesDataframeFinal.
        const std::string name = report.name, what = report.what;
        // Only the before-repair entry carries the attribute name debias_pipeline, which is what
        // makes the two getters of a pair read different stores.
        builder.apply(store_getters(
            {{name + "_after_repair", report.key, what + " after repair."},
             {name + "_before_repair", report.key, what + " before repair.", "debias_pipeline"}}));
    }
}

}  // namespace

void init_pipelines_evaluate_debias_pipeline(py::module_& m) {
    require("pipelines.debias_pipeline");
    // random_seed defaults to 4 and every other parameter to None, including debias_pipeline,
    // whose None the initializer rejects.
    pipeline_class(m, "EvaluateDebiasPipeline", "evaluate-debias", kDoc)
        .init(support::constructor(
                  &evaluate_debias_pipeline_init,
                  support::none_param("data_pipeline")
                      .typed(module_attr("pipelines.data_pipeline", "DataPipeline")),
                  support::none_param("debias_pipeline")
                      .typed(module_attr("pipelines.debias_pipeline", "DebiasPipeline")),
                  support::none_param("identify_pipeline").typed(pipeline_type()),
                  support::none_param("steps").typed(plan_type()),
                  support::none_param("store").typed(store_type()),
                  support::param("random_seed", 4).typed(support::lazy_attr<"builtins", "int">())),
              kInitDoc)
        .method(
            "init_steps", [](py::object) {}, "The plan is fixed at construction; nothing to build.")
        .apply(store_getters(
            {{"get_debias_params_all", keys::kBiasParams, "The bias parameters of the evaluated dataset."},
             {"get_dataset", keys::kDataset, "The evaluated repaired dataset."}}))
        .apply(auto_debias)
        .apply(repair_reports)
        .apply(store_getters(
            {{"get_identify_segment_labels", keys::kSegmentLabels,
              "The map from segment label to mask over the evaluated dataset's training rows."}}))
        .apply(
            segment_getters("The list of every segment label of the evaluation, in creation order.",
                            "(x_train, y_train, protected_train) of the evaluated dataset's training rows in "
                            "the\nsegment `name`."))
        .build();
}

}  // namespace zorv
