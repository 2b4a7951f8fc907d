// Quantile bins of the continuous features: BinningStep and make_binned_dataset.
//
// Cut points are NumPy's quantiles of each continuous training column's finite values: the
// engine reproduces numpy.quantile's arithmetic for float64 levels over float64 and 64-bit
// integer columns and asks NumPy for anything else. The engine then writes both new matrices
// (bin numbers for the continuous columns, float copies of the others) in one pass over the
// rows, without the GIL.
#include "engine/binning.hpp"

#include <pybind11/numpy.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/quantile.hpp"
#include "support/classes.hpp"
#include "support/gil.hpp"
#include "zorv_core/dataset.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

using support::lazy_attr;

// A feature matrix and the engine's view of each of its columns.
struct Matrix {
    py::object array;
    std::vector<EngineColumn> columns;
    std::size_t rows = 0;
};

py::object column_of(const py::object& array, std::size_t i) {
    return array[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
}

// Every column of a two-dimensional NumPy array as the engine reads it in place; nothing when
// the engine cannot read its element type.
std::optional<std::vector<EngineColumn>> column_views(const py::object& x) {
    if (!py::isinstance<py::array>(x) || py::array(x).ndim() != 2) return std::nullopt;
    std::vector<EngineColumn> columns;
    const auto width = static_cast<std::size_t>(py::array(x).shape(1));
    for (std::size_t i = 0; i < width; ++i) {
        auto view = engine_column(column_of(x, i));
        if (!view) return std::nullopt;
        columns.push_back(std::move(*view));
    }
    return columns;
}

// The columns of a two-dimensional feature array, read in place when the engine can read
// its element type; other arrays (objects holding numbers, say) are converted to 64-bit
// floats first, failing as that conversion fails.
Matrix feature_matrix(py::object x) {
    auto columns = column_views(x);
    if (!columns) {
        x = lazy_attr<"numpy", "asarray">()(x, py::arg("dtype") = lazy_attr<"numpy", "float64">());
        columns = column_views(x);
        if (!columns) support::raise(PyExc_ValueError, "the feature arrays to bin must be two-dimensional");
    }
    return Matrix{x, std::move(*columns), static_cast<std::size_t>(py::array(x).shape(0))};
}

// The levels as a float64 array when they are one, one-dimensional and each in [0, 1]: the
// engine then computes NumPy's quantiles itself. Anything else goes to numpy.quantile.
using Levels = py::array_t<double, py::array::c_style>;

std::optional<Levels> engine_levels(const py::object& levels) {
    py::object array = lazy_attr<"numpy", "asarray">()(levels);
    if (!py::isinstance<Levels>(array)) return std::nullopt;
    auto checked = py::reinterpret_borrow<Levels>(array);
    if (checked.ndim() != 1) return std::nullopt;
    for (py::ssize_t i = 0; i < checked.size(); ++i)
        if (!(checked.data()[i] >= 0.0 && checked.data()[i] <= 1.0)) return std::nullopt;
    return checked;
}

// The training values of the continuous columns that the engine takes the quantiles of,
// gathered in one pass over the rows; by feature position.
struct Gathered {
    std::optional<Levels> levels;                  // none: every column goes to NumPy
    std::vector<std::vector<double>> values;       // empty for a column not gathered
    std::vector<std::optional<std::size_t>> kept;  // how many values; none: NumPy's column
};

Gathered gather(const Matrix& train, const std::vector<bool>& continuous, const py::object& levels) {
    Gathered gathered{engine_levels(levels), std::vector<std::vector<double>>(continuous.size()),
                      std::vector<std::optional<std::size_t>>(continuous.size())};
    if (!gathered.levels) return gathered;
    std::vector<engine::Column> columns;
    std::vector<double*> outs;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < continuous.size(); ++i) {
        if (!continuous[i]) continue;
        gathered.values[i].resize(train.rows);
        columns.push_back(train.columns[i].column);
        outs.push_back(gathered.values[i].data());
        positions.push_back(i);
    }
    const auto kept = support::without_gil(train.rows * columns.size(),
                                           [&] { return engine::quantile_values(columns, outs); });
    for (std::size_t k = 0; k < positions.size(); ++k) gathered.kept[positions[k]] = kept[k];
    return gathered;
}

// NumPy's quantiles at `levels` of the finite values of the training column at `position`
// (the result of numpy.quantile on them); None when the column has no finite value.
py::object cut_points(const EngineColumn& column, const py::object& levels, Gathered& gathered,
                      std::size_t position) {
    if (const auto kept = gathered.kept[position]) {
        if (*kept == 0) return py::none();
        const auto count = static_cast<std::size_t>(gathered.levels->size());
        py::array_t<double> cuts(static_cast<py::ssize_t>(count));
        double* out = cuts.mutable_data();
        std::vector<double>& values = gathered.values[position];
        support::without_gil(*kept, [&] {
            engine::linear_quantiles(std::span<double>(values.data(), *kept),
                                     std::span<const double>(gathered.levels->data(), count),
                                     std::span<double>(out, count));
        });
        std::vector<double>().swap(values);
        return cuts;
    }
    py::object values = column.array;
    if (py::array(values).dtype().attr("kind").cast<std::string>() == "f") {
        values = values[lazy_attr<"numpy", "isfinite">()(values)];
        if (py::len(values) == 0) return py::none();
    }
    return lazy_attr<"numpy", "quantile">()(values, levels);
}

// The cut points as the one-dimensional float64 array that is stored, and their order.
py::array_t<double> stored_cut_points(const py::object& cuts, const py::object& levels) {
    if (cuts.is_none()) {
        // No finite training value: one not-a-number cut point per level.
        py::object shape = lazy_attr<"numpy", "shape">()(levels);
        return lazy_attr<"numpy", "full">()(shape, lazy_attr<"numpy", "nan">());
    }
    auto stored = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(cuts);
    if (!stored || stored.ndim() != 1)
        support::raise(PyExc_ValueError, "binning_quantiles must be a sequence of quantile levels");
    return stored;
}

struct Plans {
    std::vector<engine::BinPlan> train, valid;
};

void add_plan(Plans& plans, const EngineColumn& train, const EngineColumn& valid, engine::BinPlan::Kind kind,
              std::span<const double> cuts, bool descending) {
    plans.train.push_back({train.column, kind, cuts, descending});
    plans.valid.push_back({valid.column, kind, cuts, descending});
}

py::array_t<double> binned(const std::vector<engine::BinPlan>& plans, std::size_t rows) {
    py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(plans.size())});
    double* data = out.mutable_data();
    support::without_gil(rows * plans.size(), [&] {
        engine::bin_columns(plans, rows, std::span<double>(data, rows * plans.size()));
    });
    return out;
}

py::object make_binned_dataset(py::object parent_dataset, py::object x_train_b, py::object y_train_b,
                               py::object protected_train_b, py::object x_valid_b, py::object y_valid_b,
                               py::object protected_valid_b, py::object col, py::object name) {
    py::object history = parent_dataset.attr("history");
    return module_attr("dataset", "Dataset")(
        py::arg("x_train") = x_train_b, py::arg("y_train") = y_train_b,
        py::arg("protected_train") = protected_train_b, py::arg("x_valid") = x_valid_b,
        py::arg("y_valid") = y_valid_b, py::arg("protected_valid") = protected_valid_b, py::arg("col") = col,
        py::arg("history") = history, py::arg("name") = name);
}

void check_width(std::size_t names, std::size_t columns) {
    if (names != columns)
        support::raise(PyExc_ValueError, "features_col names " + std::to_string(names) +
                                             " columns but the feature arrays have " +
                                             std::to_string(columns));
}

// The quantile levels of a step built without any, new for every step: 0 (an integer), 0.1,
// ..., 0.9.
py::object tenths() {
    py::list levels;
    levels.append(py::int_(0));
    for (int tenth = 1; tenth < 10; ++tenth) levels.append(py::float_(tenth / 10.0));
    return levels;
}

void binning_step_execute(py::object self, py::object /*log*/, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr(keys::kDataset);
    py::object col = dataset.attr("col");
    py::object features = col["features_col"];
    py::object continuous = listed_names(col["cont_col"]);
    if (continuous.is_none()) return;

    const Matrix train = feature_matrix(dataset.attr("x_train"));
    const Matrix valid = feature_matrix(dataset.attr("x_valid"));
    py::dict thresholds;

    check_width(py::len(features), train.columns.size());
    check_width(py::len(features), valid.columns.size());
    std::vector<py::object> names;
    std::vector<bool> is_continuous;
    for (py::handle name : features) {
        names.push_back(py::reinterpret_borrow<py::object>(name));
        is_continuous.push_back(support::contains(continuous, name));
    }
    py::object levels = self.attr("binning_quantiles");
    Gathered gathered = gather(train, is_continuous, levels);
    std::vector<py::array_t<double>> kept_cuts;  // the plans point into these
    kept_cuts.reserve(names.size());
    Plans plans;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const EngineColumn& train_column = train.columns[i];
        const EngineColumn& valid_column = valid.columns[i];
        const py::object& name = names[i];
        if (!is_continuous[i]) {
            add_plan(plans, train_column, valid_column, engine::BinPlan::Kind::Copy, {}, false);
            continue;
        }
        py::object found = cut_points(train_column, levels, gathered, i);
        const auto& cuts = kept_cuts.emplace_back(stored_cut_points(found, levels));
        thresholds[name] = cuts;
        if (found.is_none()) {
            add_plan(plans, train_column, valid_column, engine::BinPlan::Kind::Missing, {}, false);
            continue;
        }
        const std::span<const double> points(cuts.data(), static_cast<std::size_t>(cuts.size()));
        const engine::CutOrder order = engine::cut_order(points);
        if (order == engine::CutOrder::Neither)
            support::raise(PyExc_ValueError,
                           "bins must be monotonically increasing or decreasing");  // NumPy's
        add_plan(plans, train_column, valid_column, engine::BinPlan::Kind::Bin, points,
                 order == engine::CutOrder::Descending);
    }
    py::object x_train_b = binned(plans.train, train.rows);
    py::object x_valid_b = binned(plans.valid, valid.rows);

    py::object binned_dataset = make_binned_dataset(
        dataset, x_train_b, dataset.attr("y_train"), dataset.attr("protected_train"), x_valid_b,
        dataset.attr("y_valid"), dataset.attr("protected_valid"), col, py::none());
    store.attr(keys::kBinnedDataset) = binned_dataset;
    store.attr(keys::kFeatureThresholds) = thresholds;
}

}  // namespace

void define_binning_step(py::module_& m) {
    step_class(m, "BinningStep",
               "Replace the continuous features of the pipeline's data set by quantile bin numbers.\n"
               "\n"
               "binning_quantiles: the quantile levels whose values on the training rows are the\n"
               "cut points of every continuous column, in order (default 0, 0.1, ..., 0.9). A\n"
               "value gets the number of cut points below it, so the default levels give the bins\n"
               "0 (the training minimum) to 10 (above the 90th percentile).")
        .init(keeps_arguments(fresh_when_false(param("binning_quantiles", py::none()), &tenths)),
              "Keep `binning_quantiles`; a false value (None, an empty list) gives a new list\n"
              "of the levels 0, 0.1, ..., 0.9.")
        .method("execute", &binning_step_execute, py::arg("log"), py::arg("pipeline"),
                "Bin the store's data set: cut points from the finite training values of each\n"
                "continuous column, bin numbers for its training and validation values (a\n"
                "missing value stays missing), float copies of the other columns. Stores the new\n"
                "data set as binned_dataset and the cut points by column name as\n"
                "feature_thresholds; does nothing when the data set names no continuous columns\n"
                "(cont_col is None).")
        .build();
}

void define_make_binned_dataset(py::module_& m) {
    // The help text is kept as it is, leading blank included.
    support::def_function(m, "make_binned_dataset", &make_binned_dataset, py::arg("parent_dataset"),
                          py::arg("x_train_b"), py::arg("y_train_b"), py::arg("protected_train_b"),
                          py::arg("x_valid_b"), py::arg("y_valid_b"), py::arg("protected_valid_b"),
                          py::arg("col"), py::arg("name"), " create a binned dataset");
}

}  // namespace zorv::steps
