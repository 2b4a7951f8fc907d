// The step classes.
#include "zorv_core/modules.hpp"
#include "zorv_core/pipelines/steps/profiling.hpp"

namespace zorv {

void init_pipelines_steps(py::module_& m) {
    steps::profiling::def_profiler_step(m);
    steps::profiling::def_protected_stats_step(m);
}

}  // namespace zorv
