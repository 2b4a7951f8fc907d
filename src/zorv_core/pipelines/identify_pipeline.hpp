// What the identify pipelines (zorv_core.pipelines.identify_pipeline) and their twins that
// segment with issue trees (identify_pipeline_auto) share, in namespace zorv::identify.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "support/classes.hpp"

namespace zorv::identify {

namespace py = pybind11;

// A step class of zorv_core.pipelines.steps.
py::object step(const char* name);

// The given store; else a new store reading through to the parent pipeline's; else a new
// parentless store. Then the metric maps, created only where the store chain has none.
py::object pipeline_store(const py::object& store, const py::object& pipeline);

// Pipeline.__init__ with the plan, the store, the parent and the caller's further keywords
// (only the base's own: name, inherit_store, project, record_to_db).
void init_base(const py::object& self, const py::object& steps, const py::object& store,
               const py::object& pipeline, const py::kwargs& kwargs);

// The identify model (a new random-forest preset when not given), the fit metrics (a new
// [accuracy] when not given), the bias metric (true_pos_rate) and the seed as attributes.
void set_identify_attributes(const py::object& self, const py::object& identify_model, py::object fit_metrics,
                             const py::object& bias_metric, const py::object& random_seed);

// The identify plan: `segment_step`, then fitting, ranking, profiling and protected
// statistics, the last two with `group_threshold`.
py::list identify_plan(const py::object& self, const py::object& segment_step,
                       const py::object& train_model_segment, const py::object& cutoff,
                       const py::object& group_threshold);

// The data-leak warning, once, when the pipeline's model is already fitted.
void warn_when_fitted(const py::object& self);

// The class method from_debias_pipeline(debias_pipeline, identify_model=None, **kwargs).
py::object identify_from_debias_pipeline(py::object cls, py::object debias_pipeline,
                                         py::object identify_model, const py::kwargs& kwargs);

// The feature-leak constructor: the issue metric (numpy's corrcoef when not given) and the
// seed as attributes; without steps, `segment_step()` then the target and demographic
// leakage steps; the base constructor; then `tag`.
void init_feature_leak(const py::object& self, const py::object& pipeline,
                       const std::function<py::object()>& segment_step, py::object steps,
                       const py::object& store, const py::object& issue_metric, const py::object& random_seed,
                       const py::kwargs& kwargs, const char* tag);

// The getters of the identify pipelines and of the feature-leak pipelines.
support::ClassBuilder& identify_getters(support::ClassBuilder& builder);
support::ClassBuilder& feature_leak_getters(support::ClassBuilder& builder);

}  // namespace zorv::identify
