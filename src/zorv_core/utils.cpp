// Shared utilities: column guessing, the seeded split, correlations, group flagging,
// object snapshots and the sample data.
#include "zorv_core/utils.hpp"

#include "zorv_core/init_functions.hpp"

namespace zorv {

// The module imports nothing else of the package, so every other module may require it.
void init_utils(py::module_& m) {
    def_utils_correlation(m);
    def_utils_columns(m);
    def_utils_files(m);
    def_utils_groups(m);
}

}  // namespace zorv
