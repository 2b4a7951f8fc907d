// The package root: builds every submodule, binds the public names and greets
// interactive users.
#include <pybind11/pybind11.h>

#include <array>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"

#ifndef ZORV_VERSION
#error "ZORV_VERSION is set by the build from the project metadata"
#endif

namespace zorv {

namespace {

constexpr const char* kWelcome =
    "Thank you for trying out zorv_core, the toolkit that finds and repairs bias in your data "
    "and models!\n"
    "\n"
    "Getting started: https://zorv.dev/docs/getting-started\n"
    "\n"
    "Support and feedback are welcome in our community: https://zorv.dev/community\n";

enum class Kind { module, package };

struct Submodule {
    std::string_view name;  // dotted path below zorv_core
    void (*init)(py::module_&);
    Kind kind;
    std::initializer_list<const char*> exports;  // what the root takes from it, in order
};

// The registry (submodules.def), in the order the root imports the modules.
const Submodule kSubmodules[] = {
#define ZORV_SUBMODULE(init, dotted, kind, ...) Submodule{dotted, init, Kind::kind, {__VA_ARGS__}},
#include "zorv_core/submodules.def"
#undef ZORV_SUBMODULE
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

const Submodule& find_submodule(std::string_view dotted) {
    for (const auto& sub : kSubmodules)
        if (sub.name == dotted) return sub;
    throw std::logic_error("unknown submodule zorv_core." + std::string(dotted));
}

// The package as the running import builds it: the root, the submodules made so far (by
// dotted name) and the full names this import put into sys.modules. Kept after a successful
// import, for `require`; discarded with every module it made when the import fails, so
// that a later import starts afresh.
struct Build {
    py::module_ root;
    std::map<std::string, py::module_, std::less<>> modules;
    std::set<std::string, std::less<>> started;  // modules whose init has run or is running
    std::vector<std::string> created;
};

Build* g_build = nullptr;

// `zorv_core.<dotted>` (and its parent packages, when they are not there yet) in sys.modules,
// with the attributes that import tooling looks for.
py::module_ create_module(Build& build, std::string_view dotted) {
    py::module_ parent = build.root;
    std::string path;
    for (std::string_view rest = dotted;;) {
        const auto dot = rest.find('.');
        const std::string part(rest.substr(0, dot));
        path += path.empty() ? part : "." + part;
        if (auto it = build.modules.find(path); it != build.modules.end()) {
            parent = it->second;
        } else {
            const std::string full = "zorv_core." + path;
            py::module_ child = parent.def_submodule(part.c_str());
            build.created.push_back(full);
            build.modules.emplace(path, child);
            const bool package = find_submodule(path).kind == Kind::package;
            py::object file = support::attr_or_none(build.root, "__file__");
            if (!file.is_none()) child.attr("__file__") = file;
            if (package) child.attr("__path__") = py::list();
            child.attr("__spec__") = support::lazy_attr<"importlib.machinery", "ModuleSpec">()(
                full, py::none(), py::arg("origin") = file, py::arg("is_package") = package);
            parent = child;
        }
        if (dot == std::string_view::npos) return parent;
        rest = rest.substr(dot + 1);
    }
}

// Whether the module's init defined anything yet: a module still waiting to be written
// leaves only the attributes every module has.
bool defines_anything(const py::module_& mod) {
    for (auto item : py::reinterpret_borrow<py::dict>(mod.attr("__dict__"))) {
        const std::string name = py::str(item.first);
        if (name.size() < 4 || name.compare(0, 2, "__") != 0 || name.compare(name.size() - 2, 2, "__") != 0)
            return true;
    }
    return false;
}

// Run the init of `sub` on `mod`. An error leaves with a note naming the submodule.
void build_submodule(const Submodule& sub, py::module_& mod) {
    try {
        sub.init(mod);
        check_exports(sub.name, mod, {sub.exports.begin(), sub.exports.size()});
    } catch (...) {
        py::detail::try_translate_exceptions();
        py::error_already_set error;
        error.value().attr("add_note")("while building the submodule zorv_core." + std::string(sub.name));
        throw error;
    }
}

// Take out of sys.modules every module the failed import made.
void discard(Build* build) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject* modules = PySys_GetObject("modules"))
        for (const auto& name : build->created)
            if (PyDict_DelItemString(modules, name.c_str()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    delete build;
}

// Bind what each module offers on the root, in the registry's order.
void bind_exports(py::module_& root) {
    for (const auto& sub : kSubmodules) {
        const py::module_ mod = require(sub.name);
        for (const char* name : sub.exports)
            if (auto value = support::lookup(mod, name)) root.attr(name) = *value;
    }
}

}  // namespace

py::module_ require(std::string_view dotted) {
    Build& build = *g_build;
    if (build.started.contains(dotted)) return build.modules.find(dotted)->second;
    const Submodule& sub = find_submodule(dotted);
    py::module_ mod = create_module(build, dotted);
    // Marked before its init runs: a module that requires one still being built gets it as
    // it is, the way Python's import hands out a partly run module.
    build.started.emplace(dotted);
    build_submodule(sub, mod);
    return mod;
}

py::object module_attr(std::string_view dotted, const char* name) { return require(dotted).attr(name); }

void check_exports(std::string_view dotted, const py::module_& mod, std::span<const char* const> names) {
    if (names.empty() || !defines_anything(mod)) return;
    for (const char* name : names)
        if (!support::lookup(mod, name))
            support::raise(PyExc_AttributeError, "module 'zorv_core." + std::string(dotted) +
                                                     "' has no attribute '" + name +
                                                     "' that the package exports");
}

namespace {

void build_package(py::module_& root) {
    support::init_support(root);
    root.attr("__path__") = py::list();

    for (const auto& sub : kSubmodules) require(sub.name);
    bind_exports(root);

    if (py::hasattr(root, "register_db_handlers")) root.attr("register_db_handlers")();

    const bool interactive = py::hasattr(support::lazy_module<"sys">(), "ps1");
    root.attr("IS_INTERACTIVE") = py::bool_(interactive);
    if (interactive) py::print(kWelcome);

    root.attr("__version__") = py::str(ZORV_VERSION);
    py::list public_names;
    for (const char* name : kPublicNames)
        if (py::hasattr(root, name)) public_names.append(py::str(name));
    root.attr("__all__") = public_names;
}

void start_up(py::module_& root) {
    g_build = new Build{root, {}, {}, {}};
    try {
        build_package(root);
    } catch (...) {
        discard(g_build);
        g_build = nullptr;
        throw;
    }
}

}  // namespace

}  // namespace zorv

// The package's entry point, as PYBIND11_MODULE makes it, except that an error raised while
// building the package leaves as it is (with its note naming the submodule) instead of as an
// ImportError "initialization failed".
PYBIND11_MODULE_PYINIT(zorv_core)

int pybind11_exec_zorv_core(PyObject* pm) {
    try {
        pybind11::detail::ensure_internals();
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);
        if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            // Help texts are the library's own words, without generated signature lines.
            pybind11::options options;
            options.disable_function_signatures();
            zorv::start_up(m);
            pybind11::detail::cache_completed_module(m);
        }
        return 0;
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
    }
    return -1;
}
