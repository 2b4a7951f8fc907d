// zorv_core.decisiontree: the rows of a node.
//
// A mask per node would cost the table's length per node, and a copy of its row positions per
// node the table's length per level of the tree. A growth keeps the positions of its nodes' rows
// once instead, in one order (`RowOrder`) that it reorders as it splits the nodes: each child's
// rows are one range of its parent's. A node the growth makes keeps a view of its range (`_rows`,
// 4 bytes a position while the table has fewer than 2^32 rows, shared with every other node of
// the tree) and builds its `mask` from it when the mask is first read.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/segment_rows.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/types.hpp"
#include "zorv_core/decisiontree.hpp"
#include "zorv_core/require.hpp"

namespace zorv::tree {

namespace {

constexpr const char* kRows = "_rows";

[[noreturn]] void positions_do_not_fit() {
    throw py::value_error("the node's row positions do not fit its table");
}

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
    const py::str name("mask");
    PyObject* library_mask =
        support::own_class_entry(reinterpret_cast<PyTypeObject*>(base.ptr()), name.ptr());
    return library_mask != nullptr && support::class_lookup(Py_TYPE(node.ptr()), name.ptr()) == library_mask;
}

template <typename Position>
void take_positions(const py::array& array, std::vector<std::size_t>& rows) {
    using Typed = py::array_t<Position, py::array::c_style | py::array::forcecast>;
    const Typed typed = Typed::ensure(array);
    if (!typed) positions_do_not_fit();
    const Position* at = typed.data();
    rows.resize(static_cast<std::size_t>(typed.size()));
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if constexpr (std::is_signed_v<Position>)
            if (at[k] < 0) positions_do_not_fit();
        rows[k] = static_cast<std::size_t>(at[k]);
    }
}

// The positions `held` gives, as they come: a one-dimensional array of whole numbers (or what
// NumPy makes one of). Anything else is refused with the error of positions that do not fit.
std::vector<std::size_t> read_positions(const py::object& held) {
    py::array array;
    if (py::isinstance<py::array>(held)) {
        array = py::reinterpret_borrow<py::array>(held);
    } else {
        try {
            array = support::lazy_attr<"numpy", "asarray">()(held);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            positions_do_not_fit();
        }
    }
    std::vector<std::size_t> rows;
    if (array.ndim() != 1) positions_do_not_fit();
    if (array.size() == 0) return rows;
    const char kind = array.dtype().kind();
    if (py::array_t<std::uint32_t, py::array::c_style>::check_(array)) {
        // The library's own views, read as they are.
        const auto* at = static_cast<const std::uint32_t*>(array.data());
        rows.assign(at, at + array.size());
    } else if (kind == 'u')
        take_positions<std::uint64_t>(array, rows);
    else if (kind == 'i')
        take_positions<std::int64_t>(array, rows);
    else
        positions_do_not_fit();
    return rows;
}

// The node's positions, checked: each must name a row of its table, once, since the engine reads
// the table at them. Ascending: a node that has been split holds its rows in its children's order.
std::vector<std::size_t> positions(const py::object& node, const py::object& held) {
    std::vector<std::size_t> rows = read_positions(held);
    if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
    const std::size_t table_rows = py::len(node.attr("x"));
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (rows[k] >= table_rows || (k > 0 && rows[k] == rows[k - 1])) positions_do_not_fit();
    return rows;
}

// The mask of the node's positions, checked as `positions` checks them, in any order.
Mask positions_mask(const py::object& node, const py::object& held) {
    const std::vector<std::size_t> rows = read_positions(held);
    const std::size_t table_rows = py::len(node.attr("x"));
    Mask out(static_cast<py::ssize_t>(table_rows));
    std::uint8_t* at = bytes(out).data();
    std::fill_n(at, table_rows, std::uint8_t{0});
    for (const std::size_t row : rows) {
        if (row >= table_rows || at[row] != 0) positions_do_not_fit();
        at[row] = 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// RowOrder

RowOrder::RowOrder(std::span<const std::size_t> rows, std::size_t table_rows)
    : wide_(table_rows > std::numeric_limits<std::uint32_t>::max()),
      size_(rows.size()),
      table_rows_(table_rows) {
    for (const std::size_t row : rows)
        if (row >= table_rows) positions_do_not_fit();
    const auto make = [&]<typename Position>() {
        // The memory belongs to a capsule, not to the array: NumPy then refuses to make the
        // array, or a view of it, writable again.
        std::unique_ptr<Position[]> owned(new Position[std::max<std::size_t>(size_, 1)]);
        Position* data = owned.get();
        py::capsule owner(data, [](void* memory) { delete[] static_cast<Position*>(memory); });
        owned.release();
        for (std::size_t k = 0; k < size_; ++k) data[k] = static_cast<Position>(rows[k]);
        py::array_t<Position> array({static_cast<py::ssize_t>(size_)},
                                    {static_cast<py::ssize_t>(sizeof(Position))}, data, owner);
        data_ = data;
        array_ = std::move(array);
    };
    if (wide_)
        make.template operator()<std::uint64_t>();
    else
        make.template operator()<std::uint32_t>();
    // The views the nodes keep are read-only: only the growth reorders the positions.
    array_.attr("setflags")(py::arg("write") = false);
}

py::object RowOrder::view(std::size_t begin, std::size_t end) const {
    return array_[py::slice(static_cast<py::ssize_t>(begin), static_cast<py::ssize_t>(end), 1)];
}

std::vector<std::size_t> RowOrder::rows(std::size_t begin, std::size_t end) const {
    return visit([&](auto all) {
        std::vector<std::size_t> out(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                     all.begin() + static_cast<std::ptrdiff_t>(end));
        return out;
    });
}

std::size_t RowOrder::split(std::size_t begin, std::size_t end, const Filter& filter) {
    bool outside = false;
    const std::size_t passed = reorder(begin, end, outside, [&](auto rows, auto out) {
        return with_filter(filter, outside, [&](auto pass) {
            return engine::partition_rows(rows, out,
                                          [&](auto row) { return pass(static_cast<std::size_t>(row)); });
        });
    });
    if (outside) positions_do_not_fit();
    return passed;
}

std::vector<std::size_t> RowOrder::select(std::size_t begin, std::size_t end, const Filter& filter) const {
    // Only the growth writes the positions, in this thread: they are read without the lock.
    bool outside = false;
    std::vector<std::size_t> out = support::without_gil(end - begin, [&] {
        return visit([&](auto all) {
            std::vector<std::size_t> selected;
            with_filter(filter, outside, [&](auto pass) {
                for (std::size_t k = begin; k < end; ++k)
                    if (pass(static_cast<std::size_t>(all[k])))
                        selected.push_back(static_cast<std::size_t>(all[k]));
                return 0;
            });
            return selected;
        });
    });
    if (outside) positions_do_not_fit();
    return out;
}

// ---------------------------------------------------------------------------------------
// A node's rows

py::object held_mask(const py::object& node) {
    if (!keeps_mask_view(node)) return node.attr("mask");
    py::object mask = own_entry(node, "mask");
    if (mask) return mask;
    // Neither mask nor positions: the library's `mask` raises the error of a missing attribute.
    if (!own_entry(node, kRows)) return node.attr("mask");
    return py::object();
}

py::object held_positions(const py::object& node) { return own_entry(node, kRows); }

void keep_positions(const py::object& node, const py::object& view) { node.attr(kRows) = view; }

py::object rows_source(const py::object& node) {
    py::object mask = held_mask(node);
    return mask ? mask : own_entry(node, kRows);
}

std::vector<std::size_t> node_rows(const py::object& node) {
    const py::object mask = held_mask(node);
    if (!mask) return positions(node, own_entry(node, kRows));
    const Mask rows_mask = as_mask(mask);
    return engine::mask_rows(bytes(rows_mask));
}

Mask mask_of_rows(std::span<const std::size_t> rows, std::size_t table_rows) {
    Mask out(static_cast<py::ssize_t>(table_rows));
    std::uint8_t* at = bytes(out).data();
    std::fill_n(at, table_rows, std::uint8_t{0});
    for (const std::size_t row : rows) {
        if (row >= table_rows) positions_do_not_fit();
        at[row] = 1;
    }
    return out;
}

py::object node_mask(const py::object& node) {
    if (py::object mask = held_mask(node)) return mask;
    return positions_mask(node, own_entry(node, kRows));
}

py::object mask_view(py::object node) {
    const py::object held = own_entry(node, kRows);
    if (!held)
        throw py::attribute_error("'" + std::string(Py_TYPE(node.ptr())->tp_name) +
                                  "' object has no attribute 'mask'");
    return positions_mask(node, held);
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

}  // namespace zorv::tree
