// The dataset loader's checks of the user's table, beside the constructor in
// dataset_loader.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::dataset_loader {

namespace py = pybind11;

// Raises ValueError when `transform` turned `before`, a table with rows, into `after`, a
// table of none: the message says so and names the columns of `before` that hold no value
// at all (`names_col` names the columns by position), the usual cause, else the columns with
// the most missing values. Warns (UserWarning) when it left some rows but fewer than half,
// of a table with missing values: with the counts and the columns with the most missing
// values.
void check_rows_left(const py::object& transform, const py::object& before, const py::object& after,
                     const py::object& names_col);

// The array the loader splits: NumPy's array of the table, except for a data frame whose
// columns all plainly hold numbers but not all of one NumPy kind (booleans, pandas' nullable
// integers, floats and booleans, columns of Python numbers beside NumPy ones), of which NumPy
// would make an array of Python objects that no model takes: that one becomes an array of
// their common NumPy type, with NaN for missing values.
py::object table_matrix(const py::object& table);

// Warns (UserWarning) when the label, the protected column or feature columns of the
// transformed table hold texts, which models and the bias statistics cannot use (the warning
// names them and points to EncodeLabels), or dates or times, which models cannot use either.
// `table` is the transformed table, `matrix` the array made of it, `names_col` the column
// names by position.
void warn_unusable_columns(const py::object& table, const py::object& matrix, const py::object& names_col,
                           const py::object& protected_position, const py::object& label_position);

}  // namespace zorv::dataset_loader
