// The repair family's shared pieces: resampling segments of a table into repaired arrays.
//
// Every resampling (the public `resample_group` and the three resampling steps) goes
// through `Resampler`: the group of every table row is settled once, each segment is split
// into its four groups by the engine, NumPy's seeded generator makes the draws (their
// stream is fixed: a fresh `default_rng(seed)` per segment and `choice` per group, in the
// order unprivileged favourable, privileged favourable, unprivileged unfavourable,
// privileged unfavourable), the engine turns the draws into table rows, and the repaired
// arrays are allocated once and filled in one pass without the GIL.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/resample.hpp"

namespace zorv::steps {

namespace py = pybind11;

using Int64Array = py::array_t<std::int64_t, py::array::c_style>;

// The outcome labels and group values of a resampling, read in this order.
struct ResampleValues {
    py::object positive, negative, privileged, unprivileged;
    static ResampleValues from_bias_params(const py::object& bias_params);
};

class Resampler {
public:
    // The rows of one resampled segment in each of the four groups, by engine::Group.
    using GroupCounts = std::array<std::size_t, engine::kGroups>;

    // Resamples rows of the row-aligned `features`, `labels` and `protected_values` (NumPy
    // arrays, the features with at least one dimension). Raises ValueError when labels and
    // protected values differ in length or a comparison with an outcome or group value does
    // not give one answer per row.
    Resampler(py::object features, py::object labels, py::object protected_values,
              const ResampleValues& values, py::object ratio, py::object random_seed);

    // Number of rows of the labels (and protected values).
    std::size_t rows() const noexcept { return codes_.size(); }

    // Resample the segment of the rows a mask selects: a one-dimensional boolean array with
    // one element per row goes to the engine as it is; anything else selects rows as NumPy
    // indexing does (`arange(rows)[mask]`), with NumPy's errors.
    py::tuple add_segment(const py::object& mask);

    // Resample every row as one segment.
    py::tuple add_all_rows();

    // Number of segments added.
    std::size_t segments() const noexcept { return segments_; }

    // The group sizes of each segment added, in order.
    const std::vector<GroupCounts>& group_counts() const noexcept { return group_counts_; }

    // Rows whose protected value is neither the privileged nor the unprivileged one: no
    // group holds them, so no resampling keeps them.
    std::size_t rows_of_other_groups() const noexcept { return other_groups_; }

    // The stacked resampled features, labels and protected values, in segment order and in
    // the machine's byte order.
    py::tuple finish();

private:
    py::tuple add(engine::GroupRows groups);
    void draw_outcome(const engine::GroupRows& groups, engine::Group first, const py::object& rng,
                      const py::object& target, py::list& samples);
    // Keeps the picks, a new array of the current segment's positions (or of table rows when
    // it has no segment list), for the gather and in `samples`.
    void add_picks(Int64Array picks, py::list& samples);

    // The table row of every resampled row, in order (for gathers NumPy makes).
    std::vector<std::int64_t> plan() const;

    py::object features_, labels_, protected_;
    py::object ratio_, random_seed_;
    std::vector<std::uint8_t> codes_;
    // What the gathers read, without the GIL: lists the resampler made itself, never an
    // array another piece of code holds (the generator's draws are copied). The sample
    // arrays are returned, but only to the code that calls finish(), which reads them after
    // the gathers.
    std::deque<std::vector<std::int64_t>> segment_rows_;
    py::list picks_;
    std::vector<engine::SegmentGather> gathers_;
    std::int64_t top_row_ = -1;  // the largest table row a gather reads
    std::size_t segments_ = 0;
    std::vector<GroupCounts> group_counts_;
    std::size_t other_groups_ = 0;
};

// `make_repaired_dataset` with the keyword arguments of the module function.
py::object make_repaired(const py::object& parent_dataset, const py::object& x_train_r,
                         const py::object& y_train_r, const py::object& protected_train_r,
                         const py::object& x_valid_r, const py::object& y_valid_r,
                         const py::object& protected_valid_r, const py::object& col, const py::object& name);

}  // namespace zorv::steps
