// The loader's checks of the user's table: a transform that leaves no rows or few, columns
// that hold texts or dates where numbers are needed, and the array of a table of numbers.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/dataset_loader.hpp"
#include "zorv_core/utils.hpp"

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

// The missing cells of each column of a two-dimensional table, by position, and its rows;
// nothing for a table that is not two-dimensional.
struct Missing {
    py::object counts;
    py::ssize_t rows = 0;
};

std::optional<Missing> missing_counts(const py::object& table) {
    const py::object missing = missing_cells(table);
    if (py::cast<int>(missing.attr("ndim")) != 2) return std::nullopt;
    return Missing{missing.attr("sum")(py::arg("axis") = 0),
                   py::cast<py::ssize_t>(missing.attr("shape")[py::int_(0)])};
}

// The names of the columns at `positions` (a list), as far as `names_col` names them.
std::vector<py::object> names_at(const py::list& positions, const py::object& names_col) {
    std::vector<py::object> names;
    for (py::handle position : positions)
        if (py::cast<std::size_t>(position) < py::len(names_col)) names.emplace_back(names_col[position]);
    return names;
}

// The names of the columns in which every cell is missing.
std::vector<py::object> entirely_missing(const Missing& missing, const py::object& names_col) {
    const py::object full = support::rich_compare(missing.counts, py::int_(missing.rows), Py_EQ);
    return names_at(lazy_attr<"numpy", "flatnonzero">()(full).attr("tolist")(), names_col);
}

// Columns named in a message about missing values at most.
constexpr std::size_t kMostMissing = 3;

// 'a' (88.6%), 'b' (84.2%): the columns with the most missing cells, most first, with their
// share of the rows; empty when no cell is missing.
std::string most_missing(const Missing& missing, const py::object& names_col) {
    const py::list order = lazy_attr<"numpy", "argsort">()(support::subtract(py::int_(0), missing.counts),
                                                           py::arg("kind") = "stable")
                               .attr("tolist")();
    std::string text;
    std::size_t named = 0;
    for (py::handle position : order) {
        const auto count = py::cast<py::ssize_t>(missing.counts[position]);
        if (count == 0 || named == kMostMissing || py::cast<std::size_t>(position) >= py::len(names_col))
            break;
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%",
                      100.0 * static_cast<double>(count) / static_cast<double>(missing.rows));
        text += std::string(named++ ? ", " : "") + quoted({names_col[position]}) + " (" + share + ")";
    }
    return text;
}

std::string transform_name(const py::object& transform) {
    const py::object named = py::isinstance<py::type>(transform) ? transform : py::type::of(transform);
    return support::str_text(named.attr("__name__"));
}

// What pandas finds the values of a column of Python objects to be ("string", "integer",
// "datetime", "mixed", ...), missing values aside.
std::string inferred_type(const py::object& values) {
    return py::cast<std::string>(lazy_attr<"pandas", "api.types.infer_dtype">()(
        lazy_attr<"numpy", "asarray">()(values), py::arg("skipna") = true));
}

// Whether `dtype` is a pandas extension type (not NumPy's) whose values are of the Python type
// `type` (str for pandas' and Arrow's texts, bytes for Arrow's binary values).
bool extension_of(const py::object& dtype, const py::handle& type) {
    if (py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) return false;
    const auto values = support::lookup(dtype, "type");
    return values && values->is(type);
}

}  // namespace

bool holds_text(const py::object& values) {
    const py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, lazy_attr<"pandas", "StringDtype">()) ||
        extension_of(dtype, lazy_attr<"builtins", "str">()) ||
        extension_of(dtype, lazy_attr<"builtins", "bytes">()))
        return true;
    if (py::isinstance(dtype, lazy_attr<"pandas", "CategoricalDtype">()))
        return holds_text(dtype.attr("categories"));
    if (!py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) return false;
    const auto kind = py::cast<std::string>(dtype.attr("kind"));
    if (kind == "U" || kind == "S") return true;
    if (kind != "O") return false;
    const py::object array = lazy_attr<"numpy", "asarray">()(values);
    // A text column usually starts with a text; only other columns are read to the end.
    if (py::len(array) > 0 &&
        (py::isinstance<py::str>(array[py::int_(0)]) || py::isinstance<py::bytes>(array[py::int_(0)])))
        return true;
    const std::string inferred = inferred_type(array);
    if (inferred == "string" || inferred == "bytes") return true;
    if (inferred != "mixed" && inferred != "mixed-integer") return false;
    for (py::handle value : array)
        if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return true;
    return false;
}

namespace {

// Whether a column holds dates, times or durations: such a type (pandas' or Arrow's), or
// Python objects of which pandas finds such values.
bool holds_dates(const py::object& values) {
    const py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, lazy_attr<"pandas", "DatetimeTZDtype">()) ||
        py::isinstance(dtype, lazy_attr<"pandas", "PeriodDtype">()))
        return true;
    if (const auto kind = support::lookup(dtype, "kind");
        !py::isinstance(dtype, lazy_attr<"numpy", "dtype">()) && kind && py::isinstance<py::str>(*kind) &&
        (py::cast<std::string>(*kind) == "M" || py::cast<std::string>(*kind) == "m"))
        return true;
    if (py::isinstance(dtype, lazy_attr<"pandas", "CategoricalDtype">()))
        return holds_dates(dtype.attr("categories"));
    if (!py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) return false;
    const auto kind = py::cast<std::string>(dtype.attr("kind"));
    if (kind == "M" || kind == "m") return true;
    if (kind != "O") return false;
    const std::string inferred = inferred_type(values);
    for (const char* dates : {"datetime", "datetime64", "date", "time", "timedelta", "timedelta64", "period"})
        if (inferred == dates) return true;
    return false;
}

// The NumPy type the values of a data frame column take in an array of numbers, or nothing
// when the column does not plainly hold numbers: a NumPy number or boolean type as it is;
// pandas' nullable numbers and booleans, and Python objects that are all whole numbers, all
// numbers or all booleans, as their NumPy type, or as float64 when values are missing;
// Arrow's decimals, as Decimal objects, as float64.
std::optional<py::object> number_type(const py::object& column) {
    const py::object dtype = column.attr("dtype");
    const py::object& float64 = lazy_attr<"numpy", "dtype">()("float64");
    if (decimal_dtype(dtype)) return float64;
    const auto with_gaps = [&](const py::object& type) {
        return support::truthy(column.attr("hasnans")) ? float64 : type;
    };
    if (py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) {
        const auto kind = py::cast<std::string>(dtype.attr("kind"));
        if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return dtype;
        if (kind != "O") return std::nullopt;
        const std::string inferred = inferred_type(column);
        if (inferred == "integer") return with_gaps(lazy_attr<"numpy", "dtype">()("int64"));
        // Decimal values (a SQL NUMERIC column) are numbers of the models' kind too.
        if (inferred == "floating" || inferred == "mixed-integer-float" || inferred == "decimal")
            return float64;
        if (inferred == "boolean") return with_gaps(lazy_attr<"numpy", "dtype">()("bool"));
        return std::nullopt;
    }
    if (!support::truthy(lazy_attr<"pandas", "api.types.is_bool_dtype">()(dtype)) &&
        !support::truthy(lazy_attr<"pandas", "api.types.is_numeric_dtype">()(dtype)))
        return std::nullopt;
    const auto numpy_type = support::lookup(dtype, "numpy_dtype");
    if (!numpy_type) return std::nullopt;
    const auto kind = py::cast<std::string>(numpy_type->attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return std::nullopt;
    return with_gaps(*numpy_type);
}

// The type of the values of a column that holds neither texts nor dates nor numbers, such
// as the intervals of pd.cut, as its name ("Interval"); nothing for a column of numbers or
// booleans, in whatever type they come (a categorical of numbers among them).
std::optional<std::string> other_values(const py::object& values) {
    if (number_type(values)) return std::nullopt;
    const py::object array = lazy_attr<"numpy", "asarray">()(values);
    const auto kind = py::cast<std::string>(array.attr("dtype").attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return std::nullopt;
    if (kind != "O") return support::str_text(array.attr("dtype"));
    const std::string inferred = inferred_type(array);
    for (const char* numbers : {"integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"})
        if (inferred == numbers) return std::nullopt;
    const py::object present = array[lazy_attr<"pandas", "isna">()(array).attr("__invert__")()];
    return support::str_text(py::type::of(present[py::int_(0)]).attr("__name__"));
}

// Warns when feature columns of the table still hold missing values, which the default model
// cannot take: with the columns that hold the most and their share of the rows. The protected
// and the label column are no features (their values are checked apart), and columns that a
// warning already named as unusable (`named`, by position) are left out.
void warn_missing_features(const py::object& table, const py::object& names_col,
                           const std::vector<std::size_t>& named) {
    auto missing = missing_counts(table);
    if (!missing) return;
    missing->counts = missing->counts.attr("copy")();
    for (std::size_t position : named) missing->counts[py::int_(position)] = 0;
    const std::string most = most_missing(*missing, names_col);
    if (most.empty()) return;
    const auto columns = py::cast<std::size_t>(lazy_attr<"numpy", "count_nonzero">()(missing->counts));
    std::string more;
    if (columns > kMostMissing) more = " and " + std::to_string(columns - kMostMissing) + " more";
    warn(
        "Feature columns that still hold missing values, which the identify and debias pipelines "
        "cannot take: " +
        most + more + ". Add Dropna to the transforms, or fill them before loading the table.");
}

}  // namespace

std::string quoted(const std::vector<py::object>& names) {
    std::string text;
    for (const py::object& name : names) {
        if (!text.empty()) text += ", ";
        text += support::repr_text(py::str(support::str_text(name)));
    }
    return text;
}

void warn(const std::string& message) {
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

void Roles::add(std::size_t position, const py::object& name) {
    positions_.push_back(position);
    if (position == label_at_)
        roles_.push_back("the label column " + quoted({name}));
    else if (position == protected_at_)
        roles_.push_back("the protected column " + quoted({name}));
    else
        features_.push_back(name);
}

std::string Roles::text() const {
    std::vector<std::string> parts = roles_;
    if (!features_.empty()) {
        const std::size_t named = std::min(features_.size(), named_);
        std::string part =
            (features_.size() == 1 ? "the feature column " : "the feature columns ") +
            quoted({features_.begin(), features_.begin() + static_cast<std::ptrdiff_t>(named)});
        if (named < features_.size()) part += " and " + std::to_string(features_.size() - named) + " more";
        parts.push_back(part);
    }
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += "; ";
        text += part;
    }
    return text;
}

void check_rows_left(const py::object& transform, const py::object& before, const py::object& after,
                     const py::object& names_col) {
    const auto rows_before = row_count(before);
    const auto rows_after = row_count(after);
    // A transform that keeps at least half the rows is let be, without reading the table.
    if (!rows_before || !rows_after || *rows_before == 0 || 2 * *rows_after >= *rows_before) return;
    const auto missing = missing_counts(before);
    const std::string left = transform_name(transform) + " left " +
                             (*rows_after ? std::to_string(*rows_after) + " of" : "none of") +
                             " the table's " + std::to_string(*rows_before) + " rows. ";
    const std::string most = missing ? most_missing(*missing, names_col) : "";
    if (*rows_after != 0) {
        // Rows dropped from a table without gaps are a filter's doing, not a surprise.
        if (most.empty()) return;
        const std::string message = left + "The columns with the most missing values: " + most +
                                    ". Drop or fill them before loading the table to keep more rows.";
        warn(message);
        return;
    }
    const std::vector<py::object> empty =
        missing ? entirely_missing(*missing, names_col) : std::vector<py::object>{};
    std::string message = left;
    if (!empty.empty())
        message += std::string(empty.size() == 1 ? "The column " : "The columns ") + quoted(empty) +
                   (empty.size() == 1 ? " holds" : " hold") +
                   " no value at all, so every row misses a value: drop " +
                   (empty.size() == 1 ? "it" : "them") + " or fill " + (empty.size() == 1 ? "its" : "their") +
                   " missing values before loading the table.";
    else if (!most.empty())
        message +=
            "No column of the table is entirely missing; the columns with the most missing values are " +
            most + ": drop or fill them before loading the table.";
    else
        message += "No column of the table is entirely missing.";
    throw py::value_error(message);
}

namespace {

// The rows of `data` that hold `value` in the column named `column` (by `names`, a text
// array), as a new table; nothing when the column is not named or the values cannot be
// compared with `value`.
std::optional<py::object> rows_holding(const py::object& data, const py::object& names,
                                       const py::object& column, const py::object& value) {
    const py::object position =
        lazy_attr<"numpy", "flatnonzero">()(support::rich_compare(names, py::str(column), Py_EQ));
    if (py::len(position) == 0) return std::nullopt;
    const py::slice all{py::none(), py::none(), py::none()};
    const py::object values = data.attr("iloc")[py::make_tuple(all, position[py::int_(0)])];
    try {
        const py::object holding = support::rich_compare(values, value, Py_EQ).attr("fillna")(false);
        return data[holding.attr("to_numpy")(py::arg("dtype") = py::type::of(py::bool_()))];
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// The table that holds `rows` as the transform that removed them all was given it, and that
// transform's name: `rows` go through the transforms in turn until one leaves none of them.
// Nothing when none does, when one fails on them, or when the one that does was given rows
// that did not each miss a value (a filter, not a removal of gaps).
std::optional<std::pair<py::object, std::string>> removed_with_gaps(py::object rows,
                                                                    const py::list& transforms,
                                                                    const ColumnLists& columns,
                                                                    const py::object& bias_params) {
    for (py::handle transform : transforms) {
        py::object after;
        try {
            after =
                support::unpack(transform.attr("encode")(
                                    py::arg("data") = rows, py::arg("cat_col") = columns.cat,
                                    py::arg("cont_col") = columns.cont, py::arg("bias_params") = bias_params),
                                2)[0];
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
        const auto left = row_count(after);
        if (!left) return std::nullopt;
        if (*left > 0) {
            rows = after;
            continue;
        }
        const py::object gaps = missing_cells(rows);
        if (py::cast<int>(gaps.attr("ndim")) != 2 ||
            !support::truthy(gaps.attr("any")(py::arg("axis") = 1).attr("all")()))
            return std::nullopt;
        return std::make_pair(rows, transform_name(py::reinterpret_borrow<py::object>(transform)));
    }
    return std::nullopt;
}

}  // namespace

std::string lost_to_row_removal(const std::string& error, const py::object& data, const py::list& transforms,
                                const ColumnLists& columns, const py::object& bias_params,
                                const py::object& label) {
    if (!py::isinstance(data, lazy_attr<"pandas", "DataFrame">()) || py::len(transforms) == 0 ||
        error.find(" of bias_params is not among the ") == std::string::npos)
        return "";
    const py::object names =
        lazy_attr<"numpy", "asarray">()(columns.names, py::arg("dtype") = py::type::of(py::str()));
    const std::array<std::pair<const char*, py::object>, 4> fields = {{
        {"privileged", bias_params.attr("protected")},
        {"unprivileged", bias_params.attr("protected")},
        {"positive_outcome_label", label},
        {"negative_outcome_label", label},
    }};
    for (const auto& [field, column] : fields) {
        // The value the error is about: "The <field> value ...".
        if (error.rfind(std::string("The ") + field + " value ", 0) != 0) continue;
        const auto holding = rows_holding(data, names, column, bias_params.attr(field));
        if (!holding || py::len(*holding) == 0) continue;
        const auto removed = removed_with_gaps(*holding, transforms, columns, bias_params);
        if (!removed) continue;
        const auto& [rows, removal] = *removed;
        const auto held = py::len(rows);
        const auto missing = missing_counts(rows);
        if (!missing) continue;
        return " The table holds the " + std::string(field) + " value in " + std::to_string(held) +
               (held == 1 ? " row, which misses" : " rows, each of which misses") + " a value, so " +
               removal + " removed " + (held == 1 ? "it" : "them all") +
               "; the columns with the most missing values in " + (held == 1 ? "it" : "them") + ": " +
               most_missing(*missing, columns.names) +
               ". Fill or drop these columns before loading the table, or leave " + removal + " out.";
    }
    return "";
}

py::object table_matrix(const py::object& table) {
    const py::object& asarray = lazy_attr<"numpy", "asarray">();
    if (!py::isinstance(table, lazy_attr<"pandas", "DataFrame">())) return asarray(table);
    py::list types;
    bool one_kind = true;  // all booleans, or all other NumPy numbers: NumPy's own array holds numbers
    std::optional<bool> booleans;
    for (py::handle item : table.attr("items")()) {
        const py::object column = py::reinterpret_borrow<py::tuple>(item)[1];
        const auto type = number_type(column);
        if (!type) return asarray(table);
        // A NumPy number type is its own.
        const bool plain = py::isinstance(column.attr("dtype"), lazy_attr<"numpy", "dtype">()) &&
                           support::compare(column.attr("dtype"), *type, Py_EQ);
        const bool boolean = py::cast<std::string>(type->attr("kind")) == "b";
        if (!plain || (booleans && *booleans != boolean)) one_kind = false;
        booleans = boolean;
        types.append(*type);
    }
    if (one_kind || py::len(types) == 0) return asarray(table);
    const py::object common = lazy_attr<"numpy", "result_type">()(*types);
    if (py::cast<std::string>(common.attr("kind")) == "f")
        return table.attr("to_numpy")(py::arg("dtype") = common,
                                      py::arg("na_value") = lazy_attr<"numpy", "nan">());
    return table.attr("to_numpy")(py::arg("dtype") = common);
}

py::object value_column(const py::object& table, const py::object& matrix, const py::object& position) {
    const py::slice all{py::none(), py::none(), py::none()};
    py::object values = matrix[py::make_tuple(all, position)];
    if (!py::isinstance(table, lazy_attr<"pandas", "DataFrame">()) ||
        py::cast<std::string>(matrix.attr("dtype").attr("kind")) != "O")
        return values;
    const py::object column = table.attr("iloc")[py::make_tuple(all, position)];
    const auto type = number_type(column);
    if (!type) return values;
    if (py::cast<std::string>(type->attr("kind")) == "f")
        return column.attr("to_numpy")(py::arg("dtype") = *type,
                                       py::arg("na_value") = lazy_attr<"numpy", "nan">());
    return column.attr("to_numpy")(py::arg("dtype") = *type);
}

namespace {

// The column at `position` of the user's table, when it is a data frame that has one.
std::optional<py::object> user_column(const py::object& table, std::size_t position) {
    if (!py::isinstance(table, lazy_attr<"pandas", "DataFrame">()) ||
        position >= py::len(table.attr("columns")))
        return std::nullopt;
    return py::object(
        table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)]);
}

}  // namespace

void warn_unusable_columns(const py::object& table, const py::object& matrix, const py::object& names_col,
                           const py::object& protected_position, const py::object& label_position,
                           const std::vector<std::size_t>& named_before, const ColumnRoles& roles,
                           TextFindings& found) {
    const bool frame = py::isinstance(table, lazy_attr<"pandas", "DataFrame">());
    const py::object source = frame ? table.attr("iloc") : matrix;
    if (!frame && py::cast<int>(matrix.attr("ndim")) != 2) return;
    const py::slice all{py::none(), py::none(), py::none()};
    const auto protected_at = py::cast<std::size_t>(protected_position);
    const auto label_at = py::cast<std::size_t>(label_position);
    TextColumns texts(protected_at, label_at);
    Roles dates(protected_at, label_at);
    Roles others = dates;
    std::string other_types;
    for (std::size_t j = 0; j < py::len(names_col); ++j) {
        if (std::find(named_before.begin(), named_before.end(), j) != named_before.end()) continue;
        const py::object values = source[py::make_tuple(all, j)];
        const py::object name = names_col[py::int_(j)];
        if (holds_text(values)) {
            const bool levels =
                roles.guessed || j == protected_at || j == label_at || roles.categorical(name);
            TextFinding finding = levels ? TextFinding{TextFinding::levels, {}}
                                         : other_finding(user_column(roles.table, j).value_or(values));
            texts.add(j, name, finding);
            found.add(j, std::move(finding));
        } else if (holds_dates(values)) {
            dates.add(j, name);
        } else if (const auto type = other_values(values)) {
            others.add(j, name);
            if (other_types.find(*type) == std::string::npos)
                other_types += (other_types.empty() ? "" : ", ") + *type;
        }
    }
    for (const std::string& message : texts.messages(found.read_as_texts, found.coded)) warn(message);
    if (!dates.empty())
        warn("Columns that hold dates or times, which the models cannot use: " + dates.text() +
             ". Turn them into numbers (days since a date, for example) or drop them before loading.");
    if (!others.empty())
        warn("Columns that hold values that are not numbers (" + other_types +
             "), which the models cannot use: " + others.text() +
             ". Add EncodeLabels to the transforms, or turn them into numbers before loading.");
    std::vector<std::size_t> named = named_before;
    named.push_back(py::cast<std::size_t>(protected_position));
    named.push_back(py::cast<std::size_t>(label_position));
    for (const Roles* kind : {&dates, &others})
        named.insert(named.end(), kind->positions().begin(), kind->positions().end());
    const std::vector<std::size_t> texts_named = texts.positions();
    named.insert(named.end(), texts_named.begin(), texts_named.end());
    warn_missing_features(table, names_col, named);
}

}  // namespace zorv::dataset_loader
