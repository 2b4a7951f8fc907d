// The values a bias analysis rests on, checked against the data: the two group values must
// be values of the protected column, the two outcome labels values of the label column, the
// two of each pair different, and the label column must hold no value besides the two labels.
// With a value that matches no row the metrics have no rows to measure and end as NaN, and a
// third label makes the model a classifier of more than two classes; so the loader checks
// its transformed table, and a data pipeline built from a Dataset its training and
// validation rows, with the same errors.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace zorv::bias_values {

namespace py = pybind11;

// A column as the checks read it: how the errors name it ("the column 'sex'"), its values
// (one or more one-dimensional arrays, read as one column), the encoder that made its
// values codes (none when they are the user's own values), through which the errors show
// the user's values, and what a refusal adds when a text is asked of a column that holds
// only numbers, which is how a data set of codes meets the bias values of the table it was
// made from (empty: nothing).
struct Column {
    std::string text;
    std::vector<py::object> parts;
    py::object encoder = py::none();
    std::string codes_hint = {};
};

// "the column 'name'", the name written as text.
std::string column_named(const py::handle& name);

// Raises ValueError "The <field> value <value> of bias_params is not among the <n> values of
// <column>: <values>", `values` being the column's distinct values (an array), listed as the
// user's values through `encoder` when they are its codes; `hint`, when not empty, follows
// as a sentence of its own.
[[noreturn]] void raise_not_among(const char* field, const std::string& value, const py::object& values,
                                  const std::string& column, const py::object& encoder = py::none(),
                                  const std::string& hint = {});

// Raises ValueError when a value of `bias_params` is not among its column's values, the
// two group values or the two outcome labels are equal, or the label column holds another
// value (missing values included). `natural` holds the user's values, shown in the errors
// for a column with an encoder (for the others it is not read).
void check(const Column& protected_column, const Column& label_column, const py::object& bias_params,
           const py::object& natural);

// Raises ValueError when a value of `bias_params` is not one value of its column: a list, a
// tuple, an array or another collection, or a missing value (None, NaN, pd.NA), which no
// group or outcome is. `protected_column` and `label_column` name the columns.
void check_single_values(const std::string& protected_column, const std::string& label_column,
                         const py::object& bias_params);

// The column's own value equal to `value` (1.0 in a column of floats for 1, True in a column
// of booleans for 1), or nothing when no value of the column equals it.
std::optional<py::object> own_value(const Column& column, const py::object& value);

// The distinct values of a column that are not missing, as an array.
py::object distinct_values(const Column& column);

// The encoder of a column in an encoder map (none for none), or none: a column without one
// (a numeric column taken as continuous) keeps its values. The encoders are keyed by the
// columns' texts; a column named otherwise is looked up as given, and a missing key is then
// the lookup's own error.
py::object column_encoder(const py::object& encoders, const py::object& column);

// The user's value that `value` stands for in a column encoded by `values_encoder` (none for
// a column that is not encoded, which gives `value` itself).
py::object natural_value(const py::object& values_encoder, const py::object& value);

// A value as the errors and warnings show it: texts quoted, other values as str() writes
// them.
std::string shown(const py::handle& value);

}  // namespace zorv::bias_values
