// JSON serialisation of stored values.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_db_serializer(py::module_& /*m*/) {}

}  // namespace zorv
