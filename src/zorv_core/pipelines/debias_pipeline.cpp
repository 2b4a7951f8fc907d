// The debias pipeline.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines_debias_pipeline(py::module_& /*m*/) {}

}  // namespace zorv
