// The repair pipeline: resamples segments of its parent's data set into repaired data sets.
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"
#include "zorv_core/pipelines/shared.hpp"
#include "zorv_core/store.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

void repair_resample_pipeline_init(py::object self, py::object pipeline, py::object steps, py::object store,
                                   py::object debias_metrics, py::object random_seed,
                                   const py::kwargs& kwargs) {
    self.attr("debias_metrics") = debias_metrics;
    self.attr("random_seed") = random_seed;

    if (!support::truthy(store))
        store = new_store(support::truthy(pipeline) ? py::object(pipeline.attr("store"))
                                                    : py::object(py::none()));
    for (const char* key : {keys::kComputedMetrics, keys::kProtectedMetrics, keys::kDiffMetrics})
        store.attr("set_default")(key, py::dict());

    if (!support::truthy(steps)) {
        py::list plan;
        plan.append(
            module_attr("pipelines.steps", "ResampleUnbiasedSegmentsStep")(py::arg("ratio_resample") = 1));
        steps = plan;
    }

    py::dict named;
    named["steps"] = steps;
    named["store"] = store;
    named["parent_pipeline"] = pipeline;
    init_pipeline_base(self, named, kwargs);
}

py::object repair_resample_pipeline_get_debias_params_by_key(py::object /*self*/, py::object /*key*/) {
    return py::none();
}

py::list repair_resample_pipeline_get_debias_params_all(py::object /*self*/) { return py::list(); }

py::object repair_resample_pipeline_get_dataset(py::object self) {
    return self.attr("store").attr(keys::kDataset);
}

py::object repair_resample_pipeline_auto_debias(py::object /*self*/) { return py::none(); }

}  // namespace

void init_pipelines_repair_pipeline(py::module_& m) {
    require("pipelines.steps");
    support::ClassBuilder(m, "RepairResamplePipeline",
                          "A pipeline that makes repaired data sets by resampling segments of its parent's\n"
                          "data set. By default its one step is ResampleUnbiasedSegmentsStep with\n"
                          "ratio_resample 1, which resamples the segments an identification did not flag\n"
                          "as biased; the repaired data set lands in the data pipeline's shared list\n"
                          "repaired_datasets.")
        .base(module_attr("pipeline", "Pipeline"))
        .entry("TYPE", py::str("repair"))
        .method("__init__", &repair_resample_pipeline_init, support::none_arg("pipeline"),
                support::none_arg("steps"), support::none_arg("store"), support::none_arg("debias_metrics"),
                py::arg("random_seed") = 4,
                "RepairResamplePipeline(pipeline=None, steps=None, store=None, debias_metrics=None,\n"
                "                       random_seed=4, **kwargs)\n"
                "\n"
                ":param pipeline: the parent pipeline (normally the data pipeline); a new store\n"
                "    reads through to its store\n"
                ":param steps: the steps to run; none or an empty list gives the default plan\n"
                ":param store: a Store to use as it is, instead of a new one\n"
                ":param debias_metrics: kept as given\n"
                ":param random_seed: the seed of every resampling of the pipeline's steps\n"
                "Further keywords (name, project, record_to_db, inherit_store) go to Pipeline.")
        .method("get_debias_params_by_key", &repair_resample_pipeline_get_debias_params_by_key,
                py::arg("key"), "Nothing: a repair pipeline has no debias parameters.")
        .method("get_debias_params_all", &repair_resample_pipeline_get_debias_params_all,
                "A new empty list: a repair pipeline has no debias parameters.")
        .method("get_dataset", &repair_resample_pipeline_get_dataset,
                "The store's 'dataset' (read through the parent chain).")
        .method("auto_debias", &repair_resample_pipeline_auto_debias, "Does nothing.")
        .build();
}

}  // namespace zorv
