// zorv_core.pipelines.repair_pipeline: the repair pipeline, which resamples segments of its
// parent's data set into repaired data sets.
#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/pipelines/conventions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

using namespace pipelines;

constexpr const char* kDoc =
    "A pipeline that makes repaired data sets by resampling segments of its parent's\n"
    "data set. By default its one step is ResampleUnbiasedSegmentsStep with\n"
    "ratio_resample 1, which resamples the segments an identification did not flag\n"
    "as biased; the repaired data set lands in the data pipeline's shared list\n"
    "repaired_datasets.";

constexpr const char* kInitDoc =
    ":param pipeline: the parent pipeline (normally the data pipeline); a new store\n"
    "    reads through to its store\n"
    ":param steps: the steps to run; none or an empty list gives the default plan\n"
    ":param store: a Store to use as it is, instead of a new one\n"
    ":param debias_metrics: kept as given\n"
    ":param random_seed: the seed of every resampling of the pipeline's steps\n"
    "Further keywords (name, project, record_to_db, inherit_store) go to Pipeline.";

void repair_resample_pipeline_init(py::object self, py::object pipeline, py::object steps, py::object store,
                                   py::object debias_metrics, py::object random_seed,
                                   const py::kwargs& kwargs) {
    // Both values are stored unchanged. random_seed defaults to 4 at registration.
    self.attr("debias_metrics") = debias_metrics;
    self.attr("random_seed") = random_seed;
    // pipeline_store returns the caller's store unchanged when one is given; otherwise it creates
    // a new store reading through to the parent's.
    store = pipeline_store(store, pipeline);
    // The defaults are set after pipeline_store, so the computed, protected and diff metric keys
    // are handled on whichever store the pipeline ends up using, given or new.
    set_store_defaults(store, {}, {keys::kComputedMetrics, keys::kProtectedMetrics, keys::kDiffMetrics});
    // Both None and an empty list fall through to the default plan: one
    // ResampleUnbiasedSegmentsStep with ratio_resample 1.
    if (!support::truthy(steps)) {
        py::list plan;
        plan.append(step("ResampleUnbiasedSegmentsStep")(py::arg("ratio_resample") = 1));
        steps = plan;
    }
    // Unlike the identify pipelines, name is not passed here explicitly; it reaches Pipeline
    // through kwargs.
    init_base(self, {{"steps", steps}, {"store", store}, {"parent_pipeline", pipeline}}, kwargs);
}

}  // namespace

void init_pipelines_repair_pipeline(py::module_& m) {
    require("pipelines.steps");
    // get_debias_params_all builds a new empty list on every call. get_dataset reads the store's
    // dataset key.
    pipeline_class(m, "RepairResamplePipeline", "repair", kDoc)
        .init(support::constructor(&repair_resample_pipeline_init, support::none_param("pipeline"),
                                   support::none_param("steps"), support::none_param("store"),
                                   support::none_param("debias_metrics"), support::param("random_seed", 4)),
              kInitDoc)
        .apply(needs_a_data_set)
        .apply(no_debias_params_by_key)
        .method(
            "get_debias_params_all", [](py::object) { return py::list(); },
            "A new empty list: a repair pipeline has no debias parameters.")
        .apply(store_getters(
            {{"get_dataset", keys::kDataset, "The store's 'dataset' (read through the parent chain)."}}))
        .apply(auto_debias)
        .apply(metrics_of_nearest("DebiasPipeline"))
        .build();
}

}  // namespace zorv
