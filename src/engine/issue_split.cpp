#include "engine/issue_split.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

namespace engine {

void group_flags(std::span<const std::uint8_t> privileged, std::span<const std::uint8_t> unprivileged,
                 std::span<const std::uint8_t> positive, std::span<std::uint8_t> out) noexcept {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>((privileged[i] != 0 ? kPrivileged : 0) |
                                           (unprivileged[i] != 0 ? kUnprivileged : 0) |
                                           (!positive.empty() && positive[i] != 0 ? kPositive : 0));
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Spreads below this (sums of squared deviations) are too close to underflow for the
// combined sums to bound the coefficient; such a score is re-scored exactly.
constexpr double kTinySpread = 1e-250;

// -- moments -------------------------------------------------------------------------------

// Moments of the pairs (x, y) of a set of rows with finite x and y, plus the count of the
// rows with a non-finite x or y (whose coefficient is 0.0 whatever the others are).
struct Moments {
    double n = 0.0, mean_x = 0.0, mean_y = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
    double lo_x = kInf, hi_x = -kInf, lo_y = kInf, hi_y = -kInf;
    std::size_t bad = 0;

    // Chan, Golub and LeVeque's combination of two sets' moments.
    void add(const Moments& o) {
        bad += o.bad;
        if (o.n == 0.0) return;
        lo_x = std::min(lo_x, o.lo_x);
        hi_x = std::max(hi_x, o.hi_x);
        lo_y = std::min(lo_y, o.lo_y);
        hi_y = std::max(hi_y, o.hi_y);
        if (n == 0.0) {
            const std::size_t carried = bad;
            *this = o;
            bad = carried;
            return;
        }
        const double total = n + o.n;
        const double dx = o.mean_x - mean_x, dy = o.mean_y - mean_y;
        const double weight = n * o.n / total;
        sxx += o.sxx + dx * dx * weight;
        syy += o.syy + dy * dy * weight;
        sxy += o.sxy + dx * dy * weight;
        mean_x += dx * (o.n / total);
        mean_y += dy * (o.n / total);
        n = total;
    }
};

struct Coefficient {
    double r = 0.0;
    bool exact = true;
    bool forced = false;
};

// Whether a column's values sit so far from zero against their spread that a mean, which
// any two-pass coefficient takes, is off by more than the re-scoring window allows: the
// error of a mean grows with the values' magnitude, that of the sums of squares with its
// square against the spread.
bool ill_conditioned(double n, double lo, double hi, double squares) {
    constexpr double kEps = std::numeric_limits<double>::epsilon();
    const double magnitude = std::max(std::fabs(lo), std::fabs(hi));
    return n * n * kEps * kEps * magnitude * magnitude > 1e-12 * squares;
}

// The guarded coefficient of a set from its moments: the guards (fewer than two rows or
// distinct values, a non-finite value) are exact; r itself is not.
Coefficient coefficient(const Moments& m) {
    if (m.bad > 0 || m.n < 2.0) return {};
    if (!(m.lo_x < m.hi_x) || !(m.lo_y < m.hi_y)) return {};
    if (!(m.sxx > kTinySpread && m.syy > kTinySpread && std::isfinite(m.sxx) && std::isfinite(m.syy)) ||
        ill_conditioned(m.n, m.lo_x, m.hi_x, m.sxx) || ill_conditioned(m.n, m.lo_y, m.hi_y, m.syy))
        return {0.0, false, true};
    const double r = m.sxy / std::sqrt(m.sxx) / std::sqrt(m.syy);
    if (!std::isfinite(r)) return {0.0, false, true};
    return {std::clamp(r, -1.0, 1.0), false, false};
}

// The sets of rows a score takes moments of: every row (proxy), or the privileged and the
// unprivileged rows (correlation). Each row counts in the set `of` names (set 2 holds the
// rows of neither group and is never read); the rows of both groups, when the two group
// values are equal, count in set 0 through `of` and in set 1 through `both`.
struct RowSets {
    std::size_t count = 1;
    std::vector<std::uint8_t> of;
    std::vector<std::size_t> both;

    RowSets(IssueKind kind, std::span<const std::uint8_t> flags) {
        if (kind != IssueKind::correlation) return;
        count = 3;
        of.resize(flags.size());
        for (std::size_t i = 0; i < flags.size(); ++i) {
            const bool privileged = (flags[i] & kPrivileged) != 0,
                       unprivileged = (flags[i] & kUnprivileged) != 0;
            of[i] = privileged ? 0 : unprivileged ? 1 : 2;
            if (privileged && unprivileged) both.push_back(i);
        }
    }
};

// Moments per bucket and set of the rows whose bucket is not negative, at b * sets + set, in
// two passes: deviations are taken from each bucket's own mean.
std::vector<Moments> bucket_moments(std::span<const double> x, std::span<const double> y,
                                    std::span<const std::int32_t> bucket, std::size_t buckets,
                                    const RowSets& sets) {
    const std::size_t width = sets.count;
    std::vector<Moments> out(buckets * width);
    std::vector<double> sum_x(out.size(), 0.0), sum_y(out.size(), 0.0);
    const auto first_pass = [&](std::size_t i, std::size_t k) {
        Moments& m = out[k];
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
            ++m.bad;
            return;
        }
        m.n += 1.0;
        sum_x[k] += x[i];
        sum_y[k] += y[i];
    };
    const auto second_pass = [&](std::size_t i, std::size_t k) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return;
        Moments& m = out[k];
        const double dx = x[i] - m.mean_x, dy = y[i] - m.mean_y;
        m.sxx += dx * dx;
        m.syy += dy * dy;
        m.sxy += dx * dy;
        m.lo_x = std::min(m.lo_x, x[i]);
        m.hi_x = std::max(m.hi_x, x[i]);
        m.lo_y = std::min(m.lo_y, y[i]);
        m.hi_y = std::max(m.hi_y, y[i]);
    };
    const auto sweep = [&](auto&& pass) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (bucket[i] < 0) continue;
            pass(i, static_cast<std::size_t>(bucket[i]) * width + (width == 1 ? 0 : sets.of[i]));
        }
        for (const std::size_t i : sets.both)
            if (bucket[i] >= 0) pass(i, static_cast<std::size_t>(bucket[i]) * width + 1);
    };
    sweep(first_pass);
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (out[k].n == 0.0) continue;
        out[k].mean_x = sum_x[k] / out[k].n;
        out[k].mean_y = sum_y[k] / out[k].n;
    }
    sweep(second_pass);
    return out;
}

// For each value, the number of cuts below it (std::lower_bound), by a search without
// branches over the cuts padded with infinities to a power of two.
void count_cuts_below(std::span<const double> values, std::span<const double> cuts,
                      std::span<std::int32_t> out) {
    const std::size_t width = std::bit_ceil(cuts.size() + 1);
    std::vector<double> padded(width, kInf);
    std::copy(cuts.begin(), cuts.end(), padded.begin());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            out[i] = -1;
            continue;
        }
        std::size_t below = 0;
        for (std::size_t half = width / 2; half > 0; half /= 2)
            below += padded[below + half - 1] < v ? half : 0;
        below += padded[below] < v ? 1 : 0;
        out[i] = static_cast<std::int32_t>(below);
    }
}

// The score of a set from the moments of its rows (proxy) or of its two groups
// (correlation), folded into a candidate's running maximum.
void fold(SplitScore& into, const Coefficient& c) {
    into.score = std::max(into.score, std::fabs(c.r));
    into.exact = into.exact && c.exact;
    into.forced = into.forced || c.forced;
}

void fold(SplitScore& into, const Coefficient& privileged, const Coefficient& unprivileged) {
    into.score = std::max(into.score, std::fabs(privileged.r - unprivileged.r));
    into.exact = into.exact && privileged.exact && unprivileged.exact;
    into.forced = into.forced || privileged.forced || unprivileged.forced;
}

// -- skew ----------------------------------------------------------------------------------

struct GroupCounts {
    std::size_t privileged = 0, privileged_positive = 0, unprivileged = 0, unprivileged_positive = 0;

    void count(std::uint8_t flags) {
        const bool positive = (flags & kPositive) != 0;
        if ((flags & kPrivileged) != 0) {
            privileged += 1;
            privileged_positive += positive;
        }
        if ((flags & kUnprivileged) != 0) {
            unprivileged += 1;
            unprivileged_positive += positive;
        }
    }
    void add(const GroupCounts& o) {
        privileged += o.privileged;
        privileged_positive += o.privileged_positive;
        unprivileged += o.unprivileged;
        unprivileged_positive += o.unprivileged_positive;
    }
    GroupCounts without(const GroupCounts& o) const {
        return {privileged - o.privileged, privileged_positive - o.privileged_positive,
                unprivileged - o.unprivileged, unprivileged_positive - o.unprivileged_positive};
    }
    double skew() const {
        const auto rate = [](std::size_t positive, std::size_t volume) {
            return volume > 0 ? static_cast<double>(positive) / static_cast<double>(volume) : 0.0;
        };
        return std::fabs(rate(unprivileged_positive, unprivileged) - rate(privileged_positive, privileged));
    }
};

}  // namespace

std::vector<std::size_t> scored_columns(const IssueTable& table, std::ptrdiff_t split, bool categorical) {
    std::vector<std::size_t> out;
    if (table.kind == IssueKind::skew) return out;
    if (table.feature >= 0) {
        out.push_back(static_cast<std::size_t>(table.feature));
        return out;
    }
    const std::ptrdiff_t left_out =
        table.kind == IssueKind::correlation ? table.protected_col : (categorical ? split : -1);
    for (std::size_t c = 0; c < table.columns.size(); ++c)
        if (static_cast<std::ptrdiff_t>(c) != left_out) out.push_back(c);
    return out;
}

IssueNode::IssueNode(const IssueTable& table, std::vector<std::size_t> rows)
    : table_(table), rows_(std::move(rows)), dense_(table.columns.size()), loaded_(table.columns.size(), 0) {
    if (!table_.flags.empty()) {
        flags_.resize(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) flags_[i] = table_.flags[rows_[i]];
    }
}

bool IssueNode::load(std::span<const std::size_t> columns) {
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53: below it every integer is a double
    const auto take = [&](const Column& column, std::vector<double>& out, bool& loaded) {
        if (loaded) return true;
        out.resize(rows_.size());
        to_doubles(column, rows_, out);
        loaded = (column.type != ElementType::Int64 && column.type != ElementType::UInt64) ||
                 std::all_of(out.begin(), out.end(), [](double v) { return std::fabs(v) < kExactIntegers; });
        if (!loaded) out.clear();
        return loaded;
    };
    if (table_.kind != IssueKind::skew && !take(table_.y, y_, y_loaded_)) return false;
    for (const std::size_t col : columns) {
        bool loaded = loaded_[col] != 0;
        const bool ok = take(table_.columns[col], dense_[col], loaded);
        loaded_[col] = loaded;
        if (!ok) return false;
    }
    return true;
}

bool IssueNode::has_two_values(std::size_t col) const noexcept {
    bool missing = false, present = false;
    double lo = kInf, hi = -kInf;
    for (const double v : dense_[col]) {
        if (std::isnan(v)) {
            missing = true;
            continue;
        }
        present = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return (present && lo < hi) || (missing && present);
}

Categories IssueNode::factorize(std::size_t col) const {
    const std::vector<double>& v = dense_[col];
    Categories out;
    out.codes.assign(v.size(), -1);
    bool missing_seen = false;
    const auto code_of = [&](std::size_t i, auto&& lookup) {
        if (std::isnan(v[i])) {
            if (!missing_seen) {
                missing_seen = true;
                out.first.push_back(i);
                out.item_codes.push_back(-1);
            }
            return;
        }
        std::int32_t& code = lookup(v[i]);
        if (code < 0) {
            code = static_cast<std::int32_t>(out.count++);
            out.first.push_back(i);
            out.item_codes.push_back(code);
        }
        out.codes[i] = code;
    };

    // Codes and small whole numbers, the usual categorical columns, go through a table. Both
    // passes run without branches: a comparison with a missing value is false, so the range
    // passes it over, and it counts as whole.
    double lo = kInf, hi = -kInf;
    for (const double x : v) {
        lo = x < lo ? x : lo;
        hi = hi < x ? x : hi;
    }
    constexpr double kTableSize = 1 << 16;
    // Every value of such a range converts to int64 and back exactly when it is whole (a wider
    // range takes the general way, which gives the same codes). lo > hi when every value is
    // missing: there is nothing to put in a table.
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    bool whole = lo <= hi && -kExactIntegers < lo && hi < kExactIntegers && hi - lo < kTableSize;
    if (whole) {
        bool fractions = false;
        for (const double x : v) {
            const double present = x == x ? x : 0.0;
            fractions |= static_cast<double>(static_cast<std::int64_t>(present)) != present;
        }
        whole = !fractions;
    }
    if (whole) {
        std::vector<std::int32_t> table(static_cast<std::size_t>(hi - lo) + 1, -1);
        for (std::size_t i = 0; i < v.size(); ++i)
            code_of(i, [&](double x) -> std::int32_t& { return table[static_cast<std::size_t>(x - lo)]; });
        return out;
    }
    std::unordered_map<std::uint64_t, std::int32_t> table;
    for (std::size_t i = 0; i < v.size(); ++i)
        code_of(i, [&](double x) -> std::int32_t& {
            return table.try_emplace(std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x), -1).first->second;
        });
    return out;
}

std::vector<CutScore> IssueNode::score_cuts(std::size_t col, std::span<const double> cuts) const {
    const std::vector<double>& v = dense_[col];
    const std::size_t n = v.size();
    std::size_t ordered = 0;
    while (ordered < cuts.size() && !std::isnan(cuts[ordered])) ++ordered;
    // A not-a-number cut point has no row on either side: every score of it is 0.0.
    std::vector<CutScore> out(cuts.size());
    if (ordered == 0) return out;

    // Bucket b holds the values above cut b - 1 and at most cut b; bucket `ordered` the
    // values above every cut. The lower side of cut j is buckets 0 .. j.
    const std::size_t buckets = ordered + 1;
    std::vector<std::int32_t> bucket(n);
    count_cuts_below(v, cuts.first(ordered), bucket);
    std::vector<std::size_t> rows(buckets, 0);
    for (const std::int32_t b : bucket)
        if (b >= 0) ++rows[static_cast<std::size_t>(b)];
    std::size_t total = 0;
    for (const std::size_t r : rows) total += r;
    for (std::size_t j = 0, lower = 0; j < ordered; ++j) {
        lower += rows[j];
        out[j].lower = lower;
        out[j].upper = total - lower;
    }

    if (table_.kind == IssueKind::skew) {
        std::vector<GroupCounts> counts(buckets);
        for (std::size_t i = 0; i < n; ++i)
            if (bucket[i] >= 0) counts[static_cast<std::size_t>(bucket[i])].count(flags_[i]);
        GroupCounts all;
        for (const GroupCounts& c : counts) all.add(c);
        GroupCounts lower;
        for (std::size_t j = 0; j < ordered; ++j) {
            lower.add(counts[j]);
            const GroupCounts upper = all.without(lower);
            out[j].lower_skew = lower.skew();
            out[j].upper_skew = upper.skew();
            out[j].score = std::max({0.0, out[j].lower_skew, out[j].upper_skew});
        }
        return out;
    }

    // Proxy and correlation: a side of fewer than two rows scores the cut 0.0.
    const std::vector<std::size_t> columns = scored_columns(table_, static_cast<std::ptrdiff_t>(col), false);
    const bool correlation = table_.kind == IssueKind::correlation;
    // The moments of each side and set: lower[j] of buckets 0 .. j, upper[j] of j .. last.
    const RowSets sets(table_.kind, flags_);
    const std::size_t width = sets.count;
    std::vector<Moments> lower(buckets * width), upper((buckets + 1) * width);
    for (const std::size_t c : columns) {
        const std::vector<Moments> moments = bucket_moments(dense_[c], y_, bucket, buckets, sets);
        std::fill(lower.begin(), lower.end(), Moments{});
        std::fill(upper.begin(), upper.end(), Moments{});
        for (std::size_t b = 0; b < buckets; ++b) {
            for (std::size_t g = 0; g < width; ++g) {
                if (b > 0) lower[b * width + g] = lower[(b - 1) * width + g];
                lower[b * width + g].add(moments[b * width + g]);
            }
        }
        for (std::size_t b = buckets; b-- > 0;) {
            for (std::size_t g = 0; g < width; ++g) {
                upper[b * width + g] = upper[(b + 1) * width + g];
                upper[b * width + g].add(moments[b * width + g]);
            }
        }
        for (std::size_t j = 0; j < ordered; ++j) {
            if (out[j].lower < 2 || out[j].upper < 2) continue;
            const Moments* below = &lower[j * width];
            const Moments* above = &upper[(j + 1) * width];
            if (correlation) {
                fold(out[j], coefficient(below[0]), coefficient(below[1]));
                fold(out[j], coefficient(above[0]), coefficient(above[1]));
            } else {
                fold(out[j], coefficient(below[0]));
                fold(out[j], coefficient(above[0]));
            }
        }
    }
    return out;
}

CategoryScore IssueNode::score_categories(std::size_t col, const Categories& categories) const {
    CategoryScore out;
    const std::size_t k = categories.count;
    if (table_.kind == IssueKind::skew) {
        std::vector<GroupCounts> counts(k);
        for (std::size_t i = 0; i < categories.codes.size(); ++i)
            if (categories.codes[i] >= 0)
                counts[static_cast<std::size_t>(categories.codes[i])].count(flags_[i]);
        for (const GroupCounts& c : counts) {
            out.skews.push_back(c.skew());
            out.score = std::max(out.score, out.skews.back());
        }
        return out;
    }
    const bool correlation = table_.kind == IssueKind::correlation;
    const RowSets sets(table_.kind, flags_);
    for (const std::size_t c : scored_columns(table_, static_cast<std::ptrdiff_t>(col), true)) {
        const std::vector<Moments> moments = bucket_moments(dense_[c], y_, categories.codes, k, sets);
        for (std::size_t b = 0; b < k; ++b) {
            if (correlation)
                fold(out, coefficient(moments[b * 3]), coefficient(moments[b * 3 + 1]));
            else
                fold(out, coefficient(moments[b]));
        }
    }
    return out;
}

// -- exact scores --------------------------------------------------------------------------

double IssueNode::exact_side(std::span<const std::size_t> positions,
                             const std::vector<std::size_t>& scored) const {
    if (table_.kind == IssueKind::skew) {
        GroupCounts counts;
        for (const std::size_t p : positions) counts.count(flags_[p]);
        return counts.skew();
    }
    std::vector<unsigned char> x_storage, y_storage;
    // Pearson's r of column c and y over the rows of the last gathered y.
    const auto coefficient_of = [&](std::size_t c, std::span<const std::size_t> rows, const Column& y) {
        return guarded_pearson(gather(table_.columns[c], rows, x_storage), y);
    };
    double best = -kInf;
    if (table_.kind == IssueKind::proxy) {
        std::vector<std::size_t> rows;
        for (const std::size_t p : positions) rows.push_back(rows_[p]);
        const Column y = gather(table_.y, rows, y_storage);
        for (const std::size_t c : scored) best = std::max(best, std::fabs(coefficient_of(c, rows, y)));
        return best;
    }
    std::vector<std::size_t> privileged, unprivileged;
    for (const std::size_t p : positions) {
        if ((flags_[p] & kPrivileged) != 0) privileged.push_back(rows_[p]);
        if ((flags_[p] & kUnprivileged) != 0) unprivileged.push_back(rows_[p]);
    }
    std::vector<unsigned char> y_storage_u;
    const Column y_privileged = gather(table_.y, privileged, y_storage);
    const Column y_unprivileged = gather(table_.y, unprivileged, y_storage_u);
    for (const std::size_t c : scored)
        best = std::max(best, std::fabs(coefficient_of(c, privileged, y_privileged) -
                                        coefficient_of(c, unprivileged, y_unprivileged)));
    return best;
}

double IssueNode::node_score() const {
    std::vector<std::size_t> all(rows_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return exact_side(all, scored_columns(table_, -1, false));
}

CutScore IssueNode::exact_cut(std::size_t col, double cut) const {
    CutScore out;
    std::vector<std::size_t> lower, upper;
    const std::vector<double>& v = dense_[col];
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] <= cut) lower.push_back(i);
        if (v[i] > cut) upper.push_back(i);
    }
    out.lower = lower.size();
    out.upper = upper.size();
    if (table_.kind == IssueKind::skew) {
        out.lower_skew = exact_side(lower, {});
        out.upper_skew = exact_side(upper, {});
        out.score = std::max({0.0, out.lower_skew, out.upper_skew});
        return out;
    }
    if (out.lower < 2 || out.upper < 2) return out;
    const std::vector<std::size_t> scored = scored_columns(table_, static_cast<std::ptrdiff_t>(col), false);
    out.score = std::max({0.0, exact_side(lower, scored), exact_side(upper, scored)});
    return out;
}

CategoryScore IssueNode::exact_categories(std::size_t col, const Categories& categories) const {
    CategoryScore out;
    std::vector<std::vector<std::size_t>> members(categories.count);
    for (std::size_t i = 0; i < categories.codes.size(); ++i)
        if (categories.codes[i] >= 0) members[static_cast<std::size_t>(categories.codes[i])].push_back(i);
    const std::vector<std::size_t> scored = scored_columns(table_, static_cast<std::ptrdiff_t>(col), true);
    for (const auto& positions : members) {
        const double score = exact_side(positions, scored);
        if (table_.kind == IssueKind::skew) out.skews.push_back(score);
        out.score = std::max(out.score, score);
    }
    return out;
}

}  // namespace engine
