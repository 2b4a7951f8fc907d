// Guarded correlation coefficients and the flagging of biased groups.
#include <pybind11/numpy.h>

#include <cmath>

#include "engine/correlation.hpp"
#include "support/classes.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/utils.hpp"

namespace zorv {

namespace {

// The inputs as NumPy sees them: lists and series become arrays (a view where pandas
// allows); array subclasses such as masked arrays stay as they are, for NumPy to handle.
// A column of number objects becomes a float column: NumPy 2 no longer computes a
// correlation over objects, and a table of mixed types gives object columns.
py::object as_array(const py::object& values) {
    const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
    const py::object& float64 = support::lazy_attr<"numpy", "float64">();
    py::object array = py::isinstance<py::array>(values) ? values : asarray(values);
    if (!py::isinstance<py::array>(array)) return array;
    const auto plain = py::reinterpret_borrow<py::array>(array);
    if (plain.ndim() != 1 || plain.dtype().kind() != 'O') return array;
    try {
        return asarray(array, py::arg("dtype") = float64);
    } catch (py::error_already_set& error) {
        // Texts and other objects: NumPy decides, and raises its own error where it cannot.
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        return array;
    }
}

// The same steps through NumPy, for columns the kernel does not read (objects, texts,
// half floats, arrays of other shapes or lengths): NumPy's own errors reach the caller.
double numpy_guarded_coefficient(const py::object& x, const py::object& y) {
    const py::object& unique = support::lazy_attr<"numpy", "unique">();
    const py::object& corrcoef = support::lazy_attr<"numpy", "corrcoef">();
    const py::object& isnan = support::lazy_attr<"numpy", "isnan">();
    if (py::len(unique(x)) < 2) return 0.0;
    if (py::len(unique(y)) < 2) return 0.0;
    py::object r = corrcoef(x, y)[py::make_tuple(0, 1)];
    if (py::bool_(isnan(r))) return 0.0;
    return r.cast<double>();
}

double guarded_coefficient(const py::object& x_values, const py::object& y_values) {
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    py::object x = as_array(x_values);
    py::object y = as_array(y_values);
    const bool plain = py::type::handle_of(x).is(ndarray) && py::type::handle_of(y).is(ndarray);
    const auto cx = plain ? engine_column(x) : std::nullopt;
    const auto cy = plain ? engine_column(y) : std::nullopt;
    if (!cx || !cy || cx->column.size != cy->column.size) return numpy_guarded_coefficient(x, y);
    return support::without_gil(cx->column.size,
                                [&] { return engine::guarded_pearson(cx->column, cy->column); });
}

double abscorrcoef(py::object x, py::object y) { return std::fabs(guarded_coefficient(x, y)); }

double safecorrcoef(py::object x, py::object y) { return guarded_coefficient(x, y); }

py::list flag_biased_groups(py::object metric_group, py::object cutoff) {
    const py::object& isnan = support::lazy_attr<"numpy", "isnan">();
    const py::object& sorted = support::lazy_attr<"builtins", "sorted">();

    py::dict usable;
    for (py::handle item : metric_group.attr("items")()) {
        auto entry = support::unpack(item, 2);
        if (!py::bool_(isnan(entry[1]))) usable[entry[0]] = entry[1];
    }
    // Truncated toward zero, so 0.4 of 2 groups considers none. No caller passes a
    // negative share; it considers none as well.
    py::object product = py::int_(py::len(usable)) * cutoff;
    const py::int_ count(product);

    // Python's sort is stable also in reverse: equal values keep the order of the map.
    py::list ranked = sorted(usable, py::arg("key") = usable.attr("__getitem__"), py::arg("reverse") = true);
    // Compared as Python integers: a large cutoff gives a count beyond any C++ integer.
    std::size_t considered = ranked.size();
    if (count <= py::int_(0))
        considered = 0;
    else if (count < py::int_(ranked.size()))
        considered = count.cast<std::size_t>();
    py::list flagged;
    for (std::size_t i = 0; i < considered; ++i) {
        py::object key = ranked[i];
        if (py::object(usable[key]) > py::int_(0)) flagged.append(key);
    }
    return flagged;
}

}  // namespace

// The kernel's view of a one-dimensional NumPy array of booleans, integers or 32- and
// 64-bit floats in the machine's byte order; other objects are left to NumPy. The view
// reads `values` in place: the caller keeps it alive.
std::optional<engine::Column> typed_column(const py::object& values) {
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    const auto column = engine_column(values);
    if (!column) return std::nullopt;
    return column->column;
}

void def_utils_correlation(py::module_& m) {
    // Neither function carries a help text of its own.
    support::def_function(m, "abscorrcoef", &abscorrcoef, py::arg("x"), py::arg("y"));
    support::def_function(m, "safecorrcoef", &safecorrcoef, py::arg("x"), py::arg("y"));
}

void def_utils_groups(py::module_& m) {
    support::def_function(
        m, "flag_biased_groups", &flag_biased_groups, py::arg("metric_group"), py::arg("cutoff"),
        "The groups that count as biased: the largest values, up to a share of all groups,\n"
        "and only positive ones.\n"
        "\n"
        ":param metric_group: dictionary whose keys are segment labels or group identifiers\n"
        "    and whose values compare the privileged group's result with the unprivileged\n"
        "    group's (for instance their difference); a larger value means more bias, and\n"
        "    groups whose value is not a number are left out\n"
        ":param cutoff: the share of the groups that may be flagged\n"
        ":returns: a new list of group keys, the most biased first");
}

}  // namespace zorv
