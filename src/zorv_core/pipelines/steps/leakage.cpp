// The leakage steps: TargetLeakageStep sets every feature against the label, and
// DemographicLeakageStep against the protected attribute, segment by segment; a feature that
// moves almost in step with the second series within a segment is flagged.
//
// Both steps make one record per (segment, feature) pair:
//     (label, feature_name, issue_metric_value, issue, group_volume, group_volume_issue)
// With NumPy's corrcoef as the metric (the default) the coefficients of numeric tables come
// from the engine, which gathers each segment's rows once for all features and computes
// numpy.corrcoef's off-diagonal entry bit for bit; any other metric, or a table the engine
// does not read, is called through Python on the segment's gathered rows.
#include <pybind11/numpy.h>

#include <cmath>
#include <optional>
#include <vector>

#include "engine/segment_stats.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/profiling.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

using support::lazy_attr;

// What tells the two steps apart.
struct Leakage {
    const char* step;                     // the register's step name
    const char* tag;                      // kept as it is
    const char* issue;                    // kept as it is ("demograhic" included)
    py::object TrainingArrays::* series;  // the training array set against the features
    const char* data_key;                 // every record
    const char* issues_key;               // the flagged records
    const char* no_segments;              // logged when the store holds no segment map
};

constexpr Leakage kTarget{"TargetLeakageStep",
                          "Identify Data Leakage - Target leakage",
                          "target_leakage_issue",
                          &TrainingArrays::y,
                          keys::kTargetLeakageData,
                          keys::kTargetLeakageIssues,
                          "No segment was made: there is no segment_labels in pipeline.store for "
                          "TargetLeakageStep"};
constexpr Leakage kDemographic{"DemographicLeakageStep",
                               "Identify Data Leakage - Demographic leakage",
                               "demograhic_leakage_issue",
                               &TrainingArrays::protected_,
                               keys::kDemographicLeakageData,
                               keys::kDemographicLeakageIssues,
                               "No segment was made: there is no segment_labels in pipeline.store for "
                               "DemographicLeakageStep"};

// The inputs of one run, read once.
struct Inputs {
    py::object x, series;
    py::object names = py::list();
    std::size_t features = 0;
    profiling::Segments segments;
};

// The segment map, or a record at error level that no segment was made before the store's
// own attribute error goes on: a segment-labelling step that finds nothing to cut by (a
// group definition of feature levels on a table without categorical columns) leaves no map.
py::object segment_map(const py::object& store, const py::object& log, const Leakage& kind) {
    try {
        return store.attr(keys::kSegmentLabels);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_AttributeError) && !log.is_none()) log.attr("error")(kind.no_segments);
        throw;
    }
}

Inputs read_inputs(const py::object& map, const py::object& store, const Leakage& kind) {
    Inputs in;
    std::size_t n_rows = 0;
    // Without segments the data set is never read.
    if (py::len(map)) {
        py::object dataset = store.attr(keys::kDataset);
        TrainingArrays training = checked_training_arrays(dataset);
        in.x = training.x;
        in.series = training.*kind.series;
        in.names = dataset.attr("get_dataset_column_names")();
        in.features = py::len(in.names);
        n_rows = training.rows;
    }
    in.segments = profiling::read_segments(map, n_rows);
    return in;
}

// The engine's coefficients, when the metric is numpy.corrcoef and the table and series are
// numbers it reads; nothing otherwise.
std::optional<engine::SegmentCorrelations> engine_coefficients(const py::object& metric, const Inputs& in) {
    if (!metric.is(lazy_attr<"numpy", "corrcoef">()) || !in.segments.size()) return std::nullopt;
    const auto features = profiling::engine_features(in.x);
    const auto series = engine_column(in.series);
    // The series holds one value per row (read_inputs checked it). Fewer feature columns
    // than names take NumPy's path, which raises what NumPy raises.
    if (!features || !series || features->columns.size() < in.features) return std::nullopt;
    return support::without_gil(profiling::rows_read(in.segments.rows) * (in.features + 1), [&] {
        return engine::segment_correlations(std::span(features->columns).first(in.features), series->column,
                                            in.segments.rows);
    });
}

// The rows of segment `s` as positions, to gather the table and the series through NumPy.
py::array_t<std::int64_t> positions_of(const Inputs& in, std::size_t s) {
    std::vector<std::size_t> rows;
    engine::selected_rows(in.segments.rows[s], rows);
    py::array_t<std::int64_t> at(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), at.mutable_data());
    return at;
}

// Builds the records of one run.
class Records {
public:
    Records(const py::object& self, const Leakage& kind)
        : issue_threshold_(self.attr("issue_threshold")),
          group_threshold_(self.attr("group_threshold")),
          issue_word_(kind.issue),
          no_issue_("no_issue"),
          low_volume_("low_volume_group") {}

    // Start segment `label` with `volume` rows.
    void segment(const py::object& label, std::size_t volume) {
        label_ = label;
        volume_ = py::int_(volume);
        volume_issue_ = support::compare(volume_, group_threshold_, Py_GT) ? no_issue_ : low_volume_;
    }

    // The record of one feature of the current segment.
    void add(const py::handle& name, const py::object& value) {
        const auto magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(value.ptr()));
        if (!magnitude) throw py::error_already_set();
        const bool flagged = support::compare(magnitude, issue_threshold_, Py_GT);
        py::tuple record =
            py::make_tuple(label_, name, value, flagged ? issue_word_ : no_issue_, volume_, volume_issue_);
        all_.append(record);
        if (flagged) issues_.append(record);
    }

    py::list& all() { return all_; }
    py::list& issues() { return issues_; }

private:
    py::object issue_threshold_, group_threshold_;
    py::str issue_word_, no_issue_, low_volume_;
    py::object label_, volume_, volume_issue_;
    py::list all_, issues_;
};

void leakage_execute(const py::object& self, const py::object& log, const py::object& pipeline,
                     const Leakage& kind) {
    py::object metric = self.attr("issue_metric");
    record_thresholds(pipeline, kind.step,
                      {{"group_threshold", self.attr("group_threshold")},
                       {"issue_threshold", self.attr("issue_threshold")},
                       {"issue_metric", metric}});
    add_tag(pipeline, kind.tag);

    py::object store = pipeline.attr("store");
    const Inputs in = read_inputs(segment_map(store, log, kind), store, kind);
    std::vector<py::object> names;
    for (py::handle name : in.names) names.push_back(py::reinterpret_borrow<py::object>(name));

    Records records(self, kind);
    if (const auto engine = engine_coefficients(metric, in)) {
        // The values as NumPy's scalars, as corrcoef(...)[0][1] gives them.
        py::list values(
            py::array_t<double>(static_cast<py::ssize_t>(engine->values.size()), engine->values.data()));
        for (std::size_t s = 0; s < in.segments.size(); ++s) {
            records.segment(in.segments.labels[s], engine->volume[s]);
            for (std::size_t f = 0; f < in.features; ++f) records.add(names[f], values[s * in.features + f]);
        }
    } else {
        const py::slice all{py::none(), py::none(), py::none()};
        const auto first = py::int_(0), second = py::int_(1);
        for (std::size_t s = 0; s < in.segments.size(); ++s) {
            const py::array_t<std::int64_t> at = positions_of(in, s);
            records.segment(in.segments.labels[s], static_cast<std::size_t>(at.size()));
            // The segment's rows are gathered once for all its features.
            py::object xs = in.x[at], series = in.series[at];
            for (std::size_t f = 0; f < in.features; ++f) {
                py::object value = metric(xs[py::make_tuple(all, py::int_(f))], series)[first][second];
                records.add(names[f], value);
            }
        }
    }

    store.attr(kind.data_key) = records.all();
    store.attr(kind.issues_key) = records.issues();
    if (&kind != &kDemographic) return;
    // A new list: the target step's flagged records first, then this step's.
    py::list summary;
    for (py::handle record : store.attr(keys::kTargetLeakageIssues)) summary.append(record);
    for (py::handle record : records.issues()) summary.append(record);
    store.attr(keys::kIssuesSummary) = summary;
}

void target_leakage_step_execute(py::object self, py::object log, py::object pipeline) {
    leakage_execute(self, log, pipeline, kTarget);
}

void demographic_leakage_step_execute(py::object self, py::object log, py::object pipeline) {
    leakage_execute(self, log, pipeline, kDemographic);
}

void define_leakage_step(py::module_& m, const char* name, const char* doc,
                         void (*execute)(py::object, py::object, py::object), const char* execute_doc) {
    step_class(m, name, doc)
        .init(keeps_arguments(param("issue_metric", lazy_attr<"numpy", "corrcoef">()),
                              param("issue_threshold", 0.9), param("group_threshold", 1000)),
              ":param issue_metric: called with a feature's values and the second series over a\n"
              "    segment's rows; element [0][1] of its result is the association (default\n"
              "    numpy.corrcoef)\n"
              ":param issue_threshold: an association whose absolute value is above it is an issue\n"
              ":param group_threshold: a segment needs more rows than this for its volume to count")
        .method("execute", execute, py::arg("log"), py::arg("pipeline"), execute_doc)
        .build();
}

}  // namespace

void define_target_leakage_step(py::module_& m) {
    define_leakage_step(
        m, "TargetLeakageStep",
        "Flags features that are highly correlated with the target within a segment: a sign of\n"
        "target leakage.",
        &target_leakage_step_execute,
        "Record the settings and tag the pipeline; then, for every segment of the store's\n"
        "segment_labels and every feature, set the feature's values against the labels and\n"
        "store every record under target_leakage_data and the flagged ones under\n"
        "target_leakage_issues.");
}

void define_demographic_leakage_step(py::module_& m) {
    define_leakage_step(
        m, "DemographicLeakageStep",
        "Flags features that are highly correlated with the protected attribute within a\n"
        "segment: the feature stands in for the protected attribute.",
        &demographic_leakage_step_execute,
        "As TargetLeakageStep, with the protected-attribute values as the second series, into\n"
        "demographic_leakage_data and demographic_leakage_issues; then store under\n"
        "issues_summary the store's target_leakage_issues followed by this step's issues.");
}

}  // namespace zorv::steps
