// Fairness and performance metrics.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_metrics(py::module_& /*m*/) {}

}  // namespace zorv
