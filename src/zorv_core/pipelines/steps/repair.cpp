// Repair by resampling: resample_group, make_repaired_dataset and the steps that resample
// biased, unbiased and user-defined segments into a new repaired data set.
#include "zorv_core/pipelines/steps/repair.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/bias_values.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

// The texts below are logged as they are: their runs of blanks are part of them.
constexpr const char* kBiasedListMissing =
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep";
constexpr const char* kBiasedMaskMissing =
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask"
    "                    to define it in pipeline.store.segment_labels[seg]";
constexpr const char* kUnbiasedListMissing =
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of "
    "biased "
    "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep";
constexpr const char* kUnbiasedMaskMissing =
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_labels[seg]";
constexpr const char* kMaskLength =
    "Length of mask for segment is shorter than the length of the training dataset";

// A step that resamples the segments of a list of labels: what tells the two such steps
// apart.
struct ListedSegmentsStep {
    const char* name;  // class, threshold register entry and repaired data set name
    const char* tag;
    const char* list_missing;
    const char* mask_missing;
    // The segment labels to resample, or nothing after a logged guard.
    std::optional<py::object> (*segments)(const py::object& log, const py::object& store);
};

std::optional<py::object> biased_segments(const py::object& log, const py::object& store) {
    return guarded_read(log, kBiasedListMissing, PyExc_AttributeError,
                        [&] { return store.attr(keys::kBiasedSegmentLabels); });
}

// The labels of all_segment_labels that are not flagged biased, in their own order, each
// once: the row order of the repaired data set, and every figure after it, must not change
// between processes as a set's order would.
std::optional<py::object> unbiased_segments(const py::object& log, const py::object& store) {
    const auto read = [&](const char* key) {
        return guarded_read(log, kUnbiasedListMissing, PyExc_AttributeError, [&] { return store.attr(key); });
    };
    const auto all = read(keys::kAllSegmentLabels);
    if (!all) return std::nullopt;
    const auto biased = read(keys::kBiasedSegmentLabels);
    if (!biased) return std::nullopt;
    const py::set flagged(*biased);
    py::list labels;
    for (py::handle label : support::distinct_in_order(*all))
        if (!flagged.contains(label)) labels.append(label);
    return labels;
}

constexpr ListedSegmentsStep kBiasedStep{"ResampleBiasedSegmentsStep", "Repair - Resample biased groups",
                                         kBiasedListMissing, kBiasedMaskMissing, &biased_segments};
constexpr ListedSegmentsStep kUnbiasedStep{"ResampleUnbiasedSegmentsStep",
                                           "Repair - Resample unbiased groups", kUnbiasedListMissing,
                                           kUnbiasedMaskMissing, &unbiased_segments};

// The low-volume threshold of the profiling: the group_threshold that ProfilerStep or
// ProtectedStatsStep recorded last in the store chain's threshold register, else their
// default.
py::object profiling_group_threshold(const py::object& store) {
    const auto thresholds = support::lookup(store, keys::kThresholds);
    py::object threshold = py::int_(kGroupThreshold);
    if (!thresholds || !py::isinstance<py::list>(*thresholds)) return threshold;
    for (py::handle entry : *thresholds) {
        if (!py::isinstance<py::tuple>(entry) || py::len(entry) != 3) continue;
        const auto triple = py::reinterpret_borrow<py::tuple>(entry);
        const py::object step = triple[0], setting = triple[1], value = triple[2];
        const bool real = (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                           py::isinstance(value, support::lazy_attr<"numpy", "number">())) &&
                          !PyBool_Check(value.ptr());
        if (real && setting.equal(py::str("group_threshold")) &&
            (step.equal(py::str("ProfilerStep")) || step.equal(py::str("ProtectedStatsStep"))))
            threshold = value;
    }
    return threshold;
}

// What the repaired data set makes of a resampled segment: its groups are drawn to one
// size; but an outcome with rows in one group and none in the other has nothing to draw for
// the empty group and stays as it is (unbalanced), and a group below the profiling's
// low-volume threshold is drawn from few rows, which repeat. A segment with no training rows
// of either group has nothing to draw from at all and adds no row.
enum class Shortfall { kNone, kThin, kUnbalanced, kEmpty };

using GroupCounts = Resampler::GroupCounts;

std::size_t privileged_rows(const GroupCounts& rows) {
    return rows[engine::kPrivilegedPos] + rows[engine::kPrivilegedNeg];
}

std::size_t unprivileged_rows(const GroupCounts& rows) {
    return rows[engine::kUnprivilegedPos] + rows[engine::kUnprivilegedNeg];
}

Shortfall shortfall(const GroupCounts& rows, const py::object& threshold) {
    if (privileged_rows(rows) == 0 && unprivileged_rows(rows) == 0) return Shortfall::kEmpty;
    const auto lacking = [&](engine::Group unprivileged, engine::Group privileged) {
        return (rows[unprivileged] == 0) != (rows[privileged] == 0);
    };
    if (lacking(engine::kUnprivilegedPos, engine::kPrivilegedPos) ||
        lacking(engine::kUnprivilegedNeg, engine::kPrivilegedNeg))
        return Shortfall::kUnbalanced;
    const auto below = [&](std::size_t count) { return support::compare(py::int_(count), threshold, Py_LT); };
    if (below(privileged_rows(rows)) || below(unprivileged_rows(rows))) return Shortfall::kThin;
    return Shortfall::kNone;
}

// Characters of a segment label a warning shows at most; a longer one is cut.
constexpr std::size_t kShownLabel = 30;

std::size_t smaller_group(const GroupCounts& rows) {
    return std::min(privileged_rows(rows), unprivileged_rows(rows));
}

// The segment with the smallest group among those of a shortfall, as the warning shows it:
// "'a' (7 privileged, 0 unprivileged rows)".
std::string smallest_example(const py::object& label, const GroupCounts& rows) {
    // Cut as Python cuts a text, by characters.
    py::str text(bias_values::shown(label));
    if (py::len(text) > kShownLabel) text = py::str(text[py::slice(0, kShownLabel, 1)]) + py::str("...");
    return support::str_text(text) + " (" + std::to_string(privileged_rows(rows)) + " privileged, " +
           std::to_string(unprivileged_rows(rows)) + " unprivileged rows)";
}

// One segment's groups, for the debug record: the rows of each and their favourable ones.
std::string segment_detail(const py::object& label, const GroupCounts& rows, Shortfall kind,
                           const py::object& threshold) {
    return "Resampled segment " + bias_values::shown(label) + ": privileged " +
           std::to_string(privileged_rows(rows)) + " training rows (" +
           std::to_string(rows[engine::kPrivilegedPos]) + " favourable), unprivileged " +
           std::to_string(unprivileged_rows(rows)) + " (" + std::to_string(rows[engine::kUnprivilegedPos]) +
           " favourable): " +
           (kind == Shortfall::kEmpty ? std::string("nothing drawn, neither group having a row")
            : kind == Shortfall::kUnbalanced
                ? std::string("left unbalanced, a group having no rows of an outcome")
                : "drawn from a group under the low-volume threshold (" + support::str_text(threshold) + ")");
}

// One run's resampling: the data set and a resampler over its training rows, made when the
// first segment is resampled.
class SegmentRepair {
public:
    SegmentRepair(py::object pipeline, py::object ratio)
        : pipeline_(std::move(pipeline)),
          store_(pipeline_.attr("store")),
          ratio_(std::move(ratio)),
          values_(ResampleValues::from_bias_params(store_.attr(keys::kBiasParams))) {}

    const py::object& store() const { return store_; }

    // The data set being repaired (the store's `dataset`, read once), with its training arrays
    // read and checked before anything else reads them: a resampling step learns the data
    // set only from here.
    const py::object& dataset() {
        if (!dataset_) {
            py::object data = store_.attr(keys::kDataset);
            training_ = checked_training_arrays(data);
            dataset_ = std::move(data);
        }
        return dataset_;
    }

    // The number of training rows of the data set.
    std::size_t training_rows() {
        dataset();
        return training_.rows;
    }

    void resample(const py::object& label, const py::object& mask) {
        if (!resampler_) {
            dataset();
            resampler_.emplace(training_.x, training_.y, training_.protected_, values_, ratio_,
                               pipeline_.attr("random_seed"));
        }
        indices_[label] = resampler_->add_segment(mask);
        labels_.push_back(label);
    }

    bool empty() const { return !resampler_ || resampler_->segments() == 0; }

    // Warn of what the repaired data set will not show, in one line of counts with the
    // segment of the smallest group: segments drawn from a group below the profiling's
    // low-volume threshold, segments left unbalanced because a group has no rows of an
    // outcome; and the rows of other protected values, which it leaves out. Each such segment
    // is logged at debug level.
    void warn_of_thin_groups(const py::object& log) const {
        const py::object threshold = profiling_group_threshold(store_);
        const auto& counts = resampler_->group_counts();
        const bool detailed =
            support::truthy(log.attr("isEnabledFor")(support::lazy_attr<"logging", "DEBUG">()));
        const py::dict seen;
        std::array<std::size_t, 4> segments{};  // by Shortfall
        std::optional<std::size_t> smallest;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (seen.contains(labels_[i])) continue;
            seen[labels_[i]] = py::none();
            const Shortfall kind = shortfall(counts[i], threshold);
            if (kind == Shortfall::kNone) continue;
            ++segments[static_cast<std::size_t>(kind)];
            // A segment without rows has no group to show as the smallest.
            if (kind != Shortfall::kEmpty &&
                (!smallest || smaller_group(counts[i]) < smaller_group(counts[*smallest])))
                smallest = i;
            if (detailed) log.attr("debug")(segment_detail(labels_[i], counts[i], kind, threshold));
        }
        std::string parts;
        if (const std::size_t thin = segments[static_cast<std::size_t>(Shortfall::kThin)])
            parts += std::to_string(thin) + " from a group under the low-volume threshold of " +
                     support::str_text(threshold) + " rows, whose few rows repeat";
        if (const std::size_t unbalanced = segments[static_cast<std::size_t>(Shortfall::kUnbalanced)])
            parts += std::string(parts.empty() ? "" : "; ") + std::to_string(unbalanced) +
                     " left unbalanced, a group having no rows of an outcome";
        if (const std::size_t empty = segments[static_cast<std::size_t>(Shortfall::kEmpty)])
            parts += std::string(parts.empty() ? "" : "; ") + std::to_string(empty) +
                     " with no training rows of either group, which add nothing";
        if (!parts.empty())
            log.attr("warning")(
                "Resampled " + std::to_string(py::len(seen)) +
                (py::len(seen) == 1 ? " segment: " : " segments: ") + parts +
                (smallest ? ". Smallest: " + smallest_example(labels_[*smallest], counts[*smallest])
                          : std::string()) +
                ". Details at debug level.");
        if (const std::size_t others = resampler_->rows_of_other_groups())
            log.attr("warning")(
                std::to_string(others) + " of the " + std::to_string(resampler_->rows()) +
                " training rows leave the repaired data set: their protected value is neither "
                "the privileged (" +
                user_group_value(values_.privileged) + ") nor the unprivileged one (" +
                user_group_value(values_.unprivileged) + ")");
    }

    // A group value as the user wrote it: decoded when the data pipeline's loader encoded
    // the protected column.
    std::string user_group_value(const py::object& value) const {
        const py::object encoders = support::lookup(store_, keys::kEncoder).value_or(py::none());
        const py::object protected_name = store_.attr(keys::kBiasParams).attr("protected");
        return bias_values::shown(
            bias_values::natural_value(bias_values::column_encoder(encoders, protected_name), value));
    }

    // Append the repaired data set named `name` to repaired_datasets (a new list in the
    // pipeline's own store when no store of the chain has one) and replace resampling_indx,
    // after the warnings of what it leaves out.
    void store_dataset(const py::object& log, const char* name) {
        warn_of_thin_groups(log);
        const py::tuple train = resampler_->finish();
        const py::object& parent = dataset();
        py::object repaired = make_repaired(parent, train[0], train[1], train[2], parent.attr("x_valid"),
                                            parent.attr("y_valid"), parent.attr("protected_valid"),
                                            parent.attr("col"), py::str(name));
        if (!support::lookup(store_, keys::kRepairedDatasets))
            store_.attr(keys::kRepairedDatasets) = new_repaired_datasets();
        append_repaired_dataset(store_.attr(keys::kRepairedDatasets), repaired);
        store_.attr(keys::kResamplingIndx) = indices_;
    }

private:
    py::object pipeline_, store_, ratio_;
    ResampleValues values_;
    py::object dataset_;
    TrainingArrays training_;
    std::optional<Resampler> resampler_;
    py::dict indices_;
    std::vector<py::object> labels_;  // of each segment resampled, in order
};

void listed_segments_step_execute(const ListedSegmentsStep& step, const py::object& self,
                                  const py::object& log, const py::object& pipeline) {
    const py::object ratio = self.attr("ratio_resample");
    record_thresholds(pipeline, step.name, {{"ratio_resample", ratio}});
    add_tag(pipeline, step.tag);
    SegmentRepair repair(pipeline, ratio);

    // Resolved on every run unless the caller gave the list: a list kept from an earlier
    // run would repair the previous identification's segments.
    std::optional<py::object> labels = self.attr("feature_list");
    if (labels->is_none()) labels = step.segments(log, repair.store());
    if (!labels) return;

    for (py::handle item : *labels) {
        const auto label = py::reinterpret_borrow<py::object>(item);
        const auto masks = guarded_read(log, step.mask_missing, PyExc_AttributeError,
                                        [&] { return repair.store().attr(keys::kSegmentLabels); });
        if (!masks) continue;
        repair.resample(label, (*masks)[label]);
    }
    if (repair.empty())
        support::raise(PyExc_ValueError,
                       std::string("There is no segment to resample in ") + step.name +
                           ": every listed segment is flagged biased, none is listed, or none "
                           "has a mask in pipeline.store.segment_labels");
    repair.store_dataset(log, step.name);
}

void resample_biased_segments_step_execute(py::object self, py::object log, py::object pipeline,
                                           const py::kwargs&) {
    listed_segments_step_execute(kBiasedStep, self, log, pipeline);
}

void resample_unbiased_segments_step_execute(py::object self, py::object log, py::object pipeline,
                                             const py::kwargs&) {
    listed_segments_step_execute(kUnbiasedStep, self, log, pipeline);
}

void resample_custom_segments_step_execute(py::object self, py::object log, py::object pipeline,
                                           const py::kwargs&) {
    constexpr const char* kName = "ResampleCustomSegmentsStep";
    const py::object ratio = self.attr("ratio_resample");
    record_thresholds(pipeline, kName, {{"ratio_resample", ratio}});
    add_tag(pipeline, "Repair - Resample user-defined groups");
    SegmentRepair repair(pipeline, ratio);

    const auto& size = support::lazy_attr<"numpy", "size">();
    const auto& asarray = support::lazy_attr<"numpy", "asarray">();
    const py::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));
    for (py::handle item : self.attr("segment_masks").attr("items")()) {
        const auto pair = support::unpack(item, 2);
        const py::int_ rows(repair.training_rows());
        if (!support::compare(size(pair[1]), rows, Py_EQ)) {
            log.attr("warning")(kMaskLength);
            continue;
        }
        // Masks of 0/1 integers select by truth, as boolean masks do, not as row positions.
        repair.resample(pair[0], asarray(pair[1], py::arg("dtype") = bool_type));
    }
    if (repair.empty()) return;
    repair.store_dataset(log, kName);
}

py::tuple resample_group(py::object data, py::object label, py::object protected_,
                         py::object positive_outcome, py::object negative_outcome, py::object privileged,
                         py::object unprivileged, py::object ratio, py::object random_seed) {
    const ResampleValues values{positive_outcome, negative_outcome, privileged, unprivileged};
    Resampler resampler(data, label, protected_, values, ratio, random_seed);
    const py::tuple samples = resampler.add_all_rows();
    const py::tuple resampled = resampler.finish();
    return py::make_tuple(resampled[0], resampled[1], resampled[2], samples);
}

py::object make_repaired_dataset(py::object parent_dataset, py::object x_train_r, py::object y_train_r,
                                 py::object protected_train_r, py::object x_valid_r, py::object y_valid_r,
                                 py::object protected_valid_r, py::object col, py::object name) {
    return make_repaired(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r,
                         protected_valid_r, col, name);
}

void define_listed_segments_step(py::module_& m, const ListedSegmentsStep& step,
                                 void (*execute)(py::object, py::object, py::object, const py::kwargs&),
                                 const char* doc) {
    step_class(m, step.name, doc)
        .init(keeps_arguments(param("ratio_resample", 1), param("feature_list", py::none())))
        .method("execute", execute, py::arg("log"), py::arg("pipeline"),
                "Append one repaired data set to the store list repaired_datasets and replace\n"
                "resampling_indx. Further keyword arguments are ignored. Returns None.")
        .build();
}

}  // namespace

void define_resample_biased_segments_step(py::module_& m) {
    define_listed_segments_step(
        m, kBiasedStep, &resample_biased_segments_step_execute,
        "Resample the segments of `feature_list` (by default the store's\n"
        "biased_segment_labels, read on every run) into a repaired data set: in each\n"
        "segment, per outcome, the privileged and the unprivileged rows are drawn with\n"
        "replacement to one common count, `ratio_resample` of the way from the smaller\n"
        "group's count (0) to the larger one's (1), seeded with the pipeline's\n"
        "random_seed. The repaired data set's training part holds the resampled rows of\n"
        "the listed segments; its validation part is the store data set's.");
}

void define_resample_unbiased_segments_step(py::module_& m) {
    define_listed_segments_step(
        m, kUnbiasedStep, &resample_unbiased_segments_step_execute,
        "Resample the segments of `feature_list` into a repaired data set, as\n"
        "ResampleBiasedSegmentsStep does; by default, on every run, the labels of the\n"
        "store's all_segment_labels that are not in its biased_segment_labels, in their\n"
        "own order, each once.");
}

void define_resample_group(py::module_& m) {
    support::def_function(m, "resample_group", &resample_group, py::arg("data"), py::arg("label"),
                          py::arg("protected"), py::arg("positive_outcome"), py::arg("negative_outcome"),
                          py::arg("privileged"), py::arg("unprivileged"), py::arg("ratio"),
                          py::arg("random_seed"));
}

void define_make_repaired_dataset(py::module_& m) {
    support::def_function(m, "make_repaired_dataset", &make_repaired_dataset, py::arg("parent_dataset"),
                          py::arg("x_train_r"), py::arg("y_train_r"), py::arg("protected_train_r"),
                          py::arg("x_valid_r"), py::arg("y_valid_r"), py::arg("protected_valid_r"),
                          py::arg("col"), py::arg("name"));
}

void define_resample_custom_segments_step(py::module_& m) {
    step_class(m, "ResampleCustomSegmentsStep",
               "Resample the segments that `segment_masks` defines (a map from segment name to a\n"
               "mask with one element per training row, taken by truth) into a repaired data\n"
               "set, as ResampleBiasedSegmentsStep does; a mask of another length is skipped with\n"
               "a warning, and when no segment is resampled nothing is stored.")
        .init(keeps_arguments(param("ratio_resample", 1), param("segment_masks", py::none())))
        .method("execute", &resample_custom_segments_step_execute, py::arg("log"), py::arg("pipeline"),
                "Append one repaired data set to the store list repaired_datasets and replace\n"
                "resampling_indx, unless no mask has the right length. Further keyword arguments\n"
                "are ignored. Returns None.")
        .build();
}

}  // namespace zorv::steps
