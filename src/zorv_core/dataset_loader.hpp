// The dataset loader's checks of the user's table, beside the constructor in
// dataset_loader.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zorv::dataset_loader {

namespace py = pybind11;

// 'a', 'b', 'c': the names as the user wrote them, quoted.
std::string quoted(const std::vector<py::object>& names);

// A UserWarning with the text `message`, raised as an error where the warning filters say so.
void warn(const std::string& message);

// Feature columns named in a warning at most; the rest are counted.
constexpr std::size_t kNamedFeatures = 3;

// The columns of one kind a warning names: the label column, the protected column and the
// feature columns, each with its role.
class Roles {
public:
    Roles(std::size_t protected_at, std::size_t label_at)
        : protected_at_(protected_at), label_at_(label_at) {}

    void add(std::size_t position, const py::object& name);

    bool empty() const { return roles_.empty() && features_.empty(); }

    // The positions of the columns added.
    const std::vector<std::size_t>& positions() const { return positions_; }

    // "the protected column 'sex'; the feature columns 'a', 'b' and 3 more"
    std::string text() const;

private:
    std::size_t protected_at_, label_at_;
    std::vector<std::string> roles_;
    std::vector<py::object> features_;
    std::vector<std::size_t> positions_;
};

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

// Warns (UserWarning) when feature columns of the user's table `data` (a data frame) hold
// numbers written as texts (a table read with dtype=str, or a file with decimal commas read
// without its decimal mark): the column guess takes such columns as levels, and EncodeLabels
// codes them in the order of their texts ('10' before '9'). The warning names them and says
// what to do: one warning for numbers as Python writes them, one for numbers written with a
// decimal comma ('1,5'). A column reads as numbers when every value that is not a gap (a
// missing value, an empty text or the marker "?") is a number or a text that reads as one;
// a column with a first text that does not is settled at once. `names_col` names the columns
// by position. Returns the positions of the columns named.
std::vector<std::size_t> warn_numbers_as_texts(const py::object& data, const py::object& names_col,
                                               std::size_t protected_position, std::size_t label_position);

// Warns (UserWarning) when the label, the protected column or feature columns of the
// transformed table hold texts, which models and the bias statistics cannot use (the warning
// names them and points to EncodeLabels), dates or times, or other values that are not
// numbers (the intervals of pd.cut), which models cannot use either; and feature columns that
// still hold missing values (warn_missing_features).
// `table` is the transformed table, `matrix` the array made of it, `names_col` the column
// names by position; columns at the positions `named` were named by an earlier warning (as
// numbers written as texts) and are left out of the warning about texts.
void warn_unusable_columns(const py::object& table, const py::object& matrix, const py::object& names_col,
                           const py::object& protected_position, const py::object& label_position,
                           const std::vector<std::size_t>& named);

// The column lists the transforms are called with, and all column names by position.
struct ColumnLists {
    py::object cat, cont, names;
};

// When `error` is the text of the error that a value of `bias_params` is not among its
// column's values, and the user's table `data` held that value but a transform (Dropna)
// removed every row holding it, each of them missing a value when it did: a sentence that
// says so, with the columns whose gaps took the rows away, to add to the error; else an empty
// text. The gaps are those the removal saw, whatever the table wrote ("?" that
// ConvertUnknownToNaN made a gap, a user's own marker): the rows that hold the value go
// through `transforms` again, as the loader called them, up to the one that removed them.
std::string lost_to_row_removal(const std::string& error, const py::object& data, const py::list& transforms,
                                const ColumnLists& columns, const py::object& bias_params,
                                const py::object& label);

// The bias parameters in the codes of the columns that `encoder` (a map from column to
// encoder) encoded, given the table before (`before`) and after (`after`) the transform that
// returned the encoders. A value is coded as the column's own value equal to it (0.0 for 0,
// True for 1): by the code on the first row that holds it, so whatever text the encoder made
// of it; a value the column does not hold as an equal value is looked up by its text among
// the encoder's classes, and refused (ValueError, the column's values listed) when absent.
py::object encoded_bias_params(const py::object& encoder, const py::object& label,
                               const py::object& bias_params, const py::object& before,
                               const py::object& after);

}  // namespace zorv::dataset_loader
