// Event handlers that persist pipelines and projects.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_db_handlers(py::module_& /*m*/) {}

}  // namespace zorv
