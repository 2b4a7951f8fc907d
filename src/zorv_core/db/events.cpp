// The in-process event bus.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_db_events(py::module_& /*m*/) {}

}  // namespace zorv
