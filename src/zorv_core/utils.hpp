// The parts of `zorv_core.utils`, each defined in its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// save_obj, load_obj, load_sample, _get_sample_data_path
void def_utils_files(py::module_& m);

}  // namespace zorv
