// zorv_core.pipelines.identify_pipeline_auto: the identify and feature-leak pipelines that
// find their segments by themselves, growing issue trees over the training rows
// (GetTreeSegmentLabelStep) instead of clustering them. Everything else is the identify
// pipelines' own: the store chain, the plan after the segment step and the getters.
#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/pipelines/conventions.hpp"
#include "zorv_core/pipelines/identify_pipeline.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

using namespace identify;
using namespace pipelines;
using support::truthy;

// The issue-tree labelling step with the proxy threshold and the fewest rows of a segment
// given; its other settings are the same in both pipelines.
py::object tree_segment_step(double proxy_threshold, const py::object& group_threshold) {
    // Both pipelines share the skew threshold 0.2, the correlation threshold 0.2 and a tree depth
    // of 5; only the proxy threshold and group threshold vary. The bias pipeline passes 0.5 and
    // the caller's min_cluster_size, which is the Python object as given and not converted. The
    // feature-leak pipeline passes 0.6 and a fixed 1000.
    return step("GetTreeSegmentLabelStep")(
        py::arg("proxy_threshold") = proxy_threshold, py::arg("skew_threshold") = 0.2,
        py::arg("correlation_threshold") = 0.2, py::arg("group_threshold") = group_threshold,
        py::arg("max_tree_depth") = 5);
}

// ---------------------------------------------------------------------------------------
// IdentifyBiasSourcesAuto

constexpr const char* kIdentifyDoc =
    "Finds the biased segments of a training set, segmenting it with issue trees.\n"
    "\n"
    "Built on a parent pipeline (normally a DataPipeline) whose store holds the data set\n"
    "and bias parameters. Its default plan grows a proxy and a correlation tree per feature\n"
    "and one skew tree, takes the segments they report, fits its own identify model and\n"
    "measures it on every segment, flags the top `cutoff` share of segments by bias metric\n"
    "as biased, profiles every segment and computes protected-group statistics with an\n"
    "issue table and an issue summary.";

// The defaults this text names are the ones registered with the constructor below: cutoff 0.4,
// random_seed 4 and min_cluster_size 1000.
constexpr const char* kIdentifyInitDoc =
    ":param pipeline: the parent pipeline; its store becomes the parent of a new store\n"
    ":param identify_model: the Model measured per segment (a new\n"
    "    DefaultRandomForestClassifier when not given)\n"
    ":param train_model_segment: fit the identify model on every segment as well\n"
    ":param steps: a plan of one's own instead of the default one\n"
    ":param store: a Store of one's own instead of a new one\n"
    ":param fit_metrics: metrics of the segment fits (a list holding accuracy when not given)\n"
    ":param bias_metric: the bias metric per segment (true_pos_rate when not given)\n"
    ":param cutoff: the largest share of segments flagged as biased\n"
    ":param name: the pipeline's name (a default name when None)\n"
    ":param random_seed: kept for steps of one's own\n"
    ":param min_cluster_size: the fewest rows of a segment the trees report, and the\n"
    "    group threshold of the profile and the protected-group statistics\n"
    "Further keywords (project, record_to_db) go to Pipeline; without a project,\n"
    "a pipeline built on a parent belongs to the parent's project.";

// The parameters after self follow the order of the parameter list in
// define_identify_bias_sources_auto. Positional arguments bind in that order.
void identify_bias_sources_auto_init(py::object self, py::object pipeline, py::object identify_model,
                                     py::object train_model_segment, py::object steps, py::object store,
                                     py::object fit_metrics, py::object bias_metric, py::object cutoff,
                                     py::object name, py::object random_seed, py::object min_cluster_size,
                                     const py::kwargs& kwargs) {
    // The attributes are set on self first, so they are already in place when identify_plan and
    // the base constructor receive self.
    set_identify_attributes(self, identify_model, fit_metrics, bias_metric, random_seed);
    // The default plan is built only when steps is None or empty, since truthy is false for both.
    // min_cluster_size is used twice: once as the trees' fewest rows per segment and once as the
    // group threshold of profiling and protected statistics. With the default 1000, both are 1000.
    if (!truthy(steps))
        steps = identify_plan(self, tree_segment_step(0.5, min_cluster_size), train_model_segment, cutoff,
                              min_cluster_size);
    // The given store is used as it is; otherwise identify_store makes a new one that reads
    // through to the parent pipeline's store. The same pipeline object is also passed on as
    // parent_pipeline. Name goes in explicitly here, while any other keyword travels in kwargs.
    init_base(self,
              {{"name", name},
               {"steps", steps},
               {"store", identify_store(store, pipeline)},
               {"parent_pipeline", pipeline}},
              kwargs);
    // This call comes after the base constructor, once steps, store and parent are all set on
    // self.
    warn_when_fitted(self);
}

void define_identify_bias_sources_auto(py::module_& m) {
    // The defaults here are pipeline None, train_model_segment False, cutoff 0.4, random_seed 4
    // and min_cluster_size 1000; every other parameter defaults to None. The members added after
    // the constructor come from identify_members, so this class shares from_debias_pipeline and
    // the getters with the clustering pipeline.
    pipeline_class(m, "IdentifyBiasSourcesAuto", "identify-auto", kIdentifyDoc)
        .init(support::constructor(&identify_bias_sources_auto_init, support::none_param("pipeline"),
                                   support::none_param("identify_model"),
                                   support::param("train_model_segment", false), support::none_param("steps"),
                                   support::none_param("store"), support::none_param("fit_metrics"),
                                   support::none_param("bias_metric"), support::param("cutoff", 0.4),
                                   support::none_param("name"), support::param("random_seed", 4),
                                   support::param("min_cluster_size", 1000)),
              kIdentifyInitDoc)
        .apply(checks_its_groups)
        .apply(identify_members)
        .apply(metrics_of_nearest("DataPipeline"))
        .build();
}

// ---------------------------------------------------------------------------------------
// IdentifyFeatureLeakPipelineAuto

constexpr const char* kFeatureLeakDoc =
    "Flags features that leak the target or the protected attribute, in segments found\n"
    "with issue trees.\n"
    "\n"
    "Built on a parent pipeline (normally a DataPipeline) whose store holds the data set\n"
    "and bias parameters. Its default plan grows a proxy and a correlation tree per feature\n"
    "and one skew tree, takes the segments they report and then, segment by segment, sets\n"
    "every feature against the label (TargetLeakageStep) and against the protected\n"
    "attribute (DemographicLeakageStep) with the issue metric.";

constexpr const char* kFeatureLeakInitDoc =
    ":param pipeline: the parent pipeline; its store becomes the parent of a new store\n"
    ":param steps: a plan of one's own instead of the default one\n"
    ":param store: a Store of one's own instead of a new one\n"
    ":param issue_metric: the association of a feature with the second series (numpy's\n"
    "    corrcoef when not given); element [0][1] of its result is used\n"
    ":param random_seed: kept for steps of one's own\n"
    "Further keywords (name, project, record_to_db) go to Pipeline; without a project,\n"
    "a pipeline built on a parent belongs to the parent's project.";

void identify_feature_leak_pipeline_auto_init(py::object self, py::object pipeline, py::object steps,
                                              py::object store, py::object issue_metric,
                                              py::object random_seed, const py::kwargs& kwargs) {
    // The segment step is handed over as a function, not an object. init_feature_leak calls it
    // only when no steps are given, so a caller's own plan never builds a tree step. The proxy
    // threshold is 0.6 and the row minimum is a fixed 1000, because this pipeline has no
    // min_cluster_size parameter.
    const auto segment_step = [] { return tree_segment_step(0.6, py::int_(1000)); };
    // init_feature_leak applies the tag last, after the base constructor has run.
    init_feature_leak(self, pipeline, segment_step, steps, store, issue_metric, random_seed, kwargs,
                      "IdentifyDataLeakageAuto");
}

void define_identify_feature_leak_pipeline_auto(py::module_& m) {
    // Only pipeline, steps, store, issue_metric and random_seed are named parameters here. Name,
    // project and record_to_db reach Pipeline through kwargs. This class applies needs_a_data_set
    // where the bias pipeline applies checks_its_groups, and it uses the feature-leak getters
    // instead of identify_members.
    pipeline_class(m, "IdentifyFeatureLeakPipelineAuto", "identify-feature-leak-auto", kFeatureLeakDoc)
        .init(support::constructor(&identify_feature_leak_pipeline_auto_init, support::none_param("pipeline"),
                                   support::none_param("steps"), support::none_param("store"),
                                   support::none_param("issue_metric"), support::param("random_seed", 4)),
              kFeatureLeakInitDoc)
        .apply(needs_a_data_set)
        .apply(feature_leak_getters)
        .apply(metrics_of_nearest("DataPipeline"))
        .build();
}

}  // namespace

void init_pipelines_identify_pipeline_auto(py::module_& m) {
    // The steps module and the identify pipeline module are required before either class is
    // defined. The tree step is looked up by name through step(), and both classes build on the
    // identify pipelines' shared helpers.
    require("pipelines.steps");
    require("pipelines.identify_pipeline");
    require("store");
    define_identify_bias_sources_auto(m);
    define_identify_feature_leak_pipeline_auto(m);
}

}  // namespace zorv
