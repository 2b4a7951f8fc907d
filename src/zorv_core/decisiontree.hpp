// What the parts of `zorv_core.decisiontree` share, in namespace zorv::tree:
//   decisiontree.cpp          the module's init and class definitions, and the helpers below
//   decisiontree_rows.cpp     the nodes' rows (the growth's order of positions, masks, views)
//   decisiontree_growth.cpp   the children's rows and the growth loop
//   decisiontree_base.cpp     BaseDecisionTree and ZorvBaseDecisionTree (the configuration)
//   decisiontree_stored.cpp   a node's stored form (pickle, copy)
//   decisiontree_scorers.cpp  the proxy, correlation and skew scores
//   decisiontree_search.cpp   the split search: through the node's scorers, or over typed
//                             columns in the engine
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/issue_split.hpp"
#include "engine/segment_rows.hpp"
#include "support/classes.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"

namespace zorv::tree {

namespace py = pybind11;

using Mask = py::array_t<bool, py::array::c_style | py::array::forcecast>;

using support::compare;
using support::contains;
using support::truthy;

// str(value), and a list printed as Python prints it (NumPy scalars as plain values).
inline std::string text(py::handle value) { return support::str_text(value); }
std::string list_text(py::handle values);

// The type `bool`, the dtype of the trees' masks.
py::handle bool_type();

// The trees' records go to the root logger at debug level; build a text only when it would
// be taken.
bool debug_enabled();
void debug(const std::string& message);

// While one lives, debug_enabled() gives the answer the root logger gave when it was made: a
// growth asks once, not for every node, column and candidate.
class DebugAnswer {
public:
    DebugAnswer();
    ~DebugAnswer();
    DebugAnswer(const DebugAnswer&) = delete;
    DebugAnswer& operator=(const DebugAnswer&) = delete;

private:
    std::optional<bool> outer_;
};

// Boolean arrays as the engine reads them.
std::span<const std::uint8_t> bytes(const Mask& mask);
std::span<std::uint8_t> bytes(Mask& mask);
Mask as_mask(py::handle value);
std::size_t count_rows(const Mask& mask);

// a AND b as NumPy's `&` takes two boolean vectors, with the rows of the result; `both`
// without them.
std::pair<Mask, std::size_t> and_masks(const Mask& a, const Mask& b);
Mask both(const Mask& a, const Mask& b);

// pandas.unique(values) as a list.
py::list distinct_values(const py::object& values);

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

// The quantile step of a node's continuous split search: min_samples / number_of_samples,
// at least 0.01. A min_samples that is not one real number, or is not-a-number, is refused
// with an error that names it.
double quantile_step(const py::object& node);

// The label of the split column of `node` (None for none).
py::object column_label(const py::object& node, const py::object& split_column);

// Whether the class of `node` keeps BaseDecisionTree's own `name` (no override).
bool keeps_base(py::handle node, const char* name);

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

// ---------------------------------------------------------------------------------------
// A node's rows (decisiontree_rows.cpp)

// A node the library's growth makes keeps a view of its range of the growth's order of
// positions (`_rows`) and builds its `mask` from it when the mask is first read; a node given its
// mask otherwise (a root, a node the user makes) keeps that array. Where a node holds a mask, the
// mask counts. The positions are a set: in any order, but each a row of the node's table, once, in
// a one-dimensional array of whole numbers; anything else is refused with "the node's row
// positions do not fit its table".

// A numeric split value. NumPy compares an int64 column with an integer in int64 and with any
// other number in float64, and a float64 column in float64.
struct SplitNumber {
    bool integer;
    std::int64_t whole;
    double real;
};

// The positions of the rows of the nodes of one growth, in one array. A split moves each child's
// rows to the front of what is left of its parent's range, so the children's ranges follow each
// other, each ascending, then the rows of no child: a node's range holds its rows, ascending until
// the node is split. The array is read-only to Python, and cannot be made writable (its memory
// belongs to no array); the growth reorders it while it holds the interpreter lock, so a reader of
// a node's view never sees it half done. Whatever the array holds, a split reads the table's
// values (or passed rows) at a position only after checking it against the values it reads.
class RowOrder {
public:
    // An order of `rows`, positions in a table of `table_rows` rows (each checked).
    RowOrder(std::span<const std::size_t> rows, std::size_t table_rows);

    std::size_t size() const noexcept { return size_; }
    // The rows of the table the positions were made for.
    std::size_t table_rows() const noexcept { return table_rows_; }

    // A view of the positions [begin, end), as a node keeps them.
    py::object view(std::size_t begin, std::size_t end) const;
    std::vector<std::size_t> rows(std::size_t begin, std::size_t end) const;

    // Which rows pass: a byte per row of the table that is not zero, or a comparison of an
    // int64 or float64 column with a number.
    struct Filter {
        std::span<const std::uint8_t> passed;  // when not empty
        const engine::Column* column = nullptr;
        SplitNumber value{};
        engine::RowTest test = engine::RowTest::equal;
    };

    // Move the rows of [begin, end) that pass to its front, each part in its order; returns
    // how many pass. A position that is no row of what the filter reads is refused with "the
    // node's row positions do not fit its table", the range left as it was.
    std::size_t split(std::size_t begin, std::size_t end, const Filter& filter);

    // The rows of [begin, end) that pass, in their order; refused as `split` refuses.
    std::vector<std::size_t> select(std::size_t begin, std::size_t end, const Filter& filter) const;

private:
    // f(pass) with pass(row) the filter's answer for a row; a row past what the filter reads
    // does not pass and sets `outside`.
    template <typename F>
    static decltype(auto) with_filter(const Filter& filter, bool& outside, F&& f) {
        const auto inside = [&outside](std::size_t row, std::size_t rows) {
            if (row < rows) return true;
            outside = true;
            return false;
        };
        if (!filter.passed.empty())
            return f([&, rows = filter.passed.size()](std::size_t row) {
                return inside(row, rows) && filter.passed[row] != 0;
            });
        const SplitNumber& v = filter.value;
        const auto checked = [&](auto pass) {
            return f(
                [&, rows = filter.column->size](std::size_t row) { return inside(row, rows) && pass(row); });
        };
        if (filter.column->type == engine::ElementType::Float64)
            return engine::with_row_test<double, double>(*filter.column, v.real, filter.test, checked);
        if (v.integer)
            return engine::with_row_test<std::int64_t, std::int64_t>(*filter.column, v.whole, filter.test,
                                                                     checked);
        return engine::with_row_test<std::int64_t, double>(*filter.column, v.real, filter.test, checked);
    }

    template <typename F>
    decltype(auto) visit(F&& f) const {
        if (wide_) return f(std::span<std::uint64_t>(static_cast<std::uint64_t*>(data_), size_));
        return f(std::span<std::uint32_t>(static_cast<std::uint32_t*>(data_), size_));
    }

    // `split(rows, out)` writes [begin, end) reordered to `out`, without the interpreter lock
    // for a large range; the result is copied back with it.
    // The range is copied back only when `split` set no `outside`.
    template <typename Split>
    std::size_t reorder(std::size_t begin, std::size_t end, bool& outside, Split&& split) {
        return visit([&](auto all) {
            using Position = typename decltype(all)::value_type;
            const auto range = all.subspan(begin, end - begin);
            std::vector<Position> out(range.size());
            const std::size_t passed = support::without_gil(range.size(), [&] {
                return split(std::span<const Position>(range), std::span<Position>(out));
            });
            if (!outside) std::copy(out.begin(), out.end(), range.begin());
            return passed;
        });
    }

    py::array array_;
    void* data_ = nullptr;
    bool wide_ = false;
    std::size_t size_ = 0;
    std::size_t table_rows_ = 0;
};

// The mask the node holds, or nothing when it holds only the positions of its rows.
py::object held_mask(const py::object& node);

// The positions the node holds (its `_rows`), or nothing; keep `view` as them.
py::object held_positions(const py::object& node);
void keep_positions(const py::object& node, const py::object& view);

// The positions of the node's rows, ascending.
std::vector<std::size_t> node_rows(const py::object& node);

// The node's mask: the one it holds, as it holds it, or one built from its positions for the
// caller alone.
py::object node_mask(const py::object& node);

// What the node's rows come from (its mask or its positions), the same object while they stay.
py::object rows_source(const py::object& node);

// A mask of `table_rows` rows that holds `rows`.
Mask mask_of_rows(std::span<const std::size_t> rows, std::size_t table_rows);

// `mask`, built from the node's positions on its first read (and kept by the class).
py::object mask_view(py::object node);

// The views of a node's rows (`x_mask`, `y_mask`), and their removal from the instance;
// `drop_views` leaves a pending error as it was.
py::object x_view(py::object node);
py::object y_view(py::object node);
void drop_views(py::handle node) noexcept;

// The node's stored form, for pickle and copy (decisiontree_stored.cpp).
py::object tree_getstate(py::object self);
void tree_setstate(py::object self, py::object state);

// ---------------------------------------------------------------------------------------
// Growth (decisiontree_growth.cpp)

// Grow the subtree of `root`, one stack frame per level.
void grow(const py::object& root);

// Whether `mask` is what the running growth handed to the child it is constructing, which has
// not taken it yet: such a child shares its parent's table and y.
bool offered_by_growth(const py::object& mask);

// For the constructor of a node: whether `mask` is what the running growth handed to the child
// it is constructing; then `node` is that child, takes its rows (as the view of its range, or
// as its mask when its class's constructor may have changed the mask it was handed), and this
// gives their count.
std::optional<std::size_t> adopt_offered_rows(const py::object& node, const py::object& mask);

// For the library's build_decision_tree: when the running growth made `node` and may grow it
// itself, it takes the node over and this returns true.
bool hand_over_growth(const py::object& node);

// ---------------------------------------------------------------------------------------
// BaseDecisionTree and ZorvBaseDecisionTree (decisiontree_base.cpp)

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build, py::object segment_name,
               py::kwargs configuration);
bool base_isleaf(py::object self);
py::object base_is_valid_segment(py::object self);
bool base_stop_split(py::object self);
void base_build_decision_tree(py::object self);
py::dict base_get_segments(py::object self);
void base_tree_traversal(py::object self, py::object indent);

// Whether constructing a node of class `cls` runs the library's constructors alone (no class
// replaces or wraps them), so that the growth may hand a child its rows in its own form.
bool library_constructs(py::handle cls);

void zorv_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build, py::object segment_name,
               py::kwargs kwargs);
bool zorv_isleaf(py::object self);
bool zorv_is_valid_segment(py::object self);
py::tuple zorv_find_best_split(py::object self);  // decisiontree_search.cpp
py::object zorv_get_issue_segments_by_feature(py::object self);

// ---------------------------------------------------------------------------------------
// The issue trees' scores (decisiontree_scorers.cpp)

py::object proxy_calculate_score(py::object self);
py::object proxy_score_segment(py::object self, py::ssize_t acol, py::object segment);
py::object proxy_score_split_categorical(py::object self, py::ssize_t split_col_idx);
py::object proxy_score_split_continuous(py::object self, py::object split_value, py::ssize_t split_col_idx);

py::object correlation_corr_diff_abs(py::object self, py::object amask1, py::object amask2, py::ssize_t acol);
py::object correlation_calculate_score(py::object self);
py::object correlation_score_split_categorical(py::object self, py::ssize_t split_col_idx);
py::object correlation_score_split_continuous(py::object self, py::object row_value,
                                              py::ssize_t split_col_idx);
py::object correlation_score_segment(py::object self, py::ssize_t acol, py::object segment);

py::float_ skew_score_masked_segment(py::object self, py::object masked_segment);
py::float_ skew_score_segment(py::object self, py::object column, py::object segment);
py::object skew_calculate_score(py::object self);
py::object skew_score_split_categorical(py::object self, py::ssize_t split_col_idx);
py::object skew_score_split_continuous(py::object self, py::object split_value, py::ssize_t split_col_idx);

// ---------------------------------------------------------------------------------------
// Split search (decisiontree_search.cpp)

// The split search walks the columns of x in order and hands each candidate column, after
// its "Testing split on ..." record, to `visit` (true for a categorical column).
void walk_candidate_columns(
    const py::object& self,
    const std::function<void(py::ssize_t col, const py::object& name, bool categorical)>& visit);

// One candidate split scored by the node's own scorer, with the column and split items.
using Consider = std::function<void(py::object score, py::ssize_t col, py::object items)>;

// One column of the search done by calling the node's scorer methods; `mask` is the node's.
void search_categorical(const py::object& self, py::ssize_t col, const py::object& mask,
                        const Consider& consider);
void search_continuous(const py::object& self, py::ssize_t col, const py::object& name,
                       const py::object& mask, const Consider& consider);

// The library's own scorer functions, so that the fast paths can tell when a subclass
// replaced one (then the scorers are called as they are).
void register_builtin_scorers(py::handle base, py::handle proxy, py::handle correlation, py::handle skew);

// The split search and the node score over typed columns in the engine, for a node whose
// class keeps the library's scorers and whose columns the engine reads; nothing otherwise,
// and the caller takes the scorer calls.
std::optional<py::tuple> fast_find_best_split(const py::object& self);

// While one lives (the outermost in a thread), the fast paths keep the table of the tree being
// built and the node they prepared last, so that a tree converts its columns, y and group
// flags once and a node its rows once, and the growth the levels it decoded for segment names.
// The root's constructor and the growth hold one; a caller growing several trees on one frame
// holds one around them all, so that they share the columns, the decoded levels and the
// candidate columns. A tree's table (its copy of y, its group flags) and the node last prepared
// go when the scope of the tree's construction or growth ends: a scope lets go of the tables
// made while it lives, unless it is the constructor's of a child the running growth makes
// (`growth_child`), whose tables the growth reads on.
class TreeScope {
public:
    explicit TreeScope(bool growth_child = false);
    ~TreeScope();
    TreeScope(const TreeScope&) = delete;
    TreeScope& operator=(const TreeScope&) = delete;

private:
    void* cache_;               // the cache this scope made, as the outermost in its thread
    std::size_t tables_found_;  // the tables it found; those made while it lives go with it
};
std::optional<double> fast_node_score(const py::object& self, engine::IssueKind kind);

// The engine's view of column `col` (a position, an int) of the frame `x`, as the tree scope
// reads it once for the growth and the search alike; nothing outside a scope, for a column the
// engine does not read, or for another kind of table or position.
std::optional<EngineColumn> scope_column(const py::object& x, const py::object& col);

// The text of level `code` of `encoder` in a segment name, decoded once per tree scope. The
// first time a scope shows a level of an encoder, every code of `column_codes()` (the split
// column's codes) is decoded in one call, since a call per level costs far more than the
// decoding itself; a level that call did not give is decoded by `decode()`. An error of that
// one call is passed over (each level is then decoded alone); an error of `decode()` leaves
// as it is, and the level is decoded again when next shown.
std::string decoded_level(const py::object& encoder, long long code,
                          const std::function<std::string()>& decode,
                          const std::function<std::vector<std::int64_t>()>& column_codes);

}  // namespace zorv::tree
