// The identify and feature-leak pipelines.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines_identify_pipeline(py::module_& /*m*/) {}

}  // namespace zorv
