// The checks of the bias values against the data (see bias_values.hpp).
#include "zorv_core/bias_values.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "support/lazy.hpp"
#include "support/pyops.hpp"

namespace zorv::bias_values {

namespace {

using support::lazy_attr;

// Values listed in an error at most; a column with more is cut with "...".
constexpr std::size_t kListedValues = 10;

// The distinct values of a column that are not missing, as an array, and whether any is
// missing.
struct Distinct {
    py::object values;
    bool missing = false;
};

Distinct distinct(const Column& column) {
    const py::object& unique = lazy_attr<"pandas", "unique">();
    const py::object& ravel = lazy_attr<"numpy", "ravel">();
    py::list parts;
    for (const py::object& part : column.parts) parts.append(unique(ravel(part)));
    const py::object all =
        py::len(parts) == 1 ? py::object(parts[0]) : unique(lazy_attr<"numpy", "concatenate">()(parts));
    const py::object missing = lazy_attr<"numpy", "asarray">()(lazy_attr<"pandas", "isna">()(all));
    Distinct result;
    result.missing = py::cast<bool>(missing.attr("any")());
    result.values = result.missing ? py::object(all[missing.attr("__invert__")()]) : all;
    return result;
}

// A value that Python compares as it is: a NumPy number as the Python number it holds, else
// the value itself.
py::object as_python(const py::handle& value) {
    if (py::isinstance(value, lazy_attr<"numpy", "generic">())) return value.attr("item")();
    return py::reinterpret_borrow<py::object>(value);
}

// Whether `a` equals `b` as Python compares them. A Decimal beside a NumPy integer has no
// comparison (Decimal takes the integer for a fraction and fails on its NumPy numerator), so
// where the comparison fails NumPy numbers are compared as the Python numbers they hold; a
// comparison that fails even so raises its TypeError.
bool same_value(const py::handle& a, const py::handle& b) {
    try {
        return support::compare(a, b, Py_EQ);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
    }
    return support::compare(as_python(a), as_python(b), Py_EQ);
}

// Where the elements of `values` (distinct values, none missing) equal `value`, as a boolean
// array (all false when the comparison gives no answer per element). Equal numbers are
// equal whatever their types, as in Python: 1, 1.0 and True are one value. A value NumPy
// cannot hold in the column's type (2**70 beside booleans), or cannot compare with the
// column's values (a Decimal beside NumPy integers), is compared element by element.
py::object equal_to(const py::object& values, const py::object& value) {
    const py::object& asarray = lazy_attr<"numpy", "asarray">();
    const py::object bool_type = py::type::of(py::bool_());
    py::object compared;
    try {
        compared = support::rich_compare(values, value, Py_EQ);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OverflowError) && !error.matches(PyExc_TypeError)) throw;
        py::list each;
        for (py::handle element : values.attr("tolist")()) each.append(py::bool_(same_value(element, value)));
        compared = each;
    }
    py::object equal = asarray(compared, py::arg("dtype") = bool_type);
    if (py::cast<int>(equal.attr("ndim")) == 0) equal = lazy_attr<"numpy", "full">()(py::len(values), equal);
    return equal;
}

bool among(const py::object& values, const py::object& value) {
    return py::cast<bool>(equal_to(values, value).attr("any")());
}

// The values of `values` as a list in their sorted order when they have one, else in the
// order they came.
py::list in_order(const py::object& values) {
    try {
        return lazy_attr<"numpy", "sort">()(values).attr("tolist")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return values.attr("tolist")();
    }
}

// 'a', 'b', 'c': the first values of the list, then "..." for the rest.
std::string listed(const py::list& values) {
    std::string text;
    for (std::size_t i = 0; i < py::len(values) && i < kListedValues; ++i) {
        if (i) text += ", ";
        text += shown(values[i]);
    }
    if (py::len(values) > kListedValues) text += ", ...";
    return text;
}

// The value of `field` as the user gave it: the natural record's (the loader's record holds
// codes for an encoded column, and the column's own value, 1.0 for 1, for another).
std::string user_value(const Column& /*column*/, const py::object& /*bias_params*/, const py::object& natural,
                       const char* field) {
    return shown(natural.attr(field));
}

// Whether `values` (distinct values, none missing) are all numbers or booleans: an array of
// such a type, or Python objects none of which is a text.
bool only_numbers(const py::object& values) {
    const auto kind = py::cast<std::string>(values.attr("dtype").attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return true;
    if (kind != "O" || py::len(values) == 0) return false;
    for (py::handle value : values)
        if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return false;
    return true;
}

// Whether the two values of a pair are one value. Values that cannot be compared at all are
// refused, naming both and their types.
bool same_pair(const Column& column, const py::object& bias_params, const py::object& natural,
               const std::array<const char*, 2>& fields) {
    const py::object first = bias_params.attr(fields[0]);
    const py::object second = bias_params.attr(fields[1]);
    try {
        return same_value(first, second);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
    }
    const auto type_name = [](const py::object& value) {
        return support::str_text(py::type::of(value).attr("__name__"));
    };
    support::raise(PyExc_ValueError,
                   std::string("The ") + fields[0] + " value " +
                       user_value(column, bias_params, natural, fields[0]) + " (" + type_name(first) +
                       ") and the " + fields[1] + " value " +
                       user_value(column, bias_params, natural, fields[1]) + " (" + type_name(second) +
                       ") of bias_params cannot be compared with each other: give both as values of " +
                       column.text + " of one kind");
}

void check_pair(const Column& column, const Distinct& values, const py::object& bias_params,
                const py::object& natural, const std::array<const char*, 2>& fields, const char* meaning) {
    for (const char* field : fields) {
        const py::object value = bias_params.attr(field);
        if (among(values.values, value)) continue;
        // A text asked of a column of numbers: the column holds codes of the texts, or numbers
        // the text stands for.
        const bool text_of_numbers = py::isinstance<py::str>(value) && only_numbers(values.values);
        raise_not_among(field, user_value(column, bias_params, natural, field), values.values, column.text,
                        column.encoder, text_of_numbers ? column.codes_hint : std::string());
    }
    if (same_pair(column, bias_params, natural, fields))
        support::raise(PyExc_ValueError,
                       std::string("The ") + fields[0] + " value " +
                           user_value(column, bias_params, natural, fields[0]) + " and the " + fields[1] +
                           " value " + user_value(column, bias_params, natural, fields[1]) +
                           " of bias_params are the same value of " + column.text + ": " + meaning);
}

// The label column holds exactly the two outcome labels.
void check_no_other_label(const Column& column, const Distinct& values, const py::object& bias_params,
                          const py::object& natural) {
    const py::object labels = support::bit_and(
        equal_to(values.values, bias_params.attr("positive_outcome_label")).attr("__invert__")(),
        equal_to(values.values, bias_params.attr("negative_outcome_label")).attr("__invert__")());
    const py::list others = in_order(values.values[labels]);
    if (py::len(others) == 0 && !values.missing) return;
    // Only the values the message lists (and one more, for its "...") are decoded.
    py::list natural_others;
    for (std::size_t i = 0; i < py::len(others) && i <= kListedValues; ++i)
        natural_others.append(natural_value(column.encoder, others[i]));
    std::string found = listed(natural_others);
    if (values.missing) found += found.empty() ? "missing values" : " and missing values";
    std::string holder = column.text;
    if (!holder.empty()) holder[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(holder[0])));
    support::raise(PyExc_ValueError,
                   holder + " holds values besides the positive_outcome_label " +
                       user_value(column, bias_params, natural, "positive_outcome_label") +
                       " and the negative_outcome_label " +
                       user_value(column, bias_params, natural, "negative_outcome_label") +
                       " of bias_params: " + found +
                       ". A model of two outcomes needs exactly these two labels: map the other values onto "
                       "them or drop their rows");
}

}  // namespace

std::string shown(const py::handle& value) {
    // A text subclass (NumPy's str_) is shown as the text it holds.
    if (py::isinstance<py::str>(value)) return support::repr_text(py::str(support::str_text(value)));
    return support::str_text(value);
}

std::string column_named(const py::handle& name) {
    return "the column " + support::repr_text(py::str(support::str_text(name)));
}

void raise_not_among(const char* field, const std::string& value, const py::object& values,
                     const std::string& column, const py::object& encoder, const std::string& hint) {
    py::list ordered = in_order(values);
    if (!encoder.is_none()) {
        // Codes are listed as the user's values; only those the message lists (and one more,
        // for its "...") are decoded.
        py::list decoded;
        for (std::size_t i = 0; i < py::len(ordered) && i <= kListedValues; ++i)
            decoded.append(natural_value(encoder, ordered[i]));
        ordered = decoded;
    }
    support::raise(PyExc_ValueError, std::string("The ") + field + " value " + value +
                                         " of bias_params is not among the " +
                                         std::to_string(py::len(values)) + " values of " + column + ": " +
                                         listed(ordered) + (hint.empty() ? "" : ". " + hint));
}

py::object column_encoder(const py::object& encoders, const py::object& column) {
    if (encoders.is_none() ||
        (!support::contains(encoders, column) && !support::contains(encoders, py::str(column))))
        return py::none();
    return encoders[column];
}

py::object natural_value(const py::object& values_encoder, const py::object& value) {
    if (values_encoder.is_none()) return value;
    py::list one;
    // Codes read from an array of floating-point numbers are whole numbers in float form.
    const bool whole_float =
        (PyFloat_Check(value.ptr()) || py::isinstance(value, lazy_attr<"numpy", "floating">())) &&
        support::truthy(value.attr("is_integer")());
    one.append(whole_float ? py::object(py::int_(value)) : value);
    try {
        return py::object(values_encoder.attr("inverse_transform")(one)[py::int_(0)]);
    } catch (py::error_already_set& error) {
        // A value the encoder does not know is shown as it is.
        if (!error.matches(PyExc_Exception)) throw;
        return value;
    }
}

void check_single_values(const std::string& protected_column, const std::string& label_column,
                         const py::object& bias_params) {
    const py::object& is_scalar = lazy_attr<"pandas", "api.types.is_scalar">();
    const py::object& isna = lazy_attr<"pandas", "isna">();
    const std::array<std::pair<const char*, const std::string*>, 4> fields = {{
        {"privileged", &protected_column},
        {"unprivileged", &protected_column},
        {"positive_outcome_label", &label_column},
        {"negative_outcome_label", &label_column},
    }};
    for (const auto& [field, column] : fields) {
        const py::object value = bias_params.attr(field);
        const bool single = support::truthy(is_scalar(value));
        if (single && !support::truthy(isna(value))) continue;
        // A collection is shown as its repr, which says what it is (array(1), not 1).
        support::raise(PyExc_ValueError, std::string("The ") + field + " value " +
                                             (single ? shown(value) : support::repr_text(value)) +
                                             " of bias_params is " + (single ? "missing" : "not one value") +
                                             ": a value of bias_params is a single value of " + *column +
                                             ", held by the rows of its group or outcome");
    }
}

std::optional<py::object> own_value(const Column& column, const py::object& value) {
    const Distinct values = distinct(column);
    const py::object positions = lazy_attr<"numpy", "flatnonzero">()(equal_to(values.values, value));
    if (py::len(positions) == 0) return std::nullopt;
    return py::object(values.values[positions[py::int_(0)]]);
}

py::object distinct_values(const Column& column) { return distinct(column).values; }

void check(const Column& protected_column, const Column& label_column, const py::object& bias_params,
           const py::object& natural) {
    check_single_values(protected_column.text, label_column.text, bias_params);
    const Distinct groups = distinct(protected_column);
    const Distinct labels = distinct(label_column);
    check_pair(protected_column, groups, bias_params, natural, {"privileged", "unprivileged"},
               "the two groups must be different values");
    check_pair(label_column, labels, bias_params, natural,
               {"positive_outcome_label", "negative_outcome_label"},
               "the two outcomes must be different values");
    check_no_other_label(label_column, labels, bias_params, natural);
}

}  // namespace zorv::bias_values
