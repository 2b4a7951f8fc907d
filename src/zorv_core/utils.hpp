// The parts of `zorv_core.utils`, each defined in its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// abscorrcoef, safecorrcoef
void def_utils_correlation(py::module_& m);

// guess_cont_cat_col, split_dataset
void def_utils_columns(py::module_& m);

// save_obj, load_obj, load_sample, _get_sample_data_path
void def_utils_files(py::module_& m);

// flag_biased_groups
void def_utils_groups(py::module_& m);

}  // namespace zorv
