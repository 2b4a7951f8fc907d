// Bias-segment decision trees: the abstract segment tree and the issue-tree base.
//
// A tree is a structure of nodes, each an instance of the user's (or the library's) concrete
// tree class, grown inside the root's constructor. The growth itself is a loop over an
// explicit stack (see `Growth`), so a tree thousands of levels deep grows without nesting
// Python or C++ calls once per level.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/segment_rows.hpp"
#include "zorv_core/decisiontree.hpp"
#include "support/pyclass.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"

namespace zorv {

namespace tree {

using support::Held;
using support::import_attr;

// ---------------------------------------------------------------------------------------
// Python helpers

bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::object add_one(py::handle value) {
    py::object result = py::reinterpret_steal<py::object>(PyNumber_Add(value.ptr(), py::int_(1).ptr()));
    if (!result) throw py::error_already_set();
    return result;
}

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// A value as it shows inside a printed list. NumPy scalars show as the plain Python value
// (35.0, not np.float64(35.0)), so texts read the same under every NumPy release.
std::string list_entry_text(py::handle value) {
    static const Held generic{import_attr("numpy", "generic")};
    if (py::isinstance(value, *generic)) return py::repr(value.attr("item")()).cast<std::string>();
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

bool contains(py::handle container, py::handle value) {
    const int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// The trees write their records through `logging.debug`, that is to the root logger. The
// texts are only built when the root logger would take a debug record.
bool debug_enabled() {
    static const Held root{import_attr("logging", "getLogger")()};
    static const Held debug_level{import_attr("logging", "DEBUG")};
    return (*root).attr("isEnabledFor")(*debug_level).cast<bool>();
}

void debug(const std::string& message) {
    static const Held log_debug{import_attr("logging", "debug")};
    (*log_debug)(py::str(message));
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
    static const Held asarray{import_attr("numpy", "asarray")};
    return Mask::ensure((*asarray)(value, py::arg("dtype") = bool_type()));
}

std::size_t count_rows(const Mask& mask) { return engine::count_rows(bytes(mask)); }

// One comparison of a column (array or series) with a value, one boolean per row; a missing
// result is false.
Mask row_test(const py::object& values, py::handle value, const char* comparison) {
    py::object passed = import_attr("operator", comparison)(values, value);
    if (py::hasattr(passed, "to_numpy"))
        passed = passed.attr("to_numpy")(py::arg("dtype") = bool_type(), py::arg("na_value") = false);
    return as_mask(passed);
}

// The node's values of one column (its rows of x, in table order).
py::object column_at(const py::object& frame, py::handle col) {
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col)];
}

py::object column_at(const py::object& frame, py::ssize_t col) { return column_at(frame, py::int_(col)); }

py::object node_column(const py::object& x, py::ssize_t col, const py::object& mask) {
    return column_at(x, col)[mask];
}

// Cut points of a continuous column: the distinct linear quantiles at the multiples of the
// step, or the median when the step leaves no position.
py::object cut_points(const py::object& values, double step) {
    static const Held quantile{import_attr("numpy", "quantile")};
    static const Held unique{import_attr("numpy", "unique")};
    static const Held median{import_attr("numpy", "median")};
    py::list positions;
    const auto k = static_cast<long>(std::floor(1.0 / step));
    for (long i = 1; i < k; ++i) positions.append(py::float_(static_cast<double>(i) * step));
    if (positions.size() > 0) {
        py::object cuts = (*unique)((*quantile)(values, positions));
        if (py::len(cuts) > 0) return cuts;
    }
    py::list cuts;
    cuts.append((*median)(values));
    return cuts;
}

// a AND b as NumPy's `&` takes two boolean vectors, with the rows of the result: equal
// lengths, or one of length 1 against the other; any other pair fails as NumPy fails, since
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
    throw py::value_error("operands could not be broadcast together with shapes (" + std::to_string(a.size()) +
                          ",) (" + std::to_string(b.size()) + ",) ");
}

Mask both(const Mask& a, const Mask& b) { return and_masks(a, b).first; }

py::list distinct_values(const py::object& values) {
    static const Held unique{import_attr("pandas", "unique")};
    return (*unique)(values).attr("tolist")();
}

// The position of `score_feature` among the labels of x, or -1.
py::ssize_t score_feature_position(const py::object& self) {
    const py::object columns = self.attr("x").attr("columns");
    const py::object feature = self.attr("score_feature");
    if (!contains(columns, feature)) return -1;
    return columns.attr("get_loc")(feature).cast<py::ssize_t>();
}

py::ssize_t protected_position(const py::object& self) {
    return self.attr("x").attr("columns").attr("get_loc")(self.attr("protected")).cast<py::ssize_t>();
}

Groups groups_of(const py::object& self, const py::object& rows) {
    const py::object protected_values = rows[self.attr("protected")];
    return {row_test(protected_values, self.attr("privileged"), "eq"),
            row_test(protected_values, self.attr("unprivileged"), "eq")};
}

void log_score_feature(const py::object& self, py::ssize_t feature) {
    if (feature >= 0 && debug_enabled())
        debug("Scoring for feature " + text(self.attr("score_feature")) + " with index " +
              std::to_string(feature));
}

// ---------------------------------------------------------------------------------------
// Split search: the walk over the columns and the columns scored through the node's methods

void walk_candidate_columns(
    const py::object& self,
    const std::function<void(py::ssize_t col, const py::object& name, bool categorical)>& visit) {
    const py::object columns = self.attr("x").attr("columns");
    const py::object categorical = self.attr("categorical");
    const py::object continuous = self.attr("continuous");
    const py::object protected_name = self.attr("protected");
    const py::object score_feature = self.attr("score_feature");
    const auto features = self.attr("number_of_features").cast<py::ssize_t>();
    for (py::ssize_t col = 0; col < features; ++col) {
        const py::object name = columns[py::int_(col)];
        if (compare(name, protected_name, Py_EQ) || compare(name, score_feature, Py_EQ)) continue;
        if (contains(categorical, name)) {
            if (debug_enabled()) debug("Testing split on categorical colummn " + text(name));
            visit(col, name, true);
        } else if (contains(continuous, name)) {
            if (debug_enabled()) debug("Testing split on continuous colummn " + text(name));
            visit(col, name, false);
        }
    }
}

void search_categorical(const py::object& self, py::ssize_t col, const Consider& consider) {
    py::list values = distinct_values(node_column(self.attr("x"), col, self.attr("mask")));
    if (values.size() > 1)
        consider(self.attr("score_split_categorical")(col), col, values);
    else if (debug_enabled())
        debug("No split");
}

void search_continuous(const py::object& self, py::ssize_t col, const py::object& name,
                       const Consider& consider) {
    const py::object values = node_column(self.attr("x"), col, self.attr("mask"));
    if (py::len(distinct_values(values)) <= 1) {
        if (debug_enabled()) debug("No split");
        return;
    }
    const double step = std::max(
        self.attr("min_samples").cast<double>() / self.attr("number_of_samples").cast<double>(), 0.01);
    if (debug_enabled()) debug("Quantile Step = " + text(py::float_(step)));
    const py::object cuts = cut_points(values, step);
    if (debug_enabled()) {
        const std::string shown = py::isinstance<py::list>(cuts) ? list_text(cuts) : text(cuts);
        debug(text(name) + " split values =  " + shown);
    }
    for (py::handle cut : cuts) {
        py::list items;
        items.append(cut);
        consider(self.attr("score_split_continuous")(cut, col), col, items);
    }
}

}  // namespace tree

namespace {

using namespace tree;

// ---------------------------------------------------------------------------------------
// Node rows

// The views of a node's rows are built from its mask when they are first read and kept in
// the instance dictionary like any attribute. The library drops the ones it made as soon as
// it no longer needs them, so a deep tree does not hold a copy of its rows per level.
// Safe to call while an error unwinds: it leaves any pending error as it was.
void drop_views(py::handle node) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject* attrs = PyObject_GenericGetDict(node.ptr(), nullptr)) {
        for (const char* name : {"x_mask", "y_mask"})
            if (PyDict_DelItemString(attrs, name) < 0) PyErr_Clear();
        Py_DECREF(attrs);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

py::object x_view(py::object node) { return node.attr("x")[node.attr("mask")]; }
py::object y_view(py::object node) { return node.attr("y")[node.attr("mask")]; }

// The three row tests of a split, as plain two-argument comparisons.
struct Split {
    engine::RowTest test;
    const char* symbol;
    const char* comparison;  // the `operator` function that performs it on other data
};
constexpr Split kAtMost{engine::RowTest::at_most, "<=", "le"};
constexpr Split kAbove{engine::RowTest::above, ">", "gt"};
constexpr Split kEqual{engine::RowTest::equal, "=", "eq"};

// A numeric split value. NumPy compares an int64 column with an integer in int64 and with
// any other number in float64, and a float64 column in float64.
struct Number {
    bool integer;
    std::int64_t whole;
    double real;
};

std::optional<Number> as_number(py::handle value) {
    static const Held floating{import_attr("numpy", "floating")};
    static const Held signed_integer{import_attr("numpy", "signedinteger")};
    if (PyBool_Check(value.ptr())) return std::nullopt;
    if (PyFloat_Check(value.ptr()) || py::isinstance(value, *floating))
        return Number{false, 0, value.cast<double>()};
    if (PyLong_Check(value.ptr()) || py::isinstance(value, *signed_integer)) {
        int overflow = 0;
        const py::int_ whole(py::reinterpret_borrow<py::object>(value));
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (overflow != 0) return std::nullopt;
        return Number{true, static_cast<std::int64_t>(v), static_cast<double>(v)};
    }
    return std::nullopt;
}

// Rows of `parent` whose value in `values` passes the test, in the engine; nothing when the
// column is not a plain int64 or float64 array or the value is not a number.
template <typename T, typename Value>
std::size_t engine_child_rows(const Mask& parent, const py::array& values, Value value, const Split& split,
                              Mask& out) {
    auto typed = py::array_t<T, py::array::c_style>::ensure(values);
    const std::span<const T> data(typed.data(), static_cast<std::size_t>(typed.size()));
    const auto parent_rows = bytes(parent);
    const auto out_rows = bytes(out);
    std::optional<py::gil_scoped_release> unlocked;
    if (static_cast<std::size_t>(parent.size()) >= kReleaseRows) unlocked.emplace();
    return engine::child_rows(parent_rows, data, value, split.test, out_rows);
}

std::optional<std::size_t> engine_child_mask(const Mask& parent, const py::object& column, py::handle value,
                                             const Split& split, Mask& out) {
    const auto number = as_number(value);
    if (!number) return std::nullopt;
    py::array values = column.attr("to_numpy")();
    if (values.ndim() != 1 || values.size() != parent.size() || values.itemsize() != 8) return std::nullopt;
    const char kind = values.dtype().kind();
    if (kind == 'f') return engine_child_rows<double>(parent, values, number->real, split, out);
    if (kind != 'i') return std::nullopt;
    if (number->integer) return engine_child_rows<std::int64_t>(parent, values, number->whole, split, out);
    return engine_child_rows<std::int64_t>(parent, values, number->real, split, out);
}

// parent AND test(column, value) over every row, with its row count. Plain numeric columns
// are compared in the engine; anything else by the table library's own comparison, with
// missing results counting as false.
std::pair<Mask, std::size_t> child_mask(const Mask& parent, const py::object& column, py::handle value,
                                        const Split& split) {
    Mask out(parent.size());
    if (auto rows = engine_child_mask(parent, column, value, split, out)) return {std::move(out), *rows};
    return and_masks(parent, row_test(column, value, split.comparison));
}

// ---------------------------------------------------------------------------------------
// Growth
//
// The root's constructor grows the tree. Each child is built by calling the node's own class,
// and that constructor asks to grow the child; the growth that is running takes the request
// over and grows the child as soon as its constructor has returned, before the next sibling
// is made, so records, children and masks come out as a nested growth would make them while
// the stack holds one frame per level instead of a chain of nested calls.

struct Growth {
    py::object offered_mask;  // the mask array handed to the child now being constructed
    py::object child;         // the node that took it in its constructor
    bool taken_over = false;  // that node asked to grow and was left to this growth
};

thread_local Growth* g_growth = nullptr;

struct ChildPlan {
    py::object value;
    const Split* split;
};

struct Frame {
    py::object node;
    py::object cls;
    py::object column_label;
    py::object column;  // the split column over all rows
    std::vector<ChildPlan> plans;
    std::size_t next = 0;
    py::object pending;  // a child whose own subtree is being grown; appended when done
};

py::object column_label(const py::object& node, const py::object& split_column) {
    if (split_column.is_none()) return py::none();
    return node.attr("x").attr("columns")[split_column];
}

// Steps 1 to 5 of a node's growth: the split search and the stop rules. Returns the frame
// that makes the node's children, or nothing when the node gets none.
std::optional<Frame> start_growth(const py::object& node) {
    struct DropViews {
        const py::object& node;
        ~DropViews() { drop_views(node); }
    } drop{node};

    node.attr("children") = py::list();
    if (truthy(node.attr("isleaf")())) return std::nullopt;

    const auto best = support::unpack(node.attr("find_best_split")(), 3);
    const py::object &score = best[0], &split_column = best[1], &split_items = best[2];
    node.attr("split_column") = split_column;
    node.attr("split_items") = split_items;
    drop_views(node);
    if (debug_enabled())
        debug("Best split is for feature " + text(column_label(node, split_column)) + " for values " +
              list_text(split_items) + " with score " + text(score));

    if (truthy(node.attr("stop_split")())) return std::nullopt;
    if (compare(score, py::float_(0.0), Py_EQ)) return std::nullopt;

    Frame frame{node, py::type::of(node), column_label(node, split_column), py::none(), {}, 0, py::none()};
    const py::list items = py::list(split_items);
    if (items.size() == 1) {
        frame.plans.push_back({items[0], &kAtMost});
        frame.plans.push_back({items[0], &kAbove});
    } else {
        for (py::handle item : items) frame.plans.push_back({py::reinterpret_borrow<py::object>(item), &kEqual});
    }
    if (!frame.plans.empty()) frame.column = column_at(node.attr("x"), split_column);
    return frame;
}

std::string shown_value(const py::object& node, const py::object& label, const py::object& value) {
    py::object config = py::getattr(node, "config", py::none());
    if (!config.is_none()) {
        py::object encoders = config.attr("get")("encoders");
        if (truthy(encoders) && contains(encoders, label)) {
            py::object code = py::int_(value);
            py::list codes;
            codes.append(code);
            return text(encoders[label].attr("inverse_transform")(codes)[py::int_(0)]);
        }
    }
    return text(value);
}

// One child of a split (create_split_node): its mask, name and construction by the node's
// class. Returns the child and whether its growth was left to the running growth.
std::pair<py::object, bool> create_child(Growth& growth, const Frame& frame, const ChildPlan& plan) {
    const py::object& node = frame.node;
    const std::string shown = shown_value(node, frame.column_label, plan.value);

    const Mask parent = as_mask(node.attr("mask"));
    auto [mask, rows] = child_mask(parent, frame.column, plan.value, *plan.split);

    const std::string parent_name = text(node.attr("segment_name"));
    const std::string condition = "'" + text(frame.column_label) + "' " + plan.split->symbol + " " + shown;
    const std::string name = parent_name.empty() ? condition : parent_name + " and " + condition;
    if (debug_enabled()) debug("Creating split " + name);

    // A child holding exactly its parent's rows would search the same split again and
    // repeat itself forever: it is scored and kept but not grown.
    const py::object min_samples = node.attr("min_samples");
    const bool build = compare(py::int_(rows), min_samples, Py_GE) && rows != count_rows(parent);

    py::dict kwargs;
    kwargs["x"] = node.attr("x");
    kwargs["y"] = node.attr("y");
    kwargs["mask"] = mask;
    kwargs["depth"] = add_one(node.attr("depth"));
    kwargs["min_samples"] = min_samples;
    kwargs["max_depth"] = node.attr("max_depth");
    kwargs["segment_name"] = py::str(name);
    kwargs["build"] = py::bool_(build);
    py::object config = py::getattr(node, "config", py::none());
    if (!config.is_none())
        for (auto item : py::dict(config)) kwargs[item.first] = item.second;

    struct Offer {
        Growth& growth;
        explicit Offer(Growth& g, py::object mask) : growth(g) { growth.offered_mask = std::move(mask); }
        ~Offer() {
            growth.offered_mask = py::object();
            growth.child = py::object();
            growth.taken_over = false;
        }
    } offer(growth, kwargs["mask"]);

    py::object child = frame.cls(**kwargs);
    const bool taken_over = growth.taken_over && growth.child.is(child);
    return {child, taken_over};
}

void append_child(const py::object& node, const py::object& child) { node.attr("children").attr("append")(child); }

void grow(const py::object& root) {
    Growth growth;
    struct Scope {
        Growth* outer;
        explicit Scope(Growth* inner) : outer(g_growth) { g_growth = inner; }
        ~Scope() { g_growth = outer; }
    } scope(&growth);

    std::vector<Frame> stack;
    if (auto frame = start_growth(root)) stack.push_back(std::move(*frame));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (!top.pending.is_none()) {
            append_child(top.node, top.pending);
            top.pending = py::none();
        }
        if (top.next == top.plans.size()) {
            stack.pop_back();
            continue;
        }
        const ChildPlan plan = top.plans[top.next++];
        auto [child, taken_over] = create_child(growth, top, plan);
        if (!taken_over) {
            append_child(top.node, child);
            continue;
        }
        top.pending = child;
        if (auto frame = start_growth(child)) stack.push_back(std::move(*frame));
    }
}

// ---------------------------------------------------------------------------------------
// BaseDecisionTree

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build, py::object segment_name,
               py::kwargs /*configuration passes through*/) {
    static const Held ones{import_attr("numpy", "ones")};
    static const Held ndarray{import_attr("numpy", "ndarray")};
    static const Held series{import_attr("pandas", "Series")};

    self.attr("x") = x;
    self.attr("y") = y;

    const py::ssize_t rows = py::len(x);
    Mask rows_mask;
    if (py::len(mask) == 0) {
        rows_mask = Mask::ensure((*ones)(rows, py::arg("dtype") = bool_type()));
    } else if (g_growth != nullptr && g_growth->offered_mask && mask.is(g_growth->offered_mask) &&
               !g_growth->child) {
        // A child made by the running growth: its mask is a fresh array of its own.
        g_growth->child = self;
        rows_mask = Mask::ensure(mask);
    } else {
        static const Held array{import_attr("numpy", "array")};
        rows_mask = Mask::ensure((*array)(mask, py::arg("dtype") = bool_type()));
    }
    if (!rows_mask) throw py::error_already_set();
    self.attr("mask") = rows_mask;

    // The views are built on first read; wrong shapes must still fail here, with the table
    // library's own errors.
    drop_views(self);
    if (rows_mask.size() != rows) x_view(self);
    if (!(py::isinstance(y, *ndarray) || py::isinstance(y, *series)) || static_cast<py::ssize_t>(py::len(y)) != rows_mask.size())
        y_view(self);

    self.attr("children") = py::list();
    self.attr("score") = py::float_(std::numeric_limits<double>::quiet_NaN());
    self.attr("split_column") = py::none();
    self.attr("split_items") = py::list();
    self.attr("depth") = depth;
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("number_of_samples") = py::int_(count_rows(rows_mask));
    self.attr("number_of_features") = py::len(x.attr("columns"));
    self.attr("segment_name") = segment_name;

    self.attr("score") = self.attr("calculate_score")();

    if (!truthy(build)) {
        drop_views(self);
        return;
    }
    if (debug_enabled()) {
        const std::string rows_text = text(self.attr("number_of_samples"));
        const std::string score_text = text(self.attr("score"));
        if (compare(segment_name, py::str(""), Py_EQ))
            debug("Expanding root with " + rows_text + " samples and score = " + score_text);
        else
            debug("Expanding node for " + text(segment_name) + " with " + rows_text +
                  " samples and score = " + score_text);
    }
    self.attr("build_decision_tree")();
}

// A node whose class keeps the library's growth, walk or dump is handled by the loop that is
// running rather than called, so deep trees take no nested call per level; an override is
// called as usual.
const Held& base_get_segments() {
    static const Held function{module_attr("decisiontree", "BaseDecisionTree").attr("get_segments")};
    return function;
}
const Held& base_build_decision_tree() {
    static const Held function{module_attr("decisiontree", "BaseDecisionTree").attr("build_decision_tree")};
    return function;
}
const Held& base_tree_traversal() {
    static const Held function{module_attr("decisiontree", "BaseDecisionTree").attr("tree_traversal")};
    return function;
}
bool keeps(py::handle node, const char* name, const Held& base) {
    return py::object(py::type::of(node).attr(name)).is(*base);
}

void build_decision_tree(py::object self) {
    // A class that replaces the growth runs its own code around this call and expects the
    // subtree to be there when it returns: only the library's growth is taken over.
    if (g_growth != nullptr && g_growth->child.is(self) && !g_growth->taken_over &&
        keeps(self, "build_decision_tree", base_build_decision_tree())) {
        g_growth->taken_over = true;
        return;
    }
    grow(self);
}

bool base_isleaf(py::object self) {
    return compare(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
}

py::object base_is_valid_segment(py::object self) { return self.attr("isleaf")(); }

bool stop_split(py::object self) {
    const py::int_ zero(0);
    const py::object min_samples = self.attr("min_samples");
    if (compare(min_samples, zero, Py_GT) && compare(self.attr("number_of_samples"), min_samples, Py_LT))
        return true;
    const py::object max_depth = self.attr("max_depth");
    if (compare(max_depth, zero, Py_GT) && compare(self.attr("depth"), max_depth, Py_GE)) return true;
    return compare(self.attr("score"), py::float_(std::numeric_limits<double>::infinity()), Py_EQ);
}

py::dict get_segments(py::object self) {
    py::dict segments;
    std::vector<py::object> stack{self};
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        if (!node.is(self) && !keeps(node, "get_segments", base_get_segments())) {
            for (auto item : py::dict(node.attr("get_segments")())) segments[item.first] = item.second;
            continue;
        }
        if (truthy(node.attr("is_valid_segment")())) {
            py::object name = node.attr("segment_name");
            segments[compare(name, py::str(""), Py_EQ) ? py::str("all") : name] = node.attr("mask");
            continue;
        }
        const py::list children = py::list(node.attr("children"));
        for (std::size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
    }
    return segments;
}

void tree_traversal(py::object self, py::object indent) {
    static const Held print{import_attr("builtins", "print")};
    static const Held counter{import_attr("collections", "Counter")};
    std::vector<std::pair<py::object, py::object>> stack{{self, indent}};
    while (!stack.empty()) {
        auto [node, level] = std::move(stack.back());
        stack.pop_back();
        if (!node.is(self) && !keeps(node, "tree_traversal", base_tree_traversal())) {
            node.attr("tree_traversal")(level);
            continue;
        }
        const std::string tabs = text(py::str("\t") * level);
        if (truthy(node.attr("isleaf")())) {
            py::object values = node.attr("y_mask");
            if (py::hasattr(values, "tolist")) values = values.attr("tolist")();
            (*print)(tabs + " Leaf " + text(node.attr("segment_name")) + " with score = " +
                     text(node.attr("score")) + " and " + text(node.attr("number_of_samples")) +
                     " samples - decision set " + text((*counter)(values)));
            continue;
        }
        (*print)(tabs + " Node with split at feature " +
                 text(column_label(node, node.attr("split_column"))) + " (" + list_text(node.attr("split_items")) +
                 ") and " + text(node.attr("number_of_samples")) + " samples");
        const py::list children = py::list(node.attr("children"));
        const py::object next_level = add_one(level);
        for (std::size_t i = children.size(); i-- > 0;) stack.emplace_back(children[i], next_level);
    }
}

// ---------------------------------------------------------------------------------------
// ZorvBaseDecisionTree: the issue-tree configuration

// A list of column names counts as given when it names any column; None is no name.
bool names_given(py::handle names) {
    for (py::handle name : names)
        if (!name.is_none()) return true;
    return false;
}

py::list complement(const py::object& x, py::handle names) {
    py::list rest;
    for (py::handle column : x.attr("columns"))
        if (!contains(names, column)) rest.append(column);
    return rest;
}

// The distinct values of `values` in a fixed order: sorted where they sort, else in order of
// first appearance, with a missing value last. A guessed group or label value is taken from
// the front, so every node of a tree, which guesses again over the same data, agrees.
py::list candidates(py::object values) {
    static const Held unique{import_attr("pandas", "unique")};
    static const Held isna{import_attr("pandas", "isna")};
    static const Held asarray{import_attr("numpy", "asarray")};
    static const Held sorted{import_attr("builtins", "sorted")};
    static const Held ndarray{import_attr("numpy", "ndarray")};
    static const Held series{import_attr("pandas", "Series")};
    if (!(py::isinstance(values, *ndarray) || py::isinstance(values, *series))) values = (*asarray)(values);
    py::object distinct = (*unique)(values);
    const py::list missing = (*isna)(distinct).attr("tolist")();
    const py::list all = distinct.attr("tolist")();
    py::list present;
    py::object first_missing;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (truthy(missing[i])) {
            if (!first_missing) first_missing = all[i];
        } else {
            present.append(all[i]);
        }
    }
    py::list ordered;
    try {
        ordered = (*sorted)(present);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        ordered = present;
    }
    if (first_missing) ordered.append(first_missing);
    return ordered;
}

[[noreturn]] void empty_set() { throw py::key_error("pop from an empty set"); }

py::object first_other(const py::list& values, const py::object& taken) {
    for (py::handle value : values)
        if (taken.is_none() || !compare(value, taken, Py_EQ)) return py::reinterpret_borrow<py::object>(value);
    empty_set();
}

// Complete a pair of values (the two groups, or the two labels) that counts as given unless
// it is None; `first` is the one a fully missing pair takes first.
void complete_pair(py::dict& config, const char* first, const char* second, const std::function<py::object()>& data) {
    py::object a = config.attr("get")(first);
    py::object b = config.attr("get")(second);
    if (a.is_none() || b.is_none()) {
        const py::list values = candidates(data());
        if (a.is_none() && b.is_none()) {
            if (values.size() < 1) empty_set();
            a = values[0];
            if (values.size() < 2) empty_set();
            b = values[1];
        } else if (a.is_none()) {
            a = first_other(values, b);
        } else {
            b = first_other(values, a);
        }
    }
    config[first] = a;
    config[second] = b;
}

void zorv_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build, py::object segment_name,
               py::kwargs kwargs) {
    static const Held super{import_attr("builtins", "super")};
    static const Held zorv_cls{module_attr("decisiontree", "ZorvBaseDecisionTree")};
    py::dict config = kwargs;
    self.attr("config") = config;

    py::object continuous = config.attr("get")("continuous", py::list());
    py::object categorical = config.attr("get")("categorical", py::list());
    const bool has_continuous = names_given(continuous);
    const bool has_categorical = names_given(categorical);
    if (!(has_continuous && has_categorical)) {
        if (has_continuous) {
            categorical = complement(x, continuous);
        } else if (has_categorical) {
            continuous = complement(x, categorical);
        } else {
            static const Held list{import_attr("builtins", "list")};
            py::object guessed = module_attr("utils", "guess_cont_cat_col")(x, (*list)(x.attr("columns")));
            categorical = guessed[py::int_(0)];
            continuous = guessed[py::int_(1)];
        }
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;

    if (!config.contains("threshold")) config["threshold"] = py::float_(0.5);
    self.attr("threshold") = config["threshold"];
    if (!config.contains("score_feature")) config["score_feature"] = py::none();
    self.attr("score_feature") = config["score_feature"];
    if (!config.contains("protected")) config["protected"] = x.attr("columns")[py::int_(0)];
    self.attr("protected") = config["protected"];

    // The unprivileged group and the unfavourable label are the ones taken first.
    complete_pair(config, "unprivileged", "privileged", [&] { return x[config["protected"]]; });
    self.attr("privileged") = config["privileged"];
    self.attr("unprivileged") = config["unprivileged"];
    complete_pair(config, "negative_class", "positive_class", [&] { return y; });
    self.attr("positive_class") = config["positive_class"];
    self.attr("negative_class") = config["negative_class"];

    (*super)(*zorv_cls, self)
        .attr("__init__")(py::arg("x") = x, py::arg("y") = y, py::arg("mask") = mask, py::arg("depth") = depth,
                          py::arg("min_samples") = min_samples, py::arg("max_depth") = max_depth,
                          py::arg("build") = build, py::arg("segment_name") = segment_name, **config);
}

bool zorv_isleaf(py::object self) {
    if (base_isleaf(self)) return true;
    return compare(self.attr("score"), self.attr("threshold"), Py_GT);
}

bool zorv_is_valid_segment(py::object self) {
    return compare(self.attr("score"), self.attr("threshold"), Py_GT) &&
           compare(self.attr("number_of_samples"), self.attr("min_samples"), Py_GE);
}

// ---------------------------------------------------------------------------------------
// Split search

py::tuple find_best_split(py::object self) {
    if (auto fast = fast_find_best_split(self)) return *fast;

    py::object best_score = py::float_(-std::numeric_limits<double>::infinity());
    py::object best_column = py::none();
    py::object best_items = py::list();
    const Consider consider = [&](py::object score, py::ssize_t col, py::object items) {
        if (debug_enabled()) debug("Split Score = " + text(score));
        if (compare(score, best_score, Py_GT)) {
            best_score = std::move(score);
            best_column = py::int_(col);
            best_items = std::move(items);
        }
    };
    walk_candidate_columns(self, [&](py::ssize_t col, const py::object& name, bool categorical) {
        if (categorical)
            search_categorical(self, col, consider);
        else
            search_continuous(self, col, name, consider);
    });
    return py::make_tuple(best_score, best_column, best_items);
}

py::object get_issue_segments_by_feature(py::object self) {
    static const Held defaultdict{import_attr("collections", "defaultdict")};
    static const Held list{import_attr("builtins", "list")};
    py::object by_feature = (*defaultdict)(*list);
    const py::dict segments = self.attr("get_segments")();
    const py::object threshold = self.attr("threshold");
    const py::object columns = self.attr("x").attr("columns");
    const py::ssize_t features = self.attr("number_of_features").cast<py::ssize_t>();
    for (auto [name, segment] : segments) {
        for (py::ssize_t col = 0; col < features; ++col) {
            py::object score = self.attr("score_segment")(col, segment);
            if (compare(score, threshold, Py_GT)) by_feature[columns[py::int_(col)]].attr("append")(name);
        }
    }
    return by_feature;
}

// ---------------------------------------------------------------------------------------
// The issue trees' scores

// The larger of two scores, keeping `so_far` on equality.
py::object larger(py::object score, py::object so_far) { return compare(score, so_far, Py_GT) ? score : so_far; }

// max() over the scores of `columns`, with max()'s error when there is none.
template <typename Score>
py::object max_over(const std::vector<py::ssize_t>& columns, Score&& score) {
    if (columns.empty()) throw py::value_error("max() arg is an empty sequence");
    py::object best = score(columns.front());
    for (std::size_t i = 1; i < columns.size(); ++i) best = larger(score(columns[i]), best);
    return best;
}

std::vector<py::ssize_t> positions_except(py::ssize_t features, py::ssize_t left_out) {
    std::vector<py::ssize_t> out;
    for (py::ssize_t col = 0; col < features; ++col)
        if (col != left_out) out.push_back(col);
    return out;
}

py::object select(const py::object& values, const Mask& rows) { return values[rows]; }

py::ssize_t feature_count(const py::object& self) { return self.attr("number_of_features").cast<py::ssize_t>(); }

// -- proxy: the absolute correlation of a column with y

py::object proxy_score(const py::object& values, const py::object& y, const Mask& rows) {
    static const Held abscorrcoef{module_attr("utils", "abscorrcoef")};
    return (*abscorrcoef)(select(values, rows), select(y, rows));
}

py::object proxy_calculate_score(py::object self) {
    if (auto score = fast_node_score(self, engine::IssueKind::proxy)) return py::float_(*score);
    static const Held abscorrcoef{module_attr("utils", "abscorrcoef")};
    const py::ssize_t feature = score_feature_position(self);
    const py::object rows = self.attr("x_mask"), y = self.attr("y_mask");
    const auto score = [&](py::ssize_t col) { return (*abscorrcoef)(column_at(rows, col), y); };
    if (feature >= 0) return score(feature);
    return max_over(positions_except(feature_count(self), -1), score);
}

py::object proxy_score_segment(py::object self, py::ssize_t acol, py::object segment) {
    return proxy_score(column_at(self.attr("x"), acol), self.attr("y"), as_mask(segment));
}

// The score of one category or side of a split: the score feature's, or the largest over
// `columns`.
py::object proxy_side(const py::object& rows, const py::object& y, const Mask& side, py::ssize_t feature,
                      const std::vector<py::ssize_t>& columns) {
    const auto score = [&](py::ssize_t col) { return proxy_score(column_at(rows, col), y, side); };
    if (feature >= 0) return score(feature);
    return max_over(columns, score);
}

py::object proxy_score_split_categorical(py::object self, py::ssize_t split_col_idx) {
    const py::object rows = self.attr("x_mask"), y = self.attr("y_mask");
    const py::object values = column_at(rows, split_col_idx);
    py::object split_score = py::float_(0.0);
    const py::ssize_t feature = score_feature_position(self);
    const auto columns = positions_except(feature_count(self), split_col_idx);
    for (py::handle value : distinct_values(values))
        split_score = larger(proxy_side(rows, y, row_test(values, value, "eq"), feature, columns), split_score);
    return split_score;
}

py::object proxy_score_split_continuous(py::object self, py::object split_value, py::ssize_t split_col_idx) {
    const py::ssize_t feature = score_feature_position(self);
    const py::object rows = self.attr("x_mask"), y = self.attr("y_mask");
    const py::object values = column_at(rows, split_col_idx);
    const Mask lhs = row_test(values, split_value, "le"), rhs = row_test(values, split_value, "gt");
    const std::size_t n_lhs = count_rows(lhs), n_rhs = count_rows(rhs);
    if (debug_enabled())
        debug("LHS Split count = " + std::to_string(n_lhs) + ", RHS Split count = " + std::to_string(n_rhs));
    if (n_rhs < 2 || n_lhs < 2) return py::float_(0.0);
    py::object split_score = py::float_(0.0);
    const auto columns = positions_except(feature_count(self), -1);
    for (const Mask* side : {&lhs, &rhs}) split_score = larger(proxy_side(rows, y, *side, feature, columns), split_score);
    return split_score;
}

// -- correlation: how far apart a column's correlations with y are in the two groups

py::object safe_corr(const py::object& values, const py::object& y, const Mask& rows) {
    static const Held safecorrcoef{module_attr("utils", "safecorrcoef")};
    return (*safecorrcoef)(select(values, rows), select(y, rows));
}

py::object abs_difference(const py::object& a, const py::object& b) {
    py::object difference = py::reinterpret_steal<py::object>(PyNumber_Subtract(a.ptr(), b.ptr()));
    if (!difference) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(PyNumber_Absolute(difference.ptr()));
    if (!result) throw py::error_already_set();
    return result;
}

py::object corr_diff_abs(py::object self, py::object amask1, py::object amask2, py::ssize_t acol) {
    const py::object values = column_at(self.attr("x_mask"), acol), y = self.attr("y_mask");
    return abs_difference(safe_corr(values, y, as_mask(amask1)), safe_corr(values, y, as_mask(amask2)));
}

// The score of a set of the node's rows: the score feature's correlation difference, or the
// largest over every column but the protected one.
py::object correlation_side(const py::object& self, const Groups& groups, const Mask& side, py::ssize_t feature,
                            py::ssize_t protected_col) {
    const py::object privileged = both(side, groups.privileged), unprivileged = both(side, groups.unprivileged);
    const auto score = [&](py::ssize_t col) { return self.attr("corr_diff_abs")(privileged, unprivileged, col); };
    if (feature >= 0) return score(feature);
    return max_over(positions_except(feature_count(self), protected_col), score);
}

py::object correlation_calculate_score(py::object self) {
    if (auto score = fast_node_score(self, engine::IssueKind::correlation)) return py::float_(*score);
    const py::ssize_t protected_col = protected_position(self);
    const py::object rows = self.attr("x_mask");
    const Groups groups = groups_of(self, rows);
    const py::ssize_t feature = score_feature_position(self);
    const Mask all = as_mask(import_attr("numpy", "ones")(py::len(rows), py::arg("dtype") = bool_type()));
    return correlation_side(self, groups, all, feature, protected_col);
}

py::object correlation_score_split_categorical(py::object self, py::ssize_t split_col_idx) {
    py::object split_score = py::float_(0.0);
    const py::object rows = self.attr("x_mask");
    const py::object values = column_at(rows, split_col_idx);
    const py::list candidates = distinct_values(values);
    const py::ssize_t protected_col = protected_position(self);
    const py::ssize_t feature = score_feature_position(self);
    log_score_feature(self, feature);
    const Groups groups = groups_of(self, rows);
    for (py::handle value : candidates)
        split_score = larger(correlation_side(self, groups, row_test(values, value, "eq"), feature, protected_col),
                             split_score);
    return split_score;
}

py::object correlation_score_split_continuous(py::object self, py::object row_value, py::ssize_t split_col_idx) {
    const py::object rows = self.attr("x_mask");
    const py::object values = column_at(rows, split_col_idx);
    const Mask lhs = row_test(values, row_value, "le"), rhs = row_test(values, row_value, "gt");
    if (count_rows(rhs) < 2 || count_rows(lhs) < 2) return py::float_(0.0);
    py::object split_score = py::float_(0.0);
    const py::ssize_t protected_col = protected_position(self);
    const py::ssize_t feature = score_feature_position(self);
    log_score_feature(self, feature);
    const Groups groups = groups_of(self, rows);
    for (const Mask* side : {&lhs, &rhs})
        split_score = larger(correlation_side(self, groups, *side, feature, protected_col), split_score);
    return split_score;
}

py::object correlation_score_segment(py::object self, py::ssize_t acol, py::object segment) {
    const py::object x = self.attr("x"), y = self.attr("y");
    const Mask rows = as_mask(segment);
    const Groups groups = groups_of(self, x);
    const py::object values = column_at(x, acol);
    return abs_difference(safe_corr(values, y, both(rows, groups.privileged)),
                          safe_corr(values, y, both(rows, groups.unprivileged)));
}

// -- skew: how far apart the favourable rates of the two groups are

py::float_ skew(const Mask& rows, const Groups& groups, const Mask& positive) {
    const Mask privileged = both(rows, groups.privileged), unprivileged = both(rows, groups.unprivileged);
    const auto rate = [&](const Mask& group) {
        const std::size_t volume = count_rows(group);
        return volume > 0 ? static_cast<double>(count_rows(both(group, positive))) / static_cast<double>(volume)
                          : 0.0;
    };
    return py::float_(std::fabs(rate(unprivileged) - rate(privileged)));
}

py::float_ skew_over(const py::object& self, const py::object& rows, const py::object& y, py::object segment) {
    return skew(as_mask(segment), groups_of(self, rows), row_test(y, self.attr("positive_class"), "eq"));
}

py::float_ skew_score_masked_segment(py::object self, py::object masked_segment) {
    return skew_over(self, self.attr("x_mask"), self.attr("y_mask"), std::move(masked_segment));
}

py::float_ skew_score_segment(py::object self, py::object /*column, not used*/, py::object segment) {
    return skew_over(self, self.attr("x"), self.attr("y"), std::move(segment));
}

py::object skew_calculate_score(py::object self) { return self.attr("score_segment")(0, self.attr("mask")); }

py::object skew_side(const py::object& self, const py::object& name, const py::object& shown, const Mask& side,
                     py::object split_score) {
    py::object score = self.attr("_score_masked_segment")(side);
    if (debug_enabled())
        debug("Scoring for split at feature " + text(name) + " at value " + text(shown) + " is " + text(score));
    return larger(score, std::move(split_score));
}

py::object skew_score_split_categorical(py::object self, py::ssize_t split_col_idx) {
    py::object split_score = py::float_(0.0);
    const py::object values = column_at(self.attr("x_mask"), split_col_idx);
    const py::object name = self.attr("x").attr("columns")[py::int_(split_col_idx)];
    for (py::handle value : distinct_values(values)) {
        const py::object shown = py::reinterpret_borrow<py::object>(value);
        split_score = skew_side(self, name, shown, row_test(values, value, "eq"), split_score);
    }
    return split_score;
}

py::object skew_score_split_continuous(py::object self, py::object split_value, py::ssize_t split_col_idx) {
    const py::object values = column_at(self.attr("x_mask"), split_col_idx);
    const py::object name = self.attr("x").attr("columns")[py::int_(split_col_idx)];
    py::object split_score = py::float_(0.0);
    for (const char* test : {"le", "gt"})
        split_score = skew_side(self, name, split_value, row_test(values, split_value, test), split_score);
    return split_score;
}

// ---------------------------------------------------------------------------------------

// A view of the node's rows, built on first read and kept until the library or the user
// drops it (functools.cached_property semantics).
void def_view(py::handle cls, const char* name, py::object (*build)(py::object), const char* doc) {
    static const Held cached_property{import_attr("functools", "cached_property")};
    py::object getter = py::cpp_function(build, py::name(name), doc);
    py::object view = (*cached_property)(getter);
    view.attr("__set_name__")(cls, name);
    cls.attr(name) = view;
}

}  // namespace

void init_decisiontree(py::module_& m) {
    // The module's own imports, as its namespace has always offered them.
    m.attr("np") = py::module_::import("numpy");
    m.attr("logging") = py::module_::import("logging");
    for (const char* name : {"Tuple", "List", "Any", "Dict"}) m.attr(name) = import_attr("typing", name);
    for (const char* name : {"ABCMeta", "abstractmethod"}) m.attr(name) = import_attr("abc", name);
    for (const char* name : {"Counter", "defaultdict"}) m.attr(name) = import_attr("collections", name);
    py::module_ utils = require("utils");
    for (const char* name : {"guess_cont_cat_col", "abscorrcoef", "safecorrcoef"}) m.attr(name) = utils.attr(name);

    static const Held empty_mask{import_attr("numpy", "array")(py::list())};
    const auto node_args = [](auto&& def, auto&&... extra) {
        return def(py::arg("x"), py::arg("y"), py::arg("mask") = *empty_mask, py::arg("depth") = 0,
                   py::arg("min_samples") = 2, py::arg("max_depth") = -1, py::arg("build") = true,
                   py::arg("segment_name") = py::str(""), extra...);
    };

    py::object base = support::define_abc(m, "BaseDecisionTree", py::tuple(), "Abstract decision tree");
    node_args([&](auto... args) {
        support::def_method(base, "__init__", &base_init, args...,
                            "Build a node over the rows of `x` that `mask` selects (all rows when `mask` is\n"
                            "empty), score it and, when `build` is true, grow its whole subtree.");
    });
    support::def_abstract(base, "calculate_score", [](py::object) { return 0.0; }, "Returns a score for this node.");
    support::def_abstract(base, "find_best_split", [](py::object) { return py::none(); },
                          "The best split of this node: (score, column position, split values).");
    support::def_method(base, "is_valid_segment", &base_is_valid_segment,
                        "Whether get_segments() reports this node itself as a segment.");
    support::def_method(base, "isleaf", &base_isleaf,
                        "If the data set passed on has only less than the minimum number of samples, the node "
                        "is a leaf.");
    support::def_method(base, "stop_split", &stop_split,
                        "Whether growth stops at this node although it is not a leaf.");
    support::def_method(base, "build_decision_tree", &build_decision_tree,
                        "Split this node and grow its children, discarding any it had.");
    support::def_method(base, "get_segments", &get_segments,
                        "Map each segment name of the tree to its boolean mask over all rows of x.");
    support::def_method(base, "tree_traversal", &tree_traversal, py::arg("indent") = 0,
                        "Print the tree, one line per node, each level one tab deeper.");
    def_view(base, "x_mask", &x_view, "The node's rows of x, all columns, in table order.");
    def_view(base, "y_mask", &y_view, "The node's values of y.");
    support::finish_abc(base);

    py::object zorv = support::define_abc(m, "ZorvBaseDecisionTree", py::make_tuple(base),
                                          "Abstract decision tree for zorv segmentation");
    node_args([&](auto... args) {
        support::def_method(zorv, "__init__", &zorv_init, args...,
                            "Complete the issue-tree configuration given as further keywords, keep it as\n"
                            "`config`, then build the node as BaseDecisionTree does.");
    });
    support::def_method(zorv, "isleaf", &zorv_isleaf,
                        "A leaf has fewer than min_samples rows or a score above the threshold.");
    support::def_method(zorv, "is_valid_segment", &zorv_is_valid_segment,
                        "An issue segment scores above the threshold and has at least min_samples rows.");
    support::def_method(zorv, "find_best_split", &find_best_split,
                        "The best split of this node: (score, column position, split values), tried over\n"
                        "the categorical and continuous columns but the protected one and the score feature.");
    support::def_abstract(zorv, "score_split_categorical", [](py::object, py::object) { return 0.0; },
                          py::arg("split_col_idx"), "The score of splitting this node on a categorical column.");
    support::def_abstract(zorv, "score_split_continuous", [](py::object, py::object, py::object) { return 0.0; },
                          py::arg("split_value"), py::arg("split_col_idx"),
                          "The score of splitting this node at a cut point of a continuous column.");
    support::def_abstract(zorv, "score_segment", [](py::object, py::object, py::object) { return 0.0; },
                          py::arg("acol"), py::arg("segment"),
                          "The score of column `acol` over the rows of x that the mask `segment` selects.");
    support::def_method(zorv, "get_issue_segments_by_feature", &get_issue_segments_by_feature,
                        "Map each column name to the issue segments whose score for it exceeds the threshold.");
    support::finish_abc(zorv);

    const py::tuple issue_base = py::make_tuple(zorv);
    py::object proxy = support::define_class(m, "ProxyIssueDecisionTree", issue_base,
                                             "Proxy issue decision tree class.", py::type::of(zorv));
    support::def_method(proxy, "calculate_score", &proxy_calculate_score,
                        "The largest absolute correlation with y over the node's rows: of the score feature,\n"
                        "or of every column when there is none.");
    support::def_method(proxy, "score_segment", &proxy_score_segment, py::arg("acol"), py::arg("segment"),
                        "The absolute correlation of column `acol` with y over the rows of the mask `segment`.");
    support::def_method(proxy, "score_split_categorical", &proxy_score_split_categorical, py::arg("split_col_idx"),
                        "The largest score among the node's rows of each value of the column.");
    support::def_method(proxy, "score_split_continuous", &proxy_score_split_continuous, py::arg("split_value"),
                        py::arg("split_col_idx"),
                        "The larger score of the two sides of the cut; 0.0 when a side has fewer than two rows.");
    support::finish_abc(proxy);

    py::object correlation = support::define_class(m, "CorrelationIssueDecisionTree", issue_base,
                                                   "Correlation Difference Decision Tree", py::type::of(zorv));
    support::def_method(correlation, "corr_diff_abs", &corr_diff_abs, py::arg("amask1"), py::arg("amask2"),
                        py::arg("acol"),
                        "|corr(column acol, y) over the node's rows in amask1 - the same over amask2|.");
    support::def_method(correlation, "score_split_categorical", &correlation_score_split_categorical,
                        py::arg("split_col_idx"),
                        "The largest correlation difference among the node's rows of each value of the column.");
    support::def_method(correlation, "score_split_continuous", &correlation_score_split_continuous,
                        py::arg("row_value"), py::arg("split_col_idx"),
                        "The larger correlation difference of the two sides of the cut; 0.0 when a side has\n"
                        "fewer than two rows.");
    support::def_method(correlation, "score_segment", &correlation_score_segment, py::arg("acol"),
                        py::arg("segment"),
                        "The correlation difference of column `acol` over the rows of the mask `segment`.");
    support::def_method(correlation, "calculate_score", &correlation_calculate_score,
                        "The correlation difference of the node's rows: of the score feature, or the largest\n"
                        "over every column but the protected one.");
    support::finish_abc(correlation);

    py::object skew_tree = support::define_class(m, "SkewIssueDecisionTree", issue_base,
                                                 "Skew issue decision tree class.", py::type::of(zorv));
    support::def_method(skew_tree, "_score_masked_segment", &skew_score_masked_segment, py::arg("masked_segment"),
                        "The skew of the node's rows that the mask (over the node's rows) selects.");
    support::def_method(skew_tree, "score_split_categorical", &skew_score_split_categorical,
                        py::arg("split_col_idx"), "The largest skew among the node's rows of each value of the column.");
    support::def_method(skew_tree, "score_split_continuous", &skew_score_split_continuous, py::arg("split_value"),
                        py::arg("split_col_idx"), "The larger skew of the two sides of the cut.");
    support::def_method(skew_tree, "calculate_score", &skew_calculate_score, "The skew of the node's rows.");
    support::def_method(skew_tree, "score_segment", &skew_score_segment, py::arg("_"), py::arg("segment"),
                        "The skew of the rows of x that the mask `segment` selects: the absolute difference of\n"
                        "the favourable rates of the unprivileged and the privileged group.");
    support::finish_abc(skew_tree);

    register_builtin_scorers(base, proxy, correlation, skew_tree);
}

}  // namespace zorv
