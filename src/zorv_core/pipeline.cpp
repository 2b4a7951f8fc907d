// Pipelines, steps and their states.
//
// A pipeline is a named, stateful, ordered list of steps (and of other pipelines, run as
// phases) that share one store. Both base classes are plain Python types so that users
// subclass them, pickle them with every attribute and restore them without a constructor.
#include "zorv_core/pipeline.hpp"

#include "support/pyclass.hpp"
#include "zorv_core/db/events.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"
#include "zorv_core/store.hpp"

namespace zorv {

namespace {

using support::Held;

// The module's globals are read when used, as a Python module body's would be.
py::object global(const char* name) {
    static const Held module{require("pipeline")};
    return (*module).attr(name);
}

py::object state(const char* member) { return global("PipelineState").attr(member); }

bool truthy(const py::handle& value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `getattr(obj, name, None)`.
py::object attr_or_none(const py::handle& obj, const char* name) {
    return lookup(obj, py::str(name)).value_or(py::none());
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
    self.attr("log") = global("logger").attr("getChild")(self.attr("name"));
    self.attr("parent_id") = parent_pipeline.is_none() ? py::object(py::none()) : parent_pipeline.attr("id");
    self.attr("start_date") = py::none();
    // The projects module is asked only when the caller gave no project.
    self.attr("project") = project.is_none() ? module_attr("project", "get_current_project")() : project;
    self.attr("project_id") = self.attr("project").attr("id");
    self.attr("record_to_db") = record_to_db;
    if (!lookup(self, py::str("model"))) self.attr("model") = py::none();

    announce("PIPELINE_CREATED", self);
    // The creation handlers may have given the pipeline its record id.
    global("_pipelines_by_id")[self.attr("id")] = self;
}

py::object default_pipeline_name(py::object self) {
    static const Held randint{support::import_attr("random", "randint")};
    py::object word = self.attr("TYPE").attr("title")().attr("replace")("-", "");
    return py::str("{}Pipeline{:04d}").format(word, (*randint)(1, 1000));
}

py::object parent(py::object self) {
    py::object parent_id = self.attr("parent_id");
    if (parent_id.is_none()) return py::none();
    return global("_pipelines_by_id").attr("get")(parent_id);
}

void init_steps(py::object self) {
    if (!truthy(self.attr("steps"))) {
        PyErr_SetString(PyExc_NotImplementedError, "Pipeline must define steps");
        throw py::error_already_set();
    }
}

void define_pipeline(py::module_& m) {
    py::object cls = support::define_class(
        m, "Pipeline", py::tuple(),
        "A named, ordered list of steps, and of other pipelines run as phases, that share one\n"
        "Store.\n"
        "\n"
        "Subclasses set the class attribute TYPE, may set `model` and `store` on the\n"
        "instance before calling this constructor, and pass `steps` or override\n"
        "`init_steps()` to build them when the pipeline runs.");
    cls.attr("TYPE") = py::str("base");

    support::def_method(cls, "__init__", &pipeline_init, py::arg("name") = py::none(),
                        py::arg("steps") = py::none(), py::arg("store") = py::none(),
                        py::arg("inherit_store") = py::none(), py::arg("project") = py::none(),
                        py::arg("parent_pipeline") = py::none(), py::arg("record_to_db") = true,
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
    support::def_method(cls, "default_pipeline_name", &default_pipeline_name,
                        "The type word in title case without hyphens, 'Pipeline' and a random\n"
                        "number from 0001 to 1000.");
    support::def_property(cls, "parent", &parent,
                          "The live pipeline registered under `parent_id`, or None.");
    support::def_method(cls, "init_steps", &init_steps,
                        "Build `steps` before a run. The base only checks that there are steps.");
}

void step_execute(py::object /*self*/, py::object /*log*/, py::object /*pipeline*/, py::kwargs /*kwargs*/) {}

py::str step_repr(py::object self) {
    return py::str("<Step: {}>").format(py::type::handle_of(self).attr("__name__"));
}

void define_step(py::module_& m) {
    py::object cls = support::define_abc(m, "Step", py::tuple(),
                                         "The base of every step: a pipeline calls its `execute`.");
    support::def_abstract(cls, "execute", &step_execute, py::arg("log"), py::arg("pipeline"),
                          "execute(log, pipeline, **kwargs)\n"
                          "\n"
                          "Do the step's work for `pipeline`, writing records to `log` (the\n"
                          "pipeline's logger) and results to the pipeline's store. A step fails by\n"
                          "raising.");
    support::def_method(cls, "__repr__", &step_repr);
    support::finish_abc(cls);
}

}  // namespace

void init_pipeline(py::module_& m) {
    require("db.events");
    require("store");

    // Only a root logger without handlers is configured; a host's own set-up is kept.
    static const Held sys_module{support::import_cached("sys")};
    py::module_ logging = py::module_::import("logging");
    logging.attr("basicConfig")(py::arg("stream") = (*sys_module).attr("stdout"),
                                py::arg("level") = logging.attr("INFO"));
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    support::define_enum(m, "PipelineState",
                         {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)}, {"FAILED", py::int_(2)},
                          {"COMPLETE", py::int_(3)}},
                         "Where a pipeline is in its life: not run, running, failed or complete.");
    // Holds its pipelines weakly: an entry goes with its pipeline.
    m.attr("_pipelines_by_id") = support::import_attr("weakref", "WeakValueDictionary")();
    define_pipeline(m);
    define_step(m);
}

}  // namespace zorv
