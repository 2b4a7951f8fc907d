// Schema migrations.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_db_migrate(py::module_& /*m*/) {}

}  // namespace zorv
