// What the pipeline classes share: the call of the Pipeline constructor and the warning
// about a fitted model.
#pragma once

#include <pybind11/pybind11.h>

#include "support/classes.hpp"

namespace zorv {

namespace py = pybind11;

// `Pipeline.__init__(self, **named, **kwargs)` through the interpreter's own call, so that a
// keyword the caller gives twice (one the class passes itself among `named`) fails exactly
// as it would in a Python subclass. A keyword the base does not take is a TypeError
// "__init__() got an unexpected keyword argument 'x'". Every pipeline class builds its base
// through here: a pipeline built on another (`parent_pipeline`) without a `project` (none
// given, or None) belongs to that pipeline's project.
void init_pipeline_base(const py::object& self, const py::dict& named, const py::kwargs& kwargs);

// The getters of a pipeline that holds a model, in this order: get_model_architecture,
// get_model_fit, get_model, and auto_debias (which does nothing).
support::ClassBuilder& model_getters(support::ClassBuilder& builder);

// The segment lookups of the pipelines that report an identification, read from `store`:
// the list of every segment label (an AttributeError "there is no mask available for the
// segment" without one), and the training rows (x, y, protected) of the store's data set
// under the mask of segment `name` (a ValueError for a label that is not listed).
py::object identify_segment_all_labels(const py::object& store);
py::tuple identify_segment_by_label(const py::object& store, const py::object& name);

// Logged at warning level when a pipeline is given a model that is already fitted; kept as
// it is.
inline constexpr const char* kFittedModelWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you "
    "used to train the model and you pass on just the training/validation/test split without passing on "
    "which was your validation dataset when you fitted the model, some observations that were previously in "
    "train can now be in test - which can skew your results";

}  // namespace zorv
