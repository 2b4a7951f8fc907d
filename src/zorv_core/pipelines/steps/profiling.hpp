// The profiling steps: the segment profiler and the protected-group statistics with their
// issue list and summary.
//
// Both steps read the store's segment map and data set, compute their per-segment
// statistics in the engine over each segment's gathered rows, and leave only the final
// tables (a few rows per segment and feature) to pandas.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/column.hpp"
#include "engine/segment_stats.hpp"

namespace zorv::steps::profiling {

namespace py = pybind11;

// The store's segment map, read once: labels in map order and each segment's rows as the
// engine reads them. The masks (and positions made from masks that are not boolean arrays)
// stay alive with it.
struct Segments {
    std::vector<py::object> labels;
    std::vector<py::object> keep_alive;
    std::vector<engine::SegmentRows> rows;

    std::size_t size() const { return labels.size(); }
};

// The mask bytes and positions one pass over these segments reads: the size of the engine's
// work per feature, for the GIL helper's threshold.
inline std::size_t rows_read(std::span<const engine::SegmentRows> segments) {
    std::size_t total = 0;
    for (const engine::SegmentRows& segment : segments)
        total += segment.by_mask ? segment.mask.size() : segment.positions.size();
    return total;
}

// The map's entries over a table of `n_rows` rows (see engine_mask): a boolean array of
// another length raises NumPy's index error, as selecting rows with it would; any other mask
// selects the rows that NumPy's indexing selects.
Segments read_segments(const py::object& segment_map, std::size_t n_rows);

// The training features as engine columns (views of `x`), or nothing when `x` is not a
// two-dimensional array of booleans, integers or 32- and 64-bit floats.
struct Features {
    std::vector<py::object> views;
    std::vector<engine::Column> columns;
};
std::optional<Features> engine_features(const py::object& x);

// A numeric setting as a double, for a comparison `left <op> setting` whose left side is a
// number: anything but a real number fails with Python's own type error for that comparison.
double real_setting(const py::object& setting, const char* op);

// A pandas frame with these columns in this order, and the given row labels (none: 0, 1, ...).
py::object make_frame(const std::vector<std::pair<const char*, py::object>>& columns,
                      const py::object& index = py::none());

// `frame.iloc[positions]`: the rows in that order, keeping their labels.
py::object take_rows(const py::object& frame, const std::vector<std::size_t>& positions);

// A float64 array of `values`, and an integer column that holds missing values as
// not-a-number floats (as pandas makes it) when any value is missing.
py::array_t<double> float_array(const std::vector<double>& values);
py::object int_or_float_array(const std::vector<std::int64_t>& values,
                              const std::vector<std::uint8_t>& present);

// A list of Python texts, with None where `present` is false.
py::list text_list(const std::vector<const char*>& texts);

// For every row, its place in the sort order of segment labels (see segment_order.hpp).
std::vector<double> row_label_places(const std::vector<py::object>& labels,
                                     const std::vector<std::size_t>& ids);

// The issue assembly: the issue list, its text, the summary and its text, from the
// protected-statistics tables.
struct IssueInputs {
    // Every segment label the tables name: the map's labels first, then labels that only the
    // bias map holds.
    std::vector<py::object> labels;
    std::size_t map_segments = 0;
    // Per map segment.
    std::vector<const char*> sample_issue1, sample_issue2, sample_issue3, volume_issue;
    // Per bias-map entry: its label id and whether it has the limited-features issue.
    std::vector<std::size_t> bias_ids;
    std::vector<std::uint8_t> bias_flagged;
    // Per map segment: the features with a correlation issue and with a proxy issue, in the
    // sorted tables' row order.
    std::vector<std::vector<py::object>> corr_features, proxy_features;
};

struct IssueResults {
    py::object issues_dataframe_final, issues_json, issues_summary, issues_summary_json;
};

IssueResults assemble_issues(const IssueInputs& in);

}  // namespace zorv::steps::profiling
