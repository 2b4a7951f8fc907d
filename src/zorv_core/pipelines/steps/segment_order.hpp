// The order of segment labels in report tables.
//
// A segment map may mix cluster numbers with feature-level and tree-condition texts, which
// neither Python nor pandas sorts. Report tables order labels by one key: numbers before
// texts, numbers by value, texts by character codes; other objects follow the texts in the
// order first seen; missing labels (None, not-a-number, pandas' NA) sort last in either
// direction. Sorts built on it are stable.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace zorv::steps {

namespace py = pybind11;

// Every label's place in ascending order (0, 1, ...; equal labels share a place), or
// not-a-number for a missing label: a key for engine::stable_order.
std::vector<double> label_places(const std::vector<py::object>& labels);

// Whether a label or value counts as missing.
bool is_missing(py::handle value);

}  // namespace zorv::steps
