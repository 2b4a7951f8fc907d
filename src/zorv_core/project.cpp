// Projects and the current project.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_project(py::module_& /*m*/) {}

}  // namespace zorv
