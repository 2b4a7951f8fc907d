// The package root: builds every submodule, binds the public names and greets
// interactive users.
//
// pybind11 internals: PYBIND11_MODULE_PYINIT, ensure_internals, get_cached_module,
// cache_completed_module, try_translate_exceptions.
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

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
    std::string_view name;       // dotted path below zorv_core
    void (*init)(py::module_&);  // null for a package that only holds submodules
    Kind kind;
};

// The registry (submodules.def), in the order the root imports the modules.
const Submodule kSubmodules[] = {
#define ZORV_SUBMODULE(init, dotted, kind) Submodule{dotted, init, Kind::kind},
#define ZORV_PACKAGE_ONLY(dotted) Submodule{dotted, nullptr, Kind::package},
#include "zorv_core/submodules.def"
#undef ZORV_PACKAGE_ONLY
#undef ZORV_SUBMODULE
};

// The public name list, in its order, with the submodule each name is taken from; the root
// binds `__version__` itself. Names repeat where the package has always listed them twice.
constexpr PublicName kPublicNames[] = {
    {"BiasParams", "biasparams"},
    {"Dataset", "dataset"},
    {"DatasetLoader", "dataset_loader"},
    {"dataset_loader_from_pandas", "dataset_loader"},
    {"ProxyIssueDecisionTree", "decisiontree"},
    {"CorrelationIssueDecisionTree", "decisiontree"},
    {"SkewIssueDecisionTree", "decisiontree"},
    {"dataset_loader_from_csv", "dataset_loader"},
    {"split_dataset", "utils"},
    {"guess_cont_cat_col", "utils"},
    {"save_obj", "utils"},
    {"load_obj", "utils"},
    {"flag_biased_groups", "utils"},
    {"abscorrcoef", "utils"},
    {"safecorrcoef", "utils"},
    {"Dropna", "transforms"},
    {"EncodeLabels", "transforms"},
    {"ConvertUnknownToNaN", "transforms"},
    {"Pipeline", "pipeline"},
    {"Step", "pipeline"},
    {"DataPipeline", "pipelines"},
    {"DebiasPipeline", "pipelines"},
    {"IdentifyBiasSources", "pipelines"},
    {"IdentifyBiasSourcesAuto", "pipelines"},
    {"RepairResamplePipeline", "pipelines"},
    {"ResampleBiasedSegmentsStep", "pipelines"},
    {"ResampleUnbiasedSegmentsStep", "pipelines"},
    {"ResampleCustomSegmentsStep", "pipelines"},
    {"resample_group", "pipelines"},
    {"make_repaired_dataset", "pipelines"},
    {"Model", "model"},
    {"DefaultRandomForestClassifier", "model"},
    {"DefaultXGBoostClassifier", "model"},
    {"DefaultLogisticRegression", "model"},
    {"accuracy", "metrics"},
    {"true_pos_rate", "metrics"},
    {"true_neg_rate", "metrics"},
    {"equal_opportunity", "metrics"},
    {"demographic_parity", "metrics"},
    {"equal_odds_tnr", "metrics"},
    {"equal_odds_tpr", "metrics"},
    {"metric_diff", "metrics"},
    {"metric_protected", "metrics"},
    {"Store", "store"},
    {"FitModelStep", "pipelines"},
    {"CalculateMetricsStep", "pipelines"},
    {"FitSegmentStep", "pipelines"},
    {"GetGroupLabelStep", "pipelines"},
    {"RankBiasedSegmentsStep", "pipelines"},
    {"FitRepairedModelStep", "pipelines"},
    {"CalculateRepairedMetricsStep", "pipelines"},
    {"load_sample", "utils"},
    {"predictions_changed", "metrics"},
    {"CalculatePipelineChangeStatsStep", "pipelines"},
    {"BinningStep", "pipelines"},
    {"make_binned_dataset", "pipelines"},
    {"NearestNeighborsStep", "pipelines"},
    {"ProfilerStep", "pipelines"},
    {"ProtectedStatsStep", "pipelines"},
    {"EvaluateSourcesBiasStep", "pipelines"},
    {"EvaluateDebiasPipeline", "pipelines"},
    {"PipelineState", "pipeline"},
    {"DebiasPipelineKPIsStep", "pipelines"},
    {"DataPipelineKPIsStep", "pipelines"},
    {"get_current_project", "project"},
    {"get_all_projects", "project"},
    {"set_current_project", "project"},
    {"TargetLeakageStep", "pipelines"},
    {"DemographicLeakageStep", "pipelines"},
    {"IdentifyFeatureLeakPipeline", "pipelines"},
    {"IdentifyFeatureLeakPipelineAuto", "pipelines"},
    {"__version__", ""},
    {"get_current_project", "project"},
    {"get_all_projects", "project"},
    {"set_current_project", "project"},
    {"Project", "project"},
    {"zorv_login", "saas"},
    {"zorv_logout", "saas"},
    {"individual_fairness", "metrics"},
    {"individual_fairness_cf", "metrics"},
};

const Submodule& find_submodule(std::string_view dotted) {
    for (const auto& sub : kSubmodules)
        if (sub.name == dotted) return sub;
    throw std::logic_error("unknown submodule zorv_core." + std::string(dotted));
}

// The package as the running import builds it: the root, the submodules made so far (by
// dotted name), the full names this import put into sys.modules and the process-wide
// registrations its modules asked for. Kept after a successful import, for `require`;
// discarded with every module it made when the import fails, so that a later import starts
// afresh.
struct Build {
    py::module_ root;
    std::map<std::string, py::module_, std::less<>> modules;
    std::set<std::string, std::less<>> started;  // modules whose init has run or is running
    std::vector<std::string> created;
    std::vector<std::function<void()>> registrations;  // made once the whole package is built
    std::unordered_map<const void*, py::object> kept;  // package_lazy's objects, by call site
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

// Run the init of `sub` on `mod`. An error leaves with a note naming the submodule.
void build_submodule(const Submodule& sub, py::module_& mod) {
    try {
        if (sub.init) sub.init(mod);
    } catch (...) {
        py::detail::try_translate_exceptions();
        py::error_already_set error;
        error.value().attr("add_note")("while building the submodule zorv_core." + std::string(sub.name));
        throw error;
    }
}

// Take out of sys.modules every module the failed import made, and drop what it kept and the
// registrations it did not make.
void discard(Build* build) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject* modules = PySys_GetObject("modules"))
        for (const auto& name : build->created)
            if (PyDict_DelItemString(modules, name.c_str()) < 0) PyErr_Clear();
    delete build;
    PyErr_Restore(type, value, traceback);
}

// The running or completed build. After a failed import there is none: code that outlived it
// (a hook, a function someone kept) gets ImportError naming what it asked for.
Build& current_build(std::string_view dotted = {}) {
    if (g_build == nullptr)
        support::raise(PyExc_ImportError, "zorv_core" + (dotted.empty() ? "" : "." + std::string(dotted)) +
                                              " cannot be used: the import of zorv_core failed");
    return *g_build;
}

}  // namespace

py::module_ require(std::string_view dotted) {
    Build& build = current_build(dotted);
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

namespace detail {

const py::object* kept_in_build(const void* site) {
    auto& kept = current_build().kept;
    const auto it = kept.find(site);
    return it == kept.end() ? nullptr : &it->second;
}

// The first object kept for a site stays: another thread may have made one while make()
// let go of the GIL, and code may hold a reference to it.
const py::object& keep_in_build(const void* site, py::object made) {
    return current_build().kept.try_emplace(site, std::move(made)).first->second;
}

}  // namespace detail

void when_built(std::function<void()> registration) {
    if (g_build == nullptr) throw std::logic_error("when_built outside the package's build");
    g_build->registrations.push_back(std::move(registration));
}

void at_exit(py::object hook) {
    when_built([hook = std::move(hook)] { support::lazy_attr<"atexit", "register">()(hook); });
}

void after_fork_in_child(py::object hook) {
    // The platforms without fork have no fork hooks either.
    when_built([hook = std::move(hook)] {
        if (auto at_fork = support::lookup(support::lazy_module<"os">(), "register_at_fork"))
            (*at_fork)(py::arg("after_in_child") = hook);
    });
}

// `ImportError("cannot import name ...")` with the `name` attribute `from ... import` sets.
[[noreturn]] void raise_cannot_import(const char* name, const std::string& module) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        "cannot import name '" + std::string(name) + "' from '" + module + "'");
    error.attr("name") = py::str(module);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

void import_public_names(py::module_& target, std::span<const PublicName> names) {
    for (const PublicName& entry : names) {
        if (entry.from.empty()) continue;
        const py::module_ mod = require(entry.from);
        auto value = support::lookup(mod, entry.name);
        if (!value) raise_cannot_import(entry.name, "zorv_core." + std::string(entry.from));
        target.attr(entry.name) = *value;
    }
}

void publish_public_names(py::module_& target, std::span<const PublicName> names) {
    py::list public_names;
    for (const PublicName& entry : names) {
        if (!support::lookup(target, entry.name))
            raise_cannot_import(entry.name, py::str(target.attr("__name__")).cast<std::string>());
        public_names.append(py::str(entry.name));
    }
    target.attr("__all__") = public_names;
}

namespace {

void build_package(py::module_& root) {
    support::init_support(root);
    root.attr("__path__") = py::list();

    for (const auto& sub : kSubmodules) require(sub.name);
    import_public_names(root, kPublicNames);
    // Bound for the start-up, not listed publicly.
    root.attr("register_db_handlers") = module_attr("db.handlers", "register_db_handlers");

    root.attr("register_db_handlers")();

    const bool interactive = py::hasattr(support::lazy_module<"sys">(), "ps1");
    root.attr("IS_INTERACTIVE") = py::bool_(interactive);
    if (interactive) py::print(kWelcome);

    root.attr("__version__") = py::str(ZORV_VERSION);
    publish_public_names(root, kPublicNames);

    // Last: nothing after them can fail the import.
    for (const auto& registration : g_build->registrations) registration();
    g_build->registrations.clear();
}

void start_up(py::module_& root) {
    g_build = new Build{root, {}, {}, {}, {}, {}};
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
