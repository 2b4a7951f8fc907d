// The false-negative KPIs: DataPipelineKPIsStep, DebiasPipelineKPIsStep and the per-run KPI
// record.
//
// Every KPI is built on four counts over the validation rows: the favourable-label rows of
// each group (actual positives) and those among them that the model predicts as
// unfavourable (false negatives). The four come out of one pass of the counting engine.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/kpi_fields.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"
#include "zorv_core/typed_columns.hpp"

namespace zorv::steps {

namespace {

using support::lazy_attr;

// The texts of the step's records, kept as they are.
constexpr const char* kNoDataset = "There is no dataset available for the baseline pipeline";
constexpr const char* kNoModel = "There is no model available for the baseline pipeline";
constexpr const char* kFittingModel = "Fitting model on the baseline pipeline dataset";

struct Counts {
    std::uint64_t mislabeled_privileged_fn = 0;
    std::uint64_t actual_positive_privileged = 0;
    std::uint64_t mislabeled_unprivileged_fn = 0;
    std::uint64_t actual_positive_unprivileged = 0;
};

struct Inputs {
    py::object pred, label, protected_;
    py::object positive, negative, privileged, unprivileged;
};

// The counts by the engine, or nothing when an input is not one value per row that it can
// compare in place or through NumPy's own comparison.
std::optional<Counts> engine_counts(const Inputs& in, std::size_t rows) {
    Predicates predicates(rows);
    const std::array slots = {predicates.add_equal(in.pred, in.negative),
                              predicates.add_equal(in.label, in.positive),
                              predicates.add_equal(in.protected_, in.privileged),
                              predicates.add_equal(in.protected_, in.unprivileged)};
    for (const auto& slot : slots)
        if (!slot) return std::nullopt;
    const auto [negative, positive, privileged, unprivileged] =
        std::array{*slots[0], *slots[1], *slots[2], *slots[3]};
    const std::array conjunctions = {
        engine::Conjunction{negative, positive, privileged}, engine::Conjunction{positive, privileged},
        engine::Conjunction{negative, positive, unprivileged}, engine::Conjunction{positive, unprivileged}};
    const auto c = predicates.count(conjunctions);
    return Counts{c[0], c[1], c[2], c[3]};
}

// The counts over the inputs taken as NumPy arrays, by NumPy's comparisons.
Counts numpy_counts(const Inputs& in) {
    const py::object& asarray = lazy_attr<"numpy", "asarray">();
    const py::object& count_nonzero = lazy_attr<"numpy", "count_nonzero">();
    const py::object predicted_negative = asarray(in.pred).attr("__eq__")(in.negative);
    const py::object positive = asarray(in.label).attr("__eq__")(in.positive);
    const py::object protected_ = asarray(in.protected_);
    const py::object privileged = protected_.attr("__eq__")(in.privileged);
    const py::object unprivileged = protected_.attr("__eq__")(in.unprivileged);
    const auto count = [&](const py::object& mask) { return count_nonzero(mask).cast<std::uint64_t>(); };
    const auto both = [](const py::object& a, const py::object& b) { return a.attr("__and__")(b); };
    return Counts{
        count(both(both(predicted_negative, positive), privileged)), count(both(positive, privileged)),
        count(both(both(predicted_negative, positive), unprivileged)), count(both(positive, unprivileged))};
}

Counts kpi_counts(const Inputs& in) {
    if (const auto rows = row_count(in.label);
        rows && row_count(in.pred) == rows && row_count(in.protected_) == rows)
        if (auto counts = engine_counts(in, *rows)) return *counts;
    return numpy_counts(in);
}

// 100 x part / whole; not-a-number when the group has no actual positives.
double percentage(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(100 * part) / static_cast<double>(whole);
}

// A KPI value floored at 0: a negative value becomes the whole number 0 (not-a-number stays).
// A zero times a negative difference is a negative zero, which is kept and shown as 0.0.
py::object floored(double value) {
    if (value < 0) return py::int_(0);
    return py::float_(value == 0 ? 0.0 : value);
}

struct Kpis {
    Counts counts;
    double p = 0, u = 0, d = 0, n = 0, g = 0;
};

Kpis kpis_of(const Counts& c) {
    Kpis k;
    k.counts = c;
    k.p = percentage(c.mislabeled_privileged_fn, c.actual_positive_privileged);
    k.u = percentage(c.mislabeled_unprivileged_fn, c.actual_positive_unprivileged);
    k.d = k.u - k.p;
    k.n = static_cast<double>(c.mislabeled_unprivileged_fn) * k.d / 100;
    k.g = c.actual_positive_unprivileged == 0
              ? std::numeric_limits<double>::quiet_NaN()
              : 100 * k.n / static_cast<double>(c.actual_positive_unprivileged);
    return k;
}

// The value of each measured KPI (kpi_fields.def), in the table's order: P and U as computed,
// D, N and G floored at 0.
struct Formula {
    const char* field;
    py::object (*value)(const Kpis&);
};
constexpr std::array kFormulas = {
    Formula{kpi::kPercentageFnPrivileged, [](const Kpis& k) -> py::object { return py::float_(k.p); }},
    Formula{kpi::kPercentageFnUnprivileged, [](const Kpis& k) -> py::object { return py::float_(k.u); }},
    Formula{kpi::kDiffPrivUnprivDueMislabel, [](const Kpis& k) { return floored(k.d); }},
    Formula{kpi::kNrCustomersMislabeledDueBias, [](const Kpis& k) { return floored(k.n); }},
    Formula{kpi::kAdditionalGoodCustomersPotentialGain, [](const Kpis& k) { return floored(k.g); }},
};
static_assert(std::ranges::equal(kFormulas, kpi::kMeasured,
                                 [](const Formula& formula, const kpi::Field& field) {
                                     return std::string_view(formula.field) == field.name;
                                 }),
              "every measured KPI of kpi_fields.def has its formula in kFormulas, in the table's order");

void warn_without_positives(const py::object& log, const Counts& c) {
    for (const auto& [group, positives] : {std::pair{"privileged", c.actual_positive_privileged},
                                           std::pair{"unprivileged", c.actual_positive_unprivileged}})
        if (positives == 0)
            log.attr("warning")(std::string("The ") + group +
                                " group has no validation rows with the favourable label: its false-negative "
                                "percentage and the KPIs built on it are not a number");
}

// The measured KPIs of a model's predictions on a data set's validation rows, in their order.
using Measured = std::array<std::pair<const char*, py::object>, kpi::kMeasured.size()>;

Measured measured_kpis(const py::object& log, const py::object& store, const py::object& dataset,
                       const py::object& pred) {
    const py::object bias_params = store.attr(keys::kBiasParams);
    const py::object label = dataset.attr("y_valid");
    const Inputs inputs{pred,
                        label,
                        dataset.attr("protected_valid"),
                        bias_params.attr("positive_outcome_label"),
                        bias_params.attr("negative_outcome_label"),
                        bias_params.attr("privileged"),
                        bias_params.attr("unprivileged")};
    // Arrays of another shape than one entry per row would be broadcast against each other
    // (a column of n labels against n predictions counts n x n pairs, a single protected value
    // stands for every row) and give wrong percentages without an error.
    const std::size_t rows =
        check_rows("validation", {{"x_valid", nullptr, dataset.attr("x_valid")},
                                  {"y_valid", "label", label},
                                  {"protected_valid", "protected value", inputs.protected_},
                                  {"predict(x_valid)", "prediction", pred, false}})
            .value_or(0);
    const Counts counts = kpi_counts(inputs);
    // With no validation rows there is nothing to measure.
    if (rows == 0) support::raise(PyExc_ZeroDivisionError, "division by zero");
    warn_without_positives(log, counts);

    const Kpis k = kpis_of(counts);
    Measured measured;
    for (std::size_t i = 0; i < kFormulas.size(); ++i)
        measured[i] = {kFormulas[i].field, kFormulas[i].value(k)};
    return measured;
}

void data_pipeline_kpis_step_init(py::object self) { self.attr("type") = py::str("data pipeline"); }

void data_pipeline_kpis_step_execute(py::object /*self*/, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object tags = store.attr(keys::kTags);
    py::object kpis = store.attr(keys::kKpis);
    kpis[kpi::kNrPipelinesRun] = py::int_(1);
    kpis[kpi::kTypesPipelineRun] = support::distinct_in_order(tags);

    const auto dataset =
        guarded_read(log, kNoDataset, PyExc_AttributeError, [&] { return store.attr(keys::kDataset); });
    if (!dataset) return;
    const auto model = fitted_model(log, pipeline, *dataset, kNoModel, kFittingModel);
    if (!model) return;
    const py::object pred = model->attr("predict")(dataset->attr("x_valid"));

    const Measured measured = measured_kpis(log, store, *dataset, pred);
    std::vector<std::pair<const char*, py::object>> values(measured.begin(), measured.end());
    for (const kpi::Field& decrease : kpi::kDecreases) values.emplace_back(decrease.name, py::int_(0));
    for (const auto& [key, value] : values) kpis[key] = value;

    py::dict record;
    record[kpi::kPipelineId] = pipeline.attr("id");
    record[kpi::kPipelineName] = pipeline.attr("name");
    record[kpi::kNrIssuesTested] = py::int_(0);
    record[kpi::kNrIssuesFound] = py::int_(0);
    for (const auto& [key, value] : values) record[key] = value;

    pipeline.attr("project").attr("update_kpis")(py::arg("nr_pipelines_run") = py::int_(1),
                                                 py::arg("types_pipeline_run") = tags,
                                                 py::arg("data_pipeline_kpis") = record);
}

// ---------------------------------------------------------------------------------------
// DebiasPipelineKPIsStep

// The texts of the step's records; the second and third are kept as they are.
constexpr const char* kNoIssueSummary =
    "There is no issues_summary in pipeline.store for the debias pipeline: its identify phase made no "
    "issue summary, so no KPIs are computed or reported";
constexpr const char* kNoAvailableModel = "The pipeline does not have an available model";
constexpr const char* kFittingRepaired = "Fitting model on the repaired dataset";

// What the identification found, checked before anything is computed or written.
struct IssueCounts {
    py::object found;   // segment labels summed over the summary's rows
    py::object tested;  // issue kinds tested per segment x segment labels
};

IssueCounts issue_counts(const py::object& pipeline, const py::object& summary) {
    const auto columns = support::lookup(summary, "columns");
    if (!columns || !support::contains(*columns, py::str("segments")))
        support::raise(PyExc_TypeError,
                       "The issue summary in pipeline.store is not a table with a 'segments' column (a "
                       "feature-leak identification lists leakage issues instead), so the debias pipeline "
                       "cannot count the issues found");
    // One row per issue kind: a handful of rows, each listing the segments with that issue.
    std::size_t found = 0;
    for (py::handle segments : summary[py::str("segments")]) found += py::len(segments);

    const py::object per_segment = pipeline.attr("store").attr(keys::kNrIssuesTested);
    if (!PyIndex_Check(per_segment.ptr()) || PyBool_Check(per_segment.ptr()))
        support::raise(PyExc_TypeError, "nr_issues_tested in pipeline.store must be a whole number, not " +
                                            support::str_text(py::type::of(per_segment).attr("__name__")));
    const py::object labels = pipeline.attr("get_identify_segment_all_labels")();
    return {py::int_(found), per_segment * py::int_(py::len(labels))};
}

// Why a data pipeline has no KPI `key`: its run failed, ended without computing them, or has
// not happened.
[[noreturn]] void raise_no_baseline(const py::object& data_pipeline, const char* key) {
    const std::string missing =
        "The data pipeline " + support::str_text(data_pipeline.attr("name")) + " has no KPIs of its own";
    const std::string in_store = " (no " + std::string(key) + " in its store map kpis): ";
    const std::string measured = " before the debias pipeline, whose KPIs are measured against them";
    const py::object state = support::attr_or_none(data_pipeline, "state");
    const py::object states = module_attr("pipeline", "PipelineState");
    if (support::compare(state, states.attr("FAILED"), Py_EQ))
        support::raise(
            PyExc_RuntimeError,
            missing + in_store + "its run FAILED; fix the error it logged and run it again" + measured);
    if (support::compare(state, states.attr("COMPLETE"), Py_EQ))
        support::raise(PyExc_RuntimeError, missing + in_store +
                                               "its run completed without computing them; run "
                                               "DataPipelineKPIsStep in it" +
                                               measured);
    support::raise(PyExc_RuntimeError, missing + " yet" + in_store + "run it" + measured);
}

}  // namespace

std::array<py::object, kpi::kDecreases.size()> data_pipeline_baselines(const py::object& pipeline) {
    const py::object data_pipeline = pipeline.attr("data_pipeline");
    const py::object kpis = data_pipeline.attr("store").attr(keys::kKpis);
    std::array<py::object, kpi::kDecreases.size()> baselines;
    for (std::size_t i = 0; i < kpi::kDecreases.size(); ++i) {
        const char* measured = kpi::kDecreases[i].decrease_of;
        const py::str key(measured);
        if (!support::contains(kpis, key)) raise_no_baseline(data_pipeline, measured);
        baselines[i] = kpis[key];
    }
    return baselines;
}

namespace {

// 100 x (B - C) / B with Python's arithmetic, or the whole number 0 for a baseline of 0.
py::object percent_decrease(const py::object& baseline, const py::object& current) {
    if (!support::compare(baseline, py::int_(0), Py_NE)) return py::int_(0);
    return (py::int_(100) * (baseline - current)) / baseline;
}

void debias_pipeline_kpis_step_init(py::object self) { self.attr("type") = py::str("debias pipeline"); }

void debias_pipeline_kpis_step_execute(py::object /*self*/, py::object log, py::object pipeline) {
    const py::object store = pipeline.attr("store");
    const auto summary = guarded_read(log, kNoIssueSummary, PyExc_AttributeError,
                                      [&] { return store.attr(keys::kIssuesSummary); });
    if (!summary) return;
    const IssueCounts issues = issue_counts(pipeline, *summary);
    const py::object tags = store.attr(keys::kTags);
    const py::object dataset = kpi_dataset(store);

    // The baselines are the data pipeline's own KPIs, which debias runs never overwrite.
    const auto baselines = data_pipeline_baselines(pipeline);

    const auto model = fitted_model(log, pipeline, dataset, kNoAvailableModel, kFittingRepaired);
    if (!model) return;
    const py::object pred = model->attr("predict")(dataset.attr("x_valid"));
    const auto values = measured_kpis(log, store, dataset, pred);

    py::dict record;
    record[kpi::kPipelineId] = pipeline.attr("id");
    record[kpi::kPipelineName] = pipeline.attr("name");
    record[kpi::kNrIssuesFound] = issues.found;
    record[kpi::kNrIssuesTested] = issues.tested;
    for (const auto& [key, value] : values) record[key] = value;
    for (std::size_t i = 0; i < kpi::kDecreases.size(); ++i)
        record[kpi::kDecreases[i].name] =
            percent_decrease(baselines[i], record[kpi::kDecreases[i].decrease_of]);

    // The pipeline's own map, complete, in its store: the data pipeline's map keeps its
    // baseline for the next debias run.
    py::dict kpis;
    kpis[kpi::kNrIssuesFound] = issues.found;
    kpis[kpi::kNrIssuesTested] = issues.tested;
    kpis[kpi::kNrPipelinesRun] = py::int_(0);
    kpis[kpi::kTypesPipelineRun] = support::distinct_in_order(tags);
    for (const auto& [key, value] : values) kpis[key] = value;
    for (const kpi::Field& decrease : kpi::kDecreases) kpis[decrease.name] = record[decrease.name];
    store.attr(keys::kKpis) = kpis;

    pipeline.attr("project").attr("update_kpis")(
        py::arg("types_pipeline_run") = tags, py::arg("nr_pipelines_run") = py::int_(0),
        py::arg("nr_issues_found") = issues.found, py::arg("nr_issues_tested") = issues.tested,
        py::arg("debias_pipeline_kpis") = record, py::arg("pipeline_object") = pipeline);
}

}  // namespace

void define_data_pipeline_kpis_step(py::module_& m) {
    step_class(m, "DataPipelineKPIsStep",
               "The false-negative KPIs of a data pipeline's model on the validation rows, stored in\n"
               "the store map kpis and reported to the pipeline's project.")
        .init(support::constructor(&data_pipeline_kpis_step_init), "A step of the type \"data pipeline\".")
        .method("execute", &data_pipeline_kpis_step_execute, py::arg("log"), py::arg("pipeline"),
                "Count, per group, the validation rows with the favourable label and those among\n"
                "them predicted unfavourable; write the false-negative percentages, their\n"
                "difference, the customers it costs and the potential gain into the store map\n"
                "kpis, and report the run's KPI record to `pipeline.project.update_kpis`.")
        .build();
}

void define_debias_pipeline_kpis_step(py::module_& m) {
    step_class(m, "DebiasPipelineKPIsStep",
               "The false-negative KPIs of a debias pipeline's model after repair, with their percent\n"
               "decrease against the data pipeline's own KPIs, stored as the debias pipeline's map\n"
               "kpis and reported to its project.")
        .init(support::constructor(&debias_pipeline_kpis_step_init),
              "A step of the type \"debias pipeline\".")
        .method("execute", &debias_pipeline_kpis_step_execute, py::arg("log"), py::arg("pipeline"),
                "Count the issues the identification found and the issue tests it made; measure the\n"
                "pipeline's model on the repaired data set made on behalf of its run (in a debias run\n"
                "without a repair phase that made none: the newest repaired data set from before the\n"
                "run began; outside a debias run: the newest; else the store's data set); compute the\n"
                "KPIs and their percent decreases against the data pipeline's KPIs; store them with\n"
                "the issue counts as the pipeline's own map kpis and report the run's record to\n"
                "`pipeline.project.update_kpis`.")
        .build();
}

}  // namespace zorv::steps
