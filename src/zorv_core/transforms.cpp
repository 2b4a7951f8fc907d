// Table transforms applied by the loader.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_transforms(py::module_& /*m*/) {}

}  // namespace zorv
