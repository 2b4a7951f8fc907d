// What the two halves of `zorv_core.decisiontree` share: the tree classes and the scorers
// as the definitions spell them out (decisiontree.cpp), and the split search and node
// scores over typed columns in the engine (decisiontree_search.cpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/issue_split.hpp"
#include "support/pyclass.hpp"

namespace zorv::tree {

namespace py = pybind11;

using Mask = py::array_t<bool, py::array::c_style | py::array::forcecast>;

using support::truthy;

// Python's rich comparison and membership, raising what Python raises.
bool compare(py::handle a, py::handle b, int op);
bool contains(py::handle container, py::handle value);

// str(value), and a list printed as Python prints it (NumPy scalars as plain values).
std::string text(py::handle value);
std::string list_text(py::handle values);

// The trees' records go to the root logger at debug level; build a text only when it would
// be taken.
bool debug_enabled();
void debug(const std::string& message);

// Boolean arrays as the engine reads them.
std::span<const std::uint8_t> bytes(const Mask& mask);
Mask as_mask(py::handle value);

// Below this many rows an engine call is done before the interpreter lock would change
// hands.
constexpr std::size_t kReleaseRows = 1 << 16;

// values `comparison` value (an `operator` function name), one boolean per row, missing
// results false.
Mask row_test(const py::object& values, py::handle value, const char* comparison);

// Column `col` (a position) of a frame, over all its rows.
py::object column_at(const py::object& frame, py::handle col);
py::object column_at(const py::object& frame, py::ssize_t col);

// The node's values of column `col` (its rows of x, in table order).
py::object node_column(const py::object& x, py::ssize_t col, const py::object& mask);

// The cut points of a node's values of a continuous column, through NumPy: an array of the
// distinct quantiles, or a list holding the median.
py::object cut_points(const py::object& values, double step);

// The position of `score_feature` among the labels of x, or -1; that of `protected`.
py::ssize_t score_feature_position(const py::object& self);
py::ssize_t protected_position(const py::object& self);

// The privileged and unprivileged rows of a frame holding the protected column.
struct Groups {
    Mask privileged, unprivileged;
};
Groups groups_of(const py::object& self, const py::object& rows);

// "Scoring for feature ..." of the correlation tree's split scores.
void log_score_feature(const py::object& self, py::ssize_t feature);

// The split search walks the columns of x in order and hands each candidate column, after
// its "Testing split on ..." record, to `visit` (true for a categorical column).
void walk_candidate_columns(
    const py::object& self,
    const std::function<void(py::ssize_t col, const py::object& name, bool categorical)>& visit);

// One candidate split scored by the node's own scorer, with the column and split items.
using Consider = std::function<void(py::object score, py::ssize_t col, py::object items)>;

// One column of the search done by calling the node's scorer methods.
void search_categorical(const py::object& self, py::ssize_t col, const Consider& consider);
void search_continuous(const py::object& self, py::ssize_t col, const py::object& name,
                       const Consider& consider);

// The library's own scorer functions, so that the fast paths can tell when a subclass
// replaced one (then the scorers are called as they are).
void register_builtin_scorers(py::handle base, py::handle proxy, py::handle correlation, py::handle skew);

// The split search and the node score over typed columns in the engine, for a node whose
// class keeps the library's scorers and whose columns the engine reads; nothing otherwise,
// and the caller takes the scorer calls.
std::optional<py::tuple> fast_find_best_split(const py::object& self);
std::optional<double> fast_node_score(const py::object& self, engine::IssueKind kind);

}  // namespace zorv::tree
