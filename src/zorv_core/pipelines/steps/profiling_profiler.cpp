// ProfilerStep: every segment's features against the whole training set.
#include <algorithm>
#include <cmath>

#include "engine/correlation.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/profiling.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps::profiling {

namespace {

const char* const kTop5Columns[] = {"segment",
                                    "feature_name",
                                    "feature_segment_statistic",
                                    "feature_segment_index",
                                    "comparison_with_average",
                                    "group_volume"};

// One profile row per (segment, feature), held column-wise; rows of a segment are adjacent.
struct Profile {
    std::vector<std::size_t> segment;  // position in the segment map
    std::vector<py::object> feature;
    std::vector<double> all_statistic, segment_statistic, rank;
    std::vector<std::int64_t> index, ranking, volume;
    std::vector<std::uint8_t> has_index;
    std::vector<const char*> comparison;
    std::size_t size() const { return segment.size(); }
};

// Whether a warning filter in use turns a RuntimeWarning into an error. The filters are read
// now: `warnings.catch_warnings()` puts a copy in their place for the length of its block.
// An entry that is not a filter this code can read counts as one that may raise, so the
// failures are then found by running SciPy's entropy itself.
bool warning_filters_may_raise() {
    const py::object filters = support::module_state<"warnings", "filters">();
    if (!PyList_Check(filters.ptr())) return true;
    for (const py::object& filter : support::list_items(filters)) {
        if (!PyTuple_Check(filter.ptr()) || PyTuple_GET_SIZE(filter.ptr()) != 5) return true;
        PyObject* action = PyTuple_GET_ITEM(filter.ptr(), 0);
        if (!PyUnicode_Check(action)) return true;
        if (PyUnicode_CompareWithASCIIString(action, "error") != 0) continue;
        const int matches = PyObject_IsSubclass(PyExc_RuntimeWarning, PyTuple_GET_ITEM(filter.ptr(), 2));
        if (matches < 0) PyErr_Clear();
        if (matches != 0) return true;
    }
    return false;
}

// Whether SciPy's entropy could raise on a numeric column: only when NumPy's error state
// or the warning filters turn a floating-point warning into an error.
bool entropy_may_raise() {
    py::dict state = support::lazy_attr<"numpy", "geterr">()();
    for (auto item : state) {
        const std::string mode = py::str(item.second);
        if (mode == "raise" || mode == "call") return true;
    }
    if (py::str(state["under"]).cast<std::string>() != "ignore") return true;
    return warning_filters_may_raise();
}

// The entropy failures, recorded by running SciPy's entropy on every pair the way the
// profile defines it. Needed only where it can fail: a table that is not numeric, or an
// error state that raises on floating-point warnings; otherwise no pair can fail.
void record_entropy_failures(const py::object& x, const py::object& names, const Segments& segments,
                             const std::vector<std::uint8_t>& computed, py::list& failed,
                             py::list& relative_failed) {
    const py::object& entropy = support::lazy_attr<"scipy.stats", "entropy">();
    const std::size_t nf = py::len(names);
    const py::slice all{py::none(), py::none(), py::none()};
    std::vector<py::object> whole(nf);
    std::vector<std::uint8_t> whole_failed(nf, 0);
    for (std::size_t i = 0; i < nf; ++i) {
        try {
            whole[i] = entropy(x[py::make_tuple(all, i)]);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            whole_failed[i] = 1;
        }
    }
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (!computed[s]) continue;
        py::object rows = x[segments.keep_alive[s]];
        for (std::size_t i = 0; i < nf; ++i) {
            py::tuple pair = py::make_tuple(segments.labels[s], names[py::int_(i)]);
            py::object value;
            try {
                value = entropy(rows[py::make_tuple(all, i)]);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_Exception)) throw;
                failed.append(pair);
            }
            try {
                if (!value || whole_failed[i]) {
                    relative_failed.append(pair);
                    continue;
                }
                py::object ratio =
                    py::reinterpret_steal<py::object>(PyNumber_TrueDivide(value.ptr(), whole[i].ptr()));
                if (!ratio) throw py::error_already_set();
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_Exception)) throw;
                relative_failed.append(pair);
            }
        }
    }
}

// The statistic of every computed segment's features and of every whole column: the
// engine's means when the statistic is NumPy's mean over a float64 table, else the
// statistic called on each segment's rows (selected once per segment).
void statistics(const py::object& metric, const py::object& x, std::size_t nf, const Segments& segments,
                const std::optional<Features>& features, engine::SegmentProfiles& profiles,
                std::vector<double>& whole) {
    const py::slice all{py::none(), py::none(), py::none()};
    whole.assign(nf, engine::kNaN);
    // The statistic is taken only for the pairs of segments that are profiled.
    if (std::none_of(profiles.computed.begin(), profiles.computed.end(),
                     [](std::uint8_t c) { return c != 0; }))
        return;
    // More feature names than columns: NumPy's selection raises its index error.
    const bool engine_means = metric.is(support::lazy_attr<"numpy", "mean">()) && features &&
                              features->columns.size() >= nf &&
                              py::reinterpret_borrow<py::array>(x).dtype().equal(py::dtype::of<double>());
    if (engine_means) {
        for (std::size_t i = 0; i < nf; ++i)
            whole[i] =
                engine::numpy_sum(features->columns[i]) / static_cast<double>(features->columns[i].size);
        // Means of the computed segments: a second pass, now that their sizes are known.
        std::vector<engine::SegmentRows> chosen;
        std::vector<std::size_t> at;
        for (std::size_t s = 0; s < segments.size(); ++s)
            if (profiles.computed[s]) {
                chosen.push_back(segments.rows[s]);
                at.push_back(s);
            }
        const engine::SegmentProfiles means = support::without_gil(rows_read(chosen) * (nf + 1), [&] {
            return engine::profile_segments(std::span(features->columns).first(nf), chosen, 0.0, true);
        });
        for (std::size_t k = 0; k < at.size(); ++k)
            std::copy_n(means.means.begin() + static_cast<std::ptrdiff_t>(k * nf), nf,
                        profiles.means.begin() + static_cast<std::ptrdiff_t>(at[k] * nf));
        return;
    }
    for (std::size_t i = 0; i < nf; ++i)
        whole[i] = py::float_(metric(x[py::make_tuple(all, i)])).cast<double>();
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (!profiles.computed[s]) continue;
        py::object rows = x[segments.keep_alive[s]];
        for (std::size_t i = 0; i < nf; ++i)
            profiles.means[s * nf + i] = py::float_(metric(rows[py::make_tuple(all, i)])).cast<double>();
    }
}

// Steps 3 and 4: the rows of every segment with enough training rows.
Profile profile_rows(const py::object& self, const Segments& segments, const py::object& x,
                     const py::object& names, py::list& failed, py::list& relative_failed) {
    if (!segments.size()) return {};
    const double threshold = real_setting(self.attr("group_threshold"), ">=");
    const double band = real_setting(self.attr("index_threshold"), "+");
    const double upper = 100.0 + band, lower = 100.0 - band;
    const std::size_t nf = py::len(names);
    const auto features = engine_features(x);

    engine::SegmentProfiles profiles = support::without_gil(rows_read(segments.rows), [&] {
        return engine::profile_segments({}, segments.rows, threshold, false);
    });
    profiles.features = nf;
    profiles.means.assign(segments.size() * nf, engine::kNaN);
    std::vector<double> whole;
    if (segments.size())
        statistics(self.attr("descriptive_metric"), x, nf, segments, features, profiles, whole);
    const bool numeric =
        features.has_value() ||
        (py::isinstance<py::array>(x) &&
         std::string("biuf").find(py::reinterpret_borrow<py::array>(x).dtype().kind()) != std::string::npos);
    const bool any = std::any_of(profiles.computed.begin(), profiles.computed.end(),
                                 [](std::uint8_t c) { return c != 0; });
    if (any && (!numeric || entropy_may_raise()))
        record_entropy_failures(x, names, segments, profiles.computed, failed, relative_failed);

    Profile profile;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (!profiles.computed[s]) continue;
        std::vector<double> distances(nf);
        for (std::size_t i = 0; i < nf; ++i) {
            const double a = whole[i], v = profiles.means[s * nf + i];
            // A zero statistic over all rows divides by 0.1 instead (a division, as written).
            const double raw = 100.0 * (1.0 + (v - a) / (a == 0.0 ? 0.1 : a));
            const bool usable = std::isfinite(raw) && std::fabs(raw) < 9.2e18;
            const auto index = usable ? static_cast<std::int64_t>(raw) : 0;
            const auto ranking = usable ? (index > 100 ? index - 100 : 100 - index) : 0;
            profile.segment.push_back(s);
            profile.feature.push_back(names[py::int_(i)]);
            profile.all_statistic.push_back(a);
            profile.segment_statistic.push_back(v);
            profile.index.push_back(index);
            profile.ranking.push_back(ranking);
            profile.has_index.push_back(usable);
            profile.comparison.push_back(!usable                              ? nullptr
                                         : static_cast<double>(index) > upper ? "above_average"
                                         : static_cast<double>(index) < lower ? "below_average"
                                                                              : "within_avg_interval");
            profile.volume.push_back(static_cast<std::int64_t>(profiles.volume[s]));
            distances[i] = usable ? static_cast<double>(ranking) : engine::kNaN;
        }
        std::vector<double> ranks(nf);
        engine::descending_ranks(distances, ranks);
        profile.rank.insert(profile.rank.end(), ranks.begin(), ranks.end());
    }
    return profile;
}

// The profile joined with the bias map: the profile's rows first, in the order they were
// made, then a row for each entry that names no profiled segment; per row its segment's label
// id, rank and volume (not-a-number on rows that only the bias map supplied).
struct Joined {
    std::vector<py::object> labels;  // the map's labels, then those only the bias map holds
    std::vector<std::size_t> ids;
    std::size_t profiled = 0;
    py::list segment, feature, difference;
    std::vector<double> all_statistic, segment_statistic, rank, volume;
    std::vector<std::int64_t> index, ranking, count;
    std::vector<std::uint8_t> has_index, has_volume;
    std::vector<const char*> comparison;
    py::object frame;
};

// Steps 5 to 7: the rows and the bias value of each.
Joined join_bias(const Segments& segments, const Profile& profile, const py::object& bias_map) {
    py::dict bias;
    for (py::handle item : bias_map.attr("items")()) {
        auto entry = support::unpack(item, 2);
        bias[entry[0]] = entry[1];
    }
    py::dict profiled;
    for (const std::size_t s : profile.segment) profiled[segments.labels[s]] = py::int_(s);
    std::vector<py::object> bias_only;
    for (auto item : bias)
        if (!profiled.contains(item.first))
            bias_only.push_back(py::reinterpret_borrow<py::object>(item.first));

    Joined j;
    j.labels = segments.labels;
    j.ids.assign(profile.segment.begin(), profile.segment.end());
    j.profiled = profile.size();
    j.all_statistic = profile.all_statistic;
    j.segment_statistic = profile.segment_statistic;
    j.rank = profile.rank;
    j.index = profile.index;
    j.ranking = profile.ranking;
    j.count = profile.volume;
    j.has_index = profile.has_index;
    j.has_volume.assign(profile.size(), 1);
    j.comparison = profile.comparison;
    for (const auto& label : bias_only) {
        for (auto* column : {&j.all_statistic, &j.segment_statistic, &j.rank})
            column->push_back(engine::kNaN);
        for (auto* column : {&j.index, &j.ranking, &j.count}) column->push_back(0);
        j.has_index.push_back(0);
        j.has_volume.push_back(0);
        j.comparison.push_back(nullptr);
        j.ids.push_back(j.labels.size());
        j.labels.push_back(label);
    }
    const py::object nan = py::float_(engine::kNaN);
    for (std::size_t r = 0; r < j.ids.size(); ++r) {
        py::object label = j.labels[j.ids[r]];
        j.segment.append(label);
        j.feature.append(r < j.profiled ? profile.feature[r] : py::none());
        PyObject* value = PyDict_GetItemWithError(bias.ptr(), label.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        j.difference.append(value ? py::reinterpret_borrow<py::object>(value) : nan);
        j.volume.push_back(j.has_volume[r] ? static_cast<double>(j.count[r]) : engine::kNaN);
    }
    return j;
}

// Steps 5 to 8: the table of the joined rows, eleven columns.
void build_frame(const py::object& self, Joined& j) {
    // Without profile rows the profile's own columns hold objects, as pandas makes a table of
    // no rows (with the bias-only rows added to it).
    const bool empty = j.ids.empty();
    auto column = [&](py::object values) {
        if (empty) return py::object(py::list());
        if (j.profiled == 0)
            return support::lazy_attr<"numpy", "asarray">()(values, py::arg("dtype") = "object");
        return values;
    };
    j.frame = make_frame({
        {"segment", column(j.segment)},
        {"feature_name", column(j.feature)},
        {"feature_all_statistic", column(float_array(j.all_statistic))},
        {"feature_segment_statistic", column(float_array(j.segment_statistic))},
        {"feature_segment_index", column(int_or_float_array(j.index, j.has_index))},
        {"feature_index_ranking", column(int_or_float_array(j.ranking, j.has_index))},
        {"comparison_with_average", column(text_list(j.comparison))},
        {"group_volume", column(int_or_float_array(j.count, j.has_volume))},
        {"rank_index", float_array(j.rank)},
        {"equal_opp_diff", empty ? py::object(float_array({})) : py::object(j.difference)},
    });
    py::object flagged = j.frame["equal_opp_diff"].attr("__gt__")(self.attr("limited_features_threshold"));
    support::set_item(j.frame, py::str("limited_features_issue"),
                      support::lazy_attr<"numpy", "where">()(flagged, "limited_features_issue", "no_issue"));
}

py::object profiler_step_execute(py::object self, py::object /*log*/, py::object pipeline) {
    record_thresholds(pipeline, "ProfilerStep",
                      {{"descriptive_metric", self.attr("descriptive_metric")},
                       {"index_threshold", self.attr("index_threshold")},
                       {"limited_features_threshold", self.attr("limited_features_threshold")},
                       {"group_threshold", self.attr("group_threshold")}});
    py::object store = pipeline.attr("store");
    py::object segment_map = store.attr(keys::kSegmentLabels);
    py::object x = py::none(), names = py::none();
    std::size_t n_rows = 0;
    if (py::len(segment_map)) {
        py::object dataset = store.attr(keys::kDataset);
        x = dataset.attr("x_train");
        names = dataset.attr("get_dataset_column_names")();
        n_rows = py::len(x);
    }
    const Segments segments = read_segments(segment_map, n_rows);
    py::list failed, relative_failed;
    const Profile profile = profile_rows(self, segments, x, names, failed, relative_failed);

    Joined joined = join_bias(segments, profile, store.attr(keys::kSegmentBiasMetrics));
    build_frame(self, joined);
    const auto& ids = joined.ids;
    const auto& labels = joined.labels;
    const auto& rank = joined.rank;

    // Step 9: segment descending, then rank descending; step 10: enough rows.
    const std::size_t total = ids.size();
    const std::vector<double> places = row_label_places(labels, ids);
    std::vector<std::size_t> all(total);
    for (std::size_t r = 0; r < total; ++r) all[r] = r;
    const engine::OrderKey descending[] = {{places, false}, {rank, false}};
    const std::vector<std::size_t> sorted = engine::stable_order(descending, all);
    const double threshold = total ? real_setting(self.attr("group_threshold"), ">=") : 0.0;
    std::vector<std::size_t> kept;
    for (const std::size_t r : sorted)
        if (joined.volume[r] >= threshold) kept.push_back(r);
    py::object clean = take_rows(joined.frame, kept);

    // Step 11: segment ascending, then rank ascending; the first five rows of each segment.
    const engine::OrderKey ascending[] = {{places, true}, {rank, true}};
    std::vector<std::size_t> first_five, in_clean(total);
    for (std::size_t k = 0; k < kept.size(); ++k) in_clean[kept[k]] = k;
    std::vector<std::size_t> per_segment(labels.size(), 0);
    for (const std::size_t r : engine::stable_order(ascending, kept))
        if (per_segment[ids[r]]++ < 5) first_five.push_back(in_clean[r]);
    py::object top5_rows = take_rows(clean, first_five);
    py::list top5_columns;
    for (const char* name : kTop5Columns) top5_columns.append(name);

    store.attr(keys::kProfilerDataframeClean) = clean;
    store.attr(keys::kProfilerDataframeTop5) = top5_rows[top5_columns];
    store.attr(keys::kProfilerJson) = clean.attr("to_json")(py::arg("orient") = "split");
    store.attr(keys::kProfilerJsonTop5) = top5_rows.attr("to_json")(py::arg("orient") = "records");
    if (py::len(failed)) store.attr(keys::kEntropySegmentFailed) = failed;
    if (py::len(relative_failed)) store.attr(keys::kRelativeEntropySegmentFailed) = relative_failed;
    return py::none();
}

}  // namespace

}  // namespace zorv::steps::profiling

namespace zorv::steps {

void define_profiler_step(py::module_& m) {
    step_class(m, "ProfilerStep",
               "Profile every segment's features against the whole training set.\n"
               "\n"
               "For each segment of the store's segment map with at least `group_threshold` training\n"
               "rows and each feature, the statistic of the segment's values is compared with the\n"
               "statistic over all training rows as an integer index around 100, labelled against the\n"
               "band 100 +/- `index_threshold`, and the features of each segment are ranked by how far\n"
               "their index lies from 100. The segment's bias-metric difference is attached, and a\n"
               "difference above `limited_features_threshold` flags a limited-features issue.\n"
               "\n"
               ":param descriptive_metric: the statistic of one column's values (default numpy.mean)\n"
               ":param index_threshold: half-width of the band of average index values (default 20)\n"
               ":param limited_features_threshold: bias difference above which a segment has a\n"
               "    limited-features issue (default 0.2)\n"
               ":param group_threshold: fewest training rows a segment needs (default 1000)\n"
               "\n"
               "Stores `profiler_dataframe_clean`, `profiler_dataframe_top5` and their JSON texts\n"
               "`profiler_json` and `profiler_json_top5`, and the pairs whose entropy failed.")
        .init(keeps_arguments(param("descriptive_metric", support::lazy_attr<"numpy", "mean">()),
                              param("index_threshold", 20), param("limited_features_threshold", 0.2),
                              param("group_threshold", kGroupThreshold)))
        .method("execute", &profiling::profiler_step_execute, py::arg("log"), py::arg("pipeline"))
        .build();
}

}  // namespace zorv::steps
