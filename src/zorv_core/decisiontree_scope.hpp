// The issue trees' tree scope: what the nodes of one tree, and the trees grown on one frame
// while a TreeScope lives, share as the engine reads it. Used by the split search
// (decisiontree_search.cpp); defined in decisiontree_scope.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/column.hpp"
#include "engine/issue_split.hpp"
#include "support/gil.hpp"
#include "zorv_core/decisiontree.hpp"

namespace zorv::tree {

namespace py = pybind11;

// One column of a frame as the trees read it.
struct ColumnData {
    bool read = false;
    py::object values;                    // the column over all rows, as a NumPy array
    bool numpy_dtype = false;             // a NumPy dtype, not a pandas extension type
    std::optional<engine::Column> typed;  // the engine's view of `values`
    bool sort_tried = false;
    std::optional<engine::SortedColumn> sorted;  // `typed` sorted, once a large node asked for it
};

// The columns of one frame as the trees read them. While a tree scope lives, every tree grown
// on the same frame object (a step grows 2F+1 trees on one frame) shares one set, so each
// column is converted once.
std::shared_ptr<std::vector<ColumnData>> frame_columns(const py::object& x, std::size_t features);

// Read column `col` of the frame `x` of `rows` rows into `data`, once: its values as NumPy gives
// them and, for a NumPy dtype the engine reads, the engine's view of them.
void read_column(ColumnData& data, const py::object& x, std::size_t col, std::size_t rows);

// What every node of one tree shares, converted once per tree: the columns of x as the
// engine reads them (each on first use), y, and each row's group and label flags.
class TreeTable {
public:
    engine::IssueTable table;
    py::object x;
    std::size_t features = 0;

    // Nothing when the engine cannot read the tree as the scorers do.
    static std::shared_ptr<TreeTable> make(const py::object& self, engine::IssueKind kind);

    // Whether the table was made for the nodes of the tree `self` belongs to: the same
    // frames and configuration objects.
    bool serves(const py::object& self, engine::IssueKind kind) const {
        const auto same = [&self](const char* name, const py::object& kept) {
            return py::object(self.attr(name)).is(kept);
        };
        return kind == table.kind && same("x", x) && same("y", y_) && same("protected", protected_) &&
               same("privileged", privileged_) && same("unprivileged", unprivileged_) &&
               same("positive_class", positive_) && same("score_feature", score_feature_);
    }

    // The column at `col`, read on first use (by this tree or by another tree of the same
    // frame in the same scope).
    const ColumnData& column(std::size_t col) {
        ColumnData& data = (*columns_)[col];
        read_column(data, x, col, rows_of_x);
        if (data.typed) table.columns[col] = *data.typed;
        return data;
    }

    // The engine reads the column's values as the scorers' coefficients read them.
    bool engine_reads(std::size_t col) { return column(col).typed.has_value(); }

    // The column sorted over every row, for a node of `rows` rows that holds so large a share
    // of the table that reading its sorted values from it beats sorting them; nothing
    // otherwise.
    const engine::SortedColumn* sorted_column(std::size_t col, std::size_t rows) {
        if (rows * 10 < rows_of_x) return nullptr;
        if (!column(col).typed) return nullptr;
        ColumnData& data = (*columns_)[col];
        if (!data.sort_tried) {
            data.sort_tried = true;
            data.sorted = support::without_gil(rows_of_x, [&] { return engine::sort_column(*data.typed); });
        }
        return data.sorted ? &*data.sorted : nullptr;
    }

    std::size_t rows_of_x = 0;
    std::vector<std::size_t> scored;  // the columns a score may take

private:
    bool read_y(const py::object& y);
    bool read_groups(const py::object& self, const py::object& y);

    std::shared_ptr<std::vector<ColumnData>> columns_;
    std::vector<std::uint8_t> flags_;
    py::object y_, y_values_, protected_, privileged_, unprivileged_, positive_, score_feature_;
};

// One node's rows and its loaded columns over its tree's table.
class Prepared {
public:
    std::shared_ptr<TreeTable> tree;
    py::object self;
    std::unique_ptr<engine::IssueNode> node;

    TreeTable& table() { return *tree; }

    // The node's mask, for the table library's selections: the one it holds, or one built from
    // its rows when first asked for. A mask the node holds is checked again on every call, since a
    // class's code may have resized it in place after it was prepared.
    const Mask& mask() {
        if (!mask_) mask_ = mask_of_rows(node->rows(), tree->rows_of_x);
        if (static_cast<std::size_t>(mask_->size()) != tree->rows_of_x)
            throw py::value_error("the node's row positions do not fit its table");
        return *mask_;
    }

    // Nothing when the engine cannot read the node as the scorers do.
    static std::unique_ptr<Prepared> make(const py::object& self, engine::IssueKind kind,
                                          std::shared_ptr<TreeTable> tree);

private:
    std::optional<Mask> mask_;
};

// The node prepared over its tree's table, taken from the cache of the tree being built
// when it has it. Nothing when the engine cannot read the node. The caller holds it while it
// reads it: code the search calls (a logging handler) may grow another tree, which replaces
// the cache's node.
std::shared_ptr<Prepared> prepare(const py::object& self, engine::IssueKind kind);

}  // namespace zorv::tree
