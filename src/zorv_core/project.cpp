// Projects: handles on the projects of the local database, the process's current project and
// the project's stored pipelines. The accumulation of a project's KPIs is `project_kpis.cpp`.
#include "zorv_core/project.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#endif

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

namespace project {

py::module_ module() { return require("project"); }

py::object models(const char* name) { return module_attr("db.models", name); }

py::object get_session() { return models("get_session"); }

void require_same_file(const py::object& project, const py::object& session) {
    models::require_same_file(project, session,
                              "project " + support::repr_text(support::attr_or_none(project, "_name")) +
                                  " (id " + support::repr_text(support::attr_or_none(project, "id")) + ")");
}

void missing_project(const py::object& id) {
    support::raise(PyExc_ValueError,
                   "The project with id " + support::str_text(id) + " is not in the database");
}

}  // namespace project

namespace {

using project::get_session;
using project::models;
using project::require_same_file;

py::module_ project_module() { return project::module(); }
py::object project_class() { return module_attr("project", "Project"); }

// Fills `map` with the defaults of the keys it lacks (`kpi::kProjectMap`, in order): the
// number 0, or an empty list of the map's own.
void fill_defaults(py::dict& map) {
    for (const kpi::Field& field : kpi::kProjectMap)
        if (!map.contains(field.name))
            map[field.name] = field.project == kpi::InProject::empty_list ? py::object(py::list())
                                                                          : py::object(py::int_(0));
}

// ---- the current project ----------------------------------------------------------------
//
// The slot is a cache of the file in use: its handle belongs to the file it was loaded from or
// stored in, and is refused once that file has been made anew (deleted, replaced by another
// process, another file chosen). So before it is handed out, the slot's handle is checked
// against the file in use, and a handle of an earlier file gives way to the current project of
// the file in use. Asking the file for its identity takes a connection, so a check is kept
// with a stamp of the file (`file_stamp`), and made again only when the file's stamp changes.

// The module attribute that holds the current project (None until it is first needed), and
// the re-entrant lock under which it is filled or replaced: threads that ask for the current
// project at once get one handle, so that the KPI updates of all their pipelines add up in it.
constexpr const char* kCurrentProjectAttr = "__current_project";
constexpr const char* kCurrentProjectLockAttr = "_current_project_lock";
// (handle, engine, path, stamp): the handle last found to belong to the file the engine works
// on, which was then at the path (bytes) with the stamp.
constexpr const char* kCheckedAttr = "_current_project_checked";

// How long before a look at it a file must have been born for its stamp to tell it from any file
// made at its path later: file systems take times from a clock that is coarse by a few
// milliseconds at most.
constexpr std::int64_t kSettledNanoseconds = 100'000'000;

// What tells the file at `path` from every file made there later, read without opening it: its
// device, its inode and its birth time. Writes change none of them. The inode of a deleted file
// is given to the next new file at once, but that file is born later, unless the first one was
// born within the clock's coarseness before the look: such a file gets no stamp, and neither
// does one on a file system that keeps no birth time (nor any file where the C library has no
// statx: off Linux, or glibc before 2.28). Without a stamp the file is asked for its identity at
// every hand-out.
struct Stamp {
    std::uint64_t device_major = 0, device_minor = 0, inode = 0;
    std::int64_t born = 0;
};

std::optional<Stamp> stamp_of(const char* path) {
#if defined(STATX_BTIME)
    struct statx found{};
    if (statx(AT_FDCWD, path, 0, STATX_INO | STATX_BTIME, &found) != 0) return std::nullopt;
    if ((found.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return Stamp{found.stx_dev_major, found.stx_dev_minor, found.stx_ino,
                 static_cast<std::int64_t>(found.stx_btime.tv_sec) * 1'000'000'000 + found.stx_btime.tv_nsec};
#else
    (void)path;
    return std::nullopt;
#endif
}

// The stamp of the file at `path` (bytes) as a tuple, for the slot's check; none when it has
// none, or was born too lately to tell.
py::object file_stamp(const py::bytes& path) {
    const std::optional<Stamp> stamp = stamp_of(PyBytes_AS_STRING(path.ptr()));
    if (!stamp) return py::none();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (now - stamp->born < kSettledNanoseconds) return py::none();
    return py::make_tuple(stamp->device_major, stamp->device_minor, stamp->inode, stamp->born);
}

// Whether the file at `path` (bytes) has the stamp `kept` (a tuple of `file_stamp`). Read
// without making any object: it is asked at every hand-out of the current project.
bool has_stamp(const py::handle& path, const py::handle& kept) {
    const std::optional<Stamp> stamp = stamp_of(PyBytes_AS_STRING(path.ptr()));
    if (!stamp) return false;
    auto part = [&](Py_ssize_t i) { return PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(kept.ptr(), i)); };
    return part(0) == stamp->device_major && part(1) == stamp->device_minor && part(2) == stamp->inode &&
           PyLong_AsLongLong(PyTuple_GET_ITEM(kept.ptr(), 3)) == stamp->born;
}

// The path of the database file `engine` works on, as the file system takes it; none when it
// works on no file (another kind of database, SQLite in memory).
py::object database_path(const py::object& engine) {
    py::object url = engine.attr("url");
    if (!py::object(url.attr("get_backend_name")()).equal(py::str("sqlite"))) return py::none();
    py::object database = url.attr("database");
    if (!support::truthy(database) || database.equal(py::str(":memory:"))) return py::none();
    return support::lazy_attr<"os", "fsencode">()(database);
}

// The stamp of the file that `session`'s next statement opens: taken before it is opened, so a
// file made anew meanwhile shows as another one. None when the session may work on a file
// opened earlier: it is in a transaction, or its engine keeps connections between sessions.
py::object stamp_before_connecting(const py::object& session, const py::object& engine,
                                   const py::object& path) {
    if (path.is_none() || support::truthy(session.attr("in_transaction")())) return py::none();
    if (!py::isinstance(engine.attr("pool"), support::lazy_attr<"sqlalchemy.pool", "NullPool">()))
        return py::none();
    return file_stamp(path);
}

// Whether the slot's `handle` was found to belong to the file in use, and that file is still
// the one checked. A handle bound to no file is never refused, so it always is.
bool still_checked(const py::object& handle) {
    if (support::attr_or_none(handle, models::kFileAttr).is_none()) return true;
    py::object checked = project_module().attr(kCheckedAttr);
    if (checked.is_none()) return false;
    PyObject* check = checked.ptr();
    py::handle stamp = PyTuple_GET_ITEM(check, 3);
    return PyTuple_GET_ITEM(check, 0) == handle.ptr() &&
           PyTuple_GET_ITEM(check, 1) == models::module().attr("_engine").ptr() && !stamp.is_none() &&
           has_stamp(PyTuple_GET_ITEM(check, 2), stamp);
}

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

// The same for a handle looked up in the file `check` names (the tuple of `kCheckedAttr`), in
// place of `replaced` (none when the slot was empty): a handle put in the slot meanwhile is kept.
void replace_in_slot(py::object replaced, py::tuple check) {
    py::object held = project_module().attr(kCurrentProjectAttr);
    if (!held.is_none() && !held.is(replaced)) return;
    put_in_slot(check[0]);
    project_module().attr(kCheckedAttr) = check;
}

// `body()` under the slot's lock; waiting for it releases the GIL.
template <typename Body>
py::object with_slot_lock(Body&& body) {
    return support::with_block(project_module().attr(kCurrentProjectLockAttr),
                               [&](const py::object&) { return body(); });
}

// The current project of the file `session` works on: the slot's handle when it belongs to that
// file, else the one the file names, which takes the slot's place.
py::object current_project_in(const py::object& session) {
    py::object engine = session.attr("get_bind")();
    py::object path = database_path(engine);
    py::object stamp = stamp_before_connecting(session, engine, path);
    // The file's first statement: a missing file is made anew here, which empties the slot.
    py::object identity = models::file_identity(session);
    py::object held = project_module().attr(kCurrentProjectAttr);
    if (!held.is_none() && !models::bound_to_other(held, identity)) {
        project_module().attr(kCheckedAttr) = py::make_tuple(held, engine, path, stamp);
        return held;
    }
    py::object loaded = load_current_project(session);
    models::after_commit(session, py::cpp_function(&replace_in_slot),
                         py::make_tuple(held, py::make_tuple(loaded, engine, path, stamp)));
    return loaded;
}

py::object get_current_project() {
    py::object current = project_module().attr(kCurrentProjectAttr);
    if (!current.is_none() && still_checked(current)) return current;
    return with_slot_lock([&] {
        py::object held = project_module().attr(kCurrentProjectAttr);
        if (!held.is_none() && still_checked(held)) return held;
        return models::in_session(get_session(), &current_project_in);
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

void project_init(py::object self, py::object name, py::object id, py::object kpis) {
    self.attr("_name") = name;
    self.attr("id") = id;
    py::dict map = py::isinstance<py::dict>(kpis) && py::len(kpis) > 0
                       ? py::reinterpret_borrow<py::dict>(kpis)
                       : py::dict();
    fill_defaults(map);
    self.attr("kpis") = map;
    project::note_map_as_agreed(self);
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

// The handle's row; a clear error for a handle whose row does not exist.
py::object existing_record(const py::object& self, const py::object& session) {
    require_same_file(self, session);
    py::object record = self.attr("_get_project_record")(session);
    if (record.is_none()) project::missing_project(self.attr("id"));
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
// row's `pipeline_object` does, all reporting to one live handle and bound to the file they
// were read from.
py::list project_get_all_data_pipelines(py::object self) {
    py::list pipelines;
    models::in_session(get_session(), [&](const py::object& session) {
        py::object record = existing_record(self, session);
        py::object project = live_project(record.attr("id"), [&] { return record; }, session);
        py::object records = models("PipelineRecord");
        py::object raw = records.attr("raw_pipeline");
        py::object file = models::file_identity(session);
        py::object rows =
            session.attr("query")(records.attr("id"), raw)
                .attr("filter")(support::rich_compare(records.attr("project_id"), record.attr("id"), Py_EQ),
                                support::rich_compare(raw, py::none(), Py_NE))
                .attr("all")();
        for (py::handle row : rows) {
            py::object pipeline = restore_stored_form(row[py::int_(1)], row[py::int_(0)]);
            pipeline.attr("id") = row[py::int_(0)];
            pipeline.attr("project") = project;
            if (!file.is_none()) pipeline.attr(models::kFileAttr) = file;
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
        .method("update_kpis", &project::update_kpis, support::none_arg("types_pipeline_run"),
                support::none_arg("nr_pipelines_run"), support::none_arg("nr_issues_found"),
                support::none_arg("nr_issues_tested"), support::none_arg("data_pipeline_kpis"),
                support::none_arg("debias_pipeline_kpis"), support::none_arg("pipeline_object"),
                "Merge one pipeline run's report into the project's KPIs and store them.")
        .method("get_kpis", &project::get_kpis, "The project's KPIs as JSON text.")
        .method("get_kpis_dataframe", &project::get_kpis_dataframe,
                "The per-run KPI records of the project, data pipeline runs first, as a data\n"
                "frame.")
        .method("get_all_pipelines_by_type", &project_get_all_pipelines_by_type, py::arg("pipeline_type"),
                "The project's stored pipelines that are instances of `pipeline_type`.")
        .build();
}

void make_locks(const py::object& m) {
    for (const char* name : {kCurrentProjectLockAttr, project::kKpiLockAttr})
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
    m.attr(kCheckedAttr) = py::none();
    make_locks(m);
    // New locks in a child made by os.fork(): another thread of the parent may have held them
    // at the fork, and it does not exist in the child.
    after_fork_in_child(support::def_function(m, "_new_locks_after_fork", &new_locks_after_fork,
                                              "Run in a child made with os.fork(): new project locks."));
    project::define_stored_kpis(m);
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
