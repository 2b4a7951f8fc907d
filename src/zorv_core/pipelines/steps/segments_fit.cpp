// Fitting and measuring a model on every segment: FitSegmentStep.
//
// A run first works out every segment's rows and its training/validation split, then
// measures the segments one after the other. While the step does not refit per segment, one
// model predicts every segment; a library preset or a scikit-learn estimator predicts each
// row on its own, so the step predicts the validation rows of all segments in one call and
// hands every segment its share, which equals predicting segment by segment.
#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/level_segments.hpp"
#include "support/gil.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

using support::lazy_attr;

// Kept as it is.
constexpr const char* kMeasureFailed = "Failed to calculate failed_fit_segment_labels";

// The seed and shares of every segment's split.
constexpr int kSplitSeed = 4;

// Row numbers of the training data, as NumPy indexes with them.
using Rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// One segment of the map, once its rows are known.
struct Segment {
    py::object label;
    bool split_failed = false;
    py::object train_positions, valid_positions;  // as split_dataset gives them
    Rows rows;                                    // the segment's rows of the training data
    Rows valid_rows;                              // the rows at the validation positions
};

// The training rows of every mask, the rows that `x_train[mask]` selects. Boolean arrays of
// the right length go to the engine in one call; any other mask is applied by NumPy to the
// row numbers, so it selects, or fails, exactly as it would on the data.
std::vector<Rows> rows_of_masks(const std::vector<py::object>& masks, std::size_t rows) {
    std::vector<Rows> result(masks.size());
    std::vector<py::object> pinned;
    std::vector<const std::uint8_t*> bytes;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        EngineMask mask = engine_mask(masks[i], rows);
        if (!mask.by_mask) {
            result[i] = py::reinterpret_borrow<Rows>(mask.owner);
            continue;
        }
        bytes.push_back(mask.bytes.data());
        pinned.push_back(std::move(mask.owner));
        which.push_back(i);
    }
    const engine::SegmentRowLists found =
        support::without_gil(rows * bytes.size(), [&] { return engine::mask_rows(bytes, rows); });
    for (std::size_t k = 0; k < which.size(); ++k) {
        const auto segment = found.of(k);
        Rows out(static_cast<py::ssize_t>(segment.size()));
        std::copy(segment.begin(), segment.end(), out.mutable_data());
        result[which[k]] = std::move(out);
    }
    return result;
}

// `rows[positions]`, the rows of the training data at positions of the segment's own rows.
Rows at_positions(const Rows& rows, const py::object& positions) {
    return Rows(py::object(rows[lazy_attr<"numpy", "asarray">()(positions, py::arg("dtype") = "intp")]));
}

// Every segment of the map with its rows and split, in the map's order. A split that
// raises a value error (a segment of fewer than four rows) marks the segment as failed;
// every other error passes.
std::vector<Segment> plan_segments(const py::object& segment_map, std::size_t rows) {
    std::vector<Segment> segments;
    std::vector<py::object> masks;
    for (py::handle label : segment_map) {
        Segment& segment = segments.emplace_back();
        segment.label = py::reinterpret_borrow<py::object>(label);
        masks.push_back(segment_map[label]);
    }
    const std::vector<Rows> segment_rows = rows_of_masks(masks, rows);

    py::object split_dataset = module_attr("utils", "split_dataset");
    py::list shares;
    for (const double share : {0.7, 0.3, 0.0}) shares.append(share);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        Segment& segment = segments[i];
        std::vector<py::object> parts;
        try {
            // Only the number of rows matters to the split.
            parts = support::unpack(split_dataset(segment_rows[i], shares, kSplitSeed), 3);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;
            segment.split_failed = true;
            continue;
        }
        segment.train_positions = parts[0];
        segment.valid_positions = parts[1];
        segment.rows = segment_rows[i];
        segment.valid_rows = at_positions(segment_rows[i], parts[1]);
    }
    return segments;
}

// Whether `model` predicts every row on its own: the library's own predict (the presets
// and Model inherit it) over a scikit-learn estimator, XGBoost's included.
bool predicts_row_by_row(const py::object& model) {
    auto predict = support::lookup(model, "predict");
    if (!predict) return false;
    auto function = support::lookup(*predict, "__func__");
    if (!function || !function->is(module_attr("model", "Model").attr("predict"))) return false;
    return py::isinstance(model.attr("model_fitted"), lazy_attr<"sklearn.base", "BaseEstimator">());
}

// The predictions of the validation rows of every segment, made in one call.
class SharedPredictions {
public:
    // Predicts the union of the segments' validation rows; nothing when the model raises an
    // ordinary error or gives no array of one prediction per row, so that the segments are
    // then predicted one by one, each meeting its own error.
    static std::optional<SharedPredictions> make(const py::object& model, const py::object& x_train,
                                                 const std::vector<Segment>& segments, std::size_t rows) {
        std::vector<std::span<const std::int64_t>> valid;
        std::size_t total = 0;
        for (const Segment& segment : segments) {
            if (segment.split_failed) continue;
            valid.emplace_back(segment.valid_rows.data(),
                               static_cast<std::size_t>(segment.valid_rows.size()));
            total += valid.back().size();
        }
        if (valid.empty()) return std::nullopt;
        engine::RowUnion joined =
            support::without_gil(total + rows, [&] { return engine::row_union(valid, rows); });

        Rows union_rows(static_cast<py::ssize_t>(joined.rows.size()));
        std::copy(joined.rows.begin(), joined.rows.end(), union_rows.mutable_data());
        py::object predictions;
        try {
            predictions = model.attr("predict")(x_train[union_rows]);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
        if (!py::isinstance<py::array>(predictions) || py::len(predictions) != joined.rows.size())
            return std::nullopt;
        Rows position(static_cast<py::ssize_t>(rows));
        std::copy(joined.position.begin(), joined.position.end(), position.mutable_data());
        return SharedPredictions(std::move(predictions), std::move(position));
    }

    // The predictions of `valid_rows`, in their order.
    py::object of(const Rows& valid_rows) const {
        return lazy_attr<"numpy", "take">()(predictions_, position_[valid_rows], py::arg("axis") = 0);
    }

private:
    SharedPredictions(py::object predictions, Rows position)
        : predictions_(std::move(predictions)), position_(std::move(position)) {}

    py::object predictions_;
    Rows position_;  // of every training row among the predicted rows
};

// The six result entries of a run.
struct Results {
    py::dict segment_data, fit_metrics, bias_metrics, bias_metrics_segment, bias_metrics_protected;
    py::list failed;

    // All six, empty ones included, so that nothing from an earlier run is read as this
    // run's.
    void store_into(const py::object& store) const {
        store.attr(keys::kSegmentData) = segment_data;
        store.attr(keys::kSegmentFitMetrics) = fit_metrics;
        store.attr(keys::kSegmentBiasMetrics) = bias_metrics;
        store.attr(keys::kFailedFitSegmentLabels) = failed;
        store.attr(keys::kSegmentBiasMetricsSegment) = bias_metrics_segment;
        store.attr(keys::kSegmentBiasMetricsProtected) = bias_metrics_protected;
    }
};

// The validation part of one segment, as the metrics receive it.
struct ValidPart {
    py::object x, y, protected_;
};

// `metric(**kwargs)[metric.__name__]`.
py::object entry_of(const py::object& result, const py::object& name) { return result[name]; }

// Predict one segment's validation rows and measure them into `results`. Errors pass.
void measure_segment(const py::object& self, const py::object& store, const Segment& segment,
                     const ValidPart& valid, py::object predictions, Results& results) {
    const py::object& label = segment.label;
    if (!predictions) predictions = self.attr("model").attr("predict")(valid.x);
    results.segment_data[label] =
        py::make_tuple(segment.train_positions, segment.valid_positions, predictions);

    py::dict fit_metrics;
    results.fit_metrics[label] = fit_metrics;
    py::object bias_params = store.attr(keys::kBiasParams);
    py::dict kwargs;
    kwargs["pred"] = predictions;
    kwargs["label"] = valid.y;
    kwargs["protected"] = valid.protected_;
    kwargs["data"] = valid.x;
    for (const char* value :
         {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        kwargs[value] = bias_params.attr(value);

    py::object metric_protected = module_attr("metrics", "metric_protected");
    for (py::handle item : self.attr("fit_metrics")) {
        const auto metric = py::reinterpret_borrow<py::object>(item);
        py::object name = metric.attr("__name__");
        py::object value = entry_of(metric(**kwargs), name);
        py::object by_group = entry_of(metric_protected(py::arg("metric") = metric, **kwargs), name);
        fit_metrics[name] = py::make_tuple(value, by_group);
    }

    py::object bias_metric = self.attr("bias_metric");
    py::object name = bias_metric.attr("__name__");
    results.bias_metrics_segment[label] = entry_of(bias_metric(**kwargs), name);
    results.bias_metrics[label] =
        entry_of(module_attr("metrics", "metric_diff")(py::arg("metric") = bias_metric, **kwargs), name);
    results.bias_metrics_protected[label] =
        entry_of(metric_protected(py::arg("metric") = bias_metric, **kwargs), name);
}

void fit_segment_step_execute(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr(keys::kDataset);
    py::object x_train = dataset.attr("x_train");
    py::object y_train = dataset.attr("y_train");
    py::object model = self.attr("model");
    if (!model_is_fitted(model)) model.attr("fit")(x_train, y_train);

    const std::size_t rows = py::len(x_train);
    const std::vector<Segment> segments = plan_segments(store.attr(keys::kSegmentLabels), rows);
    const bool per_segment_fit = support::truthy(self.attr("train_model_segment"));
    std::optional<SharedPredictions> shared;
    if (!per_segment_fit && predicts_row_by_row(model))
        shared = SharedPredictions::make(model, x_train, segments, rows);

    py::object protected_train = dataset.attr("protected_train");
    Results results;
    for (const Segment& segment : segments) {
        if (segment.split_failed) {
            results.failed.append(segment.label);
            continue;
        }
        if (per_segment_fit) {
            // A segment whose own fit fails is not measured: the model would still hold
            // another segment's fit.
            try {
                const Rows train_rows = at_positions(segment.rows, segment.train_positions);
                model.attr("fit")(x_train[train_rows], y_train[train_rows]);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_Exception)) throw;
                results.failed.append(segment.label);
                continue;
            }
        }
        const ValidPart valid{x_train[segment.valid_rows], y_train[segment.valid_rows],
                              protected_train[segment.valid_rows]};
        try {
            measure_segment(self, store, segment, valid,
                            shared ? shared->of(segment.valid_rows) : py::object(), results);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            log_exception(log, kMeasureFailed, error);
            results.failed.append(segment.label);
        }
    }
    results.store_into(store);
}

}  // namespace

void define_fit_segment_step(py::module_& m) {
    step_class(m, "FitSegmentStep",
               "Fit and measure a model on every segment.\n"
               "\n"
               ":param model: the step's own Model; fitted on all training rows when it is not\n"
               "    fitted yet, and refitted on every segment's training part when\n"
               "    train_model_segment is true\n"
               ":param fit_metrics: the metric functions that show how well the model fits each\n"
               "    segment (default [accuracy])\n"
               ":param bias_metric: the metric whose privileged-minus-unprivileged difference is\n"
               "    each segment's bias value (default true_pos_rate)\n"
               ":param train_model_segment: whether the model is refitted on every segment")
        .init(keeps_arguments(checked(param("model").typed(module_attr("model", "Model")), &check_model),
                              fresh_when_false(param("fit_metrics", py::none()).typed(list_of_callables()),
                                               &new_metric_list<"accuracy">),
                              param("bias_metric", module_attr("metrics", "true_pos_rate")),
                              param("train_model_segment", false)),
              "Keep the settings; without fit metrics (None or an empty list) the step gets a new\n"
              "list holding accuracy.")
        .method("execute", &fit_segment_step_execute, py::arg("log"), py::arg("pipeline"),
                "For every segment of the store's segment_labels: split its rows 70/30 with seed\n"
                "4, predict its validation part and measure it. Stores segment_data,\n"
                "segment_fit_metrics, segment_bias_metrics, failed_fit_segment_labels,\n"
                "segment_bias_metrics_segment and segment_bias_metrics_protected on every run.\n"
                "A segment that cannot be split, fitted or measured is listed as failed and has\n"
                "no bias value.")
        .build();
}

}  // namespace zorv::steps
