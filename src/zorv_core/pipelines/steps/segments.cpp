// Cutting the training rows into segments, and ranking the biased ones: GetGroupLabelStep,
// generate_cluster_labels and RankBiasedSegmentsStep. FitSegmentStep, which measures the
// segments in between, is in segments_fit.cpp.
#include <pybind11/numpy.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "engine/level_segments.hpp"
#include "support/gil.hpp"
#include "support/pyops.hpp"
#include "zorv_core/dataset.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/openmp_fork.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/segment_maps.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

using support::lazy_attr;

// ---------------------------------------------------------------------------------------
// The distinct values of a column and the masks of segments made of them

// The distinct values of one column, ascending (as NumPy's `unique` gives them), and the
// masks of segments that each hold the rows of one or more of these values. Columns of
// numbers go to the engine, which codes every row in one pass over the column and writes
// every mask in one pass over the codes; columns of texts or other objects are compared
// with each value by NumPy.
class ColumnValues {
public:
    explicit ColumnValues(py::object column) : column_(std::move(column)) {
        if (auto typed = engine_column(column_)) {
            const engine::Column& view = typed->column;
            levels_ = support::without_gil(view.size, [&] { return engine::column_levels(view); });
            typed_ = std::move(typed);
            py::array_t<std::int64_t> first(static_cast<py::ssize_t>(levels_->first_rows.size()));
            std::copy(levels_->first_rows.begin(), levels_->first_rows.end(), first.mutable_data());
            values_ = typed_->array.attr("take")(first);
        } else {
            values_ = lazy_attr<"numpy", "unique">()(column_);
        }
    }

    // The distinct values, a NumPy array; iterating it gives each value as `unique` would.
    const py::object& values() const { return values_; }
    std::size_t count() const { return static_cast<std::size_t>(py::len(values_)); }

    // One new boolean mask per segment: level l (a position in `values()`) belongs to
    // segment segment_of_level[l], so the segment's mask is true on the rows equal to any of
    // its levels.
    std::vector<py::object> masks(const std::vector<std::int32_t>& segment_of_level,
                                  std::size_t segments) const {
        return levels_ ? engine_masks(segment_of_level, segments) : numpy_masks(segment_of_level, segments);
    }

private:
    std::vector<py::object> engine_masks(const std::vector<std::int32_t>& segment_of_level,
                                         std::size_t segments) const {
        const std::size_t rows = levels_->codes.size();
        std::vector<py::object> masks;
        std::vector<std::uint8_t*> bytes;
        for (std::size_t s = 0; s < segments; ++s) {
            py::array_t<bool> mask(static_cast<py::ssize_t>(rows));
            bytes.push_back(reinterpret_cast<std::uint8_t*>(mask.mutable_data()));
            masks.push_back(std::move(mask));
        }
        support::without_gil(rows * segments,
                             [&] { engine::level_segments(*levels_, segment_of_level, bytes, nullptr); });
        return masks;
    }

    // `column == value` for each level, joined with `logical_or` where levels share a segment.
    std::vector<py::object> numpy_masks(const std::vector<std::int32_t>& segment_of_level,
                                        std::size_t segments) const {
        std::vector<py::object> masks(segments);
        for (std::size_t level = 0; level < segment_of_level.size(); ++level) {
            if (segment_of_level[level] < 0) continue;
            py::object& mask = masks[static_cast<std::size_t>(segment_of_level[level])];
            py::object equal = py::reinterpret_steal<py::object>(
                PyObject_RichCompare(column_.ptr(), py::object(values_[py::int_(level)]).ptr(), Py_EQ));
            if (!equal) throw py::error_already_set();
            mask = mask ? lazy_attr<"numpy", "logical_or">()(mask, equal) : equal;
        }
        return masks;
    }

    py::object column_;
    py::object values_;
    std::optional<EngineColumn> typed_;     // keeps the array the engine reads alive
    std::optional<engine::Levels> levels_;  // for columns the engine reads
};

// ---------------------------------------------------------------------------------------
// GetGroupLabelStep

// Texts shown as they are.
constexpr const char* kTagUnsupervised = "IdentifyBiasSources - groups by unsupervised labels";
constexpr const char* kTagFeatureLevel = "IdentifyBiasSources - groups by feature levels";

// The segments one run makes: label to mask in the run's order, and the labels as listed.
struct RunSegments {
    py::dict map;
    py::list labels;
};

bool defines(const py::object& group_def, const char* kind) {
    return support::contains(group_def, py::str(kind));
}

py::str concat(const py::handle& a, const py::handle& b) {
    auto joined = py::reinterpret_steal<py::object>(PyUnicode_Concat(a.ptr(), b.ptr()));
    if (!joined) throw py::error_already_set();
    return py::reinterpret_borrow<py::str>(joined);
}

// The caller's cluster labels as an array, one per training row.
py::object caller_cluster_labels(const py::object& cluster_labels, const py::object& x_train) {
    py::object labels = lazy_attr<"numpy", "asarray">()(cluster_labels);
    check_rows("training", {{"x_train", nullptr, x_train}, {"cluster_labels", "label", labels, false}});
    return labels;
}

// Cluster segments: k-means clusters of the training rows, or the caller's cluster labels;
// one segment per distinct cluster value, labelled with the value itself.
void add_cluster_segments(const py::object& self, const py::object& pipeline, const py::object& store,
                          RunSegments& run) {
    py::object x_train = store.attr(keys::kDataset).attr("x_train");
    py::object given = self.attr("cluster_labels");
    py::object labels;
    if (given.is_none()) {
        py::dict arguments;
        arguments["data"] = x_train;
        // Any number of groups but None is passed on: 0 reaches KMeans, which rejects it.
        if (py::object nr_groups = self.attr("nr_groups"); !nr_groups.is_none())
            arguments["nr_groups"] = nr_groups;
        arguments["seed"] = pipeline.attr("random_seed");
        labels = module_attr("pipelines.steps", "generate_cluster_labels")(**arguments);
        store.attr(keys::kSegmentationFunction) = "kmeans";
    } else {
        labels = caller_cluster_labels(given, x_train);
        store.attr(keys::kSegmentationFunction) = "user_provided";
    }

    const ColumnValues values(labels);
    std::vector<std::int32_t> segment_of_level(values.count());
    std::iota(segment_of_level.begin(), segment_of_level.end(), 0);
    std::vector<py::object> masks = values.masks(segment_of_level, segment_of_level.size());
    for (std::size_t s = 0; s < masks.size(); ++s) {
        py::object value = values.values()[py::int_(s)];
        run.map[value] = masks[s];
        run.labels.append(value);
    }
}

// The level labels of one column: each level converted with Python's int, in decimal, then
// "__" and the column name as text. Levels whose labels collide (2.3 and 2.7 both give
// "2__job") share one segment; `labels` receives each distinct label once, and the result
// gives every level's segment.
std::vector<std::int32_t> level_labels(const ColumnValues& values, const py::object& name, py::list& labels) {
    const py::str suffix = concat(py::str("__"), py::str(name));
    py::dict segment_of_label;
    std::vector<std::int32_t> segment_of_level;
    for (py::handle level : values.values()) {
        auto number = py::reinterpret_steal<py::object>(PyNumber_Long(level.ptr()));
        if (!number) throw py::error_already_set();
        py::str label = concat(py::str(number), suffix);
        if (!segment_of_label.contains(label)) {
            segment_of_label[label] = py::int_(py::len(labels));
            labels.append(label);
        }
        segment_of_level.push_back(segment_of_label[label].cast<std::int32_t>());
    }
    return segment_of_level;
}

// Level segments: one per distinct level of every categorical column. A label made again
// (by colliding levels, or by a column named twice) holds the rows of all its levels.
void add_level_segments(const py::object& store, RunSegments& run) {
    py::object dataset = store.attr(keys::kDataset);
    py::object x_train = dataset.attr("x_train");
    py::object col = dataset.attr("col");
    py::object features = lazy_attr<"numpy", "asarray">()(col["features_col"]);
    py::dict level_masks;
    for (py::handle name : listed_names(col["cat_col"])) {
        auto equal =
            py::reinterpret_steal<py::object>(PyObject_RichCompare(features.ptr(), name.ptr(), Py_EQ));
        if (!equal) throw py::error_already_set();
        py::object position = lazy_attr<"numpy", "where">()(equal)[py::int_(0)][py::int_(0)];
        const ColumnValues values(
            x_train[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)]);

        py::list labels;
        const std::vector<std::int32_t> segment_of_level =
            level_labels(values, py::reinterpret_borrow<py::object>(name), labels);
        std::vector<py::object> masks = values.masks(segment_of_level, py::len(labels));
        for (std::size_t s = 0; s < masks.size(); ++s) {
            py::object label = labels[s];
            if (level_masks.contains(label)) {
                py::object joined = level_masks[label];
                lazy_attr<"numpy", "logical_or">()(joined, masks[s], py::arg("out") = joined);
                continue;
            }
            level_masks[label] = masks[s];
            run.map[label] = masks[s];  // replaces a cluster value equal to the label
            run.labels.append(label);
        }
    }
}

void get_group_label_step_execute(py::object self, py::object /*log*/, py::object pipeline) {
    const py::object group_def = self.attr("group_def");
    if (defines(group_def, "unsupervised")) add_tag(pipeline, kTagUnsupervised);
    if (defines(group_def, "feature_level")) add_tag(pipeline, kTagFeatureLevel);

    py::object store = pipeline.attr("store");
    RunSegments run;
    if (defines(group_def, "unsupervised")) add_cluster_segments(self, pipeline, store, run);
    if (defines(group_def, "feature_level")) add_level_segments(store, run);
    if (run.map.empty()) return;
    merge_segments(store, run.map, run.labels, py::len(store.attr(keys::kDataset).attr("x_train")));
}

py::object generate_cluster_labels(py::object data, py::object seed, const py::kwargs& kwargs) {
    py::object nr_groups = kwargs.contains("nr_groups") ? py::object(kwargs["nr_groups"]) : py::none();
    py::object kmeans = lazy_attr<"sklearn.cluster", "KMeans">()(
        py::arg("n_clusters") = nr_groups.is_none() ? py::int_(10) : nr_groups,
        py::arg("random_state") = seed);
    // In a thread of the process's own where a fork copied this one (openmp_fork.cpp).
    return lazy_attr<"numpy", "asarray">()(openmp_fork::call(kmeans.attr("fit"), data).attr("labels_"));
}

// ---------------------------------------------------------------------------------------
// RankBiasedSegmentsStep

void rank_biased_segments_step_execute(py::object self, py::object log, py::object pipeline,
                                       const py::kwargs&) {
    py::object cutoff = self.attr("cutoff");
    record_thresholds(pipeline, "RankBiasedSegmentsStep", {{"cutoff", cutoff}});
    py::object store = pipeline.attr("store");
    // Kept as it is.
    const auto bias =
        guarded_read(log,
                     "There is no segment_bias_metrics in pipeline.store during the execution of the "
                     "RankBiasedSegmentsStep",
                     PyExc_AttributeError, [&] { return store.attr(keys::kSegmentBiasMetrics); });
    if (!bias) return;
    store.attr(keys::kBiasedSegmentLabels) = module_attr("utils", "flag_biased_groups")(*bias, cutoff);
}

}  // namespace

void define_get_group_label_step(py::module_& m) {
    step_class(m, "GetGroupLabelStep", "Step for generating cluster labels")
        .init(keeps_arguments(param("nr_groups", py::none()), param("cluster_labels", py::none()),
                              param("group_def", py::none())),
              "Cut the training rows into segments. `group_def` names the ways: \"unsupervised\"\n"
              "makes one segment per cluster (k-means with `nr_groups` clusters, 10 when it is\n"
              "None, seeded with the pipeline's random_seed; or the caller's `cluster_labels`,\n"
              "one per training row); \"feature_level\" makes one segment per level of every\n"
              "categorical column, labelled level__column.")
        .method("execute", &get_group_label_step_execute, py::arg("log"), py::arg("pipeline"),
                "Tag the pipeline with the ways asked for, then add this run's segments to the\n"
                "store's segment_labels map and all_segment_labels list (as new entries of the\n"
                "pipeline's own store; each label is listed once) and record how the clusters\n"
                "were made under segmentation_function.")
        .build();
}

void define_generate_cluster_labels(py::module_& m) {
    support::def_function(m, "generate_cluster_labels", &generate_cluster_labels, py::arg("data"),
                          py::arg("seed") = 2,
                          "The k-means cluster number of every row of `data`, as a numpy.ndarray:\n"
                          "scikit-learn's KMeans with the keyword argument `nr_groups` clusters (10 when\n"
                          "it is missing or None) and random_state `seed`, fitted on all rows and\n"
                          "columns (in a thread that os.fork() copied, in a thread of the process's own,\n"
                          "where OpenMP does not wait for the parent's workers). Other keyword arguments\n"
                          "are ignored.");
}

void define_rank_biased_segments_step(py::module_& m) {
    step_class(m, "RankBiasedSegmentsStep")
        .init(keeps_arguments(param("cutoff", 0.4)),
              "Flag as biased at most the share `cutoff` of the segments with a defined bias\n"
              "value: those with the largest positive values.")
        .method("execute", &rank_biased_segments_step_execute, py::arg("log"), py::arg("pipeline"),
                "Record the cutoff in the threshold register, then store under\n"
                "biased_segment_labels the segments that flag_biased_groups picks from the\n"
                "store's segment_bias_metrics, highest value first. Further keyword arguments are\n"
                "ignored. Returns None.")
        .build();
}

}  // namespace zorv::steps
