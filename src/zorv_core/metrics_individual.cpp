// zorv_core.metrics: the individual-fairness metrics, measured over each row's nearest rows
// of the standardised table.
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/counting.hpp"
#include "engine/neighbours.hpp"
#include "engine/segment_rows.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/metrics.hpp"
#include "zorv_core/typed_columns.hpp"

namespace zorv::metrics {

namespace {

// The search asks for 10 neighbours of every row; individual_fairness averages the predictions of
// only the first 5, which include the row itself unless it has exact duplicates, while
// individual_fairness_cf hands the whole lists to the counterpart count.
constexpr std::size_t kNeighbours = 10;
constexpr std::size_t kAveragedNeighbours = 5;

// Each row's 10 nearest rows of the standardised table, nearest first (the row itself
// first unless it has exact duplicates): a C-contiguous int64 array, rows x 10.
py::array_t<std::int64_t> neighbour_positions(const py::object& data) {
    // The scaler is fitted on the same table it then transforms, so every column is standardised
    // with that table's own mean and spread before distances are measured.
    py::object scaler = support::lazy_attr<"sklearn.preprocessing", "StandardScaler">()();
    scaler.attr("fit")(data);
    py::object scaled = scaler.attr("transform")(data);
    py::object search = support::lazy_attr<"sklearn.neighbors", "NearestNeighbors">()(
        py::arg("n_neighbors") = kNeighbours, py::arg("algorithm") = "ball_tree");
    search.attr("fit")(scaled);
    // Without distances, kneighbors returns only the neighbour indices, one row of kNeighbours
    // positions per table row.
    py::object positions = search.attr("kneighbors")(scaled, py::arg("return_distance") = false);
    // Forcing int64 and C order lets lists_of read the result as one flat row-major buffer.
    return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(positions);
}

// The span borrows the array's buffer, so `positions` must outlive the lists; both callers keep it
// as a local declared before them. Neighbour k of row i sits at i * width + k.
engine::NeighbourLists lists_of(const py::array_t<std::int64_t>& positions) {
    return {std::span<const std::int64_t>(positions.data(), static_cast<std::size_t>(positions.size())),
            static_cast<std::size_t>(positions.shape(1))};
}

// The text follows NumPy's message for fancy indexing out of range, so the counted path fails with
// the same error as the NumPy path below.
[[noreturn]] void out_of_bounds(std::size_t index, std::size_t size) {
    throw py::index_error("index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                          std::to_string(size));
}

// The first position a row-by-row walk over the lists would read beyond `size` entries.
void check_positions(const engine::NeighbourLists& lists, std::size_t used, std::size_t size) {
    // Rows are checked in walk order, each row's own index before its first `used` neighbours, so
    // the reported index is the first the walk would read: with 4 rows and 3 predictions, row 3
    // raises "index 3 … size 3". The check runs while the GIL is still held, so it can raise.
    for (std::size_t i = 0; i < lists.rows(); ++i) {
        if (i >= size) out_of_bounds(i, size);
        for (std::size_t k = 0; k < used; ++k) {
            const auto position = static_cast<std::size_t>(lists.positions[i * lists.width + k]);
            if (position >= size) out_of_bounds(position, size);
        }
    }
}

}  // namespace

py::dict individual_fairness(py::object data, py::object pred, const py::args&, const py::kwargs&) {
    const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
    const py::object& mean = support::lazy_attr<"numpy", "mean">();
    const auto positions = neighbour_positions(data);
    const auto lists = lists_of(positions);
    const std::size_t rows = lists.rows();

    auto values = py::reinterpret_borrow<py::array>(asarray(pred));
    const auto kind = values.dtype().attr("kind").cast<std::string>();
    py::object gaps;
    // One-dimensional boolean, integer, unsigned or float predictions are converted to doubles and
    // walked in C++. Their count can differ from the table's row count, so the positions are
    // checked against it first.
    if (values.ndim() == 1 && (kind == "b" || kind == "i" || kind == "u" || kind == "f")) {
        auto numbers = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        check_positions(lists, kAveragedNeighbours, static_cast<std::size_t>(numbers.size()));
        py::array_t<double> out(static_cast<py::ssize_t>(rows));
        support::without_gil(rows, [&] {
            engine::neighbour_gaps(
                std::span<const double>(numbers.data(), static_cast<std::size_t>(numbers.size())), lists,
                kAveragedNeighbours, std::span<double>(out.mutable_data(), rows));
        });
        gaps = std::move(out);
    } else {
        // Other values (objects that hold numbers, for one) take NumPy's own arithmetic.
        const py::object& absolute = support::lazy_attr<"numpy", "abs">();
        // `first` is positions[:, :5]; indexing the predictions with it gives a rows x 5 array,
        // and its mean along axis 1 gives each row's neighbour average.
        py::object first =
            positions[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                     py::slice(py::none(), py::int_(kAveragedNeighbours), py::none()))];
        py::object own = values[py::slice(py::none(), py::int_(rows), py::none())];
        py::object averaged = mean(values[first], py::arg("axis") = 1);
        gaps = absolute(support::subtract(own, averaged));
    }
    // The score is 1 minus the mean gap: gaps 0, 0.4, 0 and 0.2 average 0.15, which gives 0.85.
    const double score = 1.0 - mean(gaps).cast<double>();
    return one_entry("individual_fairness", py::float_(numpy_round2(score)));
}

py::dict individual_fairness_cf(py::object pred, py::object data, py::object protected_,
                                py::object privileged, py::object unprivileged, py::object positive,
                                py::object negative, const py::args&, const py::kwargs&) {
    const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
    const py::object& round = support::lazy_attr<"builtins", "round">();
    const auto positions = neighbour_positions(data);
    const auto lists = lists_of(positions);
    const std::size_t rows = lists.rows();

    // Read by row position, like the neighbour lists.
    py::object predictions = asarray(pred);
    py::object groups = asarray(protected_);
    for (const py::object* values : {&predictions, &groups}) {
        const auto size = static_cast<std::size_t>(py::len(*values));
        // Predictions and protected values must have exactly one entry per row. With 8 entries for
        // 10 rows, the error reads "index 8 … size 8".
        if (size != rows) out_of_bounds(std::min(size, rows), std::min(size, rows));
    }
    Predicates predicates(rows);
    // The order of the four comparisons fixes the mask indices used below: 0 negative prediction,
    // 1 unprivileged, 2 privileged, 3 positive prediction. A missing slot means a comparison did
    // not give one boolean per row.
    const std::array comparisons = {
        predicates.add_equal(predictions, negative), predicates.add_equal(groups, unprivileged),
        predicates.add_equal(groups, privileged), predicates.add_equal(predictions, positive)};
    for (const auto& slot : comparisons)
        if (!slot)
            throw py::value_error(
                "individual_fairness_cf compares every prediction and protected value with a "
                "single label or group value");

    engine::CounterpartCount count;
    {
        // The masks are allocated while the GIL is held, and the work that runs without it reads
        // only these buffers and the predicates.
        std::vector<std::vector<std::uint8_t>> masks(comparisons.size(), std::vector<std::uint8_t>(rows));
        count = support::without_gil(rows, [&] {
            for (std::size_t k = 0; k < comparisons.size(); ++k)
                engine::evaluate(predicates.list()[*comparisons[k]], masks[k]);
            engine::and_rows(masks[0], masks[1], masks[0]);  // unprivileged and predicted unfavourably
            engine::and_rows(masks[2], masks[3], masks[2]);  // privileged and predicted favourably
            return engine::count_counterparts(lists, masks[0], masks[2]);
        });
    }
    // No unprivileged row was predicted unfavourably: nothing to measure, which must not
    // fail the pipeline of a fair model.
    if (count.selected == 0) return one_entry(kIndividualFairnessCf, py::float_(kNaN));
    // `selected` is nonzero here. For example, 3 of 4 selected rows with a counterpart give 0.75.
    // Python's round is applied to this share, not numpy_round2.
    const double share = static_cast<double>(count.with_counterpart) / static_cast<double>(count.selected);
    return one_entry(kIndividualFairnessCf, round(py::float_(share), 2));
}

}  // namespace zorv::metrics
