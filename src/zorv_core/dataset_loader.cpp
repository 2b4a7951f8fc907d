// The dataset loader and its factories.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_dataset_loader(py::module_& /*m*/) {}

}  // namespace zorv
