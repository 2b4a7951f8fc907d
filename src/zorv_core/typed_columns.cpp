/*
 * Turns NumPy arrays and pandas Series into typed engine columns and builds row predicates from
 * `==` comparisons, so that rows matching conjunctions of those predicates can be counted outside
 * Python. `add_equal` first tries a direct engine predicate: column against column, or column
 * against a scalar converted as NumPy would compare it. Failing that, it lets Python compute the
 * comparison and uses the resulting boolean column as a mask. `Predicates` shares `rows_`, the
 * predicate list and `keep_`, which holds the owners of every column a predicate refers to, across
 * these calls until `count` runs them with the GIL released.
 */
#include "zorv_core/typed_columns.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <utility>

#include "support/classes.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"

namespace zorv {

namespace {

// A single integer value (bool, int or a NumPy boolean or integer scalar) as an exact
// engine value; nullopt for anything else.
std::optional<engine::IntValue> exact_integer(py::handle value) {
    const py::object& generic = support::lazy_attr<"numpy", "generic">();
    // bool is checked apart because it is a subclass of int; any other non-exact int must be a
    // NumPy scalar of kind bool, signed or unsigned.
    if (!PyBool_Check(value.ptr()) && !PyLong_CheckExact(value.ptr())) {
        if (!py::isinstance(value, generic)) return std::nullopt;
        const auto kind = value.attr("dtype").attr("kind").cast<std::string>();
        if (kind != "b" && kind != "i" && kind != "u") return std::nullopt;
    }
    py::int_ number(py::reinterpret_borrow<py::object>(value));
    int overflow = 0;
    // Example: 2**63 overflows with overflow 1 and is read back as the unsigned
    // 9223372036854775808; 2**64 fails that too and becomes out of range; anything below the
    // signed minimum gives overflow -1.
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0) {
        // -1 is also a valid result, so only a pending Python error marks a failed conversion.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return engine::int_value(v);
    }
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(number.ptr());
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            // The OverflowError is cleared so it is not left pending once the value has been
            // classed as out of range.
            PyErr_Clear();
            return engine::int_value_out_of_range();
        }
        return engine::uint_value(u);
    }
    return engine::int_value_out_of_range();
}

// A single number (bool, int, float or a NumPy number) converted to the floating type
// NumPy compares it in against `dtype`; nullopt when that is not float32 or float64 or
// the conversion fails (NumPy's own comparison then says what happens).
std::optional<double> comparison_float(const py::handle& dtype, py::handle value) {
    const py::object& generic = support::lazy_attr<"numpy", "generic">();
    const py::object& result_type = support::lazy_attr<"numpy", "result_type">();
    const bool python_number =
        PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr());
    if (!python_number) {
        if (!py::isinstance(value, generic)) return std::nullopt;
        const auto kind = value.attr("dtype").attr("kind").cast<std::string>();
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return std::nullopt;
    }
    try {
        // The value takes the type NumPy's promotion gives: an int64 column against 1.5 compares
        // in float64. A float16 result (itemsize 2) or a complex one gives no value.
        py::object common = result_type(dtype, value);
        const auto kind = common.attr("kind").cast<std::string>();
        const auto size = common.attr("itemsize").cast<int>();
        if (kind != "f" || (size != 4 && size != 8)) return std::nullopt;
        return common.attr("type")(value).cast<double>();
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

bool same_index(const TypedColumn& a, const TypedColumn& b) {
    // A plain array has no row labels, so it matches any index; lengths are checked by the
    // callers.
    if (a.index.is_none() || b.index.is_none()) return true;
    if (a.index.is(b.index)) return true;
    return a.index.attr("equals")(b.index).cast<bool>();
}

}  // namespace

bool is_exact_ndarray(py::handle obj) {
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    // The type is compared exactly, so subclasses of ndarray do not count.
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>((ndarray).ptr());
}

bool is_vector(py::handle obj) {
    if (is_exact_ndarray(obj)) return py::reinterpret_borrow<py::array>(obj).ndim() == 1;
    py::object series = series_type();
    return !series.is_none() && py::isinstance(obj, series);
}

std::optional<TypedColumn> typed_column(py::handle obj) {
    // Array subclasses have comparison rules of their own.
    const bool array = is_exact_ndarray(obj);
    if (!array && !is_vector(obj)) return std::nullopt;
    auto column = engine_column(obj);
    // A column whose engine form is not held in a plain ndarray is refused like an array subclass.
    if (!column || !is_exact_ndarray(column->array)) return std::nullopt;
    py::object dtype = column->array.attr("dtype");
    py::object index = array ? py::object(py::none()) : py::object(obj.attr("index"));
    return TypedColumn{std::move(column->array), std::move(dtype), std::move(index), column->column};
}

std::optional<std::size_t> row_count(py::handle obj) {
    if (py::isinstance<py::array>(obj)) {
        auto arr = py::reinterpret_borrow<py::array>(obj);
        if (arr.ndim() == 0) return std::nullopt;
        return static_cast<std::size_t>(arr.shape(0));
    }
    // `pandas_attr` can give None, and such a class is skipped.
    for (const char* type : {"Series", "DataFrame"}) {
        py::object cls = pandas_attr(type);
        if (!cls.is_none() && py::isinstance(obj, cls)) return static_cast<std::size_t>(py::len(obj));
    }
    return std::nullopt;
}

std::optional<engine::Predicate> Predicates::typed_equal(const TypedColumn& a, py::handle other) {
    if (auto b = typed_column(other)) {
        // A column of another length or index gives no direct predicate; `add_equal` then falls
        // back to the mask.
        if (b->column.size != rows_ || !same_index(a, *b)) return std::nullopt;
        keep_.push_back(b->owner);
        return engine::Predicate::equal_columns(a.column, b->column);
    }
    // NumPy compares integers with integers exactly, whatever their widths and signs.
    if (engine::is_integral(a.column.type))
        if (auto value = exact_integer(other)) return engine::Predicate::equal_int(a.column, *value);
    // Reached for float columns, and for integer columns when `other` is not an exact integer,
    // e.g. 2.5.
    if (auto value = comparison_float(a.dtype, other))
        return engine::Predicate::equal_float(a.column, *value);
    return std::nullopt;
}

std::optional<engine::Predicate> Predicates::mask_equal(py::handle column, py::handle other) {
    // Only a boolean vector with exactly `rows_` entries is accepted as a mask.
    auto typed = typed_column(support::rich_compare(column, other, Py_EQ));
    if (!typed || typed->column.type != engine::ElementType::Bool || typed->column.size != rows_)
        return std::nullopt;
    keep_.push_back(typed->owner);
    return engine::Predicate::mask(typed->column);
}

std::uint8_t Predicates::push(engine::Predicate predicate) {
    predicates_.push_back(predicate);
    // The returned position is how conjunctions name this predicate.
    return static_cast<std::uint8_t>(predicates_.size() - 1);
}

std::optional<std::uint8_t> Predicates::add_equal(py::handle column, py::handle other) {
    if (auto a = typed_column(column); a && a->column.size == rows_) {
        // Called only for the exception it raises; its result is discarded.
        if (auto b = typed_column(other); b && !same_index(*a, *b)) {
            // pandas refuses to compare Series on different indexes; let it say so.
            support::rich_compare(column, other, Py_EQ);
        }
        if (auto predicate = typed_equal(*a, other)) {
            // The left column's owner is kept only once a predicate that reads it is stored.
            keep_.push_back(a->owner);
            return push(*predicate);
        }
    }
    if (auto predicate = mask_equal(column, other)) return push(*predicate);
    return std::nullopt;
}

std::vector<std::uint64_t> Predicates::count(std::span<const engine::Conjunction> conjunctions) const {
    // `keep_` holds every column the predicates read, so they stay alive while the count runs
    // without the GIL.
    return support::without_gil(rows_, [&] { return engine::count_rows(predicates_, conjunctions, rows_); });
}

}  // namespace zorv
