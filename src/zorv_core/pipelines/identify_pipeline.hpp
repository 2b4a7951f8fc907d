// What the identify pipelines (zorv_core.pipelines.identify_pipeline) and their twins that
// segment with issue trees (identify_pipeline_auto) share, in namespace zorv::identify.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "support/classes.hpp"

namespace zorv::identify {

namespace py = pybind11;

// The given store, else a new one reading through to the parent pipeline's (see
// `pipelines::pipeline_store`), with the metric maps created only where its chain has none.
py::object identify_store(const py::object& store, const py::object& pipeline);

// The identify model (a new random-forest preset when not given), the fit metrics (a new
// [accuracy] when not given), the bias metric (true_pos_rate) and the seed as attributes.
void set_identify_attributes(const py::object& self, const py::object& identify_model, py::object fit_metrics,
                             const py::object& bias_metric, const py::object& random_seed);

// The identify plan: `segment_step`, then fitting, ranking, profiling and protected
// statistics, the last two with `group_threshold`.
py::list identify_plan(const py::object& self, const py::object& segment_step,
                       const py::object& train_model_segment, const py::object& cutoff,
                       const py::object& group_threshold);

// The feature-leak constructor: the issue metric (numpy's corrcoef when not given) and the
// seed as attributes; without steps, `segment_step()` then the target and demographic
// leakage steps; the base constructor; then `tag`.
void init_feature_leak(const py::object& self, const py::object& pipeline,
                       const std::function<py::object()>& segment_step, py::object steps,
                       const py::object& store, const py::object& issue_metric, const py::object& random_seed,
                       const py::kwargs& kwargs, const char* tag);

// What the identify pipelines add after their constructor: the class method
// from_debias_pipeline(debias_pipeline, identify_model=None, **kwargs), then their getters.
void identify_members(support::ClassBuilder& builder);

// The getters of the feature-leak pipelines.
void feature_leak_getters(support::ClassBuilder& builder);

}  // namespace zorv::identify
