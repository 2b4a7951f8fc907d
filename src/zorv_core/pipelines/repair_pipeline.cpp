// The repair pipeline.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines_repair_pipeline(py::module_& /*m*/) {}

}  // namespace zorv
