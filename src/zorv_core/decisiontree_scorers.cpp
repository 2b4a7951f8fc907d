// zorv_core.decisiontree: the issue trees' scores, as the trees define them (the split
// search may stand in for them over typed columns, decisiontree_search.cpp).
#include <cmath>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/decisiontree.hpp"
#include "zorv_core/require.hpp"

namespace zorv::tree {

// ---------------------------------------------------------------------------------------
// The issue trees' scores

namespace {

// The larger of two scores, keeping `so_far` on equality.
py::object larger(py::object score, py::object so_far) {
    // Uses a strict greater-than comparison, so a score equal to `so_far` leaves `so_far` in
    // place. Callers pass the running best second, so an earlier score survives a tie.
    return compare(score, so_far, Py_GT) ? score : so_far;
}

// max() over the scores of `columns`, with max()'s error when there is none.
template <typename Score>
py::object max_over(const std::vector<py::ssize_t>& columns, Score&& score) {
    // Raises the same message Python's max() gives for an empty sequence, so callers see the same
    // error as on the scorers' max() path.
    if (columns.empty()) throw py::value_error("max() arg is an empty sequence");
    // The first column's score seeds the result. A later column replaces it only when strictly
    // greater, so on ties the earliest column wins, as with max(). Example: scores 0.4, 0.7, 0.7
    // give the second column's 0.7.
    py::object best = score(columns.front());
    for (std::size_t i = 1; i < columns.size(); ++i) best = larger(score(columns[i]), best);
    return best;
}

// Lists the positions 0..features-1 in order, skipping `left_out`. Passing -1 keeps every column,
// since no position equals it. Example: features 4, left_out 2 gives {0, 1, 3}.
std::vector<py::ssize_t> positions_except(py::ssize_t features, py::ssize_t left_out) {
    std::vector<py::ssize_t> out;
    for (py::ssize_t col = 0; col < features; ++col)
        if (col != left_out) out.push_back(col);
    return out;
}

// Indexes the column with the boolean mask, keeping only the rows where it is true.
py::object select(const py::object& values, const Mask& rows) { return values[rows]; }

py::ssize_t feature_count(const py::object& self) {
    return self.attr("number_of_features").cast<py::ssize_t>();
}

// -- proxy: the absolute correlation of a column with y

py::object proxy_score(const py::object& values, const py::object& y, const Mask& rows) {
    // Looks up utils.abscorrcoef on each call, then correlates only the masked rows of the column
    // with the same masked rows of y.
    const py::object abscorrcoef = module_attr("utils", "abscorrcoef");
    return abscorrcoef(select(values, rows), select(y, rows));
}

}  // namespace

py::object proxy_calculate_score(py::object self) {
    // Takes the engine's node score when the node's views, and its kind's methods, are the
    // library's own. Otherwise it scores through the node's pandas views below.
    if (auto score = fast_node_score(self, engine::IssueKind::proxy)) return py::float_(*score);
    const py::object abscorrcoef = module_attr("utils", "abscorrcoef");
    // A non-negative position means a score feature is set. Only that column is scored; otherwise
    // the score is the largest over every column.
    const py::ssize_t feature = score_feature_position(self);
    const py::object rows = self.attr("x_mask"), y = self.attr("y_mask");
    const auto score = [&](py::ssize_t col) { return abscorrcoef(column_at(rows, col), y); };
    if (feature >= 0) return score(feature);
    return max_over(positions_except(feature_count(self), -1), score);
}

py::object proxy_score_segment(py::object self, py::ssize_t acol, py::object segment) {
    // Works over the whole frame and its y, not the node's views: `segment` selects the rows.
    return proxy_score(column_at(self.attr("x"), acol), self.attr("y"), as_mask(segment));
}

namespace {

// The score of one category or side of a split: the score feature's, or the largest over
// `columns`.
py::object proxy_side(const py::object& rows, const py::object& y, const Mask& side, py::ssize_t feature,
                      const std::vector<py::ssize_t>& columns) {
    // Each column is first narrowed to the node's rows, then to the side's rows.
    const auto score = [&](py::ssize_t col) { return proxy_score(column_at(rows, col), y, side); };
    if (feature >= 0) return score(feature);
    return max_over(columns, score);
}

}  // namespace

// Each distinct value of the split column forms one side: the rows equal to it. That side is
// scored over every other column, and the split keeps the largest side score. Because the fold
// starts at 0.0, a split whose sides all score no more than 0.0 returns 0.0.
py::object proxy_score_split_categorical(py::object self, py::ssize_t split_col_idx) {
    const py::object rows = self.attr("x_mask"), y = self.attr("y_mask");
    const py::object values = column_at(rows, split_col_idx);
    py::object split_score = py::float_(0.0);
    const py::ssize_t feature = score_feature_position(self);
    const auto columns = positions_except(feature_count(self), split_col_idx);
    for (py::handle value : distinct_values(values))
        split_score =
            larger(proxy_side(rows, y, row_test(values, value, "eq"), feature, columns), split_score);
    return split_score;
}

py::object proxy_score_split_continuous(py::object self, py::object split_value, py::ssize_t split_col_idx) {
    const py::ssize_t feature = score_feature_position(self);
    const py::object rows = self.attr("x_mask"), y = self.attr("y_mask");
    const py::object values = column_at(rows, split_col_idx);
    // The two sides partition the node's non-missing values at `split_value`. The lower side takes
    // values up to and including it.
    const Mask lhs = row_test(values, split_value, "le"), rhs = row_test(values, split_value, "gt");
    const std::size_t n_lhs = count_rows(lhs), n_rhs = count_rows(rhs);
    if (debug_enabled())
        debug("LHS Split count = " + std::to_string(n_lhs) + ", RHS Split count = " + std::to_string(n_rhs));
    // A split leaving fewer than two rows on either side scores 0.0 without any correlation.
    // Example: values 1, 1, 1, 1, 9 cut at 1 give 4 and 1 rows, so 0.0.
    if (n_rhs < 2 || n_lhs < 2) return py::float_(0.0);
    py::object split_score = py::float_(0.0);
    // Unlike the categorical split, the split column itself stays among the columns a side is
    // scored over.
    const auto columns = positions_except(feature_count(self), -1);
    for (const Mask* side : {&lhs, &rhs})
        split_score = larger(proxy_side(rows, y, *side, feature, columns), split_score);
    return split_score;
}

// -- correlation: how far apart a column's correlations with y are in the two groups

namespace {

py::object safe_corr(const py::object& values, const py::object& y, const Mask& rows) {
    // Looks up utils.safecorrcoef on each call, then correlates the masked rows of the column with
    // the same rows of y.
    const py::object safecorrcoef = module_attr("utils", "safecorrcoef");
    return safecorrcoef(select(values, rows), select(y, rows));
}

py::object abs_difference(const py::object& a, const py::object& b) {
    return support::absolute(support::subtract(a, b));
}

}  // namespace

py::object correlation_corr_diff_abs(py::object self, py::object amask1, py::object amask2,
                                     py::ssize_t acol) {
    const py::object values = column_at(self.attr("x_mask"), acol), y = self.attr("y_mask");
    // Both correlations use the same column and y over the node's views. They differ only in which
    // rows each mask keeps.
    return abs_difference(safe_corr(values, y, as_mask(amask1)), safe_corr(values, y, as_mask(amask2)));
}

namespace {

// The score of a set of the node's rows: the score feature's correlation difference, or the
// largest over every column but the protected one.
py::object correlation_side(const py::object& self, const Groups& groups, const Mask& side,
                            py::ssize_t feature, py::ssize_t protected_col) {
    // Intersects the side with each group, so each correlation sees only that group's rows within
    // the side.
    const py::object privileged = both(side, groups.privileged),
                     unprivileged = both(side, groups.unprivileged);
    const auto score = [&](py::ssize_t col) {
        // Called through the instance, so a class or instance that replaces corr_diff_abs has its
        // own version used here.
        return self.attr("corr_diff_abs")(privileged, unprivileged, col);
    };
    if (feature >= 0) return score(feature);
    // The protected column is never a candidate, since comparing it across its own groups says
    // nothing.
    return max_over(positions_except(feature_count(self), protected_col), score);
}

}  // namespace

py::object correlation_calculate_score(py::object self) {
    if (auto score = fast_node_score(self, engine::IssueKind::correlation)) return py::float_(*score);
    const py::ssize_t protected_col = protected_position(self);
    const py::object rows = self.attr("x_mask");
    const Groups groups = groups_of(self, rows);
    const py::ssize_t feature = score_feature_position(self);
    // A mask of every node row, so the node is scored as a single side through the same path as a
    // split's sides.
    const Mask all =
        as_mask(support::lazy_attr<"numpy", "ones">()(py::len(rows), py::arg("dtype") = bool_type()));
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
        split_score =
            larger(correlation_side(self, groups, row_test(values, value, "eq"), feature, protected_col),
                   split_score);
    return split_score;
}

py::object correlation_score_split_continuous(py::object self, py::object row_value,
                                              py::ssize_t split_col_idx) {
    const py::object rows = self.attr("x_mask");
    const py::object values = column_at(rows, split_col_idx);
    const Mask lhs = row_test(values, row_value, "le"), rhs = row_test(values, row_value, "gt");
    // The same two-row minimum per side as the proxy split, checked before any group or
    // correlation work.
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
    // The groups come from the full frame, since `segment` is a mask over all rows rather than the
    // node's.
    const Groups groups = groups_of(self, x);
    const py::object values = column_at(x, acol);
    return abs_difference(safe_corr(values, y, both(rows, groups.privileged)),
                          safe_corr(values, y, both(rows, groups.unprivileged)));
}

// -- skew: how far apart the favourable rates of the two groups are

namespace {

// Each group's rate is its positive rows divided by its rows, or 0.0 when the group is empty. The
// skew is the absolute difference of the two rates. Example: privileged 5 of 10 positive (0.5),
// unprivileged 3 of 10 (0.3), skew 0.2.
py::float_ skew(const Mask& rows, const Groups& groups, const Mask& positive) {
    const Mask privileged = both(rows, groups.privileged), unprivileged = both(rows, groups.unprivileged);
    const auto rate = [&](const Mask& group) {
        const std::size_t volume = count_rows(group);
        return volume > 0
                   ? static_cast<double>(count_rows(both(group, positive))) / static_cast<double>(volume)
                   : 0.0;
    };
    return py::float_(std::fabs(rate(unprivileged) - rate(privileged)));
}

py::float_ skew_over(const py::object& self, const py::object& rows, const py::object& y,
                     py::object segment) {
    // Positives are the rows whose y equals positive_class. `rows` and `y` must come from the same
    // frame as `segment`, so that all three masks line up.
    return skew(as_mask(segment), groups_of(self, rows), row_test(y, self.attr("positive_class"), "eq"));
}

}  // namespace

py::float_ skew_score_masked_segment(py::object self, py::object masked_segment) {
    // Scores over the node's views, so `masked_segment` indexes the node's rows.
    return skew_over(self, self.attr("x_mask"), self.attr("y_mask"), std::move(masked_segment));
}

py::float_ skew_score_segment(py::object self, py::object /*column, not used*/, py::object segment) {
    // Scores over the whole frame; the column argument plays no part.
    return skew_over(self, self.attr("x"), self.attr("y"), std::move(segment));
}

// A node that holds the positions of its rows is scored through a mask made for the purpose.
py::object skew_calculate_score(py::object self) { return self.attr("score_segment")(0, node_mask(self)); }

namespace {

py::object skew_side(const py::object& self, const py::object& name, const py::object& shown,
                     const Mask& side, py::object split_score) {
    // Called through the instance, so an override of _score_masked_segment is used here.
    py::object score = self.attr("_score_masked_segment")(side);
    if (debug_enabled())
        debug("Scoring for split at feature " + text(name) + " at value " + text(shown) + " is " +
              text(score));
    return larger(score, std::move(split_score));
}

}  // namespace

py::object skew_score_split_categorical(py::object self, py::ssize_t split_col_idx) {
    py::object split_score = py::float_(0.0);
    const py::object values = column_at(self.attr("x_mask"), split_col_idx);
    // The column name is read only for the debug record.
    const py::object name = self.attr("x").attr("columns")[py::int_(split_col_idx)];
    for (py::handle value : distinct_values(values)) {
        const py::object shown = py::reinterpret_borrow<py::object>(value);
        // One side per distinct value; the split keeps the largest side's skew, starting from 0.0.
        split_score = skew_side(self, name, shown, row_test(values, value, "eq"), split_score);
    }
    return split_score;
}

py::object skew_score_split_continuous(py::object self, py::object split_value, py::ssize_t split_col_idx) {
    const py::object values = column_at(self.attr("x_mask"), split_col_idx);
    const py::object name = self.attr("x").attr("columns")[py::int_(split_col_idx)];
    py::object split_score = py::float_(0.0);
    // No side is refused for having too few rows. An empty side scores 0.0 through skew's
    // empty-group rule and cannot raise the split's score.
    for (const char* test : {"le", "gt"})
        split_score = skew_side(self, name, split_value, row_test(values, split_value, test), split_score);
    return split_score;
}

}  // namespace zorv::tree
