// The database records.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_db_models(py::module_& /*m*/) {}

}  // namespace zorv
