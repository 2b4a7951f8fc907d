// Column-role guessing, the seeded train/validation/test split and the missing cells of a table.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/distinct.hpp"
#include "engine/nan_values.hpp"
#include "support/classes.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/utils.hpp"

namespace zorv {

namespace {

// The element types that count as numeric; every other type makes a column categorical.
constexpr std::array kNumerics = {"int16", "int32", "int64", "float16", "float32", "float64"};

// A column with fewer distinct values per row than this is categorical whatever its type.
constexpr double kCardinalityThreshold = 0.001;

bool is_numeric(const py::object& dtype) {
    for (const char* name : kNumerics)
        if (dtype.equal(py::str(name))) return true;
    return false;
}

}  // namespace

bool decimal_dtype(const py::object& dtype) {
    if (py::isinstance(dtype, support::lazy_attr<"numpy", "dtype">())) return false;
    const auto type = support::lookup(dtype, "type");
    return type && type->is(support::lazy_attr<"decimal", "Decimal">());
}

namespace {

// Whether an Arrow array of floats (pandas' ArrowExtensionArray) holds NaN as a value: its
// chunks' buffers, read in the engine. Nothing for floats of another width (half floats).
std::optional<bool> arrow_nan_values(const py::object& values) {
    for (py::handle chunk : values.attr("__arrow_array__")().attr("chunks")) {
        const std::string type = support::str_text(chunk.attr("type"));
        if (type != "double" && type != "float") return std::nullopt;
        const py::list buffers = chunk.attr("buffers")();
        const std::size_t count = py::len(chunk);
        const auto first = py::cast<std::size_t>(chunk.attr("offset"));
        if (count == 0 || buffers[1].is_none()) continue;
        // The chunk and its buffers are held here while the engine reads them.
        const py::buffer_info data = py::reinterpret_borrow<py::buffer>(buffers[1]).request();
        std::optional<py::buffer_info> validity;
        if (!buffers[0].is_none()) validity = py::reinterpret_borrow<py::buffer>(buffers[0]).request();
        const auto* bits = validity ? static_cast<const std::uint8_t*>(validity->ptr) : nullptr;
        const bool found = support::without_gil(count, [&] {
            return type == "double"
                       ? engine::any_valid_nan(static_cast<const double*>(data.ptr), bits, first, count)
                       : engine::any_valid_nan(static_cast<const float*>(data.ptr), bits, first, count);
        });
        if (found) return true;
    }
    return false;
}

// Whether a column of extension floats may hold NaN as a value, read without converting it:
// Arrow's buffers as they are, or NumPy's isnan over pandas' nullable floats, which leaves their
// missing values missing. A column without such NaN costs one read of its values.
bool may_hold_nan_values(const py::object& column) {
    const py::object values = column.attr("array");
    if (py::isinstance(values, support::lazy_attr<"pandas", "arrays.ArrowExtensionArray">()))
        if (const auto found = arrow_nan_values(values)) return *found;
    return support::truthy(support::lazy_attr<"numpy", "isnan">()(values).attr("any")());
}

}  // namespace

std::vector<NanValues> nan_values(const py::object& table) {
    using support::lazy_attr;
    std::vector<NanValues> found;
    if (!py::isinstance(table, lazy_attr<"pandas", "DataFrame">())) return found;
    const py::slice all{py::none(), py::none(), py::none()};
    std::size_t position = 0;
    for (py::handle dtype : table.attr("dtypes")) {
        const std::size_t j = position++;
        if (py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) continue;
        const auto kind = support::lookup(dtype, "kind");
        if (!kind || !kind->equal(py::str("f"))) continue;
        const py::object column = table.attr("iloc")[py::make_tuple(all, j)];
        if (!may_hold_nan_values(column)) continue;
        // The rows of NaN values: NaN in the column's floats, where isna finds nothing.
        const py::object values = column.attr("to_numpy")(py::arg("dtype") = lazy_attr<"numpy", "float64">(),
                                                          py::arg("na_value") = lazy_attr<"numpy", "nan">());
        py::object rows = lazy_attr<"numpy", "logical_and">()(lazy_attr<"numpy", "isnan">()(values),
                                                              column.attr("notna")().attr("to_numpy")());
        if (support::truthy(rows.attr("any")())) found.push_back({j, std::move(rows)});
    }
    return found;
}

py::object missing_cells(const py::object& table) {
    using support::lazy_attr;
    py::object missing = lazy_attr<"numpy", "asarray">()(lazy_attr<"pandas", "isna">()(table));
    const std::vector<NanValues> nans = nan_values(table);
    if (nans.empty()) return missing;
    missing = lazy_attr<"numpy", "array">()(missing);
    const py::slice all{py::none(), py::none(), py::none()};
    for (const NanValues& column : nans) {
        const py::object cells = py::make_tuple(all, column.position);
        missing[cells] = lazy_attr<"numpy", "logical_or">()(missing[cells], column.rows);
    }
    return missing;
}

namespace {

// Whether a column of a data frame holds numbers: a numeric type of the list; pandas'
// nullable and Arrow-backed numbers (Int64, Float64, int64[pyarrow]) as the NumPy type they
// stand for; Python objects that pandas finds all numbers (a SQL NUMERIC column's Decimal
// values, whole numbers read as objects) as float64 or int64, and Arrow's decimals as those
// Decimal values.
bool holds_numbers(const py::object& column) {
    const py::object dtype = column.attr("dtype");
    if (is_numeric(dtype) || decimal_dtype(dtype)) return true;
    if (py::isinstance(dtype, support::lazy_attr<"numpy", "dtype">())) {
        if (!dtype.equal(py::str("object"))) return false;
        // A column of texts usually starts with one: it is settled without reading the rest.
        if (py::len(column) > 0 && py::isinstance<py::str>(column.attr("iloc")[py::int_(0)])) return false;
        const auto inferred = py::cast<std::string>(
            support::lazy_attr<"pandas", "api.types.infer_dtype">()(column, py::arg("skipna") = true));
        return inferred == "integer" || inferred == "floating" || inferred == "decimal" ||
               inferred == "mixed-integer-float";
    }
    if (support::truthy(support::lazy_attr<"pandas", "api.types.is_bool_dtype">()(dtype)) ||
        !support::truthy(support::lazy_attr<"pandas", "api.types.is_numeric_dtype">()(dtype)))
        return false;
    const auto numpy_type = support::lookup(dtype, "numpy_dtype");
    return numpy_type && is_numeric(*numpy_type);
}

// Whether the column (`values`, with `unique` its own unique operation) has fewer distinct
// values per row than the threshold; an empty table fails as Python's own division does.
// Number columns are counted by the engine, which stops once the count can no longer fall
// below the threshold: a continuous column is settled after a few thousand rows.
template <typename Unique>
bool few_distinct(const py::object& values, std::size_t rows, Unique&& unique) {
    if (rows == 0) {
        support::raise(PyExc_ZeroDivisionError, "division by zero");
    }
    const auto below = [rows](std::size_t distinct) {
        return static_cast<double>(distinct) / static_cast<double>(rows) < kCardinalityThreshold;
    };
    if (const auto column = engine_column(values)) {
        // A count of `cap` or more is never below the threshold, so the exact count above it
        // does not matter.
        const auto cap = static_cast<std::size_t>(kCardinalityThreshold * static_cast<double>(rows)) + 2;
        std::size_t distinct = 0;
        distinct = support::without_gil(rows, [&] { return engine::count_distinct(column->column, cap); });
        return distinct < cap && below(distinct);
    }
    return below(py::len(unique()));
}

}  // namespace

py::object as_text_array(const py::handle& names) {
    const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
    const py::object& str_type = support::lazy_attr<"builtins", "str">();
    return asarray(names, py::arg("dtype") = str_type);
}

py::tuple guess_column_roles(const py::object& data, const py::object& names_col,
                             const DistinctValuesSeen& seen) {
    const py::object& data_frame = support::lazy_attr<"pandas", "DataFrame">();
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    const py::object& unique = support::lazy_attr<"numpy", "unique">();
    const py::object& from_keys = support::lazy_attr<"builtins", "dict.fromkeys">();

    py::list categorical;
    if (py::isinstance(data, data_frame)) {
        py::object labels = data.attr("columns").attr("values");
        const std::size_t rows = py::len(data);
        py::object iloc = data.attr("iloc");
        const py::slice all{py::none(), py::none(), py::none()};
        for (std::size_t j = 0; j < py::len(labels); ++j) {
            py::object column = iloc[py::make_tuple(all, j)];
            py::object label = labels[py::int_(j)];
            const auto distinct = [&] {
                py::object values = column.attr("unique")();
                if (seen) seen(j, column, values);
                return values;
            };
            if (few_distinct(column, rows, distinct)) categorical.append(label);
            if (!holds_numbers(column)) categorical.append(label);
        }
    }
    if (py::isinstance(data, ndarray)) {
        // Indexed as a Python object, so that an array of fewer than two dimensions
        // fails with Python's index error.
        py::object shape = data.attr("shape");
        const auto columns = py::object(shape[py::int_(1)]).cast<std::size_t>();
        const auto rows = py::object(shape[py::int_(0)]).cast<std::size_t>();
        const py::slice all{py::none(), py::none(), py::none()};
        for (std::size_t i = 0; i < columns; ++i) {
            py::object column = data[py::make_tuple(all, i)];
            if (few_distinct(column, rows, [&] { return unique(column); }))
                categorical.append(names_col[py::int_(i)]);
        }
        if (!is_numeric(data.attr("dtype"))) categorical = py::list(names_col);
    }

    // Sets by hash and equality, as the roles are defined, but kept in first-seen order so
    // that the same table always gives the same arrays.
    py::object categorical_keys = from_keys(categorical);
    py::list continuous;
    for (py::handle name : from_keys(names_col))
        if (!categorical_keys.contains(name)) continuous.append(name);

    return py::make_tuple(as_text_array(py::list(categorical_keys)), as_text_array(continuous));
}

namespace {

py::tuple guess_cont_cat_col(py::object data, py::object names_col) {
    return guess_column_roles(data, names_col, {});
}

py::tuple positions(const py::object& part) { return py::tuple(part.attr("tolist")()); }

py::tuple split_dataset(py::object df, py::object splits, py::object random_seed,
                        const py::kwargs& /*ignored*/) {
    const py::object& train_test_split = support::lazy_attr<"sklearn.model_selection", "train_test_split">();
    const py::object& arange = support::lazy_attr<"numpy", "arange">();

    const std::size_t n = py::len(df);
    py::object valid_share = splits[py::int_(1)];
    py::object test_share = splits[py::int_(2)];
    // The positions go in as an array rather than a range: train_test_split draws the same
    // permutation for both and indexes an array without a Python loop.
    if (test_share.equal(py::int_(0))) {
        // The last row alone is the test part; the others are shared by training and validation.
        const auto last = static_cast<long long>(n) - 1;
        auto parts = support::unpack(train_test_split(arange(0, last), py::arg("test_size") = valid_share,
                                                      py::arg("random_state") = random_seed),
                                     2);
        return py::make_tuple(positions(parts[0]), positions(parts[1]), py::make_tuple(last));
    }
    auto outer = support::unpack(train_test_split(arange(0, n), py::arg("test_size") = test_share,
                                                  py::arg("random_state") = random_seed),
                                 2);
    // The validation share re-expressed as a share of the rows left after the test part.
    py::object remaining_share = py::int_(1) - test_share;
    py::object adjusted_valid_share = valid_share / remaining_share;
    auto inner = support::unpack(train_test_split(outer[0], py::arg("test_size") = adjusted_valid_share,
                                                  py::arg("random_state") = random_seed),
                                 2);
    return py::make_tuple(positions(inner[0]), positions(inner[1]), positions(outer[1]));
}

}  // namespace

void def_utils_columns(py::module_& m) {
    support::def_function(
        m, "guess_cont_cat_col", &guess_cont_cat_col, py::arg("data") = py::none(),
        py::arg("names_col") = py::none(),
        "Guess which columns hold categorical and which continuous data.\n"
        "\n"
        "A column is categorical when its type is not a 16-, 32- or 64-bit integer or\n"
        "floating-point type, or when it has fewer than one distinct value per thousand rows.\n"
        "\n"
        ":param data: the table, as a NumPy array or a pandas DataFrame\n"
        ":param names_col: list of all column names, in the order of the columns of `data`\n"
        ":returns: a pair of NumPy arrays of column names: the categorical columns first,\n"
        "    then the continuous ones");
    support::def_function(
        m, "split_dataset", &split_dataset, py::arg("df"), py::arg("splits"), py::arg("random_seed"),
        "Split a data set's row positions into training, validation and test parts.\n"
        "\n"
        ":param df: the data set; only its number of rows is used\n"
        ":param splits: the training, validation and test shares; the training share is\n"
        "    whatever the other two leave\n"
        ":param random_seed: the seed of the shuffles, so that the same data set, shares and\n"
        "    seed always give the same parts\n"
        ":returns: three tuples of 0-based row positions: training, validation, test\n"
        "\n"
        "A test share of 0 makes the last row the test part.");
}

}  // namespace zorv
