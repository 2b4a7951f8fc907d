// The store entries that steps, pipelines and persistence exchange. Every read or write of
// one of them names it through these constants, so a key is spelled in one place only.
#pragma once

namespace zorv::keys {

// Inputs, written by the data pipeline's constructor.
inline constexpr const char* kDataset = "dataset";
inline constexpr const char* kBiasParams = "bias_params";
inline constexpr const char* kEncoder = "encoder";
inline constexpr const char* kModel = "model";
// Not an entry: the data pipeline's loader, named among the entries that are never pickled.
inline constexpr const char* kDatasetLoader = "dataset_loader";

// Metric maps, keyed by pipeline name, and the prediction comparison.
inline constexpr const char* kComputedMetrics = "computed_metrics";
inline constexpr const char* kProtectedMetrics = "protected_metrics";
inline constexpr const char* kDiffMetrics = "diff_metrics";
inline constexpr const char* kComparedPredMetrics = "compared_pred_metrics";

// Segments.
inline constexpr const char* kSegmentLabels = "segment_labels";
inline constexpr const char* kAllSegmentLabels = "all_segment_labels";
inline constexpr const char* kSegmentationFunction = "segmentation_function";
inline constexpr const char* kSegmentData = "segment_data";
inline constexpr const char* kSegmentFitMetrics = "segment_fit_metrics";
inline constexpr const char* kSegmentBiasMetrics = "segment_bias_metrics";
inline constexpr const char* kSegmentBiasMetricsSegment = "segment_bias_metrics_segment";
inline constexpr const char* kSegmentBiasMetricsProtected = "segment_bias_metrics_protected";
inline constexpr const char* kFailedFitSegmentLabels = "failed_fit_segment_labels";
inline constexpr const char* kBiasedSegmentLabels = "biased_segment_labels";

// Repair.
inline constexpr const char* kRepairedDatasets = "repaired_datasets";
inline constexpr const char* kResamplingIndx = "resampling_indx";

// Profiling, reports and issues.
inline constexpr const char* kBinnedDataset = "binned_dataset";
inline constexpr const char* kFeatureThresholds = "feature_thresholds";
inline constexpr const char* kNearestNeighbors = "nearest_neighbors";
inline constexpr const char* kProfilerDataframeClean = "profiler_dataframe_clean";
inline constexpr const char* kProfilerDataframeTop5 = "profiler_dataframe_top5";
inline constexpr const char* kProfilerJson = "profiler_json";
inline constexpr const char* kProfilerJsonTop5 = "profiler_json_top5";
inline constexpr const char* kEntropySegmentFailed = "entropy_segment_failed";
inline constexpr const char* kRelativeEntropySegmentFailed = "relative_entropy_segment_failed";
inline constexpr const char* kSamplingDataframeClean = "sampling_dataframe_clean";
inline constexpr const char* kSamplingJson = "sampling_json";
inline constexpr const char* kProxyDataframeClean = "proxy_dataframe_clean";
inline constexpr const char* kProxyJson = "proxy_json";
inline constexpr const char* kCorrDataframeClean = "corr_dataframe_clean";
inline constexpr const char* kCorrJson = "corr_json";
inline constexpr const char* kIssuesDataframeFinal = "issues_dataframe_final";
inline constexpr const char* kIssuesJson = "issues_json";
inline constexpr const char* kIssuesSummary = "issues_summary";
inline constexpr const char* kIssuesSummaryJson = "issues__summary_json";  // two underscores, as stored
inline constexpr const char* kNrIssuesTested = "nr_issues_tested";
inline constexpr const char* kTargetLeakageData = "target_leakage_data";
inline constexpr const char* kTargetLeakageIssues = "target_leakage_issues";
inline constexpr const char* kDemographicLeakageData = "demographic_leakage_data";
inline constexpr const char* kDemographicLeakageIssues = "demographic_leakage_issues";

// KPIs, tags and the threshold register.
inline constexpr const char* kKpis = "kpis";
inline constexpr const char* kTags = "tags";
inline constexpr const char* kThresholds = "thresholds";

// The entries a store's pickled form leaves out: data sets, models and loaders are large
// and are kept by their own records.
inline constexpr const char* kNoPickleItems[] = {kDataset, kRepairedDatasets, kModel, kDatasetLoader};

}  // namespace zorv::keys
