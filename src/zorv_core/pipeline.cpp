// Pipelines, steps and their states.
//
// A pipeline is a named, stateful, ordered list of steps (and of other pipelines, run as
// phases) that share one store. Both base classes are plain Python types so that users
// subclass them, pickle them with every attribute and restore them without a constructor.
#include "zorv_core/pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "support/recursion.hpp"
#include "zorv_core/db/events.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

using support::attr_or_none;
using support::truthy;

// The module's globals are read when used, as a Python module body's would be.
py::object pipeline_global(const char* name) {
    const py::object module = require("pipeline");
    return module.attr(name);
}

py::object state(const char* member) { return pipeline_global("PipelineState").attr(member); }

// Unrecorded pipelines all share one id, so the registry cannot say which of them is a
// pipeline's parent. The pipeline a pipeline was built on, or that ran it as a phase, is
// therefore also remembered here: weakly on both ends, keyed by the child's identity, and
// outside the instance dictionary, which holds what is pickled.
py::dict actual_parents() { return pipeline_global("_actual_parents"); }

py::int_ identity(const py::handle& obj) { return py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())); }

void remember_parent(const py::object& child, const py::object& parent) {
    // A stand-in parent that cannot be referenced weakly is not remembered: the registry by
    // id is all there is for it.
    auto parent_ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(parent.ptr(), nullptr));
    if (!parent_ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::dict table = actual_parents();
    py::int_ key = identity(child);
    // The entry goes with the child, unless a later child at the same address replaced it.
    py::cpp_function forget([table, key](py::handle ref) {
        py::object entry = table.attr("get")(key);
        if (!entry.is_none() && py::object(py::tuple(entry)[0]).is(ref)) table.attr("pop")(key, py::none());
    });
    const py::object& weak = support::lazy_attr<"weakref", "ref">();
    table[key] = py::make_tuple(weak(child, forget), parent_ref);
}

// The remembered parent (None when it no longer exists), or nothing when none is known.
std::optional<py::object> remembered_parent(const py::object& child) {
    py::object entry = actual_parents().attr("get")(identity(child));
    if (entry.is_none()) return std::nullopt;
    const auto refs = py::reinterpret_borrow<py::tuple>(entry);
    if (!py::object(refs[0]()).is(child)) return std::nullopt;
    return refs[1]();
}

void pipeline_init(py::object self, py::object name, py::object steps, py::object store,
                   py::object inherit_store, py::object project, py::object parent_pipeline,
                   py::object record_to_db) {
    self.attr("name") = truthy(name) ? name : self.attr("default_pipeline_name")();
    self.attr("steps") = steps;

    // A store set by a subclass before calling this constructor counts unless the caller
    // names one.
    py::object chosen;
    if (!store.is_none())
        chosen = store;
    else if (!inherit_store.is_none())
        chosen = new_store(inherit_store);
    else if (py::object own = attr_or_none(self, "store"); !own.is_none())
        chosen = own;
    else
        chosen = new_store(py::none());
    self.attr("store") = chosen;
    chosen.attr("set_pipeline")(self);

    self.attr("state") = state("IDLE");
    self.attr("deleted") = py::bool_(false);
    self.attr("child_pipelines") = py::list();
    self.attr("id") = py::int_(kUnrecordedId);
    self.attr("log") = pipeline_global("logger").attr("getChild")(self.attr("name"));
    self.attr("parent_id") = parent_pipeline.is_none() ? py::object(py::none()) : parent_pipeline.attr("id");
    if (!parent_pipeline.is_none()) remember_parent(self, parent_pipeline);
    self.attr("start_date") = py::none();
    // The projects module is asked only when the caller gave no project.
    self.attr("project") = project.is_none() ? module_attr("project", "get_current_project")() : project;
    self.attr("project_id") = self.attr("project").attr("id");
    self.attr("record_to_db") = record_to_db;
    if (!support::lookup(self, "model")) self.attr("model") = py::none();

    announce("PIPELINE_CREATED", self);
    // The creation handlers may have given the pipeline its record id.
    pipeline_global("_pipelines_by_id")[self.attr("id")] = self;
}

py::object pipeline_default_pipeline_name(py::object self) {
    const py::object& randint = support::lazy_attr<"random", "randint">();
    py::object word = self.attr("TYPE").attr("title")().attr("replace")("-", "");
    return py::str("{}Pipeline{:04d}").format(word, randint(1, 1000));
}

py::object pipeline_parent(py::object self) {
    py::object parent_id = self.attr("parent_id");
    if (parent_id.is_none()) return py::none();
    if (parent_id.equal(py::int_(kUnrecordedId))) {
        if (auto known = remembered_parent(self)) return *known;
    }
    return pipeline_global("_pipelines_by_id").attr("get")(parent_id);
}

void pipeline_init_steps(py::object self) {
    if (!truthy(self.attr("steps"))) {
        support::raise(PyExc_NotImplementedError, "Pipeline must define steps");
    }
}

// The pipelines an operation of this thread is working on, innermost last. Operations that
// follow links between pipelines (items, children, parents) through calls that Python code
// may override stop at a pipeline they are already working on, so that a cycle ends.
class Working {
public:
    Working(std::vector<PyObject*>& stack, const py::handle& pipeline)
        : stack_(stack), entered_(!contains(stack, pipeline)) {
        if (entered_) stack_.push_back(pipeline.ptr());
    }
    ~Working() {
        if (entered_) stack_.pop_back();
    }
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;

    // False when the pipeline was already being worked on.
    bool entered() const { return entered_; }

    static bool contains(const std::vector<PyObject*>& stack, const py::handle& pipeline) {
        return std::find(stack.begin(), stack.end(), pipeline.ptr()) != stack.end();
    }

private:
    std::vector<PyObject*>& stack_;
    bool entered_;
};

thread_local std::vector<PyObject*> g_running;
thread_local std::vector<PyObject*> g_deleting;
thread_local std::vector<PyObject*> g_undeleting;
thread_local std::vector<PyObject*> g_naming;

py::object utc_now() {
    const py::object& datetime = support::lazy_attr<"datetime", "datetime">();
    const py::object& utc = support::lazy_attr<"datetime", "timezone.utc">();
    return datetime.attr("now")(utc).attr("replace")(py::arg("tzinfo") = py::none());
}

void run_phase(const py::object& self, const py::object& log, const py::object& phase) {
    if (Working::contains(g_running, phase)) {
        PyErr_Format(PyExc_RuntimeError, "Pipeline %R is among its own items: it cannot run itself",
                     phase.attr("name").ptr());
        throw py::error_already_set();
    }
    log.attr("info")(py::str("Start Phase {}").format(phase.attr("name")));
    if (!truthy(phase.attr("parent_id"))) {
        py::object id = self.attr("id");
        phase.attr("parent_id") = truthy(id) ? id : self.attr("parent_id");
        if (truthy(id)) {
            remember_parent(phase, self);
        } else if (auto known = remembered_parent(self); known && !known->is_none()) {
            remember_parent(phase, *known);
        }
    }
    phase.attr("store") = self.attr("store");
    // Phases nest through C++ frames: a deep nesting raises RecursionError instead of
    // exhausting the stack.
    const support::RecursionGuard level(" while running a phase");
    phase.attr("run")();
    log.attr("info")(py::str("Completed Phase {}").format(phase.attr("name")));
}

// Run every item of the plan: None, or the ordinary error that ended the run.
py::object run_items(const py::object& self, const py::object& log) {
    const py::object pipeline_class = pipeline_global("Pipeline");
    try {
        Working running(g_running, self);
        self.attr("_check_before_run")();
        for (py::handle item : self.attr("steps")) {
            if (py::isinstance(item, pipeline_class))
                run_phase(self, log, py::reinterpret_borrow<py::object>(item));
            else
                item.attr("execute")(log, self);
        }
        self.attr("state") = state("COMPLETE");
        return py::none();
    } catch (py::error_already_set& error) {
        // Interrupts and requests to end the process leave the run at once.
        if (!error.matches(PyExc_Exception)) throw;
        py::object exception = error.value();
        // The record's traceback is read from the exception, which pybind11 keeps apart.
        const auto own_trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(exception.ptr()));
        const py::object& trace = error.trace();
        if (!own_trace && trace && !trace.is_none() &&
            PyException_SetTraceback(exception.ptr(), trace.ptr()) < 0)
            throw py::error_already_set();
        log.attr("error")("Execution failed.");
        log.attr("error")(exception, py::arg("exc_info") = exception);
        self.attr("state") = state("FAILED");
        return exception;
    }
}

void pipeline_run(py::object self) { run_pipeline(self, RunKind::plain); }

// A pipeline that needs something its items cannot check for themselves before they start
// (what another pipeline's run left behind) raises here, so that its run ends FAILED with
// the reason before any item has fitted or written anything. The base needs nothing.
void pipeline_check_before_run(py::object /*self*/) {}

void pipeline_add_tag(py::object self, py::object tag) {
    py::object store = self.attr("store");
    store.attr("set_default")(keys::kTags, py::list());
    store.attr(keys::kTags).attr("append")(tag);
}

void pipeline_assign_final(py::object self) { announce("ASSIGN_FINAL", self); }

void pipeline_delete(py::object self) {
    Working deleting(g_deleting, self);
    if (!deleting.entered()) return;
    self.attr("deleted") = py::bool_(true);
    py::object children = self.attr("child_pipelines");
    py::list names;
    for (py::handle child : children) {
        child.attr("delete")();
        names.append(child.attr("name"));
    }
    if (truthy(children))
        self.attr("log").attr("warning")(py::str("Also deleted child pipelines: ") +
                                         py::str(", ").attr("join")(names));
}

py::object pipeline_undelete(py::object self, py::object data_pipeline_id) {
    Working undeleting(g_undeleting, self);
    if (!undeleting.entered()) return py::none();
    if (data_pipeline_id.equal(self.attr("id"))) {
        self.attr("deleted") = py::bool_(false);
        return self;
    }
    for (py::handle child : self.attr("child_pipelines")) {
        py::object found = child.attr("undelete")(data_pipeline_id);
        if (!found.is_none()) return found;
    }
    return py::none();
}

py::object metrics_entry(const py::object& self, const char* key) {
    return self.attr("store").attr("get")(key, py::dict());
}

py::object pipeline_get_algorithm_class_name(py::object self) {
    py::object model = self.attr("model");
    if (!model.is_none()) return support::lookup(model, "NAME").value_or(py::str("Unknown"));
    // Unrecorded pipelines share one id, so a chain of parents can come back here.
    Working naming(g_naming, self);
    if (!naming.entered()) return py::none();
    py::object found = self.attr("parent");
    if (found.is_none()) return py::none();
    return found.attr("get_algorithm_class_name")();
}

py::str pipeline_repr(py::object self) {
    return py::str("<{} ({})>").format(self.attr("name"), self.attr("id"));
}

void define_pipeline(py::module_& m) {
    support::ClassBuilder cls(
        m, "Pipeline",
        "A named, ordered list of steps, and of other pipelines run as phases, that share one\n"
        "Store.\n"
        "\n"
        "Subclasses set the class attribute TYPE, may set `model` and `store` on the\n"
        "instance before calling this constructor, and pass `steps` or override\n"
        "`init_steps()` to build them when the pipeline runs.");
    cls.entry("TYPE", py::str("base"));

    cls.init(support::constructor(&pipeline_init, support::none_param("name"), support::none_param("steps"),
                                  support::none_param("store"), support::none_param("inherit_store"),
                                  support::none_param("project"), support::none_param("parent_pipeline"),
                                  support::param("record_to_db", true)),
             "Build the pipeline, announce it as created and register it by id.\n"
             "\n"
             ":param name: the pipeline's name; a generated one when not given\n"
             ":param steps: the list of steps and pipelines to run, kept as given\n"
             ":param store: the Store to work on, shared as it is\n"
             ":param inherit_store: when no store is given, the Store that a new store\n"
             "    reads through to\n"
             ":param project: the Project the pipeline belongs to; the current project\n"
             "    when not given\n"
             ":param parent_pipeline: the pipeline this one is built on; its id becomes\n"
             "    `parent_id`\n"
             ":param record_to_db: whether the pipeline is recorded in the database");
    cls.method("default_pipeline_name", &pipeline_default_pipeline_name,
               "The type word in title case without hyphens, 'Pipeline' and a random\n"
               "number from 0001 to 1000.");
    cls.property("parent", &pipeline_parent, "The live pipeline registered under `parent_id`, or None.");
    cls.method("init_steps", &pipeline_init_steps,
               "Build `steps` before a run. The base only checks that there are steps.");
    cls.method("_check_before_run", &pipeline_check_before_run,
               "Raise when the pipeline cannot run: its run then ends FAILED before any item\n"
               "runs. The base can always run.");
    cls.method("run", &pipeline_run,
               "Run every item in order: steps are executed, pipelines run as phases on\n"
               "this pipeline's store. An error of an item ends the run as FAILED and is\n"
               "logged, not raised; the end of every run is announced.");
    cls.method("add_tag", &pipeline_add_tag, py::arg("tag"),
               "Append `tag` to the 'tags' list of the store chain, creating it when no\n"
               "store of the chain has one.");
    cls.method("assign_final", &pipeline_assign_final,
               "Announce this pipeline as its project's final pipeline.");
    cls.method("delete", &pipeline_delete,
               "Flag this pipeline and, depth first, every pipeline below it as deleted.");
    cls.method("undelete", &pipeline_undelete, py::arg("data_pipeline_id"),
               "Clear the deleted flag of the first pipeline with the id\n"
               "`data_pipeline_id`, this one first, then depth first below it, and\n"
               "return it; None when there is none.");
    struct Getter {
        const char* method;
        const char* key;
    };
    for (const Getter getter : {Getter{"get_metrics_for_pipeline", keys::kComputedMetrics},
                                Getter{"get_diff_metrics", keys::kDiffMetrics},
                                Getter{"get_protected_metrics", keys::kProtectedMetrics}})
        cls.method(
            getter.method, [key = getter.key](py::object self) { return metrics_entry(self, key); },
            (std::string("The store's '") + getter.key +
             "' map (every pipeline's entries), or a new empty map.")
                .c_str());
    cls.method("get_algorithm_class_name", &pipeline_get_algorithm_class_name,
               "The NAME of the model's class ('Unknown' when it has none); without a\n"
               "model, the parent pipeline's answer; else None.");
    cls.method("__repr__", &pipeline_repr);
    cls.build();
}

void step_execute(py::object /*self*/, py::object /*log*/, py::object /*pipeline*/, py::kwargs /*kwargs*/) {}

py::str step_repr(py::object self) {
    return py::str("<Step: {}>").format(py::type::handle_of(self).attr("__name__"));
}

void define_step(py::module_& m) {
    support::ClassBuilder(m, "Step", "The base of every step: a pipeline calls its `execute`.")
        .abstract_base()
        .abstract("execute", &step_execute, py::arg("log"), py::arg("pipeline"),
                  "Do the step's work for `pipeline`, writing records to `log` (the\n"
                  "pipeline's logger) and results to the pipeline's store. A step fails by\n"
                  "raising.")
        .method("__repr__", &step_repr)
        .build();
}

}  // namespace

void run_pipeline(const py::object& self, RunKind kind) {
    {
        RunFrame frame(self, kind);
        self.attr("init_steps")();
        py::object log = self.attr("log");
        log.attr("info")("Starting pipeline");
        self.attr("start_date") = utc_now();
        self.attr("state") = state("RUNNING");
        const py::object failure = run_items(self, log);
        if (failure.is_none()) log.attr("info")("Completed pipeline");
        frame.end(failure);
    }
    // The handlers run outside every run (handle_event).
    announce("PIPELINE_FINISHED", self);
}

void init_pipeline(py::module_& m) {
    require("db.events");
    require("store");

    // Only a root logger without handlers is configured; a host's own set-up is kept.
    py::module_ logging = py::module_::import("logging");
    when_built([logging] {
        logging.attr("basicConfig")(py::arg("stream") = support::lazy_module<"sys">().attr("stdout"),
                                    py::arg("level") = logging.attr("INFO"));
    });
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    support::define_enum(
        m, "PipelineState",
        {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)}, {"FAILED", py::int_(2)}, {"COMPLETE", py::int_(3)}},
        "Where a pipeline is in its life: not run, running, failed or complete.");
    // Holds its pipelines weakly: an entry goes with its pipeline.
    m.attr("_pipelines_by_id") = support::lazy_attr<"weakref", "WeakValueDictionary">()();
    m.attr("_actual_parents") = py::dict();
    define_repaired_datasets(m);
    define_pipeline(m);
    define_step(m);
    define_stored_form_pickler(m);
}

}  // namespace zorv
