/*
 * Gives segment labels one sort key across mixed kinds. kind_of puts each label in a kind,
 * label_places stably sorts the positions by kind and then by value, and turns the sorted run into
 * dense places, leaving NaN for missing labels. is_missing is checked first, so a not-a-number
 * float never ranks as a number.
 */
#include "zorv_core/pipelines/steps/segment_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"

namespace zorv::steps {

namespace {

// The order of the enumerators is the order of the kinds; the comparator compares them directly.
enum class Kind { number, text, other, missing };

Kind kind_of(py::handle value) {
    if (is_missing(value)) return Kind::missing;
    if (PyUnicode_Check(value.ptr())) return Kind::text;
    if (PyBool_Check(value.ptr()) || py::isinstance(value, support::lazy_attr<"numbers", "Real">()) ||
        py::isinstance(value, support::lazy_attr<"numpy", "bool_">()))
        return Kind::number;
    return Kind::other;
}

}  // namespace

bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    if (py::isinstance(value, support::lazy_attr<"numpy", "floating">()))
        return std::isnan(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>());
    const py::object na = pandas_attr("NA");
    return !na.is_none() && value.is(na);
}

std::vector<double> label_places(const std::vector<py::object>& labels) {
    const std::size_t n = labels.size();
    std::vector<Kind> kinds(n);
    for (std::size_t i = 0; i < n; ++i) kinds[i] = kind_of(labels[i]);
    auto less = [&](std::size_t a, std::size_t b) {
        if (kinds[a] != kinds[b]) return kinds[a] < kinds[b];
        if (kinds[a] == Kind::number || kinds[a] == Kind::text)
            return support::compare(labels[a], labels[b], Py_LT);
        return false;  // other objects keep the order first seen
    };
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort is stable, so equal labels and all other objects keep their input order.
    std::stable_sort(order.begin(), order.end(), less);

    std::vector<double> places(n, std::numeric_limits<double>::quiet_NaN());
    double place = -1.0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order[k];
        // Missing labels sort last, so the first one ends the pass and every later place stays
        // NaN.
        if (kinds[i] == Kind::missing) break;
        // A new place starts at a change of kind, at each other object, or when a label is
        // strictly greater than the one before it. Example: [3, "a", None, 1, 3] sorts to 1, 3, 3,
        // "a", None and gives the places [1, 2, NaN, 0, 1].
        if (k == 0 || kinds[i] == Kind::other || less(order[k - 1], i)) place += 1.0;
        places[i] = place;
    }
    return places;
}

}  // namespace zorv::steps
