// zorv_core.decisiontree: the stored form of a node (`__getstate__`, `__setstate__`), which
// pickle, copy.deepcopy and save_obj take.
//
// The rows. The nodes a growth makes keep views of one order of positions (decisiontree_rows.cpp);
// pickled as they are, each view would be stored, and restored, as an array of its own. A node's
// state holds its view as the order it views and its range, (order, begin, end), so the order is
// stored once for the whole tree (the pickler stores an object it met before as a reference) and
// every restored node views the one restored order, as the grown tree did.
//
// The depth. A node's state holds its children, whose states hold theirs: stored as they come, a
// tree thousands of levels deep would nest a call of the pickler (or of copy.deepcopy) per level
// and run out of the interpreter's recursion limit. A node whose depth is a multiple of
// kLevelsApart holds, first in its state, the nodes of its subtree kLevelsApart, 2 kLevelsApart,
// ... levels below it, the deepest first. Each of those is then stored before the nodes above it,
// so a node's children are stored already (a reference) by the time a node above them is, and no
// chain of nested calls grows longer than about kLevelsApart levels, however deep the tree.
//
// States of the earlier form (an instance dictionary holding a mask, or an array of positions,
// per node) are restored as they are.
//
// A stored pipeline leaves out the rows of the nodes its steps hold (pipeline_stored_walk.cpp):
// the order of a range then reads as None, and the node comes back without its rows, `_rows`
// None like its other arrays.
#include <pybind11/numpy.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/lazy.hpp"
#include "zorv_core/decisiontree.hpp"
#include "zorv_core/require.hpp"

namespace zorv::tree {

namespace {

constexpr const char* kRows = "_rows";
constexpr const char* kDeeper = "_stored_deeper_first";
constexpr long kLevelsApart = 32;

[[noreturn]] void positions_do_not_fit() {
    throw py::value_error("the node's row positions do not fit its table");
}

bool is_plain_array(py::handle value) {
    return py::type::handle_of(value).is(support::lazy_attr<"numpy", "ndarray">());
}

// A one-dimensional array of unsigned positions, contiguous, as the orders of positions are.
bool is_order(const py::array& array) {
    return array.ndim() == 1 && array.dtype().kind() == 'u' &&
           (array.itemsize() == 4 || array.itemsize() == 8) &&
           (array.size() <= 1 || array.strides(0) == array.itemsize());
}

// The (order, begin, end) of a view of a read-only order of positions, or nothing for any other
// value (an array of its own is stored as it is).
std::optional<py::tuple> as_range(py::handle value) {
    if (!is_plain_array(value)) return std::nullopt;
    const auto view = py::reinterpret_borrow<py::array>(value);
    const py::object base = view.attr("base");
    if (base.is_none() || !is_plain_array(base)) return std::nullopt;
    const auto order = py::reinterpret_borrow<py::array>(base);
    if (order.writeable() || !is_order(view) || !is_order(order) || !view.dtype().is(order.dtype()))
        return std::nullopt;
    const auto offset = static_cast<const char*>(view.data()) - static_cast<const char*>(order.data());
    const auto item = static_cast<std::ptrdiff_t>(order.itemsize());
    if (offset < 0 || offset % item != 0) return std::nullopt;
    const auto begin = static_cast<py::ssize_t>(offset / item);
    const py::ssize_t end = begin + view.size();
    if (end > order.size()) return std::nullopt;
    return py::make_tuple(order, begin, end);
}

// The view (order, begin, end) stands for, read-only as the growth's views are.
py::object view_of(const py::tuple& range) {
    if (range.size() != 3 || !is_plain_array(range[0])) positions_do_not_fit();
    const auto order = py::reinterpret_borrow<py::array>(range[0]);
    if (!is_order(order) || !PyLong_CheckExact(range[1].ptr()) || !PyLong_CheckExact(range[2].ptr()))
        positions_do_not_fit();
    const auto begin = range[1].cast<py::ssize_t>(), end = range[2].cast<py::ssize_t>();
    if (begin < 0 || begin > end || end > order.size()) positions_do_not_fit();
    if (order.writeable()) order.attr("setflags")(py::arg("write") = false);
    return order[py::slice(begin, end, 1)];
}

// The node's own entry `name`, or nothing.
py::object entry_of(py::handle node, const char* name) {
    PyObject* attrs = PyObject_GenericGetDict(node.ptr(), nullptr);
    if (attrs == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    const py::object dict = py::reinterpret_steal<py::object>(attrs);
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), py::str(name).ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value != nullptr ? py::reinterpret_borrow<py::object>(value) : py::object();
}

// The nodes of the subtree of `node` (through the lists of children the nodes hold) that lie a
// multiple of kLevelsApart levels below it, the deepest first; each node once.
py::list deeper_first(const py::object& node) {
    const py::object base = module_attr("decisiontree", "BaseDecisionTree");
    std::vector<std::vector<py::object>> kept;  // the nodes kLevelsApart, 2 kLevelsApart, ... below
    std::unordered_set<PyObject*> met{node.ptr()};
    std::vector<py::object> level{node};
    for (long below = 1; !level.empty(); ++below) {
        std::vector<py::object> next;
        for (const py::object& parent : level) {
            const py::object children = entry_of(parent, "children");
            if (!children || !PyList_Check(children.ptr())) continue;
            for (py::handle child : py::reinterpret_borrow<py::list>(children))
                if (py::isinstance(child, base) && met.insert(child.ptr()).second)
                    next.push_back(py::reinterpret_borrow<py::object>(child));
        }
        if (below % kLevelsApart == 0 && !next.empty()) kept.push_back(next);
        level = std::move(next);
    }
    py::list out;
    for (auto at = kept.rbegin(); at != kept.rend(); ++at)
        for (const py::object& deeper : *at) out.append(deeper);
    return out;
}

// Whether the node stands a multiple of kLevelsApart levels deep (its own `depth`).
bool stores_deeper_first(const py::object& node) {
    const py::object depth = entry_of(node, "depth");
    if (!depth || !PyLong_CheckExact(depth.ptr())) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(depth.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && value % kLevelsApart == 0;
}

// The instance dictionary as it is stored.
py::dict stored_dict(const py::object& node, const py::dict& attrs) {
    py::dict out;
    if (stores_deeper_first(node))
        if (py::list deeper = deeper_first(node); !deeper.empty()) out[kDeeper] = deeper;
    for (const auto& [key, value] : attrs) {
        if (PyUnicode_Check(key.ptr()) && py::str(key).cast<std::string>() == kRows)
            if (std::optional<py::tuple> range = as_range(value)) {
                out[key] = *range;
                continue;
            }
        out[key] = value;
    }
    return out;
}

// The instance dictionary a stored one stands for.
py::dict restored_dict(const py::dict& stored) {
    py::dict out;
    for (const auto& [key, value] : stored) {
        if (!PyUnicode_Check(key.ptr())) {
            out[key] = value;
            continue;
        }
        const std::string name = py::str(key).cast<std::string>();
        if (name == kDeeper) continue;  // restored already: it served the order of storing
        if (name == kRows && PyTuple_CheckExact(value.ptr())) {
            const auto range = py::reinterpret_borrow<py::tuple>(value);
            const bool left_out = range.size() == 3 && range[0].is_none();
            out[key] = left_out ? py::none() : view_of(range);
            continue;
        }
        out[key] = value;
    }
    return out;
}

}  // namespace

py::object tree_getstate(py::object self) {
    const py::object& object_type = support::lazy_attr<"builtins", "object">();
    py::object state = object_type.attr("__getstate__")(self);
    if (PyDict_Check(state.ptr())) return stored_dict(self, py::reinterpret_borrow<py::dict>(state));
    // A class with slots: (instance dictionary or None, slots).
    if (PyTuple_CheckExact(state.ptr()) && py::len(state) == 2 && PyDict_Check(state[py::int_(0)].ptr()))
        return py::make_tuple(stored_dict(self, state[py::int_(0)]), state[py::int_(1)]);
    return state;
}

void tree_setstate(py::object self, py::object state) {
    py::object attrs = state, slots = py::none();
    if (PyTuple_CheckExact(state.ptr()) && py::len(state) == 2) {
        attrs = state[py::int_(0)];
        slots = state[py::int_(1)];
    }
    if (!attrs.is_none()) {
        if (!PyDict_Check(attrs.ptr())) throw py::type_error("a tree node's state must be a dict");
        const py::dict restored = restored_dict(py::reinterpret_borrow<py::dict>(attrs));
        PyObject* own = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (own == nullptr) throw py::error_already_set();
        const py::object dict = py::reinterpret_steal<py::object>(own);
        if (PyDict_Update(dict.ptr(), restored.ptr()) < 0) throw py::error_already_set();
    }
    if (slots.is_none()) return;
    if (!PyDict_Check(slots.ptr())) throw py::type_error("a tree node's slots must be a dict");
    for (const auto& [name, value] : py::reinterpret_borrow<py::dict>(slots)) py::setattr(self, name, value);
}

}  // namespace zorv::tree
