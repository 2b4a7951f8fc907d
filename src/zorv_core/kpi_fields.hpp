// The fields of a project's KPI map and of the per-run KPI records in its two lists, which the
// KPI steps write, the project accumulates and a pipeline record reads back. Every use names a
// field through these constants, so a field is spelled in one place only.
#pragma once

namespace zorv::kpi {

// Counts over the project's runs.
inline constexpr const char* kNrIssuesFound = "nr_issues_found";
inline constexpr const char* kNrIssuesTested = "nr_issues_tested";
inline constexpr const char* kNrPipelinesRun = "nr_pipelines_run";
inline constexpr const char* kTypesPipelineRun = "types_pipeline_run";

// The lists of per-run records, and what names a record's pipeline.
inline constexpr const char* kDataPipelineKpis = "data_pipeline_kpis";
inline constexpr const char* kDebiasPipelineKpis = "debias_pipeline_kpis";
inline constexpr const char* kPipelineId = "pipeline_id";
inline constexpr const char* kPipelineName = "pipeline_name";

// The false-negative KPIs of a run.
inline constexpr const char* kPercentageFnPrivileged = "percentage_fn_privileged";
inline constexpr const char* kPercentageFnUnprivileged = "percentage_fn_unprivileged";
inline constexpr const char* kDiffPrivUnprivDueMislabel = "diff_priv_unpriv_due_mislabel";
inline constexpr const char* kNrCustomersMislabeledDueBias = "nr_customers_mislabeled_due_bias";
inline constexpr const char* kAdditionalGoodCustomersPotentialGain =
    "additional_good_customers_potential_gain";

// A debias run's percent decreases against the data pipeline's baseline.
inline constexpr const char* kDecreaseInDiffPrivUnprivDueMislabel =
    "decrease_in_diff_priv_unpriv_due_mislabel";
inline constexpr const char* kDecreaseInNrCustomersMislabeledDueBias =
    "decrease_in_nr_customers_mislabeled_due_bias";
inline constexpr const char* kPercentageCaptureAdditionalGoodCustomers =
    "percentage_capture_additional_good_customers";

}  // namespace zorv::kpi
