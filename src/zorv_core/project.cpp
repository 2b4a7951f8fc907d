// Projects: handles on the projects of the local database, the process's current project,
// the project's stored pipelines and the accumulation of its KPIs.
#include "zorv_core/project.hpp"

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/db/events.hpp"
#include "zorv_core/db/models.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/kpi_fields.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

// The module attribute that holds the current project (None until it is first needed), and
// the re-entrant lock under which it is filled or replaced: threads that ask for the current
// project at once get one handle, so that the KPI updates of all their pipelines add up in it.
constexpr const char* kCurrentProjectAttr = "__current_project";
constexpr const char* kCurrentProjectLockAttr = "_current_project_lock";
// The re-entrant lock that orders the process's KPI updates: each one's change of a handle's
// map and its write to the project row happen under it, so the row never falls behind a map.
constexpr const char* kKpiLockAttr = "_kpi_lock";
// The handle's attribute that keeps the JSON text of each KPI value as the handle last agreed
// with its row (`stored_texts`).
constexpr const char* kStoredAttr = "_stored_kpis";

py::module_ project_module() { return require("project"); }

// Refuses work through a handle of a file made anew since (`models::require_same_file`).
void require_same_file(const py::object& project, const py::object& session) {
    models::require_same_file(project, session,
                              "project " + support::repr_text(support::attr_or_none(project, "_name")) +
                                  " (id " + support::repr_text(support::attr_or_none(project, "id")) + ")");
}
py::object models(const char* name) { return module_attr("db.models", name); }
py::object project_class() { return module_attr("project", "Project"); }

py::object get_session() { return models("get_session"); }

// Fills `map` with the defaults of the keys it lacks (`kpi::kProjectMap`, in order): the
// number 0, or an empty list of the map's own.
void fill_defaults(py::dict& map) {
    for (const kpi::Field& field : kpi::kProjectMap)
        if (!map.contains(field.name))
            map[field.name] = field.project == kpi::InProject::empty_list ? py::object(py::list())
                                                                          : py::object(py::int_(0));
}

// The id every pipeline that is not recorded carries.
constexpr int kUnrecordedId = -1;

// ---- the current project ----------------------------------------------------------------

py::object load_current_project(const py::object& session) {
    py::object config = models("Config");
    py::object records = models("ProjectRecord");
    py::object id = config.attr("get_current_project_id")(session);
    py::object record;
    if (id.is_none()) {
        record = records.attr("get_default_project")(session);
        config.attr("set_current_project_id")(session, record.attr("id"));
    } else {
        record = session.attr("get")(records, id);
        if (record.is_none())
            support::raise(PyExc_ValueError,
                           "The current project (id " + support::str_text(id) +
                               ") is not in the database: choose one with set_current_project(project) "
                               "(get_all_projects() lists them) or create one with Project(name)");
    }
    return project_class().attr("from_record")(record);
}

// The slot takes a handle once what made it current is committed: at once, or, inside a KPI
// update's write transaction (a handler of its event), when that transaction commits, so that
// an update rolled back leaves the current project as it was.
void put_in_slot(py::object project) { project_module().attr(kCurrentProjectAttr) = project; }

// The same for a handle loaded because the slot was empty: a slot filled meanwhile is kept.
void fill_slot(py::object project) {
    if (project_module().attr(kCurrentProjectAttr).is_none()) put_in_slot(std::move(project));
}

// `body()` under the slot's lock; waiting for it releases the GIL.
template <typename Body>
py::object with_slot_lock(Body&& body) {
    return support::with_block(project_module().attr(kCurrentProjectLockAttr),
                               [&](const py::object&) { return body(); });
}

py::object get_current_project() {
    py::module_ m = project_module();
    py::object current = m.attr(kCurrentProjectAttr);
    if (!current.is_none()) return current;
    return with_slot_lock([&] {
        py::object filled = m.attr(kCurrentProjectAttr);
        if (!filled.is_none()) return filled;
        return models::in_session(get_session(), [](const py::object& session) {
            py::object loaded = load_current_project(session);
            models::after_commit(session, py::cpp_function(&fill_slot), py::make_tuple(loaded));
            return loaded;
        });
    });
}

void set_current_project(py::object project) {
    with_slot_lock([&] {
        models::in_session(get_session(), [&](const py::object& session) {
            require_same_file(project, session);
            models("Config").attr("set_current_project_id")(session, project.attr("id"));
            models::after_commit(session, py::cpp_function(&put_in_slot), py::make_tuple(project));
        });
    });
}

py::list get_all_projects() {
    py::list projects;
    models::in_session(get_session(), [&](const py::object& session) {
        py::object from_record = project_class().attr("from_record");
        for (py::handle record : session.attr("query")(models("ProjectRecord")).attr("all")())
            projects.append(from_record(record));
    });
    return projects;
}

// ---- the handle ---------------------------------------------------------------------------

void remember_stored(py::object self);

void project_init(py::object self, py::object name, py::object id, py::object kpis) {
    self.attr("_name") = name;
    self.attr("id") = id;
    py::dict map = py::isinstance<py::dict>(kpis) && py::len(kpis) > 0
                       ? py::reinterpret_borrow<py::dict>(kpis)
                       : py::dict();
    fill_defaults(map);
    self.attr("kpis") = map;
    remember_stored(self);
    if (!id.is_none()) return;
    announce("PROJECT_CREATED", self);
    set_current_project(self);
}

py::object project_get_name(py::object self) { return self.attr("_name"); }

void project_set_name(py::object self, py::object new_value) {
    self.attr("_name") = new_value;
    announce("PROJECT_UPDATED", self);
}

py::str project_repr(py::object self) {
    return py::str("<ZORV:Project [{}] {}>").format(self.attr("id"), self.attr("_name"));
}

py::object project_from_record(py::object cls, py::object record) {
    py::object project = cls(py::arg("name") = record.attr("name"), py::arg("_id") = record.attr("id"),
                             py::arg("kpis") = record.attr("kpis"));
    py::object session = support::lazy_attr<"sqlalchemy.orm", "object_session">()(record);
    if (!session.is_none()) models::bind_to_file(project, session);
    return project;
}

bool project_eq(py::object self, py::object other) {
    return py::isinstance(other, project_class()) &&
           support::compare(self.attr("id"), other.attr("id"), Py_EQ);
}

py::object project_get_project_record(py::object self, py::object session) {
    py::object id = self.attr("id");
    if (id.is_none()) return py::none();
    return session.attr("get")(models("ProjectRecord"), id);
}

[[noreturn]] void missing_project(const py::object& id) {
    support::raise(PyExc_ValueError,
                   "The project with id " + support::str_text(id) + " is not in the database");
}

// The handle's row; a clear error for a handle whose row does not exist.
py::object existing_record(const py::object& self, const py::object& session) {
    require_same_file(self, session);
    py::object record = self.attr("_get_project_record")(session);
    if (record.is_none()) missing_project(self.attr("id"));
    return record;
}

// ---- pipeline lookups ---------------------------------------------------------------------

// The pipeline row behind the project's link `link` ("initial_pipeline" / "final_pipeline").
template <typename Body>
py::object with_linked_row(const py::object& self, const char* link, Body&& body) {
    return models::in_session(get_session(), [&](const py::object& session) {
        return body(existing_record(self, session).attr(link));
    });
}

py::object restored(const py::object& row) {
    if (row.is_none() || row.attr("raw_pipeline").is_none()) return py::none();
    return row.attr("pipeline_object");
}

py::object project_get_initial_pipeline(py::object self) {
    return with_linked_row(self, "initial_pipeline", restored);
}

py::object project_get_final_pipeline(py::object self) {
    return with_linked_row(self, "final_pipeline", restored);
}

// Raise `exception_class(text)` with `original` as its context, as a `raise` in its handler.
[[noreturn]] void raise_in_handler(py::error_already_set& original, const std::string& text) {
    py::object context = support::caught(original);
    py::object error = py::type::of(context)(text);
    error.attr("__context__") = context;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::object one_named(const py::object& session, const py::object& name) {
    py::kwargs conditions;
    conditions["name"] = name;
    try {
        return session.attr("query")(models("PipelineRecord")).attr("filter_by")(**conditions).attr("one")();
    } catch (py::error_already_set& error) {
        const std::string text = support::str_text(name);
        if (error.matches(support::lazy_attr<"sqlalchemy.orm.exc", "NoResultFound">()))
            raise_in_handler(error, "There are no pipelines matching " + text);
        if (error.matches(support::lazy_attr<"sqlalchemy.orm.exc", "MultipleResultsFound">()))
            raise_in_handler(error, "Found more than one pipeline with the name " + text);
        throw;
    }
}

py::object project_get_data_pipeline(py::object /*self*/, py::object id) {
    return models::in_session(get_session(), [&](const py::object& session) {
        py::object row;
        if (py::isinstance<py::str>(id))
            row = one_named(session, id);
        else if (PyLong_Check(id.ptr()))
            row = session.attr("get")(models("PipelineRecord"), id);
        else
            support::raise(PyExc_TypeError, "id should either be an integer id or string name");
        return restored(row);
    });
}

// Restores the project's stored forms from one query of the two columns needed, the way each
// row's `pipeline_object` does, all reporting to one live handle.
py::list project_get_all_data_pipelines(py::object self) {
    py::list pipelines;
    models::in_session(get_session(), [&](const py::object& session) {
        py::object record = existing_record(self, session);
        py::object project = live_project(record.attr("id"), [&] { return record; }, session);
        py::object records = models("PipelineRecord");
        py::object raw = records.attr("raw_pipeline");
        py::object rows =
            session.attr("query")(records.attr("id"), raw)
                .attr("filter")(support::rich_compare(records.attr("project_id"), record.attr("id"), Py_EQ),
                                support::rich_compare(raw, py::none(), Py_NE))
                .attr("all")();
        for (py::handle row : rows) {
            py::object pipeline = restore_stored_form(row[py::int_(1)], row[py::int_(0)]);
            pipeline.attr("id") = row[py::int_(0)];
            pipeline.attr("project") = project;
            models::bind_to_file(pipeline, session);
            pipelines.append(pipeline);
        }
    });
    return pipelines;
}

py::list project_get_all_pipelines_by_type(py::object self, py::object pipeline_type) {
    py::list selected;
    for (py::handle pipeline : self.attr("get_all_data_pipelines")()) {
        const int is = PyObject_IsInstance(pipeline.ptr(), pipeline_type.ptr());
        if (is < 0) throw py::error_already_set();
        if (is) selected.append(pipeline);
    }
    return selected;
}

// ---- KPI accumulation ---------------------------------------------------------------------

// Whether the project's link `link_column` leads to a pipeline row with a non-empty stored
// form. Reads the link and the form's length only: nothing is restored or loaded whole.
bool has_stored_pipeline(const py::object& self, const char* link_column) {
    return support::truthy(models::in_session(get_session(), [&](const py::object& session) -> py::object {
        require_same_file(self, session);
        py::object projects = models("ProjectRecord");
        py::object id = self.attr("id");
        py::object link = id.is_none()
                              ? py::object(py::none())
                              : session.attr("query")(projects.attr(link_column))
                                    .attr("filter")(support::rich_compare(projects.attr("id"), id, Py_EQ))
                                    .attr("one_or_none")();
        if (link.is_none()) missing_project(id);
        py::object pipeline_id = link[py::int_(0)];
        if (pipeline_id.is_none()) return py::bool_(false);
        py::object records = models("PipelineRecord");
        py::object size = session
                              .attr("query")(support::lazy_attr<"sqlalchemy", "func">().attr("length")(
                                  records.attr("raw_pipeline")))
                              .attr("filter")(support::rich_compare(records.attr("id"), pipeline_id, Py_EQ))
                              .attr("scalar")();
        return py::bool_(!size.is_none() && support::truthy(size));
    }));
}

// A value where a number stands: the texts a not-a-number or infinity is stored as ("nan",
// "inf", "-inf") are that float again; anything else is itself.
py::object as_number(const py::object& value) {
    if (py::isinstance<py::str>(value)) {
        const std::string text = value.cast<std::string>();
        if (text == "nan" || text == "inf" || text == "-inf") return py::float_(std::stod(text));
    }
    return value;
}

// A record passed in may hold the texts too (one taken from a handle built from the row).
bool at_most(const py::object& left, const py::object& right) {
    return support::compare(as_number(left), as_number(right), Py_LE);
}

template <std::size_t N>
void copy_keys(py::dict& kpis, const py::object& record, const std::array<kpi::Field, N>& fields) {
    for (const kpi::Field& field : fields) kpis[field.name] = record[field.name];
}

// Make the reported debias pipeline final and take its run's decrease values. A pipeline
// that is not recorded cannot be final, and the project's decreases are those of its final
// pipeline, so its run changes neither.
void take_final(py::dict& kpis, const py::object& record, const py::object& pipeline) {
    py::object id = pipeline.attr("id");
    const bool recorded = support::truthy(pipeline.attr("record_to_db")) && !id.is_none() &&
                          !support::compare(id, py::int_(kUnrecordedId), Py_EQ);
    if (!recorded) return;
    pipeline.attr("assign_final")();
    copy_keys(kpis, record, kpi::kDecreases);
}

void add_to(py::dict& kpis, const char* key, const py::object& amount) {
    if (support::truthy(amount)) kpis[key] = support::add(kpis[key], amount);
}

// The JSON text of each value of a KPI map, by key: what a handle's map held when it last
// agreed with its project's row (when it was built, and after each update it stored). A value
// that cannot be stored has no text, and counts as changed.
py::dict stored_texts(const py::dict& map) {
    py::dict texts;
    py::object serializer = module_attr("db.serializer", "json_serializer");
    for (auto [key, value] : map) {
        try {
            texts[key] = serializer(value);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            texts[key] = py::none();
        }
    }
    return texts;
}

void remember_stored(py::object self) { self.attr(kStoredAttr) = stored_texts(self.attr("kpis")); }

// The handle's map takes its project's row as other handles and processes left it, key by
// key, except where the handle's own value changed since it last agreed with the row (a value
// given to the constructor, set by hand, or changed by an update that was rolled back): that
// stays, as do keys the row does not hold. So a new project's given KPIs reach the row, and so
// do keys of the user's own. The map stays the same object.
void take_stored_kpis(const py::object& self, const py::object& session) {
    py::object id = self.attr("id");
    if (id.is_none()) return;
    require_same_file(self, session);
    py::object row = session.attr("get")(models("ProjectRecord"), id, py::arg("populate_existing") = true);
    if (row.is_none()) return;
    py::object value = row.attr("kpis");
    if (!py::isinstance<py::dict>(value)) return;
    // A copy: the loaded value must stay as loaded for the row to see what changed.
    py::dict stored(support::lazy_attr<"copy", "deepcopy">()(value));
    py::dict kpis = self.attr("kpis");
    py::object known = support::attr_or_none(self, kStoredAttr);
    py::object serializer = module_attr("db.serializer", "json_serializer");
    for (auto [key, stored_value] : stored) {
        if (kpis.contains(key) && !known.is_none()) {
            py::object was = known.attr("get")(key);
            if (was.is_none()) continue;
            py::object now;
            try {
                now = serializer(kpis[key]);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_Exception)) throw;
                continue;
            }
            if (!now.equal(was)) continue;
        }
        kpis[key] = stored_value;
    }
}

void merge_report(py::object self, py::object types_pipeline_run, py::object nr_pipelines_run,
                  py::object nr_issues_found, py::object nr_issues_tested, py::object data_pipeline_kpis,
                  py::object debias_pipeline_kpis, py::object pipeline_object) {
    py::dict kpis = self.attr("kpis");
    if (support::truthy(types_pipeline_run)) kpis[kpi::kTypesPipelineRun].attr("extend")(types_pipeline_run);
    kpis[kpi::kTypesPipelineRun] = support::distinct_in_order(kpis[kpi::kTypesPipelineRun]);
    add_to(kpis, kpi::kNrPipelinesRun, nr_pipelines_run);
    add_to(kpis, kpi::kNrIssuesFound, nr_issues_found);
    add_to(kpis, kpi::kNrIssuesTested, nr_issues_tested);
    const bool data = support::truthy(data_pipeline_kpis);
    const bool debias = support::truthy(debias_pipeline_kpis);
    if (data) kpis[kpi::kDataPipelineKpis].attr("append")(data_pipeline_kpis);
    if (debias) kpis[kpi::kDebiasPipelineKpis].attr("append")(debias_pipeline_kpis);

    if (debias) {
        if (!has_stored_pipeline(self, "final_pipeline_id"))
            take_final(kpis, debias_pipeline_kpis, pipeline_object);
        if (has_stored_pipeline(self, "final_pipeline_id") &&
            at_most(kpis[kpi::kDecreaseInDiffPrivUnprivDueMislabel],
                    debias_pipeline_kpis[kpi::kDecreaseInDiffPrivUnprivDueMislabel]))
            take_final(kpis, debias_pipeline_kpis, pipeline_object);
    }
    if (data) {
        if (!has_stored_pipeline(self, "initial_pipeline_id"))
            copy_keys(kpis, data_pipeline_kpis, kpi::kBaseline);
        else if (at_most(kpis[kpi::kDiffPrivUnprivDueMislabel],
                         data_pipeline_kpis[kpi::kDiffPrivUnprivDueMislabel]))
            copy_keys(kpis, data_pipeline_kpis, kpi::kBaseline);
    }
    handle_event(module_attr("db.events", "Events").attr("PROJECT_KPIS_UPDATED"), py::make_tuple(self, kpis));
}

// One report merged into the project's stored KPIs as one write transaction: the row is read
// under SQLite's write lock, the handle's map takes its values, the report is merged into it,
// and the handlers of the events it announces (the final pipeline, the map) write the row
// before the one commit. Other processes' updates in between are therefore kept, and so are
// those of other threads, which wait for the process's KPI lock first. An error rolls the row
// back; the changes made to the handle's map before it stay there.
void project_update_kpis(py::object self, py::object types_pipeline_run, py::object nr_pipelines_run,
                         py::object nr_issues_found, py::object nr_issues_tested,
                         py::object data_pipeline_kpis, py::object debias_pipeline_kpis,
                         py::object pipeline_object) {
    support::with_block(project_module().attr(kKpiLockAttr), [&](const py::object&) {
        models::in_write_transaction(get_session(), [&](const py::object& session) {
            take_stored_kpis(self, session);
            merge_report(self, types_pipeline_run, nr_pipelines_run, nr_issues_found, nr_issues_tested,
                         data_pipeline_kpis, debias_pipeline_kpis, pipeline_object);
            models::after_commit(session, py::cpp_function(&remember_stored), py::make_tuple(self));
        });
    });
}

py::str project_get_kpis(py::object self) {
    return support::lazy_attr<"json", "dumps">()(self.attr("kpis"), py::arg("indent") = 2);
}

py::object project_get_kpis_dataframe(py::object self) {
    py::object pandas = support::lazy_module<"pandas">();
    py::object kpis = self.attr("kpis");
    py::list frames;
    for (const char* key : {kpi::kDataPipelineKpis, kpi::kDebiasPipelineKpis}) {
        py::object records = kpis.attr("get")(key);
        frames.append(support::truthy(records) ? pandas.attr("DataFrame")(records)
                                               : pandas.attr("DataFrame")());
    }
    // A new running index; the old one is dropped.
    py::object frame = pandas.attr("concat")(frames);
    return frame.attr("reset_index")(py::arg("drop") = true);
}

void define_project(py::module_& m) {
    support::ClassBuilder(m, "Project",
                          "A handle on a project of the local database: its name, its row's id and its\n"
                          "KPI map. Constructing one without an id creates the project and makes it the\n"
                          "current project.")
        .init(support::constructor(&project_init, support::param("name"), support::none_param("_id"),
                                   support::none_param("kpis")))
        .property("name", &project_get_name, &project_set_name,
                  "The project's name. Setting it stores the new name in the project's row.")
        .method("__repr__", &project_repr)
        .class_method("from_record", &project_from_record, py::arg("record"),
                      "A handle on the stored project `record` (a ProjectRecord), taking over its\n"
                      "KPI map. Stores nothing and leaves the current project as it is.")
        .method("__eq__", &project_eq, py::arg("o"))
        // A class defining equality cannot be hashed; a class made from C++ must say so itself.
        .entry("__hash__", py::none())
        .method("_get_project_record", &project_get_project_record, py::arg("session"),
                "The project's row in `session`, or None when there is none.")
        .method("get_initial_pipeline", &project_get_initial_pipeline,
                "The project's initial pipeline (its first stored one), restored; None when\n"
                "there is none.")
        .method("get_final_pipeline", &project_get_final_pipeline,
                "The project's final pipeline, restored; None when there is none.")
        .method("get_data_pipeline", &project_get_data_pipeline, py::arg("id"),
                "The stored pipeline with the name (text) or row id (integer) `id`, restored;\n"
                "None for an id without a row. A name must belong to exactly one pipeline.")
        .method("get_all_data_pipelines", &project_get_all_data_pipelines,
                "Every stored pipeline of the project, of every type, restored.")
        .method("update_kpis", &project_update_kpis, support::none_arg("types_pipeline_run"),
                support::none_arg("nr_pipelines_run"), support::none_arg("nr_issues_found"),
                support::none_arg("nr_issues_tested"), support::none_arg("data_pipeline_kpis"),
                support::none_arg("debias_pipeline_kpis"), support::none_arg("pipeline_object"),
                "Merge one pipeline run's report into the project's KPIs and store them.")
        .method("get_kpis", &project_get_kpis, "The project's KPIs as JSON text.")
        .method("get_kpis_dataframe", &project_get_kpis_dataframe,
                "The per-run KPI records of the project, data pipeline runs first, as a data\n"
                "frame.")
        .method("get_all_pipelines_by_type", &project_get_all_pipelines_by_type, py::arg("pipeline_type"),
                "The project's stored pipelines that are instances of `pipeline_type`.")
        .build();
}

void make_locks(const py::object& m) {
    for (const char* name : {kCurrentProjectLockAttr, kKpiLockAttr})
        m.attr(name) = support::lazy_attr<"threading", "RLock">()();
}

void new_locks_after_fork() { make_locks(project_module()); }

}  // namespace

// A pickled handle carries the KPIs of the moment it was pickled; reporting to it would
// overwrite everything reported since, so restored pipelines report to this one.
py::object live_project(const py::object& project_id, const std::function<py::object()>& record,
                        const py::object& session) {
    py::object current = project_module().attr(kCurrentProjectAttr);
    if (!current.is_none() && support::compare(current.attr("id"), project_id, Py_EQ) &&
        !models::bound_elsewhere(current, session))
        return current;
    py::object row = record();
    if (row.is_none()) return py::none();
    return project_class().attr("from_record")(row);
}

void init_project(py::module_& m) {
    m.attr(kCurrentProjectAttr) = py::none();
    make_locks(m);
    // New locks in a child made by os.fork(): another thread of the parent may have held them
    // at the fork, and it does not exist in the child.
    after_fork_in_child(support::def_function(m, "_new_locks_after_fork", &new_locks_after_fork,
                                              "Run in a child made with os.fork(): new project locks."));
    define_project(m);
    support::def_function(m, "get_current_project", &get_current_project,
                          "The current project: the one chosen last (in this or an earlier process),\n"
                          "else the default project.");
    support::def_function(m, "set_current_project", &set_current_project, py::arg("project"),
                          "Make `project` the current project, also for later processes.");
    support::def_function(m, "get_all_projects", &get_all_projects,
                          "A new handle on every project of the database.");
}

}  // namespace zorv
