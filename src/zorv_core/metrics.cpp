// Fairness and performance metrics.
//
// Every metric function takes its inputs by keyword, ignores keywords it does not declare
// (callers hand all eight of pred, label, protected, data, the two outcome labels and the
// two group values to any metric) and returns a new one-entry dict keyed by its own name.
//
// The rates are ratios of row counts. Columns the engine can read in place (NumPy arrays
// and Series of plain numeric or boolean dtypes) are counted in one pass; other values
// are compared by NumPy or pandas first. Inputs whose comparison does not give one
// boolean per row (plain lists, broadcasting, several dimensions) are evaluated as the
// formulas read, on the Python objects, so they behave exactly as NumPy and pandas say.
#include "zorv_core/metrics.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/counting.hpp"
#include "support/classes.hpp"
#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/typed_columns.hpp"

namespace zorv {

namespace metrics {

py::dict one_entry(const char* name, py::object value) {
    py::dict result;
    result[name] = std::move(value);
    return result;
}

}  // namespace metrics

namespace {

using metrics::kIndividualFairnessCf;
using metrics::kNaN;
using metrics::numpy_round2;
using metrics::one_entry;

// ---------------------------------------------------------------------------------------
// Rates as count ratios.

enum class Rate { Accuracy, TruePositive, TrueNegative, DemographicParity };

// Which operands a rate compares. `Outcome` is the favourable value for the positive
// rates and the unfavourable one for the true negative rate.
enum class Operand { Pred, Label, Outcome };

struct Formula {
    std::vector<std::array<Operand, 2>> comparisons;
    std::vector<std::uint8_t> numerator;    // comparisons that hold together, counted
    std::vector<std::uint8_t> denominator;  // likewise; empty means every row
    bool rounded;
};

const Formula& formula(Rate rate) {
    static const Formula accuracy{{{Operand::Pred, Operand::Label}}, {0}, {}, true};
    static const Formula true_rate{
        {{Operand::Pred, Operand::Label}, {Operand::Label, Operand::Outcome}}, {0, 1}, {1}, false};
    static const Formula parity{{{Operand::Pred, Operand::Outcome}}, {0}, {}, false};
    switch (rate) {
        case Rate::Accuracy:
            return accuracy;
        case Rate::TruePositive:
        case Rate::TrueNegative:
            return true_rate;
        case Rate::DemographicParity:
            return parity;
    }
    throw std::logic_error("unknown rate");
}

struct RateInputs {
    py::handle pred;
    py::handle label;
    py::handle outcome;

    py::handle operand(Operand which) const {
        switch (which) {
            case Operand::Pred:
                return pred;
            case Operand::Label:
                return label;
            case Operand::Outcome:
                return outcome;
        }
        return pred;
    }
};

double ratio(Rate rate, std::uint64_t numerator, std::uint64_t denominator) {
    if (denominator == 0) return kNaN;
    const double value = static_cast<double>(numerator) / static_cast<double>(denominator);
    return formula(rate).rounded ? numpy_round2(value) : value;
}

engine::Conjunction conjunction(const std::vector<std::uint8_t>& terms,
                                const std::vector<std::uint8_t>& slots, std::optional<std::uint8_t> group) {
    engine::Conjunction c;
    if (group) c.terms[c.size++] = *group;
    for (std::uint8_t t : terms) c.terms[c.size++] = slots.at(t);
    return c;
}

// Adds the rate's comparisons; false when one of them is not one boolean per row.
bool add_comparisons(Predicates& predicates, const Formula& f, const RateInputs& in,
                     std::vector<std::uint8_t>& slots) {
    for (const auto& [lhs, rhs] : f.comparisons) {
        auto slot = predicates.add_equal(in.operand(lhs), in.operand(rhs));
        if (!slot) return false;
        slots.push_back(*slot);
    }
    return true;
}

// The rate over all rows by counting, or nullopt when the inputs need the formula itself.
std::optional<double> counted_rate(Rate rate, const RateInputs& in) {
    const auto rows = row_count(in.pred);
    if (!rows) return std::nullopt;
    const Formula& f = formula(rate);
    Predicates predicates(*rows);
    std::vector<std::uint8_t> slots;
    if (!add_comparisons(predicates, f, in, slots)) return std::nullopt;
    const std::array conjunctions = {conjunction(f.numerator, slots, std::nullopt),
                                     conjunction(f.denominator, slots, std::nullopt)};
    const auto counts = predicates.count(conjunctions);
    return ratio(rate, counts[0], counts[1]);
}

// The formulas as written, on whatever objects were given: counts are the built-in sum
// over the element-wise comparisons.
py::object formula_rate(Rate rate, const RateInputs& in) {
    const py::object& sum = support::lazy_attr<"builtins", "sum">();
    const py::object& round = support::lazy_attr<"builtins", "round">();
    const auto nonzero_ratio = [](const py::object& numerator, const py::object& denominator) -> py::object {
        // Python's own truth test: a missing count (pandas' NA) or an array of counts
        // raises the host's error, as the formula written in Python does.
        if (support::truthy(support::rich_compare(denominator, py::int_(0), Py_EQ))) return py::float_(kNaN);
        return support::true_divide(numerator, denominator);
    };
    switch (rate) {
        case Rate::Accuracy: {
            py::object matches = support::rich_compare(in.pred, in.label, Py_EQ);
            return round(matches.attr("mean")(), 2);
        }
        case Rate::TruePositive:
        case Rate::TrueNegative: {
            py::object favourable = support::rich_compare(in.label, in.outcome, Py_EQ);
            py::object correct =
                support::bit_and(support::rich_compare(in.pred, in.label, Py_EQ), favourable);
            return nonzero_ratio(sum(correct), sum(favourable));
        }
        case Rate::DemographicParity: {
            py::object positive = sum(support::rich_compare(in.pred, in.outcome, Py_EQ));
            return nonzero_ratio(positive, py::int_(py::len(in.pred)));
        }
    }
    throw std::logic_error("unknown rate");
}

// `pred` and `label` as the rate compares them: accuracy takes them as arrays, so by position
// whatever their indexes; the other rates compare them as given.
std::array<py::object, 2> compared(Rate rate, py::object pred, py::object label) {
    if (rate == Rate::Accuracy) {
        const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
        return {asarray(pred), asarray(label)};
    }
    return {std::move(pred), std::move(label)};
}

py::object rate_value(Rate rate, py::object pred, py::object label, py::object outcome) {
    const auto [p, l] = compared(rate, std::move(pred), std::move(label));
    const RateInputs in{p, l, outcome};
    if (auto value = counted_rate(rate, in)) return py::float_(*value);
    return formula_rate(rate, in);
}

// ---------------------------------------------------------------------------------------
// The metric functions of the module, as the group comparisons recognise them.

struct RateMetric {
    const char* name;
    Rate rate;
    bool negative;  // compares with the unfavourable label
};

constexpr std::array kRateMetrics = {
    RateMetric{"accuracy", Rate::Accuracy, false},
    RateMetric{"true_pos_rate", Rate::TruePositive, false},
    RateMetric{"true_neg_rate", Rate::TrueNegative, true},
    RateMetric{"demographic_parity", Rate::DemographicParity, false},
    RateMetric{"equal_odds_tpr", Rate::TruePositive, false},
    RateMetric{"equal_odds_tnr", Rate::TrueNegative, true},
    RateMetric{"equal_opportunity", Rate::TruePositive, false},
};

// The function objects, filled when the module is built.
std::array<PyObject*, kRateMetrics.size()> g_rate_functions{};

const RateMetric* rate_metric(py::handle function) {
    for (std::size_t i = 0; i < kRateMetrics.size(); ++i)
        if (g_rate_functions[i] == function.ptr()) return &kRateMetrics[i];
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Group comparison.

struct GroupInputs {
    py::object metric;
    py::object pred, label, protected_, data;
    py::object privileged, unprivileged;
    py::object positive, negative;
};

bool has_index(py::handle obj) { return !is_exact_ndarray(obj) && py::hasattr(obj, "index"); }

// Whether pandas pairs the rows of `a` and `b` by position: an element-wise "and" of two
// Series aligns them on their index labels.
bool rows_pair_by_position(py::handle a, py::handle b) {
    if (!has_index(a) || !has_index(b)) return true;
    return a.attr("index").attr("equals")(b.attr("index")).cast<bool>();
}

// Whether masking by `protected == value` selects the same rows of every input by
// position, as counting assumes (pandas aligns a Series mask on the index), and every
// input has one entry a row.
std::optional<std::size_t> aligned_rows(const GroupInputs& in) {
    if (!is_vector(in.protected_) || !is_vector(in.pred) || !is_vector(in.label)) return std::nullopt;
    const auto rows = row_count(in.protected_);
    if (row_count(in.pred) != rows || row_count(in.label) != rows) return std::nullopt;
    if (!in.data.is_none() && row_count(in.data) != rows) return std::nullopt;
    for (const py::object* obj : {&in.pred, &in.label, &in.data})
        if (!obj->is_none() && !rows_pair_by_position(in.protected_, *obj)) return std::nullopt;
    return rows;
}

// Both groups' values of a rate metric by counting, or nullopt when the inputs need the
// metric to be called on each group's rows.
std::optional<std::array<double, 2>> counted_groups(const RateMetric& metric, const GroupInputs& in) {
    const auto rows = aligned_rows(in);
    if (!rows) return std::nullopt;

    Predicates predicates(*rows);
    const auto privileged = predicates.add_equal(in.protected_, in.privileged);
    if (!privileged) return std::nullopt;
    const auto unprivileged = predicates.add_equal(in.protected_, in.unprivileged);
    if (!unprivileged) return std::nullopt;

    const Formula& f = formula(metric.rate);
    const auto [pred, label] = compared(metric.rate, in.pred, in.label);
    const RateInputs rate_in{pred, label, metric.negative ? in.negative : in.positive};
    std::vector<std::uint8_t> slots;
    if (!add_comparisons(predicates, f, rate_in, slots)) return std::nullopt;

    const std::array conjunctions = {
        conjunction(f.numerator, slots, *privileged), conjunction(f.denominator, slots, *privileged),
        conjunction(f.numerator, slots, *unprivileged), conjunction(f.denominator, slots, *unprivileged)};
    const auto counts = predicates.count(conjunctions);
    return std::array{ratio(metric.rate, counts[0], counts[1]), ratio(metric.rate, counts[2], counts[3])};
}

// The metric called on the rows of one group, by keyword, and its entry under `name`.
py::object group_result(const GroupInputs& in, const py::object& name, const py::object& group) {
    py::object mask = support::rich_compare(in.protected_, group, Py_EQ);
    py::dict kwargs;
    kwargs["pred"] = in.pred[mask];
    kwargs["label"] = in.label[mask];
    if (!in.data.is_none()) kwargs["data"] = in.data[mask];
    kwargs["positive_outcome_label"] = in.positive;
    kwargs["negative_outcome_label"] = in.negative;
    return in.metric(**kwargs)[name];
}

// The privileged and the unprivileged result, or nullopt for individual_fairness_cf,
// which is never evaluated per group.
std::optional<std::array<py::object, 2>> group_results(const GroupInputs& in, const py::object& name) {
    if (py::isinstance<py::str>(name) && name.cast<std::string>() == kIndividualFairnessCf)
        return std::nullopt;
    if (const RateMetric* metric = rate_metric(in.metric))
        if (auto values = counted_groups(*metric, in))
            return std::array<py::object, 2>{py::float_((*values)[0]), py::float_((*values)[1])};
    py::object privileged = group_result(in, name, in.privileged);
    py::object unprivileged = group_result(in, name, in.unprivileged);
    return std::array<py::object, 2>{privileged, unprivileged};
}

// Plain sequences (lists, tuples, ranges) taken as the arrays they stand for: a list compared
// with a value gives one truth value, not one per row. Texts are single values.
py::object as_array(py::object values) {
    if (py::isinstance<py::str>(values) || py::isinstance<py::bytes>(values) ||
        PyByteArray_Check(values.ptr()) ||
        !py::isinstance(values, support::lazy_attr<"collections.abc", "Sequence">()))
        return values;
    return support::lazy_attr<"numpy", "asarray">()(values);
}

// The group inputs, with plain sequences taken as arrays.
GroupInputs group_inputs(py::object metric, py::object pred, py::object label, py::object protected_,
                         py::object data, py::object privileged, py::object unprivileged, py::object positive,
                         py::object negative) {
    return GroupInputs{metric,         as_array(pred), as_array(label), as_array(protected_),
                       as_array(data), privileged,     unprivileged,    positive,
                       negative};
}

py::dict metric_diff(py::object metric, py::object pred, py::object label, py::object protected_,
                     py::object data, py::object privileged, py::object unprivileged, py::object positive,
                     py::object negative, const py::args&, const py::kwargs&) {
    py::object name = metric.attr("__name__");
    const GroupInputs in =
        group_inputs(metric, pred, label, protected_, data, privileged, unprivileged, positive, negative);
    py::dict result;
    const auto values = group_results(in, name);
    // An unprivileged result of 0 (0 or 0.0, by Python's ==) gives not-a-number: a group
    // that small or that one-sided says nothing about a difference, and ranked by it such
    // segments would head every list of biased segments. Not-a-number on either side
    // carries through the subtraction.
    if (!values || support::compare((*values)[1], py::int_(0), Py_EQ))
        result[name] = py::float_(kNaN);
    else
        result[name] = support::subtract((*values)[0], (*values)[1]);
    return result;
}

py::dict metric_protected(py::object metric, py::object pred, py::object label, py::object protected_,
                          py::object data, py::object privileged, py::object unprivileged,
                          py::object positive, py::object negative, const py::args&, const py::kwargs&) {
    py::object name = metric.attr("__name__");
    const GroupInputs in =
        group_inputs(metric, pred, label, protected_, data, privileged, unprivileged, positive, negative);
    py::dict result;
    auto values = group_results(in, name);
    py::object nan = py::float_(kNaN);
    result[name] = values ? py::make_tuple("privileged", (*values)[0], "unprivileged", (*values)[1])
                          : py::make_tuple("privileged", nan, "unprivileged", nan);
    return result;
}

// ---------------------------------------------------------------------------------------
// Prediction change.

py::dict predictions_changed(py::object predi, py::object predf, py::object positive, py::object negative) {
    predi = as_array(std::move(predi));
    predf = as_array(std::move(predf));
    enum : std::uint8_t { InitialPos, InitialNeg, FinalPos, FinalNeg };
    std::optional<std::vector<std::uint64_t>> counts;
    if (const auto rows = row_count(predi);
        rows && row_count(predf) == rows && rows_pair_by_position(predi, predf)) {
        Predicates predicates(*rows);
        if (predicates.add_equal(predi, positive) && predicates.add_equal(predi, negative) &&
            predicates.add_equal(predf, positive) && predicates.add_equal(predf, negative)) {
            const std::array<engine::Conjunction, 6> conjunctions = {
                engine::Conjunction{InitialPos, FinalNeg},
                engine::Conjunction{InitialNeg, FinalPos},
                engine::Conjunction{FinalPos},
                engine::Conjunction{InitialPos},
                engine::Conjunction{FinalNeg},
                engine::Conjunction{InitialNeg}};
            counts = predicates.count(conjunctions);
        }
    }
    py::object pos_changed, neg_changed, final_pos, initial_pos, final_neg, initial_neg;
    if (counts) {
        const auto& c = *counts;
        pos_changed = py::int_(c[0]);
        neg_changed = py::int_(c[1]);
        final_pos = py::int_(c[2]);
        initial_pos = py::int_(c[3]);
        final_neg = py::int_(c[4]);
        initial_neg = py::int_(c[5]);
    } else {
        const py::object& sum = support::lazy_attr<"builtins", "sum">();
        const auto both = [](const py::object& a, const py::object& b) { return support::bit_and(a, b); };
        py::object was_pos = support::rich_compare(predi, positive, Py_EQ),
                   was_neg = support::rich_compare(predi, negative, Py_EQ);
        py::object is_pos = support::rich_compare(predf, positive, Py_EQ),
                   is_neg = support::rich_compare(predf, negative, Py_EQ);
        pos_changed = sum(both(was_pos, is_neg));
        neg_changed = sum(both(was_neg, is_pos));
        final_pos = sum(is_pos);
        initial_pos = sum(was_pos);
        final_neg = sum(is_neg);
        initial_neg = sum(was_neg);
    }
    const auto minus = [](const py::object& a, const py::object& b) { return support::subtract(a, b); };
    py::dict result;
    result["pos_outcome_changed"] = pos_changed;
    result["neg_outcome_changed"] = neg_changed;
    result["all_outcome_changed"] = support::add(pos_changed, neg_changed);
    result["count_all_pos_changed"] = minus(final_pos, initial_pos);
    result["count_all_neg_changed"] = minus(final_neg, initial_neg);
    return result;
}

// ---------------------------------------------------------------------------------------
// Help texts.

constexpr const char* kAccuracyDoc = "Accuracy = nr of correct predictions/ nr of predictions";
constexpr const char* kTruePosRateDoc =
    "True Positive Rate = all correctly predicted Positive outcome labels /\n"
    "all Positive outcome labels";
constexpr const char* kTrueNegRateDoc =
    "True Negative Rate = all correctly predicted Negative outcome labels /\n"
    "all Negative outcome labels";
constexpr const char* kDemographicParityDoc =
    "Demographic parity = nr of predicted positive labels /\n"
    "nr of predictions";
constexpr const char* kEqualOddsTprDoc =
    "Equal odds metric asks that both the true_pos_rate and true_neg_rate\n"
    "are equal\n"
    "This function computes the true_pos_rate";
constexpr const char* kEqualOddsTnrDoc =
    "Equal odds metric asks that both the true_pos_rate and true_neg_rate\n"
    "are equal\n"
    "This function computes the true_neg_rate";
constexpr const char* kEqualOpportunityDoc = "Equal opportunity metric is the same as true_pos_rate";

constexpr const char* kMetricDiffDoc =
    "Difference of a metric between the privileged and the unprivileged group\n"
    "\n"
    "Calls `metric` by keyword on the rows where `protected` equals `privileged` and on the\n"
    "rows where it equals `unprivileged` (pred, label and, when given, data restricted to\n"
    "those rows, and both outcome labels) and returns {name: privileged result - unprivileged\n"
    "result}. The difference is not-a-number when the unprivileged result is 0 or either\n"
    "result is; for individual_fairness_cf it is not-a-number without any evaluation.";
constexpr const char* kMetricProtectedDoc =
    "A metric's value for the privileged and for the unprivileged group\n"
    "\n"
    "Evaluates `metric` on each group's rows as metric_diff does and returns\n"
    "{name: (\"privileged\", privileged result, \"unprivileged\", unprivileged result)}; for\n"
    "individual_fairness_cf both results are not-a-number without any evaluation.";
constexpr const char* kPredictionsChangedDoc =
    "How the outcomes moved between two prediction vectors for the same rows\n"
    "\n"
    "Returns the counts pos_outcome_changed (favourable before, unfavourable after),\n"
    "neg_outcome_changed (unfavourable before, favourable after), all_outcome_changed (their\n"
    "sum), and count_all_pos_changed and count_all_neg_changed (the number of favourable and\n"
    "of unfavourable predictions after, minus the number before).";
constexpr const char* kIndividualFairnessDoc =
    "Individual fairness: consistency of predictions among similar rows\n"
    "\n"
    "Standardises `data`, finds every row's 10 nearest rows with a ball tree and returns\n"
    "1 - the mean over the rows of |prediction - mean prediction of the row's first 5\n"
    "neighbours (itself included)|, rounded to 2 decimals.";
constexpr const char* kIndividualFairnessCfDoc =
    "Counterfactual individual fairness\n"
    "\n"
    "Among the unprivileged rows predicted with the unfavourable outcome, the share that have\n"
    "a privileged row predicted with the favourable outcome among their 10 nearest rows of\n"
    "the standardised `data`, rounded to 2 decimals; not-a-number when there is no such row.";

}  // namespace

using support::none_arg;

void init_metrics(py::module_& m) {
    // The module takes scikit-learn's scaler and neighbour search on import, so a missing
    // scikit-learn fails the import of the package.
    support::lazy_attr<"sklearn.preprocessing", "StandardScaler">();
    support::lazy_attr<"sklearn.neighbors", "NearestNeighbors">();

    std::array<py::object, kRateMetrics.size()> functions;
    functions[0] = support::def_function(
        m, "accuracy",
        [](py::object pred, py::object label, const py::kwargs&) {
            return one_entry("accuracy", rate_value(Rate::Accuracy, pred, label, py::none()));
        },
        none_arg("pred"), none_arg("label"), kAccuracyDoc);

    // The metrics of one rate over (pred, label, outcome label).
    const auto def_rate = [&](std::size_t i, const char* outcome_arg, const char* doc) {
        const RateMetric& metric = kRateMetrics[i];
        functions[i] = support::def_function(
            m, metric.name,
            [metric = &metric](py::object pred, py::object label, py::object outcome, const py::kwargs&) {
                return one_entry(metric->name, rate_value(metric->rate, pred, label, outcome));
            },
            none_arg("pred"), none_arg("label"), none_arg(outcome_arg), doc);
    };
    def_rate(1, "positive_outcome_label", kTruePosRateDoc);
    def_rate(2, "negative_outcome_label", kTrueNegRateDoc);
    functions[3] = support::def_function(
        m, "demographic_parity",
        [](py::object pred, py::object outcome, const py::kwargs&) {
            return one_entry("demographic_parity",
                             rate_value(Rate::DemographicParity, pred, py::none(), outcome));
        },
        none_arg("pred"), none_arg("positive_outcome_label"), kDemographicParityDoc);
    def_rate(4, "positive_outcome_label", kEqualOddsTprDoc);
    def_rate(5, "negative_outcome_label", kEqualOddsTnrDoc);
    def_rate(6, "positive_outcome_label", kEqualOpportunityDoc);
    for (std::size_t i = 0; i < functions.size(); ++i) g_rate_functions[i] = functions[i].release().ptr();

    support::def_function(m, "metric_diff", &metric_diff, none_arg("metric"), none_arg("pred"),
                          none_arg("label"), none_arg("protected"), none_arg("data"), none_arg("privileged"),
                          none_arg("unprivileged"), none_arg("positive_outcome_label"),
                          none_arg("negative_outcome_label"), kMetricDiffDoc);
    support::def_function(m, "metric_protected", &metric_protected, py::arg("metric"), none_arg("pred"),
                          none_arg("label"), none_arg("protected"), none_arg("data"), none_arg("privileged"),
                          none_arg("unprivileged"), none_arg("positive_outcome_label"),
                          none_arg("negative_outcome_label"), kMetricProtectedDoc);
    support::def_function(m, "predictions_changed", &predictions_changed, py::arg("predi"), py::arg("predf"),
                          py::arg("positive_outcome_label"), py::arg("negative_outcome_label"),
                          kPredictionsChangedDoc);
    support::def_function(m, "individual_fairness", &metrics::individual_fairness, none_arg("data"),
                          none_arg("pred"), kIndividualFairnessDoc);
    support::def_function(m, "individual_fairness_cf", &metrics::individual_fairness_cf, none_arg("pred"),
                          none_arg("data"), none_arg("protected"), none_arg("privileged"),
                          none_arg("unprivileged"), none_arg("positive_outcome_label"),
                          none_arg("negative_outcome_label"), kIndividualFairnessCfDoc);

    py::dict labels;
    labels["accuracy"] = "Accuracy";
    labels["true_pos_rate"] = "True Positive Rate";
    labels["true_neg_rate"] = "True Negative Rate";
    labels["demographic_parity"] = "Demographic Parity";
    labels["equal_odds_tpr"] = "Equal Odds TPR";
    labels["equal_odds_tnr"] = "Equal Odds TNR";
    labels["equal_opportunity"] = "Equal Opportunity";
    m.attr("METRIC_LABELS") = labels;
}

}  // namespace zorv
