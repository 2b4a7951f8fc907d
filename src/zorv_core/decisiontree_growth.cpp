// zorv_core.decisiontree: the growth of a tree.
//
// The root's constructor grows the tree. The growth itself is a loop over an explicit stack
// (see `Growth`), so a tree thousands of levels deep grows without nesting Python or C++
// calls once per level.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "engine/segment_rows.hpp"
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/decisiontree.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/require.hpp"

namespace zorv::tree {

// ---------------------------------------------------------------------------------------
// Node rows
//
// A mask per node would cost the table's length per node, and the nodes grow in number with
// the rows. A node the growth makes keeps the positions of its rows instead (`_rows`, ascending,
// 4 bytes each while the table has fewer than 2^32 rows), which add up to the table's rows once
// per level of the tree; `mask` is built from them when it is first read, and kept from then on.

namespace {

constexpr const char* kRows = "_rows";

// The node's own entry `name` (its instance dictionary's), or nothing.
py::object own_entry(py::handle node, const char* name) {
    PyObject* attrs = PyObject_GenericGetDict(node.ptr(), nullptr);
    if (attrs == nullptr) throw py::error_already_set();
    const py::object dict = py::reinterpret_steal<py::object>(attrs);
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), py::str(name).ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value != nullptr ? py::reinterpret_borrow<py::object>(value) : py::object();
}

// Whether the class of `node` keeps the library's `mask`, built from the positions.
bool keeps_mask_view(py::handle node) {
    const py::object base = module_attr("decisiontree", "BaseDecisionTree");
    PyObject* library_mask =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(base.ptr())->tp_dict, "mask");
    const py::str name("mask");
    return library_mask != nullptr && _PyType_Lookup(Py_TYPE(node.ptr()), name.ptr()) == library_mask;
}

template <typename Position>
py::array positions_of_type(std::span<const std::size_t> rows) {
    py::array_t<Position> out(static_cast<py::ssize_t>(rows.size()));
    Position* at = out.mutable_data();
    for (std::size_t k = 0; k < rows.size(); ++k) at[k] = static_cast<Position>(rows[k]);
    return out;
}

py::array positions_array(std::span<const std::size_t> rows, std::size_t table_rows) {
    if (table_rows <= std::numeric_limits<std::uint32_t>::max())
        return positions_of_type<std::uint32_t>(rows);
    return positions_of_type<std::uint64_t>(rows);
}

// The node's positions, checked: each must name a row of its table, in ascending order, since
// the engine reads the table at them.
template <typename Array>
std::vector<std::size_t> read_positions(const Array& positions, std::size_t table_rows) {
    std::vector<std::size_t> rows(static_cast<std::size_t>(positions.size()));
    const auto* at = positions.data();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        rows[k] = static_cast<std::size_t>(at[k]);
        if (rows[k] >= table_rows || (k > 0 && rows[k] <= rows[k - 1]))
            throw py::value_error("the node's row positions do not fit its table");
    }
    return rows;
}

std::vector<std::size_t> positions(const py::object& node, const py::object& held) {
    using Narrow = py::array_t<std::uint32_t, py::array::c_style>;
    using Wide = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
    const std::size_t table_rows = py::len(node.attr("x"));
    if (Narrow::check_(held)) return read_positions(py::reinterpret_borrow<Narrow>(held), table_rows);
    const Wide wide = Wide::ensure(held);
    if (!wide) throw py::error_already_set();
    return read_positions(wide, table_rows);
}

}  // namespace

py::object held_mask(const py::object& node) {
    if (!keeps_mask_view(node)) return node.attr("mask");
    py::object mask = own_entry(node, "mask");
    if (mask) return mask;
    // Neither mask nor positions: the library's `mask` raises the error of a missing attribute.
    if (!own_entry(node, kRows)) return node.attr("mask");
    return py::object();
}

py::object rows_source(const py::object& node) {
    py::object mask = held_mask(node);
    return mask ? mask : own_entry(node, kRows);
}

std::vector<std::size_t> node_rows(const py::object& node) {
    const py::object mask = held_mask(node);
    if (!mask) return positions(node, own_entry(node, kRows));
    const Mask rows_mask = as_mask(mask);
    if (const auto* known = offered_rows(node, mask)) return *known;
    return engine::mask_rows(bytes(rows_mask));
}

Mask mask_of_rows(std::span<const std::size_t> rows, std::size_t table_rows) {
    Mask out(static_cast<py::ssize_t>(table_rows));
    std::uint8_t* at = bytes(out).data();
    std::fill_n(at, table_rows, std::uint8_t{0});
    for (const std::size_t row : rows) at[row] = 1;
    return out;
}

py::object node_mask(const py::object& node) {
    if (py::object mask = held_mask(node)) return mask;
    const std::size_t table_rows = py::len(node.attr("x"));
    return mask_of_rows(positions(node, own_entry(node, kRows)), table_rows);
}

py::object mask_view(py::object node) {
    const py::object held = own_entry(node, kRows);
    if (!held)
        throw py::attribute_error("'" + std::string(Py_TYPE(node.ptr())->tp_name) +
                                  "' object has no attribute 'mask'");
    const std::size_t table_rows = py::len(node.attr("x"));
    return mask_of_rows(positions(node, held), table_rows);
}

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

// Without a mask of its own, a node's views select its rows through one made for the purpose.
py::object x_view(py::object node) { return node.attr("x")[node_mask(node)]; }
py::object y_view(py::object node) { return node.attr("y")[node_mask(node)]; }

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

// A numeric split value. NumPy compares an int64 column with an integer in int64 and with
// any other number in float64, and a float64 column in float64.
struct Number {
    bool integer;
    std::int64_t whole;
    double real;
};

std::optional<Number> as_number(py::handle value) {
    const py::object& floating = support::lazy_attr<"numpy", "floating">();
    const py::object& signed_integer = support::lazy_attr<"numpy", "signedinteger">();
    if (PyBool_Check(value.ptr())) return std::nullopt;
    if (PyFloat_Check(value.ptr()) || py::isinstance(value, floating))
        return Number{false, 0, value.cast<double>()};
    if (PyLong_Check(value.ptr()) || py::isinstance(value, signed_integer)) {
        int overflow = 0;
        const py::int_ whole(py::reinterpret_borrow<py::object>(value));
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (overflow != 0) return std::nullopt;
        return Number{true, static_cast<std::int64_t>(v), static_cast<double>(v)};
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

// A node's values of its split column, read once for all its children when the engine makes
// their rows (an int64 or a float64 column), in the order of the node's rows.
using ParentValues = std::variant<std::vector<std::int64_t>, std::vector<double>>;

std::optional<ParentValues> read_parent_values(const SplitColumn& split_column,
                                               std::span<const std::size_t> rows, std::size_t table_rows) {
    if (!split_column.values || split_column.values->column.size != table_rows) return std::nullopt;
    const engine::Column& column = split_column.values->column;
    if (column.type == engine::ElementType::Float64) return engine::values_at<double>(column, rows);
    return engine::values_at<std::int64_t>(column, rows);
}

// The parent's rows whose value passes the test, in the engine.
template <typename T, typename Value>
std::vector<std::size_t> engine_child_rows(std::span<const std::size_t> rows, const ParentValues& parent,
                                           Value value, const Split& split) {
    const auto& values = std::get<std::vector<T>>(parent);
    return support::without_gil(rows.size(), [&] {
        return engine::child_rows<T>(rows, std::span<const T>(values), value, split.test);
    });
}

// The same for a number; nothing for any other value.
std::optional<std::vector<std::size_t>> engine_child(std::span<const std::size_t> rows,
                                                     const ParentValues& parent, py::handle value,
                                                     const Split& split) {
    const auto number = as_number(value);
    if (!number) return std::nullopt;
    if (std::holds_alternative<std::vector<double>>(parent))
        return engine_child_rows<double>(rows, parent, number->real, split);
    if (number->integer) return engine_child_rows<std::int64_t>(rows, parent, number->whole, split);
    return engine_child_rows<std::int64_t>(rows, parent, number->real, split);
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
    // What the child now being constructed was handed as `mask`: its mask array, or a token
    // that stands for the positions of its rows when the library's constructors take it.
    py::object offered_mask;
    bool offered_positions = false;
    std::vector<std::size_t> offered_rows;  // the positions of its rows
    py::object child;                       // the node that took it in its constructor
    bool taken_over = false;                // that node asked to grow and was left to this growth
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
    std::vector<std::size_t> rows;                   // the node's rows
    py::object held_mask;                            // the node's mask, when it holds one
    std::size_t table_rows = 0;                      // the rows of its table
    std::optional<ParentValues> parent_values;       // when the engine makes the children's rows
    bool library_constructs = false;                 // the children take their rows as positions
    std::string parent_name;                         // the node's segment name
    std::string label_text;                          // the split column's label as names show it
    py::object x, y, depth, min_samples, max_depth;  // the children's node arguments
    py::dict config;                                 // and their configuration keywords

    // The node's mask, for the table library's comparisons: made once for all the children
    // when the node holds none.
    const Mask& parent_mask() const {
        if (!mask) mask = held_mask ? as_mask(held_mask) : mask_of_rows(rows, table_rows);
        return *mask;
    }

private:
    mutable std::optional<Mask> mask;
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
};

// Steps 1 to 5 of a node's growth: the split search and the stop rules. Returns the frame
// that makes the node's children, or nothing when the node gets none.
std::optional<Frame> start_growth(Growth& growth, const py::object& node) {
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

    Frame frame{node, py::type::of(node), column_label(node, split_column), nullptr, {}, 0, py::none(), {},
                {}};
    const py::list items = py::list(split_items);
    if (items.size() == 1) {
        frame.plans.push_back({items[0], &kAtMost});
        frame.plans.push_back({items[0], &kAbove});
    } else {
        for (py::handle item : items)
            frame.plans.push_back({py::reinterpret_borrow<py::object>(item), &kEqual});
    }
    if (!frame.plans.empty()) frame.column = growth.split_column(node.attr("x"), split_column);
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
    s.held_mask = held_mask(node);
    s.rows = node_rows(node);
    s.table_rows = s.held_mask ? static_cast<std::size_t>(as_mask(s.held_mask).size()) : py::len(s.x);
    s.parent_values = read_parent_values(*frame.column, s.rows, s.table_rows);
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

// A child's rows, and its mask when the table library's comparison made one.
struct ChildRows {
    std::vector<std::size_t> rows;
    std::optional<Mask> mask;
};

// The node's rows that pass test(column, value). Plain numeric columns are compared in the
// engine, over the node's rows only; anything else by the table library's own comparison over
// every row, with missing results counting as false.
ChildRows child_rows(const Frame& frame, const Siblings& siblings, py::handle value, const Split& split) {
    if (siblings.parent_values) {
        if (auto rows = engine_child(siblings.rows, *siblings.parent_values, value, split))
            return {std::move(*rows), std::nullopt};
    }
    auto [mask, count] =
        and_masks(siblings.parent_mask(), row_test(frame.column->series(), value, split.comparison));
    std::vector<std::size_t> rows = engine::mask_rows(bytes(mask));
    return {std::move(rows), std::move(mask)};
}

// What a child is handed as `mask`: a token for its positions when the library's constructors
// take it, else its mask (the growth's own array).
py::object offered_mask(const Siblings& siblings, ChildRows& child) {
    if (siblings.library_constructs) {
        PyObject* token = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (token == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(token);
    }
    if (!child.mask) child.mask = mask_of_rows(child.rows, siblings.table_rows);
    return *child.mask;
}

// One child of a split (create_split_node): its rows, name and construction by the node's
// class. Returns the child and whether its growth was left to the running growth.
std::pair<py::object, bool> create_child(Growth& growth, Frame& frame, const ChildPlan& plan) {
    const std::string shown = shown_value(frame, plan.value);
    const Siblings& siblings = siblings_of(frame);
    ChildRows child = child_rows(frame, siblings, plan.value, *plan.split);
    const std::size_t rows = child.rows.size();

    const std::string condition = "'" + siblings.label_text + "' " + plan.split->symbol + " " + shown;
    const std::string& parent_name = siblings.parent_name;
    const std::string name = parent_name.empty() ? condition : parent_name + " and " + condition;
    if (debug_enabled()) debug("Creating split " + name);

    // A child holding exactly its parent's rows would search the same split again and
    // repeat itself forever: it is scored and kept but not grown.
    const bool build = compare(py::int_(rows), siblings.min_samples, Py_GE) && rows != siblings.rows.size();

    py::object handed = offered_mask(siblings, child);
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
        Offer(Growth& g, py::object mask, bool positions, std::vector<std::size_t> rows) : growth(g) {
            growth.offered_mask = std::move(mask);
            growth.offered_positions = positions;
            growth.offered_rows = std::move(rows);
        }
        ~Offer() {
            growth.offered_mask = py::object();
            growth.offered_rows = {};
            growth.child = py::object();
            growth.taken_over = false;
        }
    } offer(growth, std::move(handed), siblings.library_constructs, std::move(child.rows));
    child.mask.reset();

    // The keywords go to the class as they are: a call through pybind11 would copy them again.
    const py::tuple no_arguments;
    py::object made =
        py::reinterpret_steal<py::object>(PyObject_Call(frame.cls.ptr(), no_arguments.ptr(), kwargs.ptr()));
    if (!made) throw py::error_already_set();
    const bool taken_over = growth.taken_over && growth.child.is(made);
    return {made, taken_over};
}

void append_child(const py::object& node, const py::object& child) {
    node.attr("children").attr("append")(child);
}

}  // namespace

std::optional<std::size_t> adopt_offered_rows(const py::object& node, const py::object& mask) {
    if (g_growth == nullptr || !g_growth->offered_mask || !mask.is(g_growth->offered_mask) || g_growth->child)
        return std::nullopt;
    Growth& growth = *g_growth;
    growth.child = node;
    if (growth.offered_positions) {
        node.attr(kRows) = positions_array(growth.offered_rows, py::len(node.attr("x")));
    } else {
        // Its mask is a fresh array of its own.
        node.attr("mask") = mask;
    }
    return growth.offered_rows.size();
}

const std::vector<std::size_t>* offered_rows(const py::object& node, const py::object& mask) {
    if (g_growth == nullptr || !g_growth->child.is(node) || !mask.is(g_growth->offered_mask)) return nullptr;
    return &g_growth->offered_rows;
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
    struct Scope {
        Growth* outer;
        explicit Scope(Growth* inner) : outer(g_growth) { g_growth = inner; }
        ~Scope() { g_growth = outer; }
    } scope(&growth);

    std::vector<Frame> stack;
    if (auto frame = start_growth(growth, root)) stack.push_back(std::move(*frame));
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
        if (auto frame = start_growth(growth, child)) stack.push_back(std::move(*frame));
    }
}

}  // namespace zorv::tree
