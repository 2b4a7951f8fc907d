// Work that may run on OpenMP, in a process made with os.fork().
//
// GNU OpenMP (libgomp, which the scikit-learn and XGBoost wheels bundle, as do other models
// built on OpenMP) keeps its worker threads in a pool per thread that starts parallel regions,
// and has no fork handler. A child made with os.fork() has one thread, a copy of the forking
// one, whose pools still list the parent's workers: a parallel region of more than one thread
// started from it waits for them for ever, or crashes. What the parent's thread ran, and on
// which runtime, the child cannot know (the user's own scikit-learn or XGBoost calls leave the
// same state as the library's). A thread that the child starts has pools of its own, and every
// model runs there.
//
// So in a thread that a fork copied, the library's work that may run on OpenMP (an estimator's
// fit and predict through Model, the library's k-means) runs in a thread of the process's own,
// started on first use and kept for the next, while the caller waits. What the work reads of
// its thread goes with it: the caller's context variables (a copy of its context), the settings
// that scikit-learn, XGBoost and joblib keep per thread, and each OpenMP runtime's number of
// threads (kept per thread too: threadpoolctl's limits set it). Its result and its error reach
// the caller as they are. A signal handler that raises while the caller waits (Ctrl-C's
// KeyboardInterrupt) interrupts the work when it next runs Python code. Anywhere else the work
// runs in the caller's thread, as it is.
//
// Which thread is a copy: the after-fork hook marks it in each child of a process that had
// imported the library. A process that imports it only after the fork had no hook; there the
// import asks multiprocessing, which knows whether it made the process and with which start
// method. After a bare os.fork() nothing tells (threading's record of the thread keeps the
// parent's native id on some releases and not on others), so the library must be imported before.
//
// CPython API beyond the everyday: PyThreadState_SetAsyncExc.
#include "zorv_core/openmp_fork.hpp"

#include <link.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/require.hpp"

namespace zorv::openmp_fork {

namespace {

// Set by the after-fork hook in the one thread of a forked child, the copy of the forking one;
// the copies of that thread further down inherit it.
thread_local bool t_copied_by_fork = false;

// Set where the library was imported only in a process that a fork made (see
// recognise_late_import): the process's first thread, the copy, is then the one with the
// process's own number as its thread id.
std::atomic<bool> g_first_thread_copied{false};

bool first_thread() { return gettid() == getpid(); }

void forget_idle_workers();

void note_fork() {
    t_copied_by_fork = true;
    forget_idle_workers();
}

// ---------------------------------------------------------------------------------------
// The settings a thread keeps for itself

// A module the process has imported, or nothing: a library that is not loaded has no settings.
std::optional<py::object> imported(const char* name) {
    const py::dict modules = support::module_state<"sys", "modules">();
    if (!modules.contains(name)) return std::nullopt;
    return py::reinterpret_borrow<py::object>(modules[name]);
}

// A library's per-thread settings: `module.<get>()` in one thread, `module.<set>(**settings)`
// in another.
struct LibrarySettings {
    py::object module;
    py::object settings;
};

std::optional<LibrarySettings> library_settings(const char* name) {
    auto module = imported(name);
    if (!module) return std::nullopt;
    // (a package in the middle of its import has no get_config yet)
    auto get = support::lookup(*module, "get_config");
    if (!get) return std::nullopt;
    return LibrarySettings{*module, (*get)()};
}

void apply(const std::optional<LibrarySettings>& library) {
    if (library) library->module.attr("set_config")(**library->settings);
}

// How many shared objects the process has loaded and unloaded: a change means that the set of
// OpenMP runtimes may have changed.
std::pair<unsigned long long, unsigned long long> loaded_objects() {
    std::pair<unsigned long long, unsigned long long> counts{0, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            *static_cast<std::pair<unsigned long long, unsigned long long>*>(data) = {info->dlpi_adds,
                                                                                      info->dlpi_subs};
            return 1;  // the counts are the same in every entry
        },
        &counts);
    return counts;
}

// threadpoolctl's controllers of the OpenMP runtimes loaded in this process, found anew only
// when a shared object was loaded or unloaded since.
py::list openmp_controllers() {
    struct Found {
        std::pair<unsigned long long, unsigned long long> loaded{0, 0};
        py::list controllers;
        bool made = false;
    };
    // Kept for the process, never destroyed after the interpreter has gone.
    static Found* found = new Found();
    if (!found->made || found->loaded != loaded_objects()) {
        py::object controller = support::lazy_attr<"threadpoolctl", "ThreadpoolController">()();
        found->controllers =
            controller.attr("select")(py::arg("user_api") = "openmp").attr("lib_controllers");
        // (counted after threadpoolctl's own loads)
        found->loaded = loaded_objects();
        found->made = true;
    }
    return found->controllers;
}

// What a thread keeps for itself and the work reads.
struct ThreadSettings {
    py::object context;
    std::optional<LibrarySettings> sklearn;
    std::optional<LibrarySettings> xgboost;
    // joblib's parallel configuration (parallel_config) of the thread, where it has one set.
    std::optional<py::object> joblib_backend;
    std::optional<py::object> joblib_config;
    // Each OpenMP runtime's controller and its number of threads.
    std::vector<std::pair<py::object, py::object>> openmp;
};

ThreadSettings settings_of_this_thread() {
    ThreadSettings settings;
    settings.context = support::lazy_attr<"contextvars", "copy_context">()();
    settings.sklearn = library_settings("sklearn");
    settings.xgboost = library_settings("xgboost");
    if (auto parallel = imported("joblib.parallel")) {
        // joblib keeps the configuration of parallel_config in this thread-local object, under a
        // name of its own that a release may change: then nothing of joblib's is carried.
        settings.joblib_backend = support::lookup(*parallel, "_backend");
        if (settings.joblib_backend)
            settings.joblib_config = support::lookup(*settings.joblib_backend, "config");
    }
    for (py::handle controller : openmp_controllers())
        settings.openmp.emplace_back(py::reinterpret_borrow<py::object>(controller),
                                     controller.attr("num_threads"));
    return settings;
}

// Gives this thread the settings of another (the context is entered by the call itself).
void take_on(const ThreadSettings& settings) {
    apply(settings.sklearn);
    apply(settings.xgboost);
    if (settings.joblib_backend) {
        if (settings.joblib_config)
            settings.joblib_backend->attr("config") = *settings.joblib_config;
        else if (py::hasattr(*settings.joblib_backend, "config"))
            py::delattr(*settings.joblib_backend, "config");
    }
    for (const auto& [controller, threads] : settings.openmp) controller.attr("set_num_threads")(threads);
}

// ---------------------------------------------------------------------------------------
// The thread of the process's own

py::object new_lock() { return support::lazy_attr<"_thread", "allocate_lock">()(); }

// One call handed to the thread. `done` is read and written with the GIL held.
struct Job {
    py::object function;
    py::tuple args;
    ThreadSettings settings;
    py::object finished;  // a lock, held until the call is done
    bool done = false;
    py::object result;
    std::optional<py::error_already_set> error;
    std::exception_ptr other_error;
};

struct Worker {
    py::object ready;  // a lock, held while there is no job
    Job* job = nullptr;
    unsigned long ident = 0;
};

void run(Job& job) {
    try {
        take_on(job.settings);
        job.result = job.settings.context.attr("run")(job.function, *job.args);
    } catch (py::error_already_set& error) {
        job.error.emplace(std::move(error));
    } catch (...) {
        job.other_error = std::current_exception();
    }
}

[[noreturn]] void serve(const std::shared_ptr<Worker>& worker) {
    while (true) {
        worker->ready.attr("acquire")();
        Job& job = *worker->job;
        run(job);
        // An interruption sent as the call ended is not for the next one; the caller raises it.
        PyThreadState_SetAsyncExc(worker->ident, nullptr);
        job.done = true;
        const py::object finished = job.finished;
        finished.attr("release")();
    }
}

std::shared_ptr<Worker> start_worker() {
    auto worker = std::make_shared<Worker>();
    worker->ready = new_lock();
    worker->ready.attr("acquire")();
    py::object thread = support::lazy_attr<"threading", "Thread">()(
        py::arg("target") = py::cpp_function([worker] { serve(worker); }),
        py::arg("name") = "zorv_core: work of a forked process", py::arg("daemon") = true);
    thread.attr("start")();
    worker->ident = thread.attr("ident").cast<unsigned long>();
    return worker;
}

// The threads of this process that wait for a job.
std::vector<std::shared_ptr<Worker>>& idle_workers() {
    // Never destroyed after the interpreter has gone.
    static auto* idle = new std::vector<std::shared_ptr<Worker>>();
    return *idle;
}

// A forked child starts with none: the parent's stayed behind, as OpenMP's did (forgotten by the
// after-fork hook, in the child, before anything else of the library runs there).
void forget_idle_workers() { idle_workers().clear(); }

// An idle thread, or a new one where none is (one is enough, unless a signal handler calls the
// library while the caller waits).
std::shared_ptr<Worker> take_worker() {
    auto& idle = idle_workers();
    if (idle.empty()) return start_worker();
    std::shared_ptr<Worker> worker = std::move(idle.back());
    idle.pop_back();
    return worker;
}

// Waits for `job`, done by `worker`, with the GIL released. A signal handler that raises in the
// meantime sends its error into the call, which ends with it where it stops; the first such
// error is given back.
std::optional<py::error_already_set> wait_for(Job& job, const Worker& worker) {
    std::optional<py::error_already_set> interruption;
    while (!job.done) {
        try {
            job.finished.attr("acquire")();
        } catch (py::error_already_set& raised) {
            if (!job.done) PyThreadState_SetAsyncExc(worker.ident, raised.type().ptr());
            if (!interruption) interruption.emplace(std::move(raised));
        }
    }
    return interruption;
}

// ---------------------------------------------------------------------------------------
// A process whose library was imported after the fork

// How multiprocessing started this process: "fork", "spawn", "forkserver" (or a start method of
// another package's), or nothing where multiprocessing did not start it.
std::optional<std::string> start_method() {
    const auto process = imported("multiprocessing.process");
    if (!process || process->attr("parent_process")().is_none()) return std::nullopt;
    // A process of a context (as pools and executors make) names its start method; a plain
    // multiprocessing.Process was started with the default one, which a child made by fork
    // inherited and a spawned one was given.
    const py::object current = process->attr("current_process")();
    auto method = support::lookup(py::type::of(current), "_start_method");
    if (!method || method->is_none()) {
        const auto multiprocessing = imported("multiprocessing");
        if (!multiprocessing) return std::nullopt;
        method = multiprocessing->attr("get_start_method")(py::arg("allow_none") = true);
    }
    if (!py::isinstance<py::str>(*method)) return std::nullopt;
    return py::cast<std::string>(*method);
}

}  // namespace

bool copied_by_fork() {
    return t_copied_by_fork || (g_first_thread_copied.load(std::memory_order_relaxed) && first_thread());
}

py::object call_in_own_thread(const py::object& function, const py::tuple& args) {
    Job job;
    job.function = function;
    job.args = args;
    job.settings = settings_of_this_thread();
    job.finished = new_lock();
    job.finished.attr("acquire")();
    std::shared_ptr<Worker> worker = take_worker();
    worker->job = &job;
    worker->ready.attr("release")();
    std::optional<py::error_already_set> interruption = wait_for(job, *worker);
    worker->job = nullptr;
    idle_workers().push_back(std::move(worker));
    // The call ended with the interruption sent into it (its traceback reaches into the call),
    // or before it could: then the interruption is raised here, as it would have been.
    if (interruption && !(job.error && job.error->matches(interruption->type()))) throw *interruption;
    if (job.error) throw *job.error;
    if (job.other_error) std::rethrow_exception(job.other_error);
    return job.result;
}

void recognise_late_import() {
    // The library imported before the fork marked the copy in its after-fork hook.
    if (t_copied_by_fork || start_method() != "fork") return;
    if (first_thread())
        t_copied_by_fork = true;
    else
        g_first_thread_copied.store(true, std::memory_order_relaxed);
}

void define_fork_hook(py::module_& m) {
    after_fork_in_child(support::def_function(
        m, "_note_fork_for_openmp", &note_fork,
        "Run in a child made with os.fork(): its thread, a copy of the forking one, hands the\n"
        "library's work that may run on OpenMP to a thread of the child's own."));
}

}  // namespace zorv::openmp_fork
