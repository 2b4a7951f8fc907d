// The identify pipelines that segment with the issue trees.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines_identify_pipeline_auto(py::module_& /*m*/) {}

}  // namespace zorv
