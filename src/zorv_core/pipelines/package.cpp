// The concrete pipelines and their steps.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines(py::module_& /*m*/) {}

}  // namespace zorv
