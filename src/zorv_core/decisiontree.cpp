// zorv_core.decisiontree: bias-segment decision trees, the abstract segment tree and the
// issue-tree base, and the helpers the parts of the module share (see decisiontree.hpp).
//
// A tree is a structure of nodes, each an instance of the user's (or the library's) concrete
// tree class, grown inside the root's constructor (decisiontree_growth.cpp).
#include "zorv_core/decisiontree.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/segment_rows.hpp"
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace tree {

// ---------------------------------------------------------------------------------------
// Python helpers

// A value as it shows inside a printed list. NumPy scalars show as the plain Python value
// (35.0, not np.float64(35.0)), so texts read the same under every NumPy release.
std::string list_entry_text(py::handle value) {
    const py::object& generic = support::lazy_attr<"numpy", "generic">();
    if (py::isinstance(value, generic)) return py::repr(value.attr("item")()).cast<std::string>();
    return py::repr(value).cast<std::string>();
}

std::string list_text(py::handle values) {
    std::string out = "[";
    bool first = true;
    for (py::handle value : values) {
        if (!first) out += ", ";
        out += list_entry_text(value);
        first = false;
    }
    return out + "]";
}

py::handle bool_type() { return reinterpret_cast<PyObject*>(&PyBool_Type); }

// The trees write their records through `logging.debug`, that is to the root logger. The
// texts are only built when the root logger would take a debug record.
namespace {

bool root_logger_debugs() {
    const py::object& root = support::lazy([] { return support::lazy_attr<"logging", "getLogger">()(); });
    const py::object& debug_level = support::lazy_attr<"logging", "DEBUG">();
    return root.attr("isEnabledFor")(debug_level).cast<bool>();
}

// The answer a running growth took when it began.
thread_local std::optional<bool> g_debug_answer;

}  // namespace

bool debug_enabled() { return g_debug_answer ? *g_debug_answer : root_logger_debugs(); }

DebugAnswer::DebugAnswer() : outer_(g_debug_answer) { g_debug_answer = root_logger_debugs(); }

DebugAnswer::~DebugAnswer() { g_debug_answer = outer_; }

void debug(const std::string& message) {
    const py::object& log_debug = support::lazy_attr<"logging", "debug">();
    log_debug(py::str(message));
}

// ---------------------------------------------------------------------------------------
// Rows and the scorers' shared pieces

std::span<const std::uint8_t> bytes(const Mask& mask) {
    return {reinterpret_cast<const std::uint8_t*>(mask.data()), static_cast<std::size_t>(mask.size())};
}

std::span<std::uint8_t> bytes(Mask& mask) {
    return {reinterpret_cast<std::uint8_t*>(mask.mutable_data()), static_cast<std::size_t>(mask.size())};
}

Mask as_mask(py::handle value) {
    // The nodes' own masks are such arrays already: numpy.asarray would hand them back as they are.
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    if (py::type::handle_of(value).is(ndarray) && Mask::check_(value))
        return py::reinterpret_borrow<Mask>(value);
    const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
    return Mask::ensure(asarray(value, py::arg("dtype") = bool_type()));
}

std::size_t count_rows(const Mask& mask) { return engine::count_rows(bytes(mask)); }

// One comparison of a column (array or series) with a value, one boolean per row; a missing
// result is false.
Mask row_test(const py::object& values, py::handle value, const char* comparison) {
    py::object passed = support::lazy_module<"operator">().attr(comparison)(values, value);
    if (py::hasattr(passed, "to_numpy"))
        passed = passed.attr("to_numpy")(py::arg("dtype") = bool_type(), py::arg("na_value") = false);
    return as_mask(passed);
}

// The node's values of one column (its rows of x, in table order).
py::object column_at(const py::object& frame, py::handle col) {
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col)];
}

py::object column_at(const py::object& frame, py::ssize_t col) { return column_at(frame, py::int_(col)); }

py::object column_label(const py::object& node, const py::object& split_column) {
    if (split_column.is_none()) return py::none();
    return node.attr("x").attr("columns")[split_column];
}

py::object node_column(const py::object& x, py::ssize_t col, const py::object& mask) {
    return column_at(x, col)[mask];
}

// Cut points of a continuous column: the distinct linear quantiles at the multiples of the
// step, or the median when the step leaves no position, of the values that are not missing
// (rows with a missing value go to neither side of a split).
py::object cut_points(const py::object& all_values, double step) {
    const py::object& notna = support::lazy_attr<"pandas", "notna">();
    const py::object& quantile = support::lazy_attr<"numpy", "quantile">();
    const py::object& unique = support::lazy_attr<"numpy", "unique">();
    const py::object& median = support::lazy_attr<"numpy", "median">();
    py::object values = all_values[notna(all_values)];
    py::list positions;
    const auto k = static_cast<long>(std::floor(1.0 / step));
    for (long i = 1; i < k; ++i) positions.append(py::float_(static_cast<double>(i) * step));
    if (positions.size() > 0) {
        py::object cuts = unique(quantile(values, positions));
        if (py::len(cuts) > 0) return cuts;
    }
    py::list cuts;
    cuts.append(median(values));
    return cuts;
}

double quantile_step(const py::object& node) {
    const py::object min_samples = node.attr("min_samples");
    const py::object& number = support::lazy_attr<"numbers", "Real">();
    if (!py::isinstance(min_samples, number))
        throw py::type_error("min_samples must be a real number, not '" +
                             std::string(Py_TYPE(min_samples.ptr())->tp_name) + "'");
    const double samples = PyFloat_AsDouble(min_samples.ptr());
    if (samples == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::value_error("min_samples is out of range");
    }
    if (std::isnan(samples)) throw py::value_error("min_samples must not be nan");
    return std::max(samples / node.attr("number_of_samples").cast<double>(), 0.01);
}

// Equal lengths, or one of length 1 against the other; any other pair fails as NumPy fails, since
// a user's mask of the wrong length must not be read past its end.
std::pair<Mask, std::size_t> and_masks(const Mask& a, const Mask& b) {
    if (a.size() == b.size()) {
        Mask out(a.size());
        const std::size_t rows = engine::and_rows(bytes(a), bytes(b), bytes(out));
        return {std::move(out), rows};
    }
    if (a.size() == 1 || b.size() == 1) {
        const Mask& longer = a.size() == 1 ? b : a;
        const bool single = bytes(a.size() == 1 ? a : b)[0] != 0;
        Mask out(longer.size());
        if (single) return {out, engine::and_rows(bytes(longer), bytes(longer), bytes(out))};
        std::fill_n(out.mutable_data(), out.size(), false);
        return {out, 0};
    }
    throw py::value_error("operands could not be broadcast together with shapes (" +
                          std::to_string(a.size()) + ",) (" + std::to_string(b.size()) + ",) ");
}

Mask both(const Mask& a, const Mask& b) { return and_masks(a, b).first; }

py::list distinct_values(const py::object& values) {
    const py::object& unique = support::lazy_attr<"pandas", "unique">();
    return unique(values).attr("tolist")();
}

// A label that several columns carry names no one column: that is refused by name.
[[noreturn]] void several_columns(const char* argument, const py::object& label) {
    throw py::value_error(std::string(argument) + " " + support::repr_text(label) +
                          " names more than one column of x");
}

// The position of the column labelled `label`; pandas' own error when there is none.
py::ssize_t label_position(const py::object& columns, const py::object& label, const char* argument) {
    py::object loc = columns.attr("get_loc")(label);
    if (py::isinstance<py::slice>(loc) || py::isinstance<py::array>(loc) || !PyIndex_Check(loc.ptr()))
        several_columns(argument, label);
    return py::int_(loc).cast<py::ssize_t>();
}

// The position of `score_feature` among the labels of x, or -1.
py::ssize_t score_feature_position(const py::object& self) {
    const py::object columns = self.attr("x").attr("columns");
    const py::object feature = self.attr("score_feature");
    if (!contains(columns, feature)) return -1;
    return label_position(columns, feature, "score_feature");
}

py::ssize_t protected_position(const py::object& self) {
    return label_position(self.attr("x").attr("columns"), self.attr("protected"), "protected");
}

Groups groups_of(const py::object& self, const py::object& rows) {
    const py::object name = self.attr("protected");
    const py::object protected_values = rows[name];
    // A label that several columns carry selects a frame, not a column.
    if (py::len(protected_values.attr("shape")) != 1) several_columns("protected", name);
    return {row_test(protected_values, self.attr("privileged"), "eq"),
            row_test(protected_values, self.attr("unprivileged"), "eq")};
}

void log_score_feature(const py::object& self, py::ssize_t feature) {
    if (feature >= 0 && debug_enabled())
        debug("Scoring for feature " + text(self.attr("score_feature")) + " with index " +
              std::to_string(feature));
}
// A node whose class keeps the library's growth, walk or dump is handled by the loop that is
// running rather than called, so deep trees take no nested call per level; an override is
// called as usual.
bool keeps_base(py::handle node, const char* name) {
    return py::object(py::type::of(node).attr(name))
        .is(module_attr("decisiontree", "BaseDecisionTree").attr(name));
}

}  // namespace tree

using namespace tree;

namespace {

// The module's own imports, as its namespace has always offered them.
void bind_module_imports(py::module_& m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("logging") = py::module_::import("logging");
    for (const char* name : {"Tuple", "List", "Any", "Dict"})
        m.attr(name) = support::lazy_module<"typing">().attr(name);
    for (const char* name : {"ABCMeta", "abstractmethod"})
        m.attr(name) = support::lazy_module<"abc">().attr(name);
    for (const char* name : {"Counter", "defaultdict"})
        m.attr(name) = support::lazy_module<"collections">().attr(name);
    py::module_ utils = require("utils");
    for (const char* name : {"guess_cont_cat_col", "abscorrcoef", "safecorrcoef"})
        m.attr(name) = utils.attr(name);
}

// The constructor `body` with the node constructor's parameters, which every tree class's
// constructor takes.
template <typename Body>
auto node_constructor(Body&& body) {
    const py::object empty_mask = support::lazy_attr<"numpy", "array">()(py::list());
    return support::constructor(std::forward<Body>(body), support::param("x"), support::param("y"),
                                support::param("mask", empty_mask), support::param("depth", 0),
                                support::param("min_samples", 2), support::param("max_depth", -1),
                                support::param("build", true), support::param("segment_name", py::str("")));
}

py::object define_base_tree(py::module_& m) {
    support::ClassBuilder base_class(m, "BaseDecisionTree", "Abstract decision tree");
    base_class.abstract_base();
    base_class.init(node_constructor(&base_init),
                    "Build a node over the rows of `x` that `mask` selects (all rows when `mask` is\n"
                    "empty), score it and, when `build` is true, grow its whole subtree.");
    base_class.abstract("calculate_score", [](py::object) { return 0.0; }, "Returns a score for this node.");
    base_class.abstract(
        "find_best_split", [](py::object) { return py::none(); },
        "The best split of this node: (score, column position, split values).");
    base_class.method("is_valid_segment", &base_is_valid_segment,
                      "Whether get_segments() reports this node itself as a segment.");
    base_class.method("isleaf", &base_isleaf,
                      "If the data set passed on has only less than the minimum number of samples, the node "
                      "is a leaf.");
    base_class.method("stop_split", &base_stop_split,
                      "Whether growth stops at this node although it is not a leaf.");
    base_class.method("build_decision_tree", &base_build_decision_tree,
                      "Split this node and grow its children, discarding any it had.");
    base_class.method("get_segments", &base_get_segments,
                      "Map each segment name of the tree to its boolean mask over all rows of x.");
    base_class.method("tree_traversal", &base_tree_traversal, py::arg("indent") = 0,
                      "Print the tree, one line per node, each level one tab deeper.");
    // The mask of a node that holds the positions of its rows, and the views of its rows: each
    // built on first read; the views are kept until the library or the user drops them.
    base_class.cached_property("mask", &mask_view, "The node's rows: a boolean mask over all rows of x.");
    base_class.cached_property("x_mask", &x_view, "The node's rows of x, all columns, in table order.");
    base_class.cached_property("y_mask", &y_view, "The node's values of y.");
    base_class.method(
        "__getstate__", &tree_getstate,
        "The node's state for pickle and copy: the order of positions its rows are a range\n"
        "of is stored once for the whole tree, and a deep tree without nesting a call per level.");
    base_class.method("__setstate__", &tree_setstate, py::arg("state"),
                      "Restore the node from its state (of this form or the earlier one).");
    return base_class.build();
}

py::object define_zorv_tree(py::module_& m, const py::object& base) {
    support::ClassBuilder zorv_class(m, "ZorvBaseDecisionTree",
                                     "Abstract decision tree for zorv segmentation");
    zorv_class.base(base);
    zorv_class.init(node_constructor(&zorv_init),
                    "Complete the issue-tree configuration given as further keywords, keep it as\n"
                    "`config`, then build the node as BaseDecisionTree does.");
    zorv_class.method("isleaf", &zorv_isleaf,
                      "A leaf has fewer than min_samples rows or a score above the threshold.");
    zorv_class.method("is_valid_segment", &zorv_is_valid_segment,
                      "An issue segment scores above the threshold and has at least min_samples rows.");
    zorv_class.method("find_best_split", &zorv_find_best_split,
                      "The best split of this node: (score, column position, split values), tried over\n"
                      "the categorical and continuous columns but the protected one and the score feature.");
    zorv_class.abstract(
        "score_split_categorical", [](py::object, py::object) { return 0.0; }, py::arg("split_col_idx"),
        "The score of splitting this node on a categorical column.");
    zorv_class.abstract(
        "score_split_continuous", [](py::object, py::object, py::object) { return 0.0; },
        py::arg("split_value"), py::arg("split_col_idx"),
        "The score of splitting this node at a cut point of a continuous column.");
    zorv_class.abstract(
        "score_segment", [](py::object, py::object, py::object) { return 0.0; }, py::arg("acol"),
        py::arg("segment"), "The score of column `acol` over the rows of x that the mask `segment` selects.");
    zorv_class.method("get_issue_segments_by_feature", &zorv_get_issue_segments_by_feature,
                      "Map each column name to the issue segments whose score for it exceeds the threshold.");
    return zorv_class.build();
}

py::object define_proxy_tree(py::module_& m, const py::object& zorv) {
    support::ClassBuilder proxy_class(m, "ProxyIssueDecisionTree", "Proxy issue decision tree class.");
    proxy_class.base(zorv);
    proxy_class.method("calculate_score", &proxy_calculate_score,
                       "The largest absolute correlation with y over the node's rows: of the score feature,\n"
                       "or of every column when there is none.");
    proxy_class.method(
        "score_segment", &proxy_score_segment, py::arg("acol"), py::arg("segment"),
        "The absolute correlation of column `acol` with y over the rows of the mask `segment`.");
    proxy_class.method("score_split_categorical", &proxy_score_split_categorical, py::arg("split_col_idx"),
                       "The largest score among the node's rows of each value of the column.");
    proxy_class.method(
        "score_split_continuous", &proxy_score_split_continuous, py::arg("split_value"),
        py::arg("split_col_idx"),
        "The larger score of the two sides of the cut; 0.0 when a side has fewer than two rows.");
    return proxy_class.build();
}

py::object define_correlation_tree(py::module_& m, const py::object& zorv) {
    support::ClassBuilder correlation_class(m, "CorrelationIssueDecisionTree",
                                            "Correlation Difference Decision Tree");
    correlation_class.base(zorv);
    correlation_class.method("corr_diff_abs", &correlation_corr_diff_abs, py::arg("amask1"),
                             py::arg("amask2"), py::arg("acol"),
                             "|corr(column acol, y) over the node's rows in amask1 - the same over amask2|.");
    correlation_class.method(
        "score_split_categorical", &correlation_score_split_categorical, py::arg("split_col_idx"),
        "The largest correlation difference among the node's rows of each value of the column.");
    correlation_class.method(
        "score_split_continuous", &correlation_score_split_continuous, py::arg("row_value"),
        py::arg("split_col_idx"),
        "The larger correlation difference of the two sides of the cut; 0.0 when a side has\n"
        "fewer than two rows.");
    correlation_class.method(
        "score_segment", &correlation_score_segment, py::arg("acol"), py::arg("segment"),
        "The correlation difference of column `acol` over the rows of the mask `segment`.");
    correlation_class.method(
        "calculate_score", &correlation_calculate_score,
        "The correlation difference of the node's rows: of the score feature, or the largest\n"
        "over every column but the protected one.");
    return correlation_class.build();
}

py::object define_skew_tree(py::module_& m, const py::object& zorv) {
    support::ClassBuilder skew_class(m, "SkewIssueDecisionTree", "Skew issue decision tree class.");
    skew_class.base(zorv);
    skew_class.method("_score_masked_segment", &skew_score_masked_segment, py::arg("masked_segment"),
                      "The skew of the node's rows that the mask (over the node's rows) selects.");
    skew_class.method("score_split_categorical", &skew_score_split_categorical, py::arg("split_col_idx"),
                      "The largest skew among the node's rows of each value of the column.");
    skew_class.method("score_split_continuous", &skew_score_split_continuous, py::arg("split_value"),
                      py::arg("split_col_idx"), "The larger skew of the two sides of the cut.");
    skew_class.method("calculate_score", &skew_calculate_score, "The skew of the node's rows.");
    skew_class.method(
        "score_segment", &skew_score_segment, py::arg("_"), py::arg("segment"),
        "The skew of the rows of x that the mask `segment` selects: the absolute difference of\n"
        "the favourable rates of the unprivileged and the privileged group.");
    return skew_class.build();
}

}  // namespace

void init_decisiontree(py::module_& m) {
    bind_module_imports(m);
    py::object base = define_base_tree(m);
    py::object zorv = define_zorv_tree(m, base);
    py::object proxy = define_proxy_tree(m, zorv);
    py::object correlation = define_correlation_tree(m, zorv);
    py::object skew = define_skew_tree(m, zorv);
    register_builtin_scorers(base, proxy, correlation, skew);
}

}  // namespace zorv
