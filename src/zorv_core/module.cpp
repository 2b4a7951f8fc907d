// The package root: builds every submodule, binds the public names and greets
// interactive users.
#include <pybind11/pybind11.h>

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"

namespace zorv {

namespace {

constexpr const char* kVersion = "1.2.2";

constexpr const char* kWelcome =
    "Thank you for trying out zorv_core, the toolkit that finds and repairs bias in your data "
    "and models!\n"
    "\n"
    "Getting started: https://zorv.dev/docs/getting-started\n"
    "\n"
    "Support and feedback are welcome in our community: https://zorv.dev/community\n";

struct Submodule {
    std::string_view name;  // dotted path below zorv_core
    void (*init)(py::module_&);
    bool is_package;
};

// Every submodule, in the order the root imports them; a module that needs another one
// requires it first, so this order only decides among modules that do not depend on
// each other.
constexpr std::array kSubmodules = {
    Submodule{"biasparams", init_biasparams, false},
    Submodule{"decisiontree", init_decisiontree, false},
    Submodule{"dataset", init_dataset, false},
    Submodule{"dataset_loader", init_dataset_loader, false},
    Submodule{"metrics", init_metrics, false},
    Submodule{"model", init_model, false},
    Submodule{"pipeline", init_pipeline, false},
    Submodule{"pipelines", init_pipelines, true},
    Submodule{"pipelines.steps", init_pipelines_steps, false},
    Submodule{"pipelines.data_pipeline", init_pipelines_data_pipeline, false},
    Submodule{"pipelines.debias_pipeline", init_pipelines_debias_pipeline, false},
    Submodule{"pipelines.evaluate_debias_pipeline", init_pipelines_evaluate_debias_pipeline, false},
    Submodule{"pipelines.identify_pipeline", init_pipelines_identify_pipeline, false},
    Submodule{"pipelines.identify_pipeline_auto", init_pipelines_identify_pipeline_auto, false},
    Submodule{"pipelines.repair_pipeline", init_pipelines_repair_pipeline, false},
    Submodule{"store", init_store, false},
    Submodule{"transforms", init_transforms, false},
    Submodule{"utils", init_utils, false},
    Submodule{"project", init_project, false},
    Submodule{"db", init_db, true},
    Submodule{"db.events", init_db_events, false},
    Submodule{"db.models", init_db_models, false},
    Submodule{"db.migrate", init_db_migrate, false},
    Submodule{"db.serializer", init_db_serializer, false},
    Submodule{"db.handlers", init_db_handlers, false},
    Submodule{"saas", init_saas, true},
    Submodule{"saas.serialize", init_saas_serialize, false},
    Submodule{"_testing", init_testing, false},
};

// The names the root takes from each module, in the order it binds them.
struct Export {
    std::string_view module;
    std::initializer_list<const char*> names;
};

const std::initializer_list<Export> kExports = {
    {"biasparams", {"BiasParams"}},
    {"decisiontree", {"ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"}},
    {"dataset", {"Dataset"}},
    {"dataset_loader", {"DatasetLoader", "dataset_loader_from_csv", "dataset_loader_from_pandas"}},
    {"metrics",
     {"accuracy", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity",
      "metric_diff", "metric_protected", "true_neg_rate", "true_pos_rate", "predictions_changed",
      "individual_fairness", "individual_fairness_cf"}},
    {"model",
     {"DefaultLogisticRegression", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "Model"}},
    {"pipeline", {"Pipeline", "Step", "PipelineState"}},
    {"pipelines",
     {"CalculateMetricsStep",
      "CalculateRepairedMetricsStep",
      "DataPipeline",
      "DebiasPipeline",
      "FitModelStep",
      "FitRepairedModelStep",
      "FitSegmentStep",
      "GetGroupLabelStep",
      "IdentifyBiasSources",
      "IdentifyBiasSourcesAuto",
      "RankBiasedSegmentsStep",
      "RepairResamplePipeline",
      "ResampleBiasedSegmentsStep",
      "ResampleCustomSegmentsStep",
      "ResampleUnbiasedSegmentsStep",
      "make_repaired_dataset",
      "resample_group",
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
      "IdentifyFeatureLeakPipelineAuto"}},
    {"store", {"Store"}},
    {"transforms", {"Dropna", "EncodeLabels", "ConvertUnknownToNaN"}},
    {"utils",
     {"flag_biased_groups", "guess_cont_cat_col", "load_obj", "save_obj", "split_dataset", "load_sample",
      "abscorrcoef", "safecorrcoef"}},
    {"project", {"get_current_project", "get_all_projects", "set_current_project", "Project"}},
    {"db.handlers", {"register_db_handlers"}},
    {"saas", {"zorv_login", "zorv_logout"}},
};

// The public name list. Names repeat where the package has always listed them twice.
constexpr std::array kPublicNames = {
    "BiasParams",
    "Dataset",
    "DatasetLoader",
    "dataset_loader_from_pandas",
    "ProxyIssueDecisionTree",
    "CorrelationIssueDecisionTree",
    "SkewIssueDecisionTree",
    "dataset_loader_from_csv",
    "split_dataset",
    "guess_cont_cat_col",
    "save_obj",
    "load_obj",
    "flag_biased_groups",
    "abscorrcoef",
    "safecorrcoef",
    "Dropna",
    "EncodeLabels",
    "ConvertUnknownToNaN",
    "Pipeline",
    "Step",
    "DataPipeline",
    "DebiasPipeline",
    "IdentifyBiasSources",
    "IdentifyBiasSourcesAuto",
    "RepairResamplePipeline",
    "ResampleBiasedSegmentsStep",
    "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep",
    "resample_group",
    "make_repaired_dataset",
    "Model",
    "DefaultRandomForestClassifier",
    "DefaultXGBoostClassifier",
    "DefaultLogisticRegression",
    "accuracy",
    "true_pos_rate",
    "true_neg_rate",
    "equal_opportunity",
    "demographic_parity",
    "equal_odds_tnr",
    "equal_odds_tpr",
    "metric_diff",
    "metric_protected",
    "Store",
    "FitModelStep",
    "CalculateMetricsStep",
    "FitSegmentStep",
    "GetGroupLabelStep",
    "RankBiasedSegmentsStep",
    "FitRepairedModelStep",
    "CalculateRepairedMetricsStep",
    "load_sample",
    "predictions_changed",
    "CalculatePipelineChangeStatsStep",
    "BinningStep",
    "make_binned_dataset",
    "NearestNeighborsStep",
    "ProfilerStep",
    "ProtectedStatsStep",
    "EvaluateSourcesBiasStep",
    "EvaluateDebiasPipeline",
    "PipelineState",
    "DebiasPipelineKPIsStep",
    "DataPipelineKPIsStep",
    "get_current_project",
    "get_all_projects",
    "set_current_project",
    "TargetLeakageStep",
    "DemographicLeakageStep",
    "IdentifyFeatureLeakPipeline",
    "IdentifyFeatureLeakPipelineAuto",
    "__version__",
    "get_current_project",
    "get_all_projects",
    "set_current_project",
    "Project",
    "zorv_login",
    "zorv_logout",
    "individual_fairness",
    "individual_fairness_cf",
};

// Set once at the start of the root's init, before any submodule is required.
py::module_* g_root = nullptr;

const Submodule* find_submodule(std::string_view dotted) {
    for (const auto& sub : kSubmodules)
        if (sub.name == dotted) return &sub;
    return nullptr;
}

// Create `zorv_core.<dotted>` (and its parent packages) in sys.modules with the
// attributes that import tooling looks for.
py::module_ create_module(py::module_& root, std::string_view dotted) {
    py::module_ parent = root;
    std::string_view rest = dotted;
    std::string path;
    while (true) {
        const auto dot = rest.find('.');
        const std::string part(rest.substr(0, dot));
        path += path.empty() ? part : "." + part;
        py::module_ child;
        if (py::hasattr(parent, part.c_str()) && py::isinstance<py::module_>(parent.attr(part.c_str()))) {
            child = parent.attr(part.c_str()).cast<py::module_>();
        } else {
            child = parent.def_submodule(part.c_str());
            const std::string full = "zorv_core." + path;
            const auto* sub = find_submodule(path);
            py::object file = py::getattr(root, "__file__", py::none());
            if (!file.is_none()) child.attr("__file__") = file;
            const py::object& module_spec = support::lazy_attr<"importlib.machinery", "ModuleSpec">();
            const bool package = sub && sub->is_package;
            py::object import_spec =
                module_spec(full, py::none(), py::arg("origin") = file, py::arg("is_package") = package);
            if (package) child.attr("__path__") = py::list();
            child.attr("__spec__") = import_spec;
        }
        parent = child;
        if (dot == std::string_view::npos) return parent;
        rest = rest.substr(dot + 1);
    }
}

}  // namespace

py::module_ require(std::string_view dotted) {
    static auto* done = new std::vector<std::string>();
    py::module_& root = *g_root;
    py::module_ mod = create_module(root, dotted);
    for (const auto& name : *done)
        if (name == dotted) return mod;
    const Submodule* sub = find_submodule(dotted);
    if (!sub) throw std::logic_error("unknown submodule zorv_core." + std::string(dotted));
    done->emplace_back(dotted);
    sub->init(mod);
    return mod;
}

py::object module_attr(std::string_view dotted, const char* name) { return require(dotted).attr(name); }

namespace {

void start_up(py::module_& root) {
    g_root = new py::module_(root);
    support::init_support(root);
    root.attr("__path__") = py::list();

    for (const auto& sub : kSubmodules) require(sub.name);

    // Bind what each module offers. While the package is still growing, a module may not
    // define all of its names yet; the public list then names only what exists.
    for (const auto& exp : kExports) {
        py::module_ mod = require(exp.module);
        for (const char* name : exp.names)
            if (py::hasattr(mod, name)) root.attr(name) = mod.attr(name);
    }

    if (py::hasattr(root, "register_db_handlers")) root.attr("register_db_handlers")();

    const bool interactive = py::hasattr(py::module_::import("sys"), "ps1");
    root.attr("IS_INTERACTIVE") = py::bool_(interactive);
    if (interactive) py::print(kWelcome);

    root.attr("__version__") = py::str(kVersion);
    py::list public_names;
    for (const char* name : kPublicNames)
        if (py::hasattr(root, name)) public_names.append(py::str(name));
    root.attr("__all__") = public_names;
}

}  // namespace

}  // namespace zorv

PYBIND11_MODULE(zorv_core, m) {
    // Help texts are the library's own words, without generated signature lines.
    pybind11::options options;
    options.disable_function_signatures();
    zorv::start_up(m);
}
