// The per-pipeline key/value store.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_store(py::module_& /*m*/) {}

}  // namespace zorv
