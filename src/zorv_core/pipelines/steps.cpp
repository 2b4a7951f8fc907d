// The step classes.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines_steps(py::module_& /*m*/) {}

}  // namespace zorv
