// Bias-segment decision trees.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_decisiontree(py::module_& /*m*/) {}

}  // namespace zorv
