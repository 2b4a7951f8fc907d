// The loader's warning about numbers written as texts (see dataset_loader.hpp).
#include <Python.h>

#include <cmath>
#include <cstddef>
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

// What a value of a column is, as far as its reading as a number goes.
enum class Value { gap, number, comma_number, other };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits from `at` on; `at` is left after the last one.
std::size_t digits(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at - start;
}

// Whether `text` (without blanks around it) is a number as Python writes one: a sign, digits
// with a decimal point, an exponent ("-1", "2.5", ".5", "1e-3"). Words that float() also
// takes ("nan", "inf") are not numbers of a table.
bool plain_number(std::string_view text) {
    std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    std::size_t count = digits(text, at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        count += digits(text, at);
    }
    if (count == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits(text, at) == 0) return false;
    }
    return at == text.size();
}

// Whether `text` is a number written with a decimal comma, its thousands grouped with points
// or not: "1,5", "-0,25", "1.234,5".
bool comma_number(std::string_view text) {
    std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    const std::size_t lead = digits(text, at);
    if (lead == 0) return false;
    if (at < text.size() && text[at] == '.') {
        if (lead > 3) return false;
        while (at < text.size() && text[at] == '.') {
            ++at;
            if (digits(text, at) != 3) return false;
        }
    }
    if (at == text.size() || text[at] != ',') return false;
    ++at;
    return digits(text, at) > 0 && at == text.size();
}

Value read_text(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return Value::gap;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (text == "?") return Value::gap;
    if (plain_number(text)) return Value::number;
    return comma_number(text) ? Value::comma_number : Value::other;
}

// A value of a column: a text as it reads; a missing value (None, NaN, pd.NA) a gap; a
// number (not a boolean) a number; anything else other.
Value read_value(const py::handle& value) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (!text) throw py::error_already_set();
        return read_text({text, static_cast<std::size_t>(size)});
    }
    if (value.is_none() || value.is(lazy_attr<"pandas", "NA">())) return Value::gap;
    if (PyBool_Check(value.ptr()) || py::isinstance(value, lazy_attr<"numpy", "bool_">()))
        return Value::other;
    if (!py::isinstance(value, lazy_attr<"numbers", "Number">())) return Value::other;
    // NaN is the one number that is not equal to itself (a comparison without the shortcut
    // for one object).
    return support::truthy(support::rich_compare(value, value, Py_NE)) ? Value::gap : Value::number;
}

// How the values of a column read: nothing when one is neither a gap nor a number, else
// whether any needs a decimal comma; nothing too when no value is a number.
struct Reading {
    bool comma = false;
};

std::optional<Reading> reading(const py::object& values) {
    Reading result;
    bool number = false;
    for (py::handle value : values) {
        switch (read_value(value)) {
            case Value::other:
                return std::nullopt;
            case Value::comma_number:
                result.comma = true;
                [[fallthrough]];
            case Value::number:
                number = true;
                break;
            case Value::gap:
                break;
        }
    }
    if (!number) return std::nullopt;
    return result;
}

// Values read from a column at most before its distinct values are read.
constexpr std::size_t kSampled = 9;

// Whether a column is one of texts (pandas' or Arrow's text type, or Python objects that are
// texts, the first one settling it) or one of numbers mixed with other objects ("?" beside
// numbers): the column guess takes both as levels.
bool texts_or_mixed(const py::object& column) {
    const py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) {
        const auto type = support::lookup(dtype, "type");
        return type && type->is(lazy_attr<"builtins", "str">());
    }
    if (!dtype.equal(py::str("object")) || py::len(column) == 0) return false;
    if (PyUnicode_Check(py::object(column.attr("iloc")[py::int_(0)]).ptr())) return true;
    const auto inferred = py::cast<std::string>(
        lazy_attr<"pandas", "api.types.infer_dtype">()(column, py::arg("skipna") = true));
    return inferred == "string" || inferred == "mixed";
}

// How a column of the user's table reads, when it holds texts or mixed values: a few values
// spread over its rows first, which settle a column of words at once, then its distinct values.
std::optional<Reading> column_reading(const py::object& column) {
    const std::size_t rows = py::len(column);
    if (rows == 0 || !texts_or_mixed(column)) return std::nullopt;
    py::list positions;
    for (std::size_t i = 0; i < kSampled; ++i) positions.append(i * rows / kSampled);
    for (py::handle value : py::list(column.attr("iloc")[positions].attr("tolist")()))
        if (read_value(value) == Value::other) return std::nullopt;
    const py::object distinct = lazy_attr<"pandas", "unique">()(column);
    return reading(
        lazy_attr<"numpy", "asarray">()(distinct, py::arg("dtype") = lazy_attr<"builtins", "object">()));
}

}  // namespace

std::vector<std::size_t> warn_numbers_as_texts(const py::object& data, const py::object& names_col,
                                               std::size_t protected_position, std::size_t label_position) {
    if (!py::isinstance(data, lazy_attr<"pandas", "DataFrame">())) return {};
    const py::object columns = data.attr("iloc");
    const py::slice all{py::none(), py::none(), py::none()};
    Roles plain(protected_position, label_position);
    Roles comma = plain;
    const std::size_t count = std::min<std::size_t>(py::len(names_col), py::len(data.attr("columns")));
    for (std::size_t j = 0; j < count; ++j) {
        // The protected column's and the label's values are levels and outcomes, whatever they read as.
        if (j == protected_position || j == label_position) continue;
        const auto read = column_reading(columns[py::make_tuple(all, j)]);
        if (read) (read->comma ? comma : plain).add(j, names_col[py::int_(j)]);
    }
    constexpr const char* kLevels =
        ", which the loader takes as levels and EncodeLabels codes in the order of their texts ('10' before "
        "'9'): ";
    if (!plain.empty())
        warn(
            "Columns that hold numbers written as texts" + std::string(kLevels) + plain.text() +
            ". Convert them to numbers before loading (pd.to_numeric), or read the table without dtype=str.");
    if (!comma.empty())
        warn("Columns that hold numbers written with a decimal comma ('1,5')" + std::string(kLevels) +
             comma.text() +
             ". Read the file with its decimal mark (decimal=',' in pd.read_csv or dataset_loader_from_csv), "
             "or convert them to numbers before loading.");
    std::vector<std::size_t> named = plain.positions();
    named.insert(named.end(), comma.positions().begin(), comma.positions().end());
    return named;
}

}  // namespace zorv::dataset_loader
