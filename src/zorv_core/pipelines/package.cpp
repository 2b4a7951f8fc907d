// zorv_core.pipelines: the concrete pipelines and their steps under one name. The package
// defines nothing itself; it takes the names of its modules and lists them publicly.
#include "zorv_core/package.hpp"

#include <array>
#include <initializer_list>

#include "zorv_core/modules.hpp"

namespace zorv {

namespace {

struct Import {
    const char* module;
    std::initializer_list<const char*> names;
};

// The names taken from each module, in import order.
const std::initializer_list<Import> kImports = {
    {"pipelines.data_pipeline", {"DataPipeline"}},
    {"pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"}},
    {"pipelines.identify_pipeline", {"IdentifyBiasSources", "IdentifyFeatureLeakPipeline"}},
    {"pipelines.identify_pipeline_auto", {"IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"}},
    {"pipelines.repair_pipeline", {"RepairResamplePipeline"}},
    {"pipelines.evaluate_debias_pipeline", {"EvaluateDebiasPipeline"}},
    {"pipelines.steps",
     {"CalculateMetricsStep",
      "FitModelStep",
      "FitSegmentStep",
      "GetGroupLabelStep",
      "RankBiasedSegmentsStep",
      "CalculateRepairedMetricsStep",
      "FitRepairedModelStep",
      "ResampleBiasedSegmentsStep",
      "ResampleCustomSegmentsStep",
      "ResampleUnbiasedSegmentsStep",
      "make_repaired_dataset",
      "resample_group",
      "CalculatePipelineChangeStatsStep",
      "BinningStep",
      "make_binned_dataset",
      "NearestNeighborsStep",
      "DebiasPipelineKPIsStep",
      "DataPipelineKPIsStep",
      "ProfilerStep",
      "ProtectedStatsStep",
      "TargetLeakageStep",
      "DemographicLeakageStep"}},
};

// The public name list, in its own order.
constexpr std::array kPublicNames = {
    "DataPipeline",
    "DebiasPipeline",
    "IdentifyBiasSources",
    "IdentifyBiasSourcesAuto",
    "RepairResamplePipeline",
    "FitModelStep",
    "CalculateMetricsStep",
    "GetGroupLabelStep",
    "FitSegmentStep",
    "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep",
    "resample_group",
    "make_repaired_dataset",
    "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep",
    "FitRepairedModelStep",
    "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep",
    "BinningStep",
    "make_binned_dataset",
    "NearestNeighborsStep",
    "ProfilerStep",
    "ProtectedStatsStep",
    "EvaluateSourcesBiasStep",
    "EvaluateDebiasPipeline",
    "DebiasPipelineKPIsStep",
    "DataPipelineKPIsStep",
    "TargetLeakageStep",
    "DemographicLeakageStep",
    "IdentifyFeatureLeakPipeline",
    "IdentifyFeatureLeakPipelineAuto",
};

}  // namespace

void init_pipelines(py::module_& m) {
    for (const Import& import : kImports) {
        py::module_ mod = require(import.module);
        for (const char* name : import.names) m.attr(name) = mod.attr(name);
    }
    py::list public_names;
    for (const char* name : kPublicNames) public_names.append(py::str(name));
    m.attr("__all__") = public_names;
}

}  // namespace zorv
