// Pipelines, steps and their states.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipeline(py::module_& /*m*/) {}

}  // namespace zorv
