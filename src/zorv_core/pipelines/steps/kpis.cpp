// The false-negative KPIs: DataPipelineKPIsStep and the per-run KPI record.
//
// Every KPI is built on four counts over the validation rows: the favourable-label rows of
// each group (actual positives) and those among them that the model predicts as
// unfavourable (false negatives). The four come out of one pass of the counting engine.
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "support/classes.hpp"
#include "zorv_core/package.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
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
py::object floored(double value) {
    return value < 0 ? py::object(py::int_(0)) : py::object(py::float_(value));
}

struct Kpis {
    double p, u, d, n, g;
};

Kpis kpis_of(const Counts& c) {
    Kpis k{};
    k.p = percentage(c.mislabeled_privileged_fn, c.actual_positive_privileged);
    k.u = percentage(c.mislabeled_unprivileged_fn, c.actual_positive_unprivileged);
    k.d = k.u - k.p;
    k.n = static_cast<double>(c.mislabeled_unprivileged_fn) * k.d / 100;
    k.g = c.actual_positive_unprivileged == 0
              ? std::numeric_limits<double>::quiet_NaN()
              : 100 * k.n / static_cast<double>(c.actual_positive_unprivileged);
    return k;
}

void warn_without_positives(const py::object& log, const Counts& c) {
    for (const auto& [group, positives] : {std::pair{"privileged", c.actual_positive_privileged},
                                           std::pair{"unprivileged", c.actual_positive_unprivileged}})
        if (positives == 0)
            log.attr("warning")(std::string("The ") + group +
                                " group has no validation rows with the favourable label: its false-negative "
                                "percentage and the KPIs built on it are not a number");
}

void data_pipeline_kpis_step_init(py::object self) { self.attr("type") = py::str("data pipeline"); }

void data_pipeline_kpis_step_execute(py::object /*self*/, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object tags = store.attr(keys::kTags);
    py::object kpis = store.attr(keys::kKpis);
    kpis["nr_pipelines_run"] = py::int_(1);
    kpis["types_pipeline_run"] = distinct_in_order(tags);

    const auto dataset =
        guarded_read(log, kNoDataset, PyExc_AttributeError, [&] { return store.attr(keys::kDataset); });
    if (!dataset) return;
    py::object model;
    const auto fitted = guarded_read(log, kNoModel, PyExc_AttributeError, [&] {
        model = pipeline.attr("get_model")();
        return model.attr("model_fitted");
    });
    if (!fitted) return;
    if (!support::truthy(*fitted)) {
        log.attr("info")(kFittingModel);
        model.attr("fit")(dataset->attr("x_train"), dataset->attr("y_train"));
    }
    py::object pred = model.attr("predict")(dataset->attr("x_valid"));

    py::object bias_params = store.attr(keys::kBiasParams);
    py::object label = dataset->attr("y_valid");
    const Inputs inputs{pred,
                        label,
                        dataset->attr("protected_valid"),
                        bias_params.attr("positive_outcome_label"),
                        bias_params.attr("negative_outcome_label"),
                        bias_params.attr("privileged"),
                        bias_params.attr("unprivileged")};
    const Counts counts = kpi_counts(inputs);
    // With no validation rows there is nothing to measure.
    const auto rows = row_count(label);
    if ((rows ? *rows : py::len(label)) == 0) support::raise(PyExc_ZeroDivisionError, "division by zero");
    warn_without_positives(log, counts);

    const Kpis k = kpis_of(counts);
    const std::array<std::pair<const char*, py::object>, 8> values = {{
        {"percentage_fn_privileged", py::float_(k.p)},
        {"percentage_fn_unprivileged", py::float_(k.u)},
        {"diff_priv_unpriv_due_mislabel", floored(k.d)},
        {"nr_customers_mislabeled_due_bias", floored(k.n)},
        {"additional_good_customers_potential_gain", floored(k.g)},
        {"decrease_in_diff_priv_unpriv_due_mislabel", py::int_(0)},
        {"decrease_in_nr_customers_mislabeled_due_bias", py::int_(0)},
        {"percentage_capture_additional_good_customers", py::int_(0)},
    }};
    for (const auto& [key, value] : values) kpis[key] = value;

    py::dict record;
    record["pipeline_id"] = pipeline.attr("id");
    record["pipeline_name"] = pipeline.attr("name");
    record["nr_issues_tested"] = py::int_(0);
    record["nr_issues_found"] = py::int_(0);
    for (const auto& [key, value] : values) record[key] = value;

    pipeline.attr("project").attr("update_kpis")(py::arg("nr_pipelines_run") = py::int_(1),
                                                 py::arg("types_pipeline_run") = tags,
                                                 py::arg("data_pipeline_kpis") = record);
}

}  // namespace

void define_data_pipeline_kpis_step(py::module_& m) {
    step_class(m, "DataPipelineKPIsStep",
               "The false-negative KPIs of a data pipeline's model on the validation rows, stored in\n"
               "the store map kpis and reported to the pipeline's project.")
        .method("__init__", &data_pipeline_kpis_step_init,
                "DataPipelineKPIsStep()\n"
                "\n"
                "A step of the type \"data pipeline\".")
        .method("execute", &data_pipeline_kpis_step_execute, py::arg("log"), py::arg("pipeline"),
                "execute(log, pipeline)\n"
                "\n"
                "Count, per group, the validation rows with the favourable label and those among\n"
                "them predicted unfavourable; write the false-negative percentages, their\n"
                "difference, the customers it costs and the potential gain into the store map\n"
                "kpis, and report the run's KPI record to `pipeline.project.update_kpis`.")
        .build();
}

}  // namespace zorv::steps
