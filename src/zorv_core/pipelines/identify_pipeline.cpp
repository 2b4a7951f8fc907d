// zorv_core.pipelines.identify_pipeline: the identify and feature-leak pipelines.
//
// Both are built on a parent pipeline (normally a DataPipeline) whose store holds the data
// set and the bias parameters: their own store reads through to the parent's, so they share
// its metric maps and tags while keeping their segments, profiles and issues to themselves.
// IdentifyBiasSources cuts the training rows into segments, measures its own identify model
// on each, ranks the biased segments, profiles them and tests them for issues;
// IdentifyFeatureLeakPipeline cuts them into segments and flags, segment by segment, the
// features that leak the target or the protected attribute.
#include "zorv_core/pipelines/identify_pipeline.hpp"

#include <functional>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/pipelines/conventions.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace identify {

using namespace pipelines;
using support::truthy;

// Shared by both pipeline classes: the store is chosen with the parent pipeline, then the three
// metric-map keys get defaults, so the metric maps exist even before any step writes them.
py::object identify_store(const py::object& store, const py::object& pipeline) {
    py::object chosen = pipeline_store(store, pipeline);
    set_store_defaults(chosen, {}, {keys::kComputedMetrics, keys::kProtectedMetrics, keys::kDiffMetrics});
    return chosen;
}

// Must run before identify_plan, because the plan reads model, fit_metrics and bias_metric back
// from self rather than from the arguments.
void set_identify_attributes(const py::object& self, const py::object& identify_model, py::object fit_metrics,
                             const py::object& bias_metric, const py::object& random_seed) {
    self.attr("model") = model_or_default(identify_model, "identify_model");
    // A falsy fit_metrics, None or an empty list, becomes a new list holding accuracy, built on
    // every call so no two pipelines share one list.
    if (!truthy(fit_metrics)) {
        fit_metrics = py::list();
        fit_metrics.attr("append")(module_attr("metrics", "accuracy"));
    }
    self.attr("fit_metrics") = fit_metrics;
    // true_pos_rate is the bias metric whenever the caller's is falsy.
    self.attr("bias_metric") = truthy(bias_metric) ? bias_metric : module_attr("metrics", "true_pos_rate");
    self.attr("random_seed") = random_seed;
}

// The default plan has five steps in this order: the segment step passed in, the per-segment fit,
// the ranking by cutoff, the profiler and the protected-group statistics.
py::list identify_plan(const py::object& self, const py::object& segment_step,
                       const py::object& train_model_segment, const py::object& cutoff,
                       const py::object& group_threshold) {
    py::list plan;
    plan.append(segment_step);
    // The fit step gets the same model object that self holds, so the pipeline and its step share
    // one model.
    plan.append(step("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                       py::arg("fit_metrics") = self.attr("fit_metrics"),
                                       py::arg("bias_metric") = self.attr("bias_metric"),
                                       py::arg("train_model_segment") = train_model_segment));
    plan.append(step("RankBiasedSegmentsStep")(py::arg("cutoff") = cutoff));
    // Only group_threshold comes from the caller (IdentifyBiasSources passes 1000); the other
    // thresholds are fixed here.
    plan.append(step("ProfilerStep")(py::arg("descriptive_metric") = support::lazy_attr<"numpy", "mean">(),
                                     py::arg("index_threshold") = 20,
                                     py::arg("limited_features_threshold") = 0.2,
                                     py::arg("group_threshold") = group_threshold));
    plan.append(step("ProtectedStatsStep")(
        py::arg("sampling_threshold") = 80, py::arg("skew_threshold") = 0.2,
        py::arg("limited_features_threshold") = 0.2, py::arg("correlation_threshold") = 0.2,
        py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = group_threshold));
    return plan;
}

// segment_step is a callable so the labelling step is built only when the caller gives no plan of
// their own.
void init_feature_leak(const py::object& self, const py::object& pipeline,
                       const std::function<py::object()>& segment_step, py::object steps,
                       const py::object& store, const py::object& issue_metric, const py::object& random_seed,
                       const py::kwargs& kwargs, const char* tag) {
    // numpy.corrcoef is the default issue metric, and it is stored on self before the plan is
    // built because both leakage steps read it from there.
    self.attr("issue_metric") =
        truthy(issue_metric) ? issue_metric : support::lazy_attr<"numpy", "corrcoef">();
    self.attr("random_seed") = random_seed;
    if (!truthy(steps)) {
        py::list plan;
        plan.append(segment_step());
        // Both leakage steps get the same issue metric, an issue_threshold of 0.9 and a
        // group_threshold of 1000, and run after the segment step.
        for (const char* name : {"TargetLeakageStep", "DemographicLeakageStep"})
            plan.append(step(name)(py::arg("issue_metric") = self.attr("issue_metric"),
                                   py::arg("issue_threshold") = 0.9, py::arg("group_threshold") = 1000));
        steps = plan;
    }
    // The store's parent is chosen from the parent pipeline, as in IdentifyBiasSources.
    init_base(self,
              {{"steps", steps}, {"store", identify_store(store, pipeline)}, {"parent_pipeline", pipeline}},
              kwargs);
    // After the creation was announced: the recorded pipeline does not hold the tag.
    self.attr("add_tag")(tag);
}

namespace {

// The attribute `key` of the store's bias parameters, None when they have no such attribute.
py::object debias_params_by_key(py::object self, py::object key) {
    // lookup yields an empty optional when the bias parameters lack the attribute, and value_or
    // turns that into None instead of raising.
    return support::lookup(store_entry(self, keys::kBiasParams), key).value_or(py::none());
}

// A new pipeline of the class `cls` on the repaired data set the last run of `debias_pipeline`
// made (without one, the newest in its store).
py::object from_debias_pipeline(py::object cls, py::object debias_pipeline, py::object identify_model,
                                const py::kwargs& kwargs) {
    // The new store reads through to this one, so the debias pipeline's entries stay visible to
    // the new pipeline.
    py::object parent_store = debias_pipeline.attr("store");
    const py::object repaired = parent_store.attr(keys::kRepairedDatasets);
    // Prefers the data set made by the debias pipeline's last run; when that gives None, the last
    // entry of the list is used.
    py::object newest = steps::dataset_made_by_last_run(debias_pipeline, repaired);
    if (newest.is_none()) newest = repaired[py::int_(-1)];
    // A new Store whose only own entry set here is the chosen data set, which shadows the dataset
    // entry of the parent store.
    py::object store = module_attr("store", "Store")(py::arg("parent_store") = parent_store);
    store.attr(keys::kDataset) = newest;

    py::dict named;
    // The parent is the debias pipeline's data pipeline, not the debias pipeline, while the store
    // still reads through to the debias pipeline's store.
    named["pipeline"] = debias_pipeline.attr("data_pipeline");
    named["identify_model"] = identify_model;
    named["store"] = store;
    // cls is the class the method was called on, so a subclass gets an instance of itself; the
    // three named arguments and the caller's keywords are combined for its constructor.
    return cls(**support::merge_keywords(cls, named, kwargs));
}

// The getters every identify and feature-leak pipeline offers, first among its getters.
void debias_params_getters(support::ClassBuilder& builder) {
    // Applied first by both identify_members and feature_leak_getters, so these getters come
    // before the others of each class.
    builder
        .method("get_debias_params_by_key", &debias_params_by_key, py::arg("key"),
                "The field `key` of the store's bias parameters; None when they have no such field.")
        .apply(store_getters({{"get_debias_params_all", keys::kBiasParams, "The store's bias parameters."}}));
}

}  // namespace

// Used by IdentifyBiasSources only; unlike feature_leak_getters it adds the from_debias_pipeline
// class method and auto_debias.
void identify_members(support::ClassBuilder& builder) {
    builder
        .class_method("from_debias_pipeline", &from_debias_pipeline, py::arg("debias_pipeline"),
                      support::none_arg("identify_model"),
                      "A new pipeline of this class on the repaired data set the last run of\n"
                      "`debias_pipeline` made (without one, the newest in its store): its store reads\n"
                      "through to the debias pipeline's store and holds that data set as `dataset`; its\n"
                      "parent is the debias pipeline's data pipeline. Further keywords go to the\n"
                      "constructor.")
        .apply(debias_params_getters)
        .apply(store_getters(
            {{"get_issues", keys::kIssuesSummary, "The store's issue summary."},
             {"get_profile", keys::kProfilerDataframeTop5, "The store's top-five profile table."},
             {"get_dataset", keys::kDataset, "The store's data set."}}))
        .apply(auto_debias);
}

// The feature-leak pipeline's getters: no class method and no auto_debias, but a getter that
// returns both leakage records at once.
void feature_leak_getters(support::ClassBuilder& builder) {
    builder.apply(debias_params_getters)
        .apply(store_getters(
            {{"get_profile", keys::kProfilerDataframeTop5,
              "The store's top-five profile table (only when the caller's steps or an ancestor\n"
              "store provide one)."},
             {"get_dataset", keys::kDataset, "The store's data set."}}))
        .method(
            "get_issues_all",
            [](py::object self) {
                // Read into a local first because C++ leaves the order of function arguments
                // unspecified; this way the target record is always read before the demographic
                // one, so a missing target entry is the one that raises.
                py::object target = store_entry(self, keys::kTargetLeakageData);
                return py::make_tuple(target, store_entry(self, keys::kDemographicLeakageData));
            },
            "(target_leakage_data, demographic_leakage_data): every record of both leakage steps.")
        .apply(store_getters(
            {{"get_issues", keys::kIssuesSummary,
              "The store's issue summary: the target-leakage issues, then the demographic ones."}}));
}

}  // namespace identify

namespace {

using namespace identify;

using support::lazy;

// The default group definitions. A call that takes the default gets a new list of its own,
// so changing one pipeline's definition never changes another's.
py::object words(const char* first, const char* second) {
    // A new two-item list on each call.
    py::list list;
    list.append(first);
    list.append(second);
    return list;
}
// The object returned here is the constructor's group_def default and is compared by identity in
// group_label_step, so both places must see the same object.
const py::object& identify_group_def() {
    return lazy([] { return words("unsupervised", "feature_level"); });
}
const py::object& feature_leak_group_def() {
    return lazy([] { return words("cluster_level", "feature_level"); });
}

// The labelling step of the pipelines that segment by clusters and feature levels; a group
// definition that is the default list is handed on as a copy.
py::object group_label_step(const py::object& nr_groups, const py::object& cluster_labels,
                            const py::object& group_def, const py::object& default_group_def) {
    // A caller who leaves group_def at its default gets a copy made with builtins.list, so a step
    // that changes its list never changes the shared default; a caller's own list is passed on as
    // it is, even when it is equal to the default.
    const py::object own =
        group_def.is(default_group_def) ? support::lazy_attr<"builtins", "list">()(group_def) : group_def;
    // For IdentifyBiasSources() with no arguments, the step gets nr_groups None, cluster_labels
    // None and a new list holding unsupervised and feature_level.
    return step("GetGroupLabelStep")(py::arg("nr_groups") = nr_groups,
                                     py::arg("cluster_labels") = cluster_labels, py::arg("group_def") = own);
}

// ---------------------------------------------------------------------------------------
// IdentifyBiasSources

constexpr const char* kIdentifyDoc =
    "Finds the biased segments of a training set.\n"
    "\n"
    "Built on a parent pipeline (normally a DataPipeline) whose store holds the data set\n"
    "and bias parameters. Its default plan cuts the training rows into segments (k-means\n"
    "clusters and categorical feature levels), fits its own identify model and measures it\n"
    "on every segment, flags the top `cutoff` share of segments by bias metric as biased,\n"
    "profiles every segment and computes protected-group statistics with an issue table and\n"
    "an issue summary.";

constexpr const char* kIdentifyInitDoc =
    ":param pipeline: the parent pipeline; its store becomes the parent of a new store\n"
    ":param identify_model: the Model measured per segment (a new\n"
    "    DefaultRandomForestClassifier when not given)\n"
    ":param train_model_segment: fit the identify model on every segment as well\n"
    ":param nr_groups: the number of k-means clusters (10 when None)\n"
    ":param cluster_labels: the caller's cluster value of every training row\n"
    ":param group_def: 'unsupervised' for clusters, 'feature_level' for categorical levels\n"
    ":param steps: a plan of one's own instead of the default one\n"
    ":param store: a Store of one's own instead of a new one\n"
    ":param fit_metrics: metrics of the segment fits (a list holding accuracy when not given)\n"
    ":param bias_metric: the bias metric per segment (true_pos_rate when not given)\n"
    ":param cutoff: the largest share of segments flagged as biased\n"
    ":param random_seed: the seed of the clustering\n"
    "Further keywords (name, project, record_to_db) go to Pipeline; without a project,\n"
    "a pipeline built on a parent belongs to the parent's project.";

// The attributes are set first because identify_plan reads them from self; init_base follows, and
// warn_when_fitted runs last, once the model attribute is in place.
void identify_bias_sources_init(py::object self, py::object pipeline, py::object identify_model,
                                py::object train_model_segment, py::object nr_groups,
                                py::object cluster_labels, py::object group_def, py::object steps,
                                py::object store, py::object fit_metrics, py::object bias_metric,
                                py::object cutoff, py::object random_seed, const py::kwargs& kwargs) {
    set_identify_attributes(self, identify_model, fit_metrics, bias_metric, random_seed);
    // A falsy steps, None or [], gets the default plan, with a group_threshold of 1000 for the
    // profiler and the protected-statistics step.
    if (!truthy(steps))
        steps =
            identify_plan(self, group_label_step(nr_groups, cluster_labels, group_def, identify_group_def()),
                          train_model_segment, cutoff, py::int_(1000));
    init_base(self,
              {{"steps", steps}, {"store", identify_store(store, pipeline)}, {"parent_pipeline", pipeline}},
              kwargs);
    warn_when_fitted(self);
}

// The pipelines whose algorithm name this thread is asking for, so that a chain of parents
// that comes back to one of them ends (unrecorded pipelines share one registry id).
thread_local std::vector<PyObject*> g_naming;

// A pipeline that is already asking on this thread returns None instead of asking again. Trace:
// A's parent is B and B's parent is A, both of this class; A pushes itself and asks B, B pushes
// itself and asks A, A finds itself and returns None, and each then pops and returns None.
py::object identify_bias_sources_get_algorithm_class_name(py::object self) {
    for (PyObject* asking : g_naming)
        if (asking == self.ptr()) return py::none();
    py::object parent = self.attr("parent");
    // Without a parent there is nothing to ask, and nothing is pushed.
    if (parent.is_none()) return py::none();
    g_naming.push_back(self.ptr());
    // The pop runs on both the normal and the exception path, so the thread-local list stays
    // balanced for later calls even when the parent's call raises.
    try {
        py::object name = parent.attr("get_algorithm_class_name")();
        g_naming.pop_back();
        return name;
    } catch (...) {
        g_naming.pop_back();
        throw;
    }
}

void define_identify_bias_sources(py::module_& m) {
    // Defaults: train_model_segment False, cutoff 0.4, random_seed 4, and the shared default list
    // for group_def; every other parameter is None.
    pipeline_class(m, "IdentifyBiasSources", "identify", kIdentifyDoc)
        .init(support::constructor(&identify_bias_sources_init, support::none_param("pipeline"),
                                   support::none_param("identify_model"),
                                   support::param("train_model_segment", false),
                                   support::none_param("nr_groups"), support::none_param("cluster_labels"),
                                   support::param("group_def", identify_group_def()),
                                   support::none_param("steps"), support::none_param("store"),
                                   support::none_param("fit_metrics"), support::none_param("bias_metric"),
                                   support::param("cutoff", 0.4), support::param("random_seed", 4)),
              kIdentifyInitDoc)
        .apply(checks_its_groups)
        .method("get_algorithm_class_name", &identify_bias_sources_get_algorithm_class_name,
                "The parent pipeline's algorithm name (its model's), or None without a parent.")
        .apply(identify_members)
        .apply(metrics_of_nearest("DataPipeline"))
        .build();
}

// ---------------------------------------------------------------------------------------
// IdentifyFeatureLeakPipeline

constexpr const char* kFeatureLeakDoc =
    "Flags features that leak the target or the protected attribute.\n"
    "\n"
    "Built on a parent pipeline (normally a DataPipeline) whose store holds the data set\n"
    "and bias parameters. Its default plan cuts the training rows into segments and then,\n"
    "segment by segment, sets every feature against the label (TargetLeakageStep) and\n"
    "against the protected attribute (DemographicLeakageStep) with the issue metric.";

constexpr const char* kFeatureLeakInitDoc =
    ":param pipeline: the parent pipeline; its store becomes the parent of a new store\n"
    ":param nr_groups: the number of k-means clusters, with 'unsupervised' in group_def\n"
    ":param cluster_labels: the caller's cluster value of every training row, likewise\n"
    ":param group_def: the labelling step's words; the default list makes the\n"
    "    categorical feature levels only\n"
    ":param steps: a plan of one's own instead of the default one\n"
    ":param store: a Store of one's own instead of a new one\n"
    ":param issue_metric: the association of a feature with the second series (numpy's\n"
    "    corrcoef when not given); element [0][1] of its result is used\n"
    ":param random_seed: the seed of the clustering\n"
    "Further keywords (name, project, record_to_db) go to Pipeline; without a project,\n"
    "a pipeline built on a parent belongs to the parent's project.";

// Only the segment step differs from the shared feature-leak setup; the defaults of the issue
// metric and the plan come from init_feature_leak.
void identify_feature_leak_pipeline_init(py::object self, py::object pipeline, py::object nr_groups,
                                         py::object cluster_labels, py::object group_def, py::object steps,
                                         py::object store, py::object issue_metric, py::object random_seed,
                                         const py::kwargs& kwargs) {
    // "cluster_level" in the default group definition is none of the labelling step's
    // words, so by default the segments are the categorical feature levels only.
    const auto segment_step = [&] {
        return group_label_step(nr_groups, cluster_labels, group_def, feature_leak_group_def());
    };
    // IdentifyDataLeakage is the tag that init_feature_leak adds once init_base has run.
    init_feature_leak(self, pipeline, segment_step, steps, store, issue_metric, random_seed, kwargs,
                      "IdentifyDataLeakage");
}

void define_identify_feature_leak_pipeline(py::module_& m) {
    // random_seed defaults to 4 and group_def to the shared cluster_level/feature_level list; the
    // other parameters default to None.
    pipeline_class(m, "IdentifyFeatureLeakPipeline", "identify-feature-leak", kFeatureLeakDoc)
        .init(support::constructor(&identify_feature_leak_pipeline_init, support::none_param("pipeline"),
                                   support::none_param("nr_groups"), support::none_param("cluster_labels"),
                                   support::param("group_def", feature_leak_group_def()),
                                   support::none_param("steps"), support::none_param("store"),
                                   support::none_param("issue_metric"), support::param("random_seed", 4)),
              kFeatureLeakInitDoc)
        .apply(needs_a_data_set)
        .apply(feature_leak_getters)
        .apply(metrics_of_nearest("DataPipeline"))
        .build();
}

}  // namespace

// The steps module and the store module are required before either class is defined, since the
// constructors look up step classes and Store by module name.
void init_pipelines_identify_pipeline(py::module_& m) {
    require("pipelines.steps");
    require("store");
    define_identify_bias_sources(m);
    define_identify_feature_leak_pipeline(m);
}

}  // namespace zorv
