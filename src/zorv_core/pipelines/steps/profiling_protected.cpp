// ProtectedStatsStep: per-segment group statistics and the issue tests.
#include <cmath>
#include <functional>

#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/profiling.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps::profiling {

namespace {

namespace bits = engine::group_bits;

// The step's settings as the tests compare with them.
struct Settings {
    // Each threshold is read through real_setting with the comparison it later enters. When there
    // are no segments, execute uses Settings{}, so every field is then zero, because no test reads
    // them.
    double sampling, skew, correlation, proxy, group;
};

Settings read_settings(const py::object& self) {
    return {
        real_setting(self.attr("sampling_threshold"), "<"), real_setting(self.attr("skew_threshold"), ">"),
        real_setting(self.attr("correlation_threshold"), "<"),
        real_setting(self.attr("proxy_threshold"), ">"), real_setting(self.attr("group_threshold"), ">=")};
}

// The inputs of the three passes: the training arrays, each row's group and outcome bits
// (NumPy's elementwise comparisons with the bias parameters), and the segments.
struct Inputs {
    // The training features, labels and protected values, and the column names. They stay None
    // when the segment map is empty.
    py::object x, y, p, names;
    // The count of column names. It is the stride of every per-pair array: pair k = s * features +
    // i, so with 3 features, segment 2, feature 1 sits at k = 7.
    std::size_t features = 0;
    // One byte per training row. read_inputs sets bit 1 for privileged, 2 for unprivileged, 4 for
    // positive outcome and 8 for negative outcome, in the order of its tests. A privileged row
    // with a positive label holds 1 | 4 = 5.
    py::array_t<std::uint8_t> groups;
    Segments segments;
};

// Compares values with value elementwise and casts the result to bool. It then broadcasts to
// n_rows, so a single result becomes n_rows equal flags and a length that does not fit raises from
// broadcast_to.
py::object equal_rows(const py::object& values, const py::object& value, std::size_t n_rows) {
    py::object equal =
        support::lazy_attr<"numpy", "asarray">()(values.attr("__eq__")(value), py::arg("dtype") = "bool");
    return support::lazy_attr<"numpy", "broadcast_to">()(equal, py::make_tuple(n_rows));
}

// Only a non-empty segment map makes this read the dataset and bias parameters. Otherwise the
// arrays stay None, features stays 0 and read_segments gets zero rows.
Inputs read_inputs(const py::object& store) {
    Inputs in;
    py::object segment_map = store.attr(keys::kSegmentLabels);
    std::size_t n_rows = 0;
    if (py::len(segment_map)) {
        py::object dataset = store.attr(keys::kDataset);
        py::object params = store.attr(keys::kBiasParams);
        // One label and one protected value per row, before anything reads them: a single
        // value would pass the comparisons below by broadcasting.
        TrainingArrays training = checked_training_arrays(dataset);
        in.x = training.x;
        in.y = training.y;
        in.p = training.protected_;
        in.names = dataset.attr("get_dataset_column_names")();
        in.features = py::len(in.names);
        n_rows = training.rows;
        // The position in this list fixes the bit each test sets: 1, 2, 4, 8.
        const std::pair<const char*, py::object> tests[] = {{"privileged", in.p},
                                                            {"unprivileged", in.p},
                                                            {"positive_outcome_label", in.y},
                                                            {"negative_outcome_label", in.y}};
        // Starts as the Python int 0, so the first | with a NumPy array yields an array.
        py::object combined = py::int_(0);
        int bit = 1;
        for (const auto& [param, values] : tests) {
            py::object equal = equal_rows(values, params.attr(param), n_rows);
            // Each equality becomes 0 or the test's bit, and the OR merges it into the row's byte.
            combined = combined | (equal.attr("astype")("uint8") * py::int_(bit));
            bit <<= 1;
        }
        in.groups = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(combined);
    }
    // Runs even without a segment map, so the segments exist (possibly empty) for every later
    // pass.
    in.segments = read_segments(segment_map, n_rows);
    return in;
}

// The coefficients through NumPy, for tables the engine does not read (texts, objects):
// numpy.corrcoef on each selection, raising what it raises.
void numpy_coefficients(const Inputs& in, engine::GroupStatistics& stats) {
    // Fills the three coefficient arrays pair by pair. Each coefficient is element [0, 1] of
    // numpy.corrcoef on two selections, and any exception NumPy raises leaves this function.
    const py::object& corrcoef = support::lazy_attr<"numpy", "corrcoef">();
    const py::object& flatnonzero = support::lazy_attr<"numpy", "flatnonzero">();
    const py::slice all{py::none(), py::none(), py::none()};
    auto coefficient = [&](const py::object& a, const py::object& b) {
        return py::float_(corrcoef(a, b)[py::make_tuple(0, 1)]).cast<double>();
    };
    for (std::size_t s = 0; s < in.segments.size(); ++s) {
        std::vector<std::size_t> rows;
        engine::selected_rows(in.segments.rows[s], rows);
        // The segment's row positions go into one int64 array, so each training array is selected
        // with a single fancy index.
        py::array_t<std::int64_t> at(static_cast<py::ssize_t>(rows.size()));
        std::copy(rows.begin(), rows.end(), at.mutable_data());
        py::object xs = in.x[at], ps = in.p[at], ys = in.y[at], group = in.groups[at];
        // flatnonzero gives positions within the segment's selection, so priv and unpriv index xs
        // and ys, not the whole table.
        py::object priv = flatnonzero(group & py::int_(bits::kPrivileged));
        py::object unpriv = flatnonzero(group & py::int_(bits::kUnprivileged));
        for (std::size_t i = 0; i < in.features; ++i) {
            py::object column = xs[py::make_tuple(all, i)];
            const std::size_t k = s * in.features + i;
            // The proxy coefficient uses all of the segment's rows. The two label coefficients use
            // only the rows of one group each.
            stats.proxy[k] = coefficient(column, ps);
            stats.corr_priv[k] = coefficient(column[priv], ys[priv]);
            stats.corr_unpriv[k] = coefficient(column[unpriv], ys[unpriv]);
        }
    }
}

// The engine path runs only when it can read the features, protected values and labels, and has at
// least as many columns as names. Without segments, none of the engine readers is called.
engine::GroupStatistics statistics(const Inputs& in) {
    engine::GroupStatistics stats;
    const auto features = in.segments.size() ? engine_features(in.x) : std::nullopt;
    const auto p = in.segments.size() ? engine_column(in.p) : std::nullopt;
    const auto y = in.segments.size() ? engine_column(in.y) : std::nullopt;
    // More feature names than columns: NumPy's selection raises its index error.
    const bool in_engine = features && p && y && features->columns.size() >= in.features;
    // Empty when no segment map was read, since groups is then a null array.
    const std::span<const std::uint8_t> groups(in.groups ? in.groups.data() : nullptr,
                                               in.groups ? static_cast<std::size_t>(in.groups.size()) : 0);
    const std::vector<engine::Column> none;
    // The workload handed to without_gil: rows read, times features + 1 on the engine path, else
    // times 1.
    const std::size_t work = rows_read(in.segments.rows) * (in_engine ? in.features + 1 : 1);
    stats = support::without_gil(work, [&] {
        return engine::group_statistics(
            in_engine ? std::span(features->columns).first(in.features) : std::span(none),
            in_engine ? p->column : engine::Column{}, in_engine ? y->column : engine::Column{}, groups,
            in.segments.rows, in_engine);
    });
    // On the NumPy path the engine gets no feature columns. The coefficient arrays are then sized
    // segments × features, filled with NaN and overwritten by numpy_coefficients.
    if (!in_engine) {
        stats.features = in.features;
        for (auto* values : {&stats.proxy, &stats.corr_priv, &stats.corr_unpriv})
            values->assign(in.segments.size() * in.features, engine::kNaN);
        numpy_coefficients(in, stats);
    }
    return stats;
}

// Step 2: the sample-size and skew words of one segment.
void sample_issues(std::uint64_t pp, std::uint64_t pn, std::uint64_t up, std::uint64_t un,
                   const Settings& settings, const char*& issue1, const char*& issue2, const char*& issue3) {
    // Any empty group and outcome combination yields missing_sample for all three words. Returning
    // here also keeps the rates below from dividing by zero.
    if (pp == 0 || pn == 0 || up == 0 || un == 0) {
        issue1 = issue2 = issue3 = "missing_sample";
        return;
    }
    issue1 = "no_issue";
    // Group totals. With p = 300 and u = 100, unpriv_index = 100 * (1 - 200 / 400) = 50 and
    // priv_index = 150.
    const double p = static_cast<double>(pp + pn), u = static_cast<double>(up + un);
    // In this order of operations, as the volume indexes are defined.
    const double unpriv_index = 100.0 * (1.0 + (u - p) / (u + p));
    const double priv_index = 100.0 * (1.0 + (p - u) / (u + p));
    // The two indexes always sum to 200. The unprivileged test comes first: with sampling 80 the
    // example above gives low_unpriv_sample.
    issue2 = unpriv_index < settings.sampling ? "low_unpriv_sample"
             : priv_index < settings.sampling ? "low_priv_sample"
                                              : "no_issue";
    // Positive-outcome rates per group. For example, up = 60 of u = 100 gives 0.6 and pp = 120 of
    // p = 300 gives 0.4. A difference of 0.2 against skew 0.2 is not greater, so the word is
    // no_issue.
    const double unpriv_rate = static_cast<double>(up) / u, priv_rate = static_cast<double>(pp) / p;
    issue3 = unpriv_rate - priv_rate > settings.skew   ? "skewed_priv_sample"
             : priv_rate - unpriv_rate > settings.skew ? "skewed_unpriv_sample"
                                                       : "no_issue";
}

// A pass's table over (segment, feature) rows, built column by column.
struct PairTable {
    // The segment position of each row. Rows of one segment are adjacent, in feature order.
    std::vector<std::size_t> ids;
    py::list names;
    // Pointers to the k*Issue constants. issue_features compares them by address, so issue
    // callbacks must return those constants.
    std::vector<const char*> issues;
    std::vector<std::int64_t> volume;
    // The rank of the row's value among its segment's features, from descending_ranks.
    std::vector<double> rank;
};

// A table of zero rows gets a plain empty list in place of the column.
py::object pair_column(std::size_t rows, py::object values) { return rows ? values : py::object(py::list()); }

py::list segment_column(const Inputs& in, const std::vector<std::size_t>& ids) {
    py::list out(ids.size());
    for (std::size_t r = 0; r < ids.size(); ++r) out[r] = in.segments.labels[ids[r]];
    return out;
}

// Step 3 and 4's rows, ranks and issue words; `values` holds one or more value columns.
PairTable pair_table(const Inputs& in, const engine::GroupStatistics& stats,
                     const std::vector<double>& ranked,
                     const std::function<const char*(std::size_t)>& issue) {
    // Builds segments × features rows. Each segment's ranks come from its own slice of ranked, so
    // ranks restart per segment.
    PairTable table;
    const std::size_t nf = in.features;
    for (std::size_t s = 0; s < in.segments.size(); ++s) {
        std::vector<double> ranks(nf);
        engine::descending_ranks(std::span<const double>(ranked).subspan(s * nf, nf), ranks);
        for (std::size_t i = 0; i < nf; ++i) {
            table.ids.push_back(s);
            table.names.append(in.names[py::int_(i)]);
            table.issues.push_back(issue(s * nf + i));
            table.volume.push_back(static_cast<std::int64_t>(stats.volume[s]));
            table.rank.push_back(ranks[i]);
        }
    }
    return table;
}

// The table's rows in the given order, and those of them with enough rows.
struct Sorted {
    // table holds the frame's rows in sorted order. clean holds those of them whose group volume
    // reaches the threshold.
    py::object table, clean;
    // Row indices of the PairTable, in sorted order.
    std::vector<std::size_t> order;
};

Sorted sort_pairs(const Inputs& in, const PairTable& pairs, py::object frame, bool ascending,
                  double threshold) {
    // A per-row sort key for the segment, taken from the labels.
    const std::vector<double> places = row_label_places(in.segments.labels, pairs.ids);
    std::vector<std::size_t> rows(pairs.ids.size());
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = r;
    // Segment first, then rank, both in the same direction. stable_order keeps the table's own
    // order on ties.
    const engine::OrderKey keys[] = {{places, ascending}, {pairs.rank, ascending}};
    Sorted sorted;
    sorted.order = engine::stable_order(keys, rows);
    sorted.table = take_rows(frame, sorted.order);
    std::vector<std::size_t> kept;
    // kept holds positions in sorted.table, not PairTable row indices, because clean is taken from
    // the sorted table.
    for (std::size_t k = 0; k < sorted.order.size(); ++k)
        if (static_cast<double>(pairs.volume[sorted.order[k]]) >= threshold) kept.push_back(k);
    sorted.clean = take_rows(sorted.table, kept);
    return sorted;
}

// The features of each segment whose issue word is `word`, in the sorted table's order.
std::vector<std::vector<py::object>> issue_features(const Inputs& in, const PairTable& pairs,
                                                    const Sorted& sorted, const char* word) {
    // Indexed by segment position. Features are appended in sorted order, so each list follows the
    // report's ordering.
    std::vector<std::vector<py::object>> out(in.segments.size());
    for (const std::size_t r : sorted.order)
        if (pairs.issues[r] == word) out[pairs.ids[r]].push_back(pairs.names[r]);
    return out;
}

const char* const kProxyIssue = "proxy_issue";
const char* const kCorrelationIssue = "correlation_issue";
const char* const kNoIssue = "no_issue";

struct Tables {
    py::object sampling_clean, proxy_clean, corr_clean;
    IssueInputs issues;
};

// Makes one sampling row per segment of the map, in map order, and sets up the issue inputs that
// the later passes and limited_features extend. The clean table keeps only segments with enough
// rows.
Tables sampling_pass(const Inputs& in, const engine::GroupStatistics& stats, const Settings& settings) {
    Tables tables;
    auto& issues = tables.issues;
    const std::size_t ns = in.segments.size();
    issues.labels = in.segments.labels;
    issues.map_segments = ns;
    issues.sample_issue1.resize(ns);
    issues.sample_issue2.resize(ns);
    issues.sample_issue3.resize(ns);
    std::vector<std::int64_t> volume(ns), pp(ns), pn(ns), up(ns), un(ns);
    // Every count is present, so int_or_float_array gets all ones.
    std::vector<std::uint8_t> complete(ns, 1);
    std::vector<std::size_t> kept;
    for (std::size_t s = 0; s < ns; ++s) {
        sample_issues(stats.priv_pos[s], stats.priv_neg[s], stats.unpriv_pos[s], stats.unpriv_neg[s],
                      settings, issues.sample_issue1[s], issues.sample_issue2[s], issues.sample_issue3[s]);
        volume[s] = static_cast<std::int64_t>(stats.volume[s]);
        pp[s] = static_cast<std::int64_t>(stats.priv_pos[s]);
        pn[s] = static_cast<std::int64_t>(stats.priv_neg[s]);
        up[s] = static_cast<std::int64_t>(stats.unpriv_pos[s]);
        un[s] = static_cast<std::int64_t>(stats.unpriv_neg[s]);
        // With group 1000, a segment of 999 rows becomes low_volume_group and is left out of
        // sampling_clean.
        const bool enough = static_cast<double>(volume[s]) >= settings.group;
        issues.volume_issue.push_back(enough ? "no_volume_issue" : "low_volume_group");
        if (enough) kept.push_back(s);
    }
    py::object sampling = make_frame({
        {"segment", pair_column(ns, segment_column(in,
                                                   [&] {
                                                       std::vector<std::size_t> ids(ns);
                                                       for (std::size_t s = 0; s < ns; ++s) ids[s] = s;
                                                       return ids;
                                                   }()))},
        {"vol_priv_pos", pair_column(ns, int_or_float_array(pp, complete))},
        {"vol_priv_neg", pair_column(ns, int_or_float_array(pn, complete))},
        {"vol_unpriv_pos", pair_column(ns, int_or_float_array(up, complete))},
        {"vol_unpriv_neg", pair_column(ns, int_or_float_array(un, complete))},
        {"sample_issue1", pair_column(ns, text_list(issues.sample_issue1))},
        {"sample_issue2", pair_column(ns, text_list(issues.sample_issue2))},
        {"sample_issue3", pair_column(ns, text_list(issues.sample_issue3))},
        {"group_volume", pair_column(ns, int_or_float_array(volume, complete))},
    });
    tables.sampling_clean = take_rows(sampling, kept);
    return tables;
}

void proxy_pass(const Inputs& in, const engine::GroupStatistics& stats, const Settings& settings,
                Tables& tables) {
    // Proxy test on the absolute coefficient, strictly greater. A NaN coefficient compares false
    // and becomes no_issue.
    const PairTable pairs = pair_table(in, stats, stats.proxy, [&](std::size_t k) {
        return std::fabs(stats.proxy[k]) > settings.proxy ? kProxyIssue : kNoIssue;
    });
    const std::size_t n = pairs.ids.size();
    py::object frame = make_frame({
        {"segment", pair_column(n, segment_column(in, pairs.ids))},
        {"feature_name", pair_column(n, pairs.names)},
        {"correlation", pair_column(n, float_array(stats.proxy))},
        {"proxy_issue", pair_column(n, text_list(pairs.issues))},
        {"group_volume", pair_column(n, int_or_float_array(pairs.volume, std::vector<std::uint8_t>(n, 1)))},
        {"rank_proxy", float_array(pairs.rank)},
    });
    // Sorted ascending by segment and rank.
    const Sorted sorted = sort_pairs(in, pairs, frame, true, settings.group);
    tables.proxy_clean = sorted.clean;
    tables.issues.proxy_features = issue_features(in, pairs, sorted, kProxyIssue);
}

void correlation_pass(const Inputs& in, const engine::GroupStatistics& stats, const Settings& settings,
                      Tables& tables) {
    // The absolute difference per pair. It is NaN when either coefficient is NaN.
    std::vector<double> difference(stats.corr_priv.size());
    for (std::size_t k = 0; k < difference.size(); ++k)
        difference[k] = std::fabs(stats.corr_unpriv[k] - stats.corr_priv[k]);
    // A difference that is not a number is no issue, as for the proxy test.
    const PairTable pairs = pair_table(in, stats, difference, [&](std::size_t k) {
        // Unlike the proxy test, equality with the threshold already counts as an issue.
        return difference[k] >= settings.correlation ? kCorrelationIssue : kNoIssue;
    });
    const std::size_t n = pairs.ids.size();
    py::object frame = make_frame({
        {"segment", pair_column(n, segment_column(in, pairs.ids))},
        {"feature_name", pair_column(n, pairs.names)},
        {"corr_privileged", pair_column(n, float_array(stats.corr_priv))},
        {"corr_unprivileged", pair_column(n, float_array(stats.corr_unpriv))},
        {"correlation_difference", pair_column(n, float_array(difference))},
        {"correlation_issue", pair_column(n, text_list(pairs.issues))},
        {"group_volume", pair_column(n, int_or_float_array(pairs.volume, std::vector<std::uint8_t>(n, 1)))},
        {"rank_corr_diff", float_array(pairs.rank)},
    });
    // Sorted descending by segment and rank, the reverse of the proxy table.
    const Sorted sorted = sort_pairs(in, pairs, frame, false, settings.group);
    tables.corr_clean = sorted.clean;
    tables.issues.corr_features = issue_features(in, pairs, sorted, kCorrelationIssue);
}

// Step 5: the limited-features test on every entry of the bias map, compared as pandas
// compares the column with the threshold.
void limited_features(const py::object& self, const py::object& bias_map, Tables& tables) {
    // Maps each bias-map label to its segment position. A label the segment map lacks is appended
    // to issues.labels, with an id at or past map_segments.
    auto& issues = tables.issues;
    py::dict ids;
    for (std::size_t s = 0; s < issues.map_segments; ++s) ids[issues.labels[s]] = py::int_(s);
    py::list labels, values;
    for (py::handle item : bias_map.attr("items")()) {
        auto entry = support::unpack(item, 2);
        labels.append(entry[0]);
        values.append(entry[1]);
        // A failed lookup (for example an unhashable label) raises. A plain miss returns null with
        // no error set.
        PyObject* id = PyDict_GetItemWithError(ids.ptr(), entry[0].ptr());
        if (!id && PyErr_Occurred()) throw py::error_already_set();
        if (id) {
            issues.bias_ids.push_back(py::reinterpret_borrow<py::int_>(id).cast<std::size_t>());
        } else {
            issues.bias_ids.push_back(issues.labels.size());
            issues.labels.push_back(entry[0]);
        }
    }
    // dtype=None lets pandas infer the column's type. The comparison then follows pandas' rules
    // for that type, and the k-th flag belongs to the k-th bias entry in iteration order.
    py::object column = support::lazy_attr<"pandas", "Series">()(values, py::arg("dtype") = py::none());
    py::object flagged = column.attr("__gt__")(self.attr("limited_features_threshold")).attr("to_numpy")();
    for (std::size_t k = 0; k < issues.bias_ids.size(); ++k)
        issues.bias_flagged.push_back(support::truthy(flagged[py::int_(k)]));
}

// Order matters: sampling_pass creates the tables and issue labels, the proxy and correlation
// passes add their issue features, and limited_features appends bias-only labels. assemble_issues
// reads the result only after all of these.
py::object protected_stats_step_execute(py::object self, py::object /*log*/, py::object pipeline) {
    record_thresholds(pipeline, "ProtectedStatsStep",
                      {{"group_threshold", self.attr("group_threshold")},
                       {"sampling_threshold", self.attr("sampling_threshold")},
                       {"skew_threshold", self.attr("skew_threshold")},
                       {"correlation_threshold", self.attr("correlation_threshold")},
                       {"limited_features_threshold", self.attr("limited_features_threshold")},
                       {"proxy_threshold", self.attr("proxy_threshold")}});
    py::object store = pipeline.attr("store");
    const Inputs in = read_inputs(store);
    // The settings are compared only with the values of segments; without any, nothing is.
    const Settings settings = in.segments.size() ? read_settings(self) : Settings{};
    const engine::GroupStatistics stats = statistics(in);
    Tables tables = sampling_pass(in, stats, settings);
    proxy_pass(in, stats, settings, tables);
    correlation_pass(in, stats, settings, tables);
    limited_features(self, store.attr(keys::kSegmentBiasMetrics), tables);
    const IssueResults issues = assemble_issues(tables.issues);

    auto split = [](const py::object& frame) { return frame.attr("to_json")(py::arg("orient") = "split"); };
    // Matches the six kinds of issue listed in the class docstring.
    store.attr(keys::kNrIssuesTested) = py::int_(6);
    store.attr(keys::kSamplingDataframeClean) = tables.sampling_clean;
    store.attr(keys::kSamplingJson) = split(tables.sampling_clean);
    store.attr(keys::kProxyDataframeClean) = tables.proxy_clean;
    store.attr(keys::kProxyJson) = split(tables.proxy_clean);
    store.attr(keys::kCorrDataframeClean) = tables.corr_clean;
    store.attr(keys::kCorrJson) = split(tables.corr_clean);
    store.attr(keys::kIssuesDataframeFinal) = issues.issues_dataframe_final;
    store.attr(keys::kIssuesJson) = issues.issues_json;
    store.attr(keys::kIssuesSummary) = issues.issues_summary;
    store.attr(keys::kIssuesSummaryJson) = issues.issues_summary_json;
    return py::none();
}

}  // namespace

}  // namespace zorv::steps::profiling

namespace zorv::steps {

// Registers the class with its default thresholds. execute takes log and pipeline and ignores log.
void define_protected_stats_step(py::module_& m) {
    step_class(m, "ProtectedStatsStep",
               "Test every segment for the issues its privileged and unprivileged groups can have.\n"
               "\n"
               "Six kinds of issue are tested: a group and outcome combination without rows or one\n"
               "group much smaller than the other (`sampling_threshold`, a volume index around 100),\n"
               "positive-outcome rates that differ by more than `skew_threshold`, features whose\n"
               "correlations with the label differ between the groups by at least\n"
               "`correlation_threshold`, features whose absolute correlation with the protected\n"
               "attribute exceeds `proxy_threshold` (proxies), a bias-metric difference above\n"
               "`limited_features_threshold`, and fewer training rows than `group_threshold`.\n"
               "\n"
               ":param sampling_threshold: volume index below which a group is under-sampled (default 80)\n"
               ":param skew_threshold: largest allowed difference of positive-outcome rates (default 0.2)\n"
               ":param limited_features_threshold: bias difference above which a segment has a\n"
               "    limited-features issue (default 0.2)\n"
               ":param correlation_threshold: smallest difference of the groups' feature-to-label\n"
               "    correlations that is an issue (default 0.2)\n"
               ":param proxy_threshold: absolute feature-to-protected correlation above which a feature\n"
               "    is a proxy (default 0.5)\n"
               ":param group_threshold: fewest training rows a segment needs (default 1000)\n"
               "\n"
               "Stores the report tables `sampling_dataframe_clean`, `proxy_dataframe_clean`,\n"
               "`corr_dataframe_clean` with their JSON texts, the issue list `issues_dataframe_final`\n"
               "(`issues_json`), the summary `issues_summary` (`issues__summary_json`) and\n"
               "`nr_issues_tested`.")
        .init(keeps_arguments(param("sampling_threshold", 80), param("skew_threshold", 0.2),
                              param("limited_features_threshold", 0.2), param("correlation_threshold", 0.2),
                              param("proxy_threshold", 0.5), param("group_threshold", kGroupThreshold)))
        .method("execute", &profiling::protected_stats_step_execute, py::arg("log"), py::arg("pipeline"))
        .build();
}

}  // namespace zorv::steps
