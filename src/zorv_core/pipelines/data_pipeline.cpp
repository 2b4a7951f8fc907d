// The data pipeline.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines_data_pipeline(py::module_& /*m*/) {}

}  // namespace zorv
