#include "engine/segment_stats.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "engine/correlation.hpp"

namespace engine {

namespace {

// Rows are gathered this many at a time for every feature, so a block's rows stay in cache
// while each of their features is read.
constexpr std::size_t kRowBlock = 512;

// The segment's values of every feature, feature-major: out[f * rows + k] is feature f at
// the k-th selected row.
void gather(std::span<const Column> features, std::span<const std::size_t> rows, std::vector<double>& out) {
    const std::size_t m = rows.size();
    out.resize(m * features.size());
    const std::span<double> all(out);
    for (std::size_t begin = 0; begin < m; begin += kRowBlock) {
        const std::size_t count = std::min(kRowBlock, m - begin);
        for (std::size_t f = 0; f < features.size(); ++f)
            to_doubles(features[f], rows.subspan(begin, count), all.subspan(f * m + begin, count));
    }
}

Column view(std::span<const double> values) noexcept { return Column::of(values); }

// The values of `values` at the positions `at`, in that order.
void pick(std::span<const double> values, std::span<const std::size_t> at, std::vector<double>& out) {
    out.resize(at.size());
    for (std::size_t j = 0; j < at.size(); ++j) out[j] = values[at[j]];
}

}  // namespace

void selected_rows(const SegmentRows& segment, std::vector<std::size_t>& out) {
    out.clear();
    if (!segment.by_mask) {
        out.reserve(segment.positions.size());
        for (const std::int64_t position : segment.positions)
            out.push_back(static_cast<std::size_t>(position));
        return;
    }
    // Eight mask bytes at a time: runs of unselected rows are skipped a word at a time, and
    // within a word there is no branch per row, since a mask's rows are often as good as random.
    const std::span<const std::uint8_t> mask = segment.mask;
    out.resize(mask.size());
    std::size_t count = 0, i = 0;
    for (; i + 8 <= mask.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, mask.data() + i, sizeof word);
        if (word == 0) continue;
        for (std::size_t k = 0; k < 8; ++k) {
            out[count] = i + k;
            count += mask[i + k] != 0;
        }
    }
    for (; i < mask.size(); ++i) {
        out[count] = i;
        count += mask[i] != 0;
    }
    out.resize(count);
}

SegmentProfiles profile_segments(std::span<const Column> features, std::span<const SegmentRows> segments,
                                 double min_rows, bool with_means) {
    SegmentProfiles result;
    const std::size_t nf = features.size();
    result.features = nf;
    result.volume.assign(segments.size(), 0);
    result.computed.assign(segments.size(), 0);
    result.means.assign(segments.size() * nf, kNaN);
    std::vector<std::size_t> rows;
    std::vector<double> values;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        selected_rows(segments[s], rows);
        const std::size_t m = rows.size();
        result.volume[s] = m;
        // Compared as the caller compares the count with its threshold; a not-a-number
        // threshold admits no segment.
        if (!(static_cast<double>(m) >= min_rows)) continue;
        result.computed[s] = 1;
        if (!with_means) continue;
        gather(features, rows, values);
        for (std::size_t f = 0; f < nf; ++f) {
            const double sum = numpy_sum(view(std::span<const double>(values).subspan(f * m, m)));
            result.means[s * nf + f] = sum / static_cast<double>(m);
        }
    }
    return result;
}

GroupStatistics group_statistics(std::span<const Column> features, const Column& protected_values,
                                 const Column& labels, std::span<const std::uint8_t> groups,
                                 std::span<const SegmentRows> segments, bool with_correlations) {
    using namespace group_bits;
    GroupStatistics result;
    const std::size_t nf = features.size();
    const std::size_t ns = segments.size();
    result.features = nf;
    for (auto* counts :
         {&result.volume, &result.priv_pos, &result.priv_neg, &result.unpriv_pos, &result.unpriv_neg})
        counts->assign(ns, 0);
    for (auto* values : {&result.proxy, &result.corr_priv, &result.corr_unpriv})
        values->assign(ns * nf, kNaN);

    std::vector<std::size_t> rows, priv_rows, unpriv_rows;
    std::vector<double> values, group_values, protected_rows, label_rows, priv_labels, unpriv_labels;
    const Column protected_column[] = {protected_values};
    const Column label_column[] = {labels};
    for (std::size_t s = 0; s < ns; ++s) {
        selected_rows(segments[s], rows);
        const std::size_t m = rows.size();
        result.volume[s] = m;
        // The four volumes in one pass over the segment's rows, which also lists where each
        // group's rows lie among them (in the segment's order).
        priv_rows.resize(m);
        unpriv_rows.resize(m);
        std::size_t n_priv = 0, n_unpriv = 0;
        std::uint64_t counts[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint8_t bits = groups[rows[k]];
            const bool priv = bits & kPrivileged, unpriv = bits & kUnprivileged;
            const bool pos = bits & kPositive, neg = bits & kNegative;
            counts[0] += priv && pos;
            counts[1] += priv && neg;
            counts[2] += unpriv && pos;
            counts[3] += unpriv && neg;
            priv_rows[n_priv] = k;
            n_priv += priv;
            unpriv_rows[n_unpriv] = k;
            n_unpriv += unpriv;
        }
        priv_rows.resize(n_priv);
        unpriv_rows.resize(n_unpriv);
        result.priv_pos[s] = counts[0];
        result.priv_neg[s] = counts[1];
        result.unpriv_pos[s] = counts[2];
        result.unpriv_neg[s] = counts[3];
        if (!with_correlations) continue;

        // The table is read once; each group's values are then picked from the segment's,
        // one feature at a time while its values are still in cache.
        gather(features, rows, values);
        gather(protected_column, rows, protected_rows);
        gather(label_column, rows, label_rows);
        pick(label_rows, priv_rows, priv_labels);
        pick(label_rows, unpriv_rows, unpriv_labels);
        for (std::size_t f = 0; f < nf; ++f) {
            const std::span<const double> feature = std::span<const double>(values).subspan(f * m, m);
            result.proxy[s * nf + f] = pearson(view(feature), view(protected_rows));
            pick(feature, priv_rows, group_values);
            result.corr_priv[s * nf + f] = pearson(view(group_values), view(priv_labels));
            pick(feature, unpriv_rows, group_values);
            result.corr_unpriv[s * nf + f] = pearson(view(group_values), view(unpriv_labels));
        }
    }
    return result;
}

namespace {

// From this many gathered values on, segments are spread over several threads, at most
// kMaxThreads: each holds a segment's gathered table, so more would cost memory for little.
constexpr std::size_t kParallelValues = std::size_t{1} << 18;
constexpr std::size_t kMaxThreads = 4;

// Calls `work(s, scratch)` once for every segment s < segments, on up to `threads` threads
// that take the next segment as they finish one; each thread has its own `Scratch`. An
// exception of any call is raised again here, after every thread has ended.
template <typename Scratch, typename Work>
void each_segment(std::size_t segments, std::size_t threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto worker = [&] {
        Scratch scratch;
        try {
            for (std::size_t s = next++; s < segments; s = next++) work(s, scratch);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) failure = std::current_exception();
            next = segments;
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

std::size_t threads_for(std::size_t values, std::size_t segments) {
    if (values < kParallelValues || segments < 2) return 1;
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::min({cores, kMaxThreads, segments, values / (kParallelValues / 2)});
}

}  // namespace

SegmentCorrelations segment_correlations(std::span<const Column> features, const Column& series,
                                         std::span<const SegmentRows> segments) {
    SegmentCorrelations result;
    const std::size_t nf = features.size();
    result.features = nf;
    result.volume.assign(segments.size(), 0);
    result.values.assign(segments.size() * nf, kNaN);
    std::size_t values = 0;
    for (const SegmentRows& segment : segments)
        values += (segment.by_mask ? segment.mask.size() : segment.positions.size()) * (nf + 1);

    struct Scratch {
        std::vector<std::size_t> rows;
        std::vector<double> values, series_rows;
    };
    const Column series_column[] = {series};
    // Each segment is computed whole by one thread into its own slots, so the results do not
    // depend on the number of threads.
    each_segment<Scratch>(
        segments.size(), threads_for(values, segments.size()), [&](std::size_t s, Scratch& scratch) {
            selected_rows(segments[s], scratch.rows);
            const std::size_t m = scratch.rows.size();
            result.volume[s] = m;
            gather(features, scratch.rows, scratch.values);
            gather(series_column, scratch.rows, scratch.series_rows);
            const std::span<const double> all(scratch.values);
            for (std::size_t f = 0; f < nf; ++f)
                result.values[s * nf + f] = pearson(view(all.subspan(f * m, m)), view(scratch.series_rows));
        });
    return result;
}

void descending_ranks(std::span<const double> values, std::span<double> out) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = kNaN;
        if (!std::isnan(values[i])) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin + 1;
        while (end < order.size() && values[order[end]] == values[order[begin]]) ++end;
        // pandas' average: the sum of the occupied ranks over the number of tied values.
        double sum = 0.0;
        for (std::size_t k = begin; k < end; ++k) sum += static_cast<double>(k + 1);
        for (std::size_t k = begin; k < end; ++k) out[order[k]] = sum / static_cast<double>(end - begin);
        begin = end;
    }
}

std::vector<std::size_t> stable_order(std::span<const OrderKey> keys, std::vector<std::size_t> rows) {
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        for (const OrderKey& key : keys) {
            const double x = key.values[a], y = key.values[b];
            const bool x_missing = std::isnan(x), y_missing = std::isnan(y);
            if (x_missing || y_missing) {
                if (x_missing != y_missing) return y_missing;
                continue;
            }
            if (x != y) return key.ascending ? x < y : x > y;
        }
        return false;
    });
    return rows;
}

}  // namespace engine
