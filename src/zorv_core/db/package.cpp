// Persistence.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_db(py::module_& /*m*/) {}

}  // namespace zorv
