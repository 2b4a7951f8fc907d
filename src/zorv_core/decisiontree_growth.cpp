// zorv_core.decisiontree: the growth of a tree.
//
// The root's constructor grows the tree. The growth itself is a loop over an explicit stack
// (see `Growth`), so a tree thousands of levels deep grows without nesting Python or C++
// calls once per level.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/segment_rows.hpp"
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/decisiontree.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/require.hpp"

namespace zorv::tree {

namespace {

// The three row tests of a split, as plain two-argument comparisons.
struct Split {
    engine::RowTest test;
    const char* symbol;
    const char* comparison;  // the `operator` function that performs it on other data
};
constexpr Split kAtMost{engine::RowTest::at_most, "<=", "le"};
constexpr Split kAbove{engine::RowTest::above, ">", "gt"};
constexpr Split kEqual{engine::RowTest::equal, "=", "eq"};

std::optional<SplitNumber> as_number(py::handle value) {
    const py::object& floating = support::lazy_attr<"numpy", "floating">();
    const py::object& signed_integer = support::lazy_attr<"numpy", "signedinteger">();
    if (PyBool_Check(value.ptr())) return std::nullopt;
    if (PyFloat_Check(value.ptr()) || py::isinstance(value, floating))
        return SplitNumber{false, 0, value.cast<double>()};
    if (PyLong_Check(value.ptr()) || py::isinstance(value, signed_integer)) {
        int overflow = 0;
        const py::int_ whole(py::reinterpret_borrow<py::object>(value));
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (overflow != 0) return std::nullopt;
        return SplitNumber{true, static_cast<std::int64_t>(v), static_cast<double>(v)};
    }
    return std::nullopt;
}

// The split column over every row, as the children's masks compare it: the engine's view of
// its values when they are int64 or float64 (read once per tree scope), else the column itself
// for the table library's own comparison.
class SplitColumn {
public:
    std::optional<EngineColumn> values;

    SplitColumn(py::object x, py::object col) : x_(std::move(x)), col_(std::move(col)) {
        values = scope_column(x_, col_);
        if (!values) values = engine_column(series());
        if (values && values->column.type != engine::ElementType::Int64 &&
            values->column.type != engine::ElementType::Float64)
            values.reset();
    }

    // The column, taken from the table when first needed.
    const py::object& series() const {
        if (!series_) series_ = column_at(x_, col_);
        return series_;
    }

private:
    py::object x_, col_;
    mutable py::object series_;
};

// ---------------------------------------------------------------------------------------
// Growth
//
// The root's constructor grows the tree. Each child is built by calling the node's own class,
// and that constructor asks to grow the child; the growth that is running takes the request
// over and grows the child as soon as its constructor has returned, before the next sibling
// is made, so records, children and masks come out as a nested growth would make them while
// the stack holds one frame per level instead of a chain of nested calls.
//
// The rows of the nodes a growth makes are ranges of one order of positions (RowOrder). The
// growth splits a node's range in place, once: a node grown again (or a node that holds rows
// of its own) is split in an order made of its rows for that growth, so the rows that nodes
// already keep never change.

// A range of an order: the rows of one node.
struct Range {
    std::shared_ptr<RowOrder> order;
    std::size_t begin = 0, end = 0;
    std::size_t size() const { return end - begin; }
};

// A range a node's constructor took from a growth, with the view of it the node keeps: the
// node's rows as long as it keeps that view and no mask, and its table has the rows the range's
// positions were made for (else its positions are read again, and checked, as any node's are).
struct Claim {
    Range range;
    py::object view;

    bool holds(const py::object& node) const {
        return held_positions(node).is(view) && !held_mask(node) &&
               py::len(node.attr("x")) == range.order->table_rows();
    }
};

struct Growth {
    Growth* outer = nullptr;  // the growth that ran when this one began
    // What the child now being constructed was handed as `mask` (the view of its range, or its
    // mask when its class constructs it otherwise than the library) and its range.
    py::object offered;
    bool offered_view = false;
    Range offered_range;
    py::object child;            // the node that took it in its constructor
    std::optional<Claim> claim;  // the range it took as its rows, until a growth splits it
    bool taken_over = false;     // that node asked to grow and was left to this growth
    // The split columns read so far, by table (held, so that its identity stays its own) and
    // position: the nodes of a tree share their table, and split it on the same columns.
    std::vector<std::tuple<py::object, py::ssize_t, std::shared_ptr<const SplitColumn>>> split_columns;

    std::shared_ptr<const SplitColumn> split_column(const py::object& x, const py::object& col) {
        if (!PyLong_CheckExact(col.ptr())) return std::make_shared<const SplitColumn>(x, col);
        const auto position = col.cast<py::ssize_t>();
        for (const auto& [table, at, column] : split_columns)
            if (table.is(x) && at == position) return column;
        auto column = std::make_shared<const SplitColumn>(x, col);
        split_columns.emplace_back(x, position, column);
        return column;
    }
};

thread_local Growth* g_growth = nullptr;

struct ChildPlan {
    py::object value;
    const Split* split;
};

// What every child of one split shares, taken from the node when its first child is made.
struct Siblings {
    std::size_t table_rows = 0;                      // the rows of its table
    bool library_constructs = false;                 // the children take their rows as views
    std::string parent_name;                         // the node's segment name
    std::string label_text;                          // the split column's label as names show it
    py::object x, y, depth, min_samples, max_depth;  // the children's node arguments
    py::dict config;                                 // and their configuration keywords
};

struct Frame {
    py::object node;
    py::object cls;
    py::object column_label;
    std::shared_ptr<const SplitColumn> column;  // the split column over all rows
    std::vector<ChildPlan> plans;
    std::size_t next = 0;
    py::object pending;  // a child whose own subtree is being grown; appended when done
    // The split column's encoder, once looked up: nothing inside when its values show as they are.
    std::optional<std::optional<py::object>> encoder;
    std::optional<Siblings> siblings;
    // The node's rows, and where the rows its children have not taken begin.
    Range range;
    std::size_t rest = 0;
};

// The range of the node's rows that a growth splits: the one the node took in its constructor,
// from this growth or from the growth that was constructing it when this one began, when the node
// still holds it and no growth has split it; otherwise a new order of the node's rows.
Range range_to_split(Growth& growth, const py::object& node, std::optional<Claim>& taken) {
    if (taken && taken->holds(node)) return std::exchange(taken, std::nullopt)->range;
    if (Growth* outer = growth.outer;
        outer != nullptr && outer->child.is(node) && outer->claim && outer->claim->holds(node))
        return std::exchange(outer->claim, std::nullopt)->range;
    const std::vector<std::size_t> rows = node_rows(node);
    // The order checks each position against the table's rows.
    return {std::make_shared<RowOrder>(rows, py::len(node.attr("x"))), 0, rows.size()};
}

// Steps 1 to 5 of a node's growth: the split search and the stop rules. Returns the frame
// that makes the node's children, or nothing when the node gets none. `taken`: the range the
// node took from this growth in its constructor, if it did.
std::optional<Frame> start_growth(Growth& growth, const py::object& node, std::optional<Claim> taken) {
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

    Frame frame{
        node, py::type::of(node), column_label(node, split_column), nullptr, {}, 0, py::none(), {}, {}, {},
        0};
    const py::list items = py::list(split_items);
    if (items.size() == 1) {
        frame.plans.push_back({items[0], &kAtMost});
        frame.plans.push_back({items[0], &kAbove});
    } else {
        for (py::handle item : items)
            frame.plans.push_back({py::reinterpret_borrow<py::object>(item), &kEqual});
    }
    if (!frame.plans.empty()) {
        frame.column = growth.split_column(node.attr("x"), split_column);
        frame.range = range_to_split(growth, node, taken);
        frame.rest = frame.range.begin;
    }
    return frame;
}

// The encoder that shows the values of the split column in names: the configuration's entry
// for the column's label, when there is a non-empty `encoders` map holding one.
std::optional<py::object> column_encoder(const py::object& node, const py::object& label) {
    py::object config = py::getattr(node, "config", py::none());
    if (config.is_none()) return std::nullopt;
    py::object encoders = config.attr("get")("encoders");
    if (!truthy(encoders) || !contains(encoders, label)) return std::nullopt;
    return encoders[label];
}

// A split column with more distinct codes than this has its levels decoded one by one, as they
// are shown: it is hardly a column of encoded levels.
constexpr std::size_t kMostCodesDecodedAtOnce = 4096;

std::string shown_value(Frame& frame, const py::object& value) {
    if (!frame.encoder) frame.encoder = column_encoder(frame.node, frame.column_label);
    if (!*frame.encoder) return text(value);
    const py::object& encoder = **frame.encoder;
    // A missing value has no code: it shows as the missing value it is.
    const py::object& isna = support::lazy_attr<"pandas", "isna">();
    if (truthy(isna(value))) return text(value);
    py::object code = py::int_(value);
    const auto decode = [&] {
        py::list codes;
        codes.append(code);
        return text(encoder.attr("inverse_transform")(codes)[py::int_(0)]);
    };
    int overflow = 0;
    const long long key = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (overflow != 0 || PyErr_Occurred()) {
        PyErr_Clear();
        return decode();
    }
    const auto column_codes = [&] {
        const auto& values = frame.column->values;
        if (!values) return std::vector<std::int64_t>();
        return engine::whole_values(values->column, kMostCodesDecodedAtOnce)
            .value_or(std::vector<std::int64_t>());
    };
    return decoded_level(encoder, key, decode, column_codes);
}

// What the children of the frame's split share, taken from the node once.
Siblings& siblings_of(Frame& frame) {
    if (frame.siblings) return *frame.siblings;
    const py::object& node = frame.node;
    Siblings& s = frame.siblings.emplace();
    s.x = node.attr("x");
    s.table_rows = py::len(s.x);
    s.library_constructs = library_constructs(frame.cls);
    s.parent_name = text(node.attr("segment_name"));
    s.label_text = text(frame.column_label);
    s.y = node.attr("y");
    s.depth = support::add(node.attr("depth"), py::int_(1));
    s.min_samples = node.attr("min_samples");
    s.max_depth = node.attr("max_depth");
    py::object config = py::getattr(node, "config", py::none());
    if (!config.is_none()) s.config = py::dict(config);
    return s;
}

// The child's range: the node's rows that pass test(column, value). Plain numeric columns are
// compared in the engine, over those rows only; anything else by the table library's own
// comparison over every row, with missing results counting as false. The rows no earlier child
// took that pass move to the front of what is left of the node's range; a child that shares rows
// with an earlier one (a split value that comes twice) has an order of its own.
Range split_off(Frame& frame, const Siblings& siblings, py::handle value, const Split& split) {
    RowOrder& order = *frame.range.order;
    RowOrder::Filter filter;
    std::optional<Mask> tested;
    const auto& values = frame.column->values;
    const auto number =
        values && values->column.size == siblings.table_rows ? as_number(value) : std::nullopt;
    if (number) {
        filter.column = &values->column;
        filter.value = *number;
        filter.test = split.test;
    } else {
        tested = row_test(frame.column->series(), value, split.comparison);
        if (static_cast<std::size_t>(tested->size()) != siblings.table_rows)
            throw py::value_error("the split column does not hold one value per row of the table");
        filter.passed = bytes(std::as_const(*tested));
    }
    const std::size_t begin = frame.rest, end = frame.range.end;
    std::vector<std::size_t> shared = order.select(frame.range.begin, begin, filter);
    if (!shared.empty()) {
        const std::vector<std::size_t> more = order.select(begin, end, filter);
        shared.insert(shared.end(), more.begin(), more.end());
        std::sort(shared.begin(), shared.end());
        return {std::make_shared<RowOrder>(shared, siblings.table_rows), 0, shared.size()};
    }
    frame.rest = begin + order.split(begin, end, filter);
    return {frame.range.order, begin, frame.rest};
}

// What a child is handed as `mask`: the view of its range when the library's constructors take
// it, else its mask.
py::object offered_mask(const Siblings& siblings, const Range& child) {
    if (siblings.library_constructs) return child.order->view(child.begin, child.end);
    return mask_of_rows(child.order->rows(child.begin, child.end), siblings.table_rows);
}

// A child made by create_child.
struct Made {
    py::object node;
    bool taken_over = false;     // its growth was left to the running growth
    std::optional<Claim> claim;  // the range it took as its rows, not yet split
};

// One child of a split (create_split_node): its rows, name and construction by the node's
// class.
Made create_child(Growth& growth, Frame& frame, const ChildPlan& plan) {
    const std::string shown = shown_value(frame, plan.value);
    const Siblings& siblings = siblings_of(frame);
    const Range range = split_off(frame, siblings, plan.value, *plan.split);
    const std::size_t rows = range.size();

    const std::string condition = "'" + siblings.label_text + "' " + plan.split->symbol + " " + shown;
    const std::string& parent_name = siblings.parent_name;
    const std::string name = parent_name.empty() ? condition : parent_name + " and " + condition;
    if (debug_enabled()) debug("Creating split " + name);

    // A child holding exactly its parent's rows would search the same split again and
    // repeat itself forever: it is scored and kept but not grown.
    const bool build = compare(py::int_(rows), siblings.min_samples, Py_GE) && rows != frame.range.size();

    py::object handed = offered_mask(siblings, range);
    py::dict kwargs;
    kwargs["x"] = siblings.x;
    kwargs["y"] = siblings.y;
    kwargs["mask"] = handed;
    kwargs["depth"] = siblings.depth;
    kwargs["min_samples"] = siblings.min_samples;
    kwargs["max_depth"] = siblings.max_depth;
    kwargs["segment_name"] = py::str(name);
    kwargs["build"] = py::bool_(build);
    if (PyDict_Update(kwargs.ptr(), siblings.config.ptr()) < 0) throw py::error_already_set();

    struct Offer {
        Growth& growth;
        Offer(Growth& g, py::object mask, bool view, Range range) : growth(g) {
            growth.offered = std::move(mask);
            growth.offered_view = view;
            growth.offered_range = std::move(range);
        }
        ~Offer() {
            growth.offered = py::object();
            growth.offered_range = {};
            growth.child = py::object();
            growth.claim.reset();
            growth.taken_over = false;
        }
    } offer(growth, std::move(handed), siblings.library_constructs, range);

    // The keywords go to the class as they are: a call through pybind11 would copy them again.
    const py::tuple no_arguments;
    Made made;
    made.node =
        py::reinterpret_steal<py::object>(PyObject_Call(frame.cls.ptr(), no_arguments.ptr(), kwargs.ptr()));
    if (!made.node) throw py::error_already_set();
    made.taken_over = growth.taken_over && growth.child.is(made.node);
    if (growth.child.is(made.node)) made.claim = growth.claim;
    return made;
}

void append_child(const py::object& node, const py::object& child) {
    node.attr("children").attr("append")(child);
}

// Whether `mask` (one byte per row of the table) holds exactly the rows of `range`. Each row is
// looked up in the mask only after checking it against the mask's own length, which a class's
// constructor may have changed in place.
bool holds_exactly(const Mask& mask, const Range& range, std::size_t table_rows) {
    const auto set = bytes(mask);
    if (set.size() != table_rows || range.order->table_rows() != table_rows ||
        count_rows(mask) != range.size())
        return false;
    for (const std::size_t row : range.order->rows(range.begin, range.end))
        if (row >= set.size() || set[row] == 0) return false;
    return true;
}

}  // namespace

bool offered_by_growth(const py::object& mask) {
    return g_growth != nullptr && g_growth->offered && mask.is(g_growth->offered) && !g_growth->child;
}

std::optional<std::size_t> adopt_offered_rows(const py::object& node, const py::object& mask) {
    if (!offered_by_growth(mask)) return std::nullopt;
    Growth& growth = *g_growth;
    growth.child = node;
    const Range& range = growth.offered_range;
    py::object view = mask;
    if (!growth.offered_view) {
        // A constructor of the class's own was handed the child's mask, and may have changed it
        // before passing it on: the node takes the view of its range only while the mask still
        // holds those rows, else the mask as it is now.
        const Mask handed = as_mask(mask);
        if (!holds_exactly(handed, range, py::len(node.attr("x")))) {
            node.attr("mask") = handed;
            return count_rows(handed);
        }
        view = range.order->view(range.begin, range.end);
    }
    keep_positions(node, view);
    growth.claim = Claim{range, view};
    return range.size();
}

bool hand_over_growth(const py::object& node) {
    // A class that replaces the growth runs its own code around this call and expects the
    // subtree to be there when it returns: only the library's growth is taken over.
    if (g_growth == nullptr || !g_growth->child.is(node) || g_growth->taken_over ||
        !keeps_base(node, "build_decision_tree"))
        return false;
    g_growth->taken_over = true;
    return true;
}

void grow(const py::object& root) {
    // A tree grown again after its construction has no scope of its own yet.
    const TreeScope tree_scope;
    const DebugAnswer debug_answer;
    Growth growth;
    growth.outer = g_growth;
    struct Scope {
        Growth* outer;
        explicit Scope(Growth* inner) : outer(g_growth) { g_growth = inner; }
        ~Scope() { g_growth = outer; }
    } scope(&growth);

    std::vector<Frame> stack;
    if (auto frame = start_growth(growth, root, std::nullopt)) stack.push_back(std::move(*frame));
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
        Made made = create_child(growth, top, plan);
        if (!made.taken_over) {
            append_child(top.node, made.node);
            continue;
        }
        top.pending = made.node;
        if (auto frame = start_growth(growth, made.node, std::move(made.claim)))
            stack.push_back(std::move(*frame));
    }
}

}  // namespace zorv::tree
