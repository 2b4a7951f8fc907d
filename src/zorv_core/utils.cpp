// Shared utilities: column guessing, the seeded split, correlations, group flagging,
// object snapshots and the sample data.
#include "zorv_core/utils.hpp"

#include "zorv_core/modules.hpp"

namespace zorv {

void init_utils(py::module_& m) { def_utils_files(m); }

}  // namespace zorv
