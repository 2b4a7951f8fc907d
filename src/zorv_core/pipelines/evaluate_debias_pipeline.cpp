// The evaluate-debias pipeline.
#include "zorv_core/modules.hpp"

namespace zorv {

void init_pipelines_evaluate_debias_pipeline(py::module_& /*m*/) {}

}  // namespace zorv
