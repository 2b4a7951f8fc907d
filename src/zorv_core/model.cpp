// The estimator wrapper and the preset classifiers.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_model(py::module_& /*m*/) {}

}  // namespace zorv
