// The object-tree builder for dashboard submissions.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_saas_serialize(py::module_& /*m*/) {}

}  // namespace zorv
