// The loader's checks of the user's table: a transform that leaves no rows, and columns
// that hold texts where numbers are needed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/dataset_loader.hpp"

namespace zorv::dataset_loader {

namespace {

using support::lazy_attr;

// The number of rows of a table (its shape's first entry), or nothing for an object
// without one.
std::optional<py::ssize_t> row_count(const py::object& table) {
    const auto shape = support::lookup(table, "shape");
    if (!shape || !py::isinstance<py::tuple>(*shape) || py::len(*shape) == 0) return std::nullopt;
    return py::cast<py::ssize_t>(py::object((*shape)[py::int_(0)]));
}

// 'a', 'b', 'c': the names as the user wrote them, quoted.
std::string quoted(const std::vector<py::object>& names) {
    std::string text;
    for (const py::object& name : names) {
        if (!text.empty()) text += ", ";
        text += support::repr_text(py::str(support::str_text(name)));
    }
    return text;
}

// The names of the columns of a two-dimensional table in which every cell is missing.
std::vector<py::object> entirely_missing(const py::object& table, const py::object& names_col) {
    const py::object missing = lazy_attr<"numpy", "asarray">()(lazy_attr<"pandas", "isna">()(table));
    std::vector<py::object> names;
    if (py::cast<int>(missing.attr("ndim")) != 2) return names;
    const py::list empty_columns =
        lazy_attr<"numpy", "flatnonzero">()(missing.attr("all")(py::arg("axis") = 0)).attr("tolist")();
    for (py::handle position : empty_columns)
        if (py::cast<std::size_t>(position) < py::len(names_col)) names.emplace_back(names_col[position]);
    return names;
}

std::string transform_name(const py::object& transform) {
    const py::object named = py::isinstance<py::type>(transform) ? transform : py::type::of(transform);
    return support::str_text(named.attr("__name__"));
}

// Whether a column holds texts: a text or categorical-of-texts type, an array of texts or
// bytes, or Python objects of which at least one is a text.
bool holds_text(const py::object& values) {
    const py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, lazy_attr<"pandas", "StringDtype">())) return true;
    if (py::isinstance(dtype, lazy_attr<"pandas", "CategoricalDtype">()))
        return holds_text(dtype.attr("categories"));
    if (!py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) return false;
    const auto kind = py::cast<std::string>(dtype.attr("kind"));
    if (kind == "U" || kind == "S") return true;
    if (kind != "O") return false;
    const py::object array = lazy_attr<"numpy", "asarray">()(values);
    // A text column usually starts with a text; only other columns are read to the end.
    if (py::len(array) > 0 && py::isinstance<py::str>(array[py::int_(0)])) return true;
    const auto inferred = py::cast<std::string>(
        lazy_attr<"pandas", "api.types.infer_dtype">()(array, py::arg("skipna") = true));
    if (inferred == "string") return true;
    if (inferred != "mixed" && inferred != "mixed-integer") return false;
    for (py::handle value : array)
        if (py::isinstance<py::str>(value)) return true;
    return false;
}

}  // namespace

void check_rows_left(const py::object& transform, const py::object& before, const py::object& after,
                     const py::object& names_col) {
    const auto rows_before = row_count(before);
    const auto rows_after = row_count(after);
    if (!rows_before || !rows_after || *rows_before == 0 || *rows_after != 0) return;

    std::string message =
        transform_name(transform) + " left none of the table's " + std::to_string(*rows_before) + " rows. ";
    const std::vector<py::object> missing = entirely_missing(before, names_col);
    if (missing.empty())
        message += "No column of the table is entirely missing.";
    else
        message += std::string(missing.size() == 1 ? "The column " : "The columns ") + quoted(missing) +
                   (missing.size() == 1 ? " holds" : " hold") +
                   " no value at all, so every row misses a value: drop " +
                   (missing.size() == 1 ? "it" : "them") + " or fill " +
                   (missing.size() == 1 ? "its" : "their") + " missing values before loading the table.";
    throw py::value_error(message);
}

void warn_text_columns(const py::object& table, const py::object& matrix, const py::object& names_col,
                       const py::object& protected_position, const py::object& label_position) {
    const bool frame = py::isinstance(table, lazy_attr<"pandas", "DataFrame">());
    const py::object source = frame ? table.attr("iloc") : matrix;
    if (!frame && py::cast<int>(matrix.attr("ndim")) != 2) return;
    const py::slice all{py::none(), py::none(), py::none()};
    const auto protected_at = py::cast<std::size_t>(protected_position);
    const auto label_at = py::cast<std::size_t>(label_position);

    std::vector<std::string> roles;
    std::vector<py::object> features;
    for (std::size_t j = 0; j < py::len(names_col); ++j) {
        if (!holds_text(source[py::make_tuple(all, j)])) continue;
        const py::object name = names_col[py::int_(j)];
        if (j == label_at)
            roles.push_back("the label column " + quoted({name}));
        else if (j == protected_at)
            roles.push_back("the protected column " + quoted({name}));
        else
            features.push_back(name);
    }
    if (!features.empty())
        roles.push_back(std::string(features.size() == 1 ? "the feature column " : "the feature columns ") +
                        quoted(features));
    if (roles.empty()) return;

    std::string message = "Columns that hold texts, which the models and the bias statistics cannot use: ";
    for (std::size_t i = 0; i < roles.size(); ++i) message += (i ? "; " : "") + roles[i];
    message +=
        ". EncodeLabels encodes the columns of cat_col (text columns are guessed categorical) into "
        "integer codes, and the bias parameters with them: add it to the transforms, or encode these "
        "columns before loading.";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace zorv::dataset_loader
