// The parts of `zorv_core.utils`, each defined in its own file.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "engine/correlation.hpp"

namespace zorv {

namespace py = pybind11;

// The engine's view of a one-dimensional NumPy array of booleans, integers or 32- and
// 64-bit floats in the machine's byte order, as abscorrcoef and safecorrcoef read it;
// nothing for other arrays, which those functions leave to NumPy.
std::optional<engine::Column> typed_column(const py::object& values);

// Column names as a NumPy array of texts (`numpy.asarray(names, dtype=str)`).
py::object as_text_array(const py::handle& names);

// Whether `dtype` is a pandas extension type whose values are Decimal numbers: Arrow's
// decimal128 and decimal256, which parquet files and read_sql give with
// dtype_backend="pyarrow". Such a column holds numbers as a column of Decimal objects does.
bool decimal_dtype(const py::object& dtype);

// A column of a data frame that holds NaN as a value, and the rows where it does, as a NumPy
// boolean array.
struct NanValues {
    std::size_t position;
    py::object rows;
};

// The columns of `table`, a data frame, that hold NaN as a value: pandas' nullable floats and
// Arrow's floats keep a NaN apart from their missing values, so isna and dropna pass it by,
// where NumPy, the models and the statistics take it as missing. None for anything else.
std::vector<NanValues> nan_values(const py::object& table);

// The missing cells of `table` as a NumPy boolean array: pandas.isna's, with the NaN values of
// nan_values.
py::object missing_cells(const py::object& table);

// Called by guess_column_roles with each column of a data frame whose distinct values it
// took (pandas' unique): the column's position, the column and those values.
using DistinctValuesSeen = std::function<void(std::size_t, const py::object&, const py::object&)>;

// What guess_cont_cat_col returns for `data` and `names_col`; `seen` (when not empty) is
// handed the distinct values taken on the way, so that a caller reads them without taking
// them again.
py::tuple guess_column_roles(const py::object& data, const py::object& names_col,
                             const DistinctValuesSeen& seen);

// abscorrcoef, safecorrcoef
void def_utils_correlation(py::module_& m);

// guess_cont_cat_col, split_dataset
void def_utils_columns(py::module_& m);

// save_obj, load_obj, load_sample, _get_sample_data_path
void def_utils_files(py::module_& m);

// flag_biased_groups
void def_utils_groups(py::module_& m);

}  // namespace zorv
