// OpenMP work in a process made with os.fork().
//
// GNU OpenMP (libgomp, which the scikit-learn and XGBoost wheels bundle) keeps its worker
// threads in a pool per thread that starts parallel regions, and has no fork handler. A child
// made with os.fork() has one thread, a copy of the forking one, whose pool still lists the
// parent's workers: a parallel region of more than one thread started from it waits for them
// for ever, or crashes. A region held to one thread runs, and so does one started from a thread
// the child makes itself (its pool is new). Wheels that bundle the same build of the runtime
// share one copy of it in the process, so k-means in the parent breaks XGBoost in the child
// and the other way round; wheels with different builds each have their own.
//
// Two rules follow:
// - The library's k-means runs held to one OpenMP thread in every thread that a fork copied
//   (the thread of a child that the after-fork hook ran in, and its copies further down).
//   OpenMP work outside the library's calls (the user's own scikit-learn or XGBoost calls)
//   breaks the pool the same way and the library cannot see it, so it holds k-means whatever
//   the parent did. On one thread k-means gives the same clusters.
// - XGBoost cannot be held: it sizes its regions from the processor count, whatever the
//   runtime's thread setting or its n_jobs. So its fit and predict through Model are refused,
//   at once and saying why, in a thread whose pool in XGBoost's runtime was left behind by work
//   the library itself ran in an ancestor process. Each thread records, per runtime, the
//   process in which the library ran such work in it (k-means on more than one thread, an
//   XGBoost model's fit or predict). The record is thread-local, so a child's copy of the
//   forking thread inherits it exactly as it inherits the runtime's pool, and a thread the
//   child starts has none. What the library did not run it does not refuse: an XGBoost call
//   that would work is never refused.
#include "zorv_core/openmp_fork.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/require.hpp"

namespace zorv::openmp_fork {

namespace {

// A GNU OpenMP runtime, named by the address it is loaded at: the same in the parent and in
// every forked child.
using Runtime = std::uintptr_t;
// No GNU runtime: no OpenMP, or LLVM's or Intel's, which make their threads anew in a forked
// child.
constexpr Runtime kNoRuntime = 0;
// A runtime that could not be found; taken to be every runtime.
constexpr Runtime kUnknownRuntime = 1;

// Parallel work the library ran in this thread on `runtime`, in the process `pid`.
struct Work {
    Runtime runtime;
    pid_t pid;
    const char* what;  // as the refusal names it
};

thread_local std::vector<Work> t_work;
// Set by the after-fork hook in the one thread of a forked child, the copy of the forking one.
thread_local bool t_copied_by_fork = false;

constexpr const char* kKmeansWork = "k-means clustering";
constexpr const char* kXgboostWork = "XGBoost training or prediction";

// The GNU runtime whose parallel regions the loaded shared library `file` starts: the one its
// own dependencies resolve `GOMP_parallel` to.
Runtime runtime_of_library(const std::string& file) {
    void* library = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return kUnknownRuntime;
    void* parallel = dlsym(library, "GOMP_parallel");
    // LLVM's and Intel's runtimes offer GNU's entry points too.
    const bool other_runtime = dlsym(library, "__kmpc_fork_call") != nullptr;
    // What the Python module or ctypes library holds stays loaded.
    dlclose(library);
    Dl_info info{};
    if (parallel == nullptr || other_runtime) return kNoRuntime;
    if (dladdr(parallel, &info) == 0) return kUnknownRuntime;
    return reinterpret_cast<Runtime>(info.dli_fbase);
}

// The runtime of the library whose path `path()` gives, found once per process; unknown when
// it cannot be found (a dependency's layout that changed).
template <typename Path>
Runtime runtime_from(Path&& path) {
    try {
        return runtime_of_library(py::str(path()).cast<std::string>());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return kUnknownRuntime;
    }
}

// scikit-learn's k-means (every compiled module of scikit-learn is linked with the runtime its
// wheel bundles).
Runtime kmeans_runtime() {
    return support::lazy([] {
               return py::int_(runtime_from(
                   [] { return py::module_::import("sklearn.cluster._k_means_lloyd").attr("__file__"); }));
           })
        .cast<Runtime>();
}

// XGBoost's library, loaded by its Python package through ctypes.
Runtime xgboost_runtime() {
    return support::lazy([] {
               return py::int_(runtime_from(
                   [] { return py::module_::import("xgboost.core").attr("_LIB").attr("_name"); }));
           })
        .cast<Runtime>();
}

bool same_runtime(Runtime a, Runtime b) { return a == b || a == kUnknownRuntime || b == kUnknownRuntime; }

// The work of this thread, in an ancestor process, that left workers of `runtime` behind.
const Work* inherited_work(Runtime runtime) {
    if (runtime == kNoRuntime) return nullptr;
    const pid_t here = getpid();
    for (const Work& work : t_work)
        if (work.pid != here && same_runtime(work.runtime, runtime)) return &work;
    return nullptr;
}

// Whether this thread ran parallel work of the library's in an ancestor process, on any runtime.
bool inherits_work() {
    const pid_t here = getpid();
    for (const Work& work : t_work)
        if (work.pid != here) return true;
    return false;
}

void note_work(Runtime runtime, const char* what) {
    if (runtime == kNoRuntime) return;
    const pid_t here = getpid();
    for (Work& work : t_work)
        if (work.runtime == runtime && work.pid == here) {
            work.what = what;
            return;
        }
    t_work.push_back({runtime, here, what});
}

// The refusal, shown as it is.
std::string refusal_text(const char* method, const char* inherited) {
    return std::string("XGBoost's ") + method +
           " cannot run in this thread: the process was made with os.fork() from a thread that had run " +
           inherited +
           " (in this process's parent or an earlier ancestor), and the worker threads of the OpenMP runtime "
           "that XGBoost uses stayed behind in that process, so XGBoost would wait for them for ever. Start "
           "processes that use XGBoost with multiprocessing's 'spawn' or 'forkserver' method "
           "(multiprocessing.get_context('spawn'), ProcessPoolExecutor(mp_context=...)), or start them "
           "before that work.";
}

bool is_xgboost_model(const py::object& estimator) {
    // An XGBoost model's class comes from the imported package.
    const py::dict modules = support::module_state<"sys", "modules">();
    if (!modules.contains("xgboost")) return false;
    auto model = support::lookup(py::object(modules["xgboost"]), "XGBModel");
    return model && py::isinstance(estimator, *model);
}

void note_fork() { t_copied_by_fork = true; }

}  // namespace

py::object fit_kmeans(const py::object& kmeans, const py::object& data) {
    if (t_copied_by_fork || inherits_work()) {
        py::object one_thread = support::lazy_attr<"threadpoolctl", "threadpool_limits">()(
            py::arg("limits") = 1, py::arg("user_api") = "openmp");
        return support::with_block(one_thread, [&](const py::object&) { return kmeans.attr("fit")(data); });
    }
    py::object fitted = kmeans.attr("fit")(data);
    // The number of threads scikit-learn ran it on; more than one where it does not say.
    py::object threads = support::attr_or_none(fitted, "_n_threads");
    if (threads.is_none() || threads.cast<long long>() > 1) note_work(kmeans_runtime(), kKmeansWork);
    return fitted;
}

py::object estimator_call(const py::object& estimator, const char* method,
                          const std::function<py::object()>& call) {
    if (!is_xgboost_model(estimator)) return call();
    const Runtime runtime = xgboost_runtime();
    if (const Work* inherited = inherited_work(runtime))
        support::raise(PyExc_RuntimeError, refusal_text(method, inherited->what));
    try {
        py::object result = call();
        note_work(runtime, kXgboostWork);
        return result;
    } catch (...) {
        // A call that failed may have started the runtime's workers all the same.
        note_work(runtime, kXgboostWork);
        throw;
    }
}

void define_fork_hook(py::module_& m) {
    after_fork_in_child(support::def_function(
        m, "_note_fork_for_openmp", &note_fork,
        "Run in a child made with os.fork(): its thread, a copy of the forking one, runs the\n"
        "library's k-means on one OpenMP thread."));
}

}  // namespace zorv::openmp_fork
