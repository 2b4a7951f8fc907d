// The dashboard client.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_saas(py::module_& /*m*/) {}

}  // namespace zorv
