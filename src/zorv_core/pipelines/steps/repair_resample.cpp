// Resampling segments into repaired arrays: the engine does the row work, NumPy's seeded
// generator the draws (see repair.hpp).
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/dataset.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipelines/steps/repair.hpp"
#include "zorv_core/typed_columns.hpp"

namespace zorv::steps {

namespace {

// Threads that share a large gather: at most four, and one for a gather small enough to keep
// the GIL.
unsigned gather_threads(std::size_t rows) {
    if (rows < support::kReleaseRows) return 1;
    return std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
}

py::object python_result(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The target size of one outcome's two groups: min * (1 - ratio) + max * ratio, truncated
// toward zero, with the counts as NumPy integers and Python's own arithmetic (an integer
// ratio is exact, a fractional one double precision).
py::object target_size(std::size_t a, std::size_t b, const py::object& ratio) {
    const auto& int64 = support::lazy_attr<"numpy", "int64">();
    const py::object low = int64(std::min(a, b));
    const py::object high = int64(std::max(a, b));
    const py::object rest = python_result(PyNumber_Subtract(py::int_(1).ptr(), ratio.ptr()));
    const py::object first = python_result(PyNumber_Multiply(low.ptr(), rest.ptr()));
    const py::object second = python_result(PyNumber_Multiply(high.ptr(), ratio.ptr()));
    return py::int_(python_result(PyNumber_Add(first.ptr(), second.ptr())));
}

// An array of the table in the machine's byte order: the repaired arrays are copies of its
// rows' bytes, and the same values must give the same arrays (and checksums) whatever the
// byte order of the table they came from.
py::object native_order(py::object values) {
    const auto array = py::reinterpret_borrow<py::array>(values);
    const py::dtype dtype = array.dtype();
    if (dtype.attr("isnative").cast<bool>()) return values;
    return array.attr("astype")(dtype.attr("newbyteorder")("="));
}

Int64Array int64_copy(const std::vector<std::int64_t>& values) {
    Int64Array out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(std::int64_t));
    return out;
}

// The engine's view of the rows of a NumPy array, or nothing when its elements are Python
// objects (which need reference counts) or it has no rows.
std::optional<engine::SourceTable> source_table(const py::array& array) {
    if (array.dtype().attr("hasobject").cast<bool>() || array.ndim() < 1 || array.ndim() > 2)
        return std::nullopt;
    engine::SourceTable table;
    table.data = static_cast<const std::byte*>(array.data());
    table.rows = static_cast<std::size_t>(array.shape(0));
    table.cols = array.ndim() == 2 ? static_cast<std::size_t>(array.shape(1)) : 1;
    table.item = static_cast<std::size_t>(array.itemsize());
    table.row_stride = array.strides(0);
    table.col_stride = array.ndim() == 2 ? array.strides(1) : static_cast<std::ptrdiff_t>(table.item);
    return table;
}

[[noreturn]] void out_of_bounds(std::int64_t row, std::size_t rows) {
    support::raise(PyExc_IndexError, "index " + std::to_string(row) +
                                         " is out of bounds for axis 0 with size " + std::to_string(rows));
}

}  // namespace

ResampleValues ResampleValues::from_bias_params(const py::object& bias_params) {
    ResampleValues values;
    values.positive = bias_params.attr("positive_outcome_label");
    values.negative = bias_params.attr("negative_outcome_label");
    values.privileged = bias_params.attr("privileged");
    values.unprivileged = bias_params.attr("unprivileged");
    return values;
}

Resampler::Resampler(py::object features, py::object labels, py::object protected_values,
                     const ResampleValues& values, py::object ratio, py::object random_seed)
    : ratio_(std::move(ratio)), random_seed_(std::move(random_seed)) {
    const auto& asarray = support::lazy_attr<"numpy", "asarray">();
    features_ = native_order(asarray(features));
    labels_ = native_order(asarray(labels));
    protected_ = native_order(asarray(protected_values));
    const auto label_array = py::reinterpret_borrow<py::array>(labels_);
    const auto protected_array = py::reinterpret_borrow<py::array>(protected_);
    if (label_array.ndim() != 1 || protected_array.ndim() != 1)
        support::raise(PyExc_ValueError,
                       "The labels and the protected values to resample must be one-dimensional");
    const auto rows = static_cast<std::size_t>(label_array.shape(0));
    if (static_cast<std::size_t>(protected_array.shape(0)) != rows)
        support::raise(PyExc_ValueError,
                       "The labels and the protected values to resample must have the same length (" +
                           std::to_string(rows) + " labels, " + std::to_string(protected_array.shape(0)) +
                           " protected values)");
    if (py::reinterpret_borrow<py::array>(features_).ndim() < 1)
        support::raise(PyExc_ValueError, "The features to resample must have one row per label");

    Predicates predicates(rows);
    const std::array slots = {predicates.add_equal(protected_, values.unprivileged),
                              predicates.add_equal(protected_, values.privileged),
                              predicates.add_equal(labels_, values.positive),
                              predicates.add_equal(labels_, values.negative)};
    for (const auto& slot : slots)
        if (!slot)
            support::raise(
                PyExc_ValueError,
                "Resampling compares every label and protected value with a single outcome or group value");
    codes_.resize(rows);
    support::without_gil(rows, [&] {
        std::array<std::vector<std::uint8_t>, 4> tests;
        for (std::size_t k = 0; k < tests.size(); ++k) {
            tests[k].resize(rows);
            engine::evaluate(predicates.list()[*slots[k]], tests[k]);
        }
        engine::group_codes(tests[0], tests[1], tests[2], tests[3], codes_);
        for (std::size_t i = 0; i < rows; ++i) other_groups_ += (tests[0][i] | tests[1][i]) == 0;
    });
}

py::tuple Resampler::add_segment(const py::object& mask) {
    const std::span<const std::uint8_t> codes(codes_);
    // A boolean array of one element per row is read as it is; any other index selects rows
    // as NumPy indexing would, with NumPy's errors.
    const EngineMask selected = engine_mask(mask, rows());
    if (selected.by_mask)
        return add(support::without_gil(selected.size(),
                                        [&] { return engine::split_groups(selected.bytes, codes); }));
    return add(support::without_gil(selected.size(),
                                    [&] { return engine::split_groups(selected.positions, codes); }));
}

py::tuple Resampler::add_all_rows() {
    const std::span<const std::uint8_t> codes(codes_);
    return add(support::without_gil(rows(), [&] { return engine::split_groups(codes); }));
}

py::tuple Resampler::add(engine::GroupRows groups) {
    using engine::Group;
    const auto count = [&](Group g) { return groups.positions[g].size(); };
    const py::object pos_target =
        target_size(count(engine::kUnprivilegedPos), count(engine::kPrivilegedPos), ratio_);
    const py::object neg_target =
        target_size(count(engine::kUnprivilegedNeg), count(engine::kPrivilegedNeg), ratio_);
    // A new generator for every segment, so every segment starts from the same state.
    const py::object rng =
        support::lazy_attr<"numpy", "random.default_rng">()(py::arg("seed") = random_seed_);

    gathers_.emplace_back();
    if (!groups.segment.empty()) {
        top_row_ = std::max(top_row_, engine::max_row(groups.segment));
        gathers_.back().segment = segment_rows_.emplace_back(std::move(groups.segment));
    }
    py::list samples;
    draw_outcome(groups, engine::kUnprivilegedPos, rng, pos_target, samples);
    draw_outcome(groups, engine::kUnprivilegedNeg, rng, neg_target, samples);
    GroupCounts& counts = group_counts_.emplace_back();
    for (std::size_t g = 0; g < engine::kGroups; ++g) counts[g] = count(static_cast<Group>(g));
    ++segments_;
    return py::tuple(samples);
}

void Resampler::add_picks(Int64Array picks, py::list& samples) {
    const std::span<const std::int64_t> kept(picks.data(), static_cast<std::size_t>(picks.size()));
    engine::SegmentGather& gather = gathers_.back();
    // Without a segment list the picks are table rows themselves.
    if (gather.segment.empty()) top_row_ = std::max(top_row_, engine::max_row(kept));
    gather.picks.push_back(kept);
    samples.append(picks);
    picks_.append(std::move(picks));
}

// Both groups of one outcome (`first` and the privileged group after it): drawn to `target`
// rows each when the target and both groups are not empty, else kept as they are.
void Resampler::draw_outcome(const engine::GroupRows& groups, engine::Group first, const py::object& rng,
                             const py::object& target, py::list& samples) {
    const auto second = static_cast<engine::Group>(first + 1);
    const bool draw = support::compare(target, py::int_(0), Py_GT) && !groups.positions[first].empty() &&
                      !groups.positions[second].empty();
    for (const engine::Group g : {first, second}) {
        if (!draw) {
            add_picks(int64_copy(groups.positions[g]), samples);
            continue;
        }
        const std::size_t size = groups.positions[g].size();
        py::object drawn = rng.attr("choice")(size, py::arg("size") = target, py::arg("replace") = true);
        auto values = Int64Array::ensure(drawn);
        if (!values) values = Int64Array::ensure(support::lazy_attr<"numpy", "array">()(drawn, "int64"));
        // The draws are copied before they are checked: the array is the generator's, and
        // what it holds later need not be what was drawn.
        const auto n = static_cast<std::size_t>(values.size());
        Int64Array picks(static_cast<py::ssize_t>(n));
        std::copy_n(values.data(), n, picks.mutable_data());
        if (!engine::compose(std::span<std::int64_t>(picks.mutable_data(), n), groups.positions[g]))
            support::raise(PyExc_RuntimeError, "The generator drew a row outside its group");
        add_picks(std::move(picks), samples);
    }
}

std::vector<std::int64_t> Resampler::plan() const {
    std::vector<std::int64_t> rows;
    for (const engine::SegmentGather& gather : gathers_)
        for (const auto& picks : gather.picks)
            for (const std::int64_t pick : picks)
                rows.push_back(gather.segment.empty() ? pick
                                                      : gather.segment[static_cast<std::size_t>(pick)]);
    return rows;
}

py::tuple Resampler::finish() {
    std::size_t total = 0;
    for (const engine::SegmentGather& gather : gathers_) total += gather.size();
    const std::array sources = {features_, labels_, protected_};
    std::array<py::object, 3> results;
    std::vector<engine::SourceTable> tables;
    std::vector<engine::TargetTable> targets;
    const auto& empty = support::lazy_attr<"numpy", "empty">();
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const auto array = py::reinterpret_borrow<py::array>(sources[k]);
        const auto rows = static_cast<std::size_t>(array.shape(0));
        if (top_row_ >= 0 && static_cast<std::size_t>(top_row_) >= rows) out_of_bounds(top_row_, rows);
        const auto table = source_table(array);
        if (!table) {
            // Python objects: NumPy's own gather keeps their reference counts.
            results[k] = array.attr("take")(int64_copy(plan()), py::arg("axis") = 0);
            continue;
        }
        py::list shape;
        shape.append(total);
        for (py::ssize_t d = 1; d < array.ndim(); ++d) shape.append(array.shape(d));
        auto out =
            py::reinterpret_borrow<py::array>(empty(py::tuple(shape), py::arg("dtype") = array.dtype()));
        results[k] = out;
        tables.push_back(*table);
        targets.push_back({static_cast<std::byte*>(out.mutable_data()), table->cols, table->item});
    }
    support::without_gil(total,
                         [&] { engine::gather_segments(gathers_, tables, targets, gather_threads(total)); });
    return py::make_tuple(results[0], results[1], results[2]);
}

py::object make_repaired(const py::object& parent_dataset, const py::object& x_train_r,
                         const py::object& y_train_r, const py::object& protected_train_r,
                         const py::object& x_valid_r, const py::object& y_valid_r,
                         const py::object& protected_valid_r, const py::object& col, const py::object& name) {
    return dataset_class()(py::arg("x_train") = x_train_r, py::arg("y_train") = y_train_r,
                           py::arg("protected_train") = protected_train_r, py::arg("x_valid") = x_valid_r,
                           py::arg("y_valid") = y_valid_r, py::arg("protected_valid") = protected_valid_r,
                           py::arg("col") = col, py::arg("history") = parent_dataset.attr("history"),
                           py::arg("name") = name);
}

}  // namespace zorv::steps
