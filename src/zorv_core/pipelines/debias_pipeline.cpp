// zorv_core.pipelines.debias_pipeline: the debias pipeline.
//
// A debias pipeline measures what a repair does to a model. It is built on a data pipeline
// (the baseline) and runs an identify and a repair pipeline as nested phases with its own
// store, whose parent is the data pipeline's store; then it fits its own model on the
// repaired data set its run made, measures it, compares its predictions with the baseline
// model's and reports its KPIs to the project. Which of these stages exist depends on which
// sub-pipelines it was given (the four plans of `plan_steps`).
#include "zorv_core/pipelines/debias_pipeline.hpp"

#include <array>
#include <utility>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/pipelines/conventions.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

using namespace pipelines;
using support::lazy_attr;
using support::truthy;

// Kept as it is.
constexpr const char* kNeedsDataPipeline =
    "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated";

// ---------------------------------------------------------------------------------------
// Construction

// The step list for the sub-pipelines given (tested for truth, identify first).
py::object plan_steps(const py::object& self, const py::object& store, const py::object& steps) {
    const py::object data_pipeline = self.attr("data_pipeline");
    const py::object identify = self.attr("identify_pipeline");
    const py::object repair = self.attr("repair_pipeline");
    const auto after_repair = [&](py::list& plan) {
        plan.append(step("FitRepairedModelStep")());
        plan.append(step("CalculateRepairedMetricsStep")());
        plan.append(step("CalculatePipelineChangeStatsStep")(py::arg("baseline_pipeline") = data_pipeline));
    };
    py::list plan;
    if (truthy(identify) && truthy(repair)) {
        plan.append(identify);
        plan.append(repair);
        after_repair(plan);
        plan.append(step("DebiasPipelineKPIsStep")());
    } else if (truthy(identify)) {
        // Fitted and measured on the data set the store shows now: the data pipeline's.
        const py::object dataset = data_set_of(store, data_pipeline.attr("name"));
        plan.append(identify);
        plan.append(fit_step(dataset));
        plan.append(measure_step(dataset, store.attr(keys::kBiasParams), self.attr("metrics")));
        plan.append(step("DebiasPipelineKPIsStep")());
    } else if (truthy(repair)) {
        plan.append(repair);
        after_repair(plan);
    } else {
        return steps;
    }
    return plan;
}

constexpr const char* kDoc =
    "Measures what a repair does to a model.\n"
    "\n"
    "Built on a data pipeline (the baseline), with an optional identify pipeline and an\n"
    "optional repair pipeline that it runs first as phases sharing its store. With both it\n"
    "then fits its own model on the repaired data set the run made, measures it, compares\n"
    "its validation predictions with the baseline model's and reports its KPIs to the\n"
    "project; with only an identify pipeline it refits on the data pipeline's data set,\n"
    "measures and reports; with only a repair pipeline it stops after the comparison; with\n"
    "neither it runs the steps it was given.";

constexpr const char* kInitDoc =
    ":param data_pipeline: the baseline; required\n"
    ":param model: the Model refitted after repair (a new DefaultRandomForestClassifier\n"
    "    when not given)\n"
    ":param metrics: the metrics measured (a list holding true_pos_rate when not given)\n"
    ":param store: a Store of one's own instead of a new one reading through to the data\n"
    "    pipeline's store\n"
    ":param steps: the steps run when neither sub-pipeline is given\n"
    ":param identify_pipeline: the identification run first\n"
    ":param repair_pipeline: the repair run next\n"
    ":param random_seed: the seed of steps that take theirs from the pipeline\n"
    "Further keywords (name, project, record_to_db) go to Pipeline.";

void debias_pipeline_init(py::object self, py::object data_pipeline, py::object model, py::object metrics,
                          py::object store, py::object steps, py::object identify_pipeline,
                          py::object repair_pipeline, py::object random_seed, const py::kwargs& kwargs) {
    set_model_and_metrics(self, model, metrics);
    if (!truthy(data_pipeline)) support::raise(PyExc_ValueError, kNeedsDataPipeline);
    self.attr("random_seed") = random_seed;
    self.attr("data_pipeline") = data_pipeline;
    self.attr("identify_pipeline") = identify_pipeline;
    self.attr("repair_pipeline") = repair_pipeline;

    store = pipeline_store(store, data_pipeline);
    const py::object plan = plan_steps(self, store, steps);
    set_store_defaults(
        store, {keys::kRepairedDatasets, keys::kThresholds},
        {keys::kComputedMetrics, keys::kProtectedMetrics, keys::kDiffMetrics, keys::kComparedPredMetrics});
    init_base(self, {{"steps", plan}, {"parent_pipeline", data_pipeline}, {"store", store}}, kwargs);

    // A sub-pipeline built on a parent keeps that parent's id.
    for (const py::object& phase : {identify_pipeline, repair_pipeline})
        if (py::isinstance(phase, pipeline_type()) && !truthy(phase.attr("parent_id")))
            phase.attr("parent_id") = self.attr("id");

    self.attr("add_tag")("debias pipeline");
    warn_when_fitted(self);
}

// A debias run measures the repaired data set made on its own behalf (zorv_core/pipeline.hpp),
// whatever pipeline, nesting or step of the run appended it: never an older one, nor one that
// another analysis on the same data pipeline appends meanwhile.
void debias_pipeline_run(py::object self) { run_pipeline(self, RunKind::measuring); }

// Every plan works on the data pipeline's data set, which a pipeline that went through pickle
// does not hold. A plan with the KPI step measures against the data pipeline's own KPIs:
// without them (the data pipeline has not run) the run fails at once, saying so, instead of
// after fitting, repairing and measuring for nothing.
void debias_pipeline_check_before_run(py::object self) {
    data_set_of(self.attr("store"), self.attr("name"));
    const py::object plan = self.attr("steps");
    if (plan.is_none()) return;
    const py::object kpi_step = step("DebiasPipelineKPIsStep");
    for (py::handle item : plan)
        if (py::isinstance(item, kpi_step)) {
            steps::data_pipeline_baselines(self);
            return;
        }
}

// ---------------------------------------------------------------------------------------
// Getters

// The repaired data set this pipeline's last run measured; without one, the oldest in the
// shared list (an IndexError when it is empty).
py::object debias_pipeline_get_repaired_dataset(py::object self) {
    const py::object repaired = store_entry(self, keys::kRepairedDatasets);
    if (py::object made = steps::dataset_made_by_last_run(self, repaired); !made.is_none()) return made;
    return repaired[py::int_(0)];
}

// ---------------------------------------------------------------------------------------
// The threshold report

// The settings the report shows and their definitions, kept as they are (misspellings
// included).
constexpr std::array<std::pair<const char*, const char*>, 7> kThresholdDefinitions = {{
    {"index_threshold",
     "%, used in profiler method: if a group indexes for a feature above this threshold relative to the "
     "average, then it is highlighted as such"},
    {"limited_features_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unpriviledged class is "
     "lower "
     "than that for the priviledged class by more than this threshold, then issue detected"},
    {"group_threshold",
     "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then "
     "any "
     "findings for this group are inconclusive"},
    {"sampling_threshold",
     "%, used in IdentifyBiasSources pipeline: if the % volume of unpriviledged class in this group is "
     "outside "
     "this threshold then issue found"},
    {"skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unpriviledged out of total "
     "unpriviledged vs. its priviledge equivalent is outside this threshold of difference then issue found"},
    {"correlation_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for "
     "unpriviledged "
     "group vs. priviledged group outside this threshold then issue identified, see docs"},
    {"proxy_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside "
     "this "
     "threshold then feature possible proxy for demographic, see docs"},
}};

bool is_defined_threshold(const py::object& setting) {
    for (const auto& [name, definition] : kThresholdDefinitions)
        if (support::compare(setting, py::str(name), Py_EQ)) return true;
    return false;
}

bool is_reported_step(const py::object& step_name) {
    return support::compare(step_name, py::str("ProfilerStep"), Py_EQ) ||
           support::compare(step_name, py::str("ProtectedStatsStep"), Py_EQ);
}

py::object debias_pipeline_get_thresholds(py::object self) {
    const py::object thresholds = store_entry(self, keys::kThresholds);
    lazy_attr<"pandas", "set_option">()("display.max_colwidth", 200);
    // Distinct (setting, value) pairs, in the order they were first recorded.
    py::list pairs;
    for (py::handle entry : thresholds) {
        const auto parts = support::unpack(entry, 3);
        if (is_reported_step(parts[0]) && is_defined_threshold(parts[1]))
            pairs.append(py::make_tuple(parts[1], parts[2]));
    }
    const py::object distinct = support::distinct_in_order(pairs);

    const py::object& frame = lazy_attr<"pandas", "DataFrame">();
    py::list definitions;
    for (const auto& [name, definition] : kThresholdDefinitions)
        definitions.append(py::make_tuple(name, definition));
    const py::object selected = frame(distinct, py::arg("columns") = py::make_tuple("threshold", "value"));
    const py::object defined =
        frame(definitions, py::arg("columns") = py::make_tuple("threshold", "definition"));
    return selected.attr("merge")(defined, py::arg("how") = "left", py::arg("left_on") = "threshold",
                                  py::arg("right_on") = "threshold");
}

py::object debias_pipeline_get_thresholds_json(py::object self) {
    return self.attr("get_thresholds")().attr("to_json")(py::arg("orient") = "split");
}

constexpr const char* kThresholdsDoc =
    "The analysis settings in force: one row per distinct (threshold, value) pair that\n"
    "the profiling and protected-statistics steps recorded, in the order first recorded,\n"
    "with the columns threshold, value and definition (a pandas.DataFrame). Sets pandas'\n"
    "display option max_colwidth to 200.";

}  // namespace

void init_pipelines_debias_pipeline(py::module_& m) {
    require("pipelines.steps");
    pipeline_class(m, "DebiasPipeline", "debias", kDoc)
        .init(support::constructor(&debias_pipeline_init,
                                   support::none_param("data_pipeline")
                                       .typed(module_attr("pipelines.data_pipeline", "DataPipeline")),
                                   support::none_param("model").typed(model_type()),
                                   support::none_param("metrics").typed(metrics_type()),
                                   support::none_param("store").typed(store_type()),
                                   support::none_param("steps").typed(plan_type()),
                                   support::none_param("identify_pipeline").typed(pipeline_type()),
                                   support::none_param("repair_pipeline").typed(pipeline_type()),
                                   support::param("random_seed", 4)),
              kInitDoc)
        .method(
            "init_steps", [](py::object) {}, "The plan is fixed at construction; nothing to build.")
        .method("run", &debias_pipeline_run,
                "Run as Pipeline.run does. The refit, the measurements, the comparison and the KPIs\n"
                "work on the repaired data set made on behalf of this run (the newest one, whatever\n"
                "phase, nested pipeline or step appended it to the store's repaired_datasets, or\n"
                "named by a step by id or index; never one that an event handler appends); a run\n"
                "that has none ends FAILED, naming the first pipeline it ran that failed, instead of\n"
                "measuring an older data set or another analysis's. Only the KPIs of a plan without\n"
                "a repair phase then measure the newest repaired data set from before the run began,\n"
                "else the data pipeline's data set.")
        .method("_check_before_run", &debias_pipeline_check_before_run,
                "A RuntimeError when no store of the chain holds a data set, or, with the KPI step\n"
                "in the plan, when the data pipeline has no KPIs of its own yet (it has not run).")
        .apply(no_debias_params_by_key)
        .apply(
            store_getters({{"get_debias_params_all", keys::kBiasParams, "The store's bias parameters."},
                           {"get_dataset", keys::kDataset, "The store's data set (the data pipeline's)."}}))
        .method("get_repaired_dataset", &debias_pipeline_get_repaired_dataset,
                "The repaired data set this pipeline's last run measured; when it had none, the oldest\n"
                "repaired data set of the shared list (IndexError when the list is empty).")
        .apply(model_getters)
        .method("get_thresholds", &debias_pipeline_get_thresholds, kThresholdsDoc)
        .method("get_thresholds_json", &debias_pipeline_get_thresholds_json,
                "The threshold report as JSON text in pandas' \"split\" orientation.")
        .apply(store_getters({
            {"get_profiler", keys::kProfilerDataframeClean, "The segment profile table."},
            {"get_profiler_top5", keys::kProfilerDataframeTop5,
             "The five most deviating features per segment."},
            {"get_issues_summary", keys::kIssuesSummary, "The issue summary."},
            {"get_issues_list", keys::kIssuesDataframeFinal, "The table of issues per segment."},
            {"get_sampling_summary", keys::kSamplingDataframeClean, "The per-segment sampling table."},
            {"get_proxy_summary", keys::kProxyDataframeClean, "The per-segment proxy table."},
            {"get_corr_summary", keys::kCorrDataframeClean, "The per-segment correlation table."},
            {"get_kpis", keys::kKpis,
             "The KPI map the store shows: after a run with a KPI step, this pipeline's own\n"
             "values; before, the data pipeline's."},
        }))
        .apply(segment_getters(
            "The store's list of every segment label the identification made, in creation order.",
            "(x_train, y_train, protected_train) of the data set's training rows in the segment\n"
            "`name`."))
        .build();
    define_evaluate_sources_bias_step(m);
}

}  // namespace zorv
