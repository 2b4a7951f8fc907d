// The database records and the way into the database, shared by the files of
// `zorv_core.db.models`.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "support/lazy.hpp"
#include "support/pyops.hpp"

namespace zorv::models {

namespace py = pybind11;

// `sqlalchemy.<name>` and `sqlalchemy.orm.<name>`.
inline py::object sa(const char* name) { return support::lazy_module<"sqlalchemy">().attr(name); }
inline py::object orm(const char* name) { return support::lazy_module<"sqlalchemy.orm">().attr(name); }

// `Column(args...)`.
template <typename... Args>
py::object column(Args&&... args) {
    return sa("Column")(std::forward<Args>(args)...);
}

// `relationship(target, **settings)` and `backref(name, **settings)`. Neither pulls an object
// into a session through the back-reference: a record built with a link to a record that is in
// a session stays out of that session until it is added.
py::object relationship(const char* target, py::kwargs settings = py::kwargs());
py::object backref(const char* name, py::kwargs settings = py::kwargs());

// Keyword settings for `relationship` and `backref`.
py::kwargs settings(std::initializer_list<std::pair<const char*, py::object>> items);

// A JSON column, of the type `json_type()` gives. Its declared type in SQLite is "JSON TEXT": a declared type
// containing TEXT gives the column text affinity, so a stored JSON text is kept as written. A plain "JSON"
// has numeric affinity, under which SQLite turns a text that looks like a number into one:
// 2.0 would read back as 2, 10**400 as inf and 2**63 as a float.
py::object json_type();
// The type of the project's KPI column: read back with the types the values were stored with.
py::object kpi_json_type();
// The value of the KPI column's JSON text `text`, as the column reads it back.
py::object read_typed_kpis(py::object text);
// The text the calling thread last wrote to a KPI column, when what it wrote was `value` itself;
// none otherwise. Told once: the thread forgets it.
py::object written_kpis_text(const py::object& value);
template <typename... Args>
py::object json_column(Args&&... args) {
    return column(json_type(), std::forward<Args>(args)...);
}

// The row that `find` gives, or the one `add` makes and adds to `session` when there is none
// (not committed: the caller commits). `find` runs a second time under SQLite's write lock
// before `add`, so that two writers (threads or processes) that both miss the row make it
// once: the second waits for the first one's commit and then finds its row.
struct Found {
    py::object row;
    bool added;
};
Found find_or_add(const py::object& session, const std::function<py::object()>& find,
                  const std::function<py::object()>& add);

// Whether `session` is inside `in_write_transaction`: work on it then joins that transaction.
bool in_write_transaction(const py::object& session);

// `with get_session() as session: return body(session)`, with the session factory the caller
// reads (the module global of its own module). Inside `in_write_transaction` the body joins the
// transaction instead: the session is neither entered nor closed.
template <typename Body>
py::object in_session(const py::object& get_session, Body&& body) {
    py::object session = get_session();
    if (!in_write_transaction(session)) return support::with_block(session, std::forward<Body>(body));
    if constexpr (std::is_void_v<decltype(body(session))>) {
        std::forward<Body>(body)(session);
        return py::object();
    } else {
        return py::object(std::forward<Body>(body)(session));
    }
}

// `body(session)` as one write transaction of the thread's session: SQLite's write lock is
// taken first (BEGIN IMMEDIATE), so that what the body reads stays as it read it until its
// changes are committed, together, at the end. Handlers that the body's events call join it
// (`in_session`, `commit`, `after_commit`), and what they announce after their commits is
// announced after this commit. Nested calls join the outermost one. An error rolls everything
// back and announces nothing.
void in_write_transaction(const py::object& get_session, const std::function<void(const py::object&)>& body);

// `session.commit()`; inside `in_write_transaction` a flush, the commit being the transaction's.
void commit(const py::object& session);

// `callable(*args)` now, or inside `in_write_transaction` once the transaction has committed.
void after_commit(const py::object& session, const py::object& callable, const py::tuple& args);

// Handles that carry row ids (projects, pipelines) belong to the database file they were stored
// in or loaded from. A file deleted or replaced under a running process is made anew with the
// same ids for new rows, so a handle from before must never write by its ids there. A file is
// known by its installation identifier (the "uuid" setting, written when the file is set up);
// a handle keeps the one of its file in `kFileAttr`. A handle without it (made with an id by
// hand, or by an earlier version) is bound to no file and is never refused.
inline constexpr const char* kFileAttr = "_database_file";

// The identifier of the file `session` works on; none when it has none.
py::object file_identity(const py::object& session);

// Binds `handle` to the file `session` works on.
void bind_to_file(const py::object& handle, const py::object& session);

// Whether `handle` is bound to a file other than the one `session` works on.
bool bound_elsewhere(const py::object& handle, const py::object& session);

// Whether `handle` is bound to a file other than the one whose identifier is `identity`.
bool bound_to_other(const py::object& handle, const py::object& identity);

// Refuses, with an error naming the file, a write or read through `handle` (`what` says what
// it is: "project 'x' (id 3)") when the handle belongs to a file other than `session`'s.
void require_same_file(const py::object& handle, const py::object& session, const std::string& what);

// The current UTC time without a zone, as the database stores times.
py::object utc_now();

// A column default: the current UTC time without a zone, taken when the row is inserted.
py::object utc_now_default();

// The module `zorv_core.db.models`, whose attributes hold the module state.
const py::object& module();

// Makes `folder` and its missing parents, each private to its owner (as the XDG base
// directories want them), whatever the umask; folders that exist are left as they are.
void make_private_folders(const py::object& folder);

// The check of the data folder and its database file before every connection, and the private
// creation of a missing file (`models_access.cpp`): installed on a new SQLite engine.
void guard_connections(const py::object& engine);

// Where the path of the file a connection was opened on is kept: in the pool record's info of
// a connection, and on the error of a connection that failed to open, so that an error names
// the file SQLite was given, whatever path led there.
inline constexpr const char* kOpenedFileAttr = "zorv_core_database_file";

// The database files a child made with os.fork() may use (`models_fork.cpp`).
//
// `SQLiteConnection`, the sqlite3 module's connection class as the library's engine opens it.
void define_driver_connection(py::module_& m);
// The module state of what connections there are (at import).
void fork_state_at_import(py::module_& m);
// `open()`, a new connection to `file`, counted while it opens and kept in view for a fork.
py::object open_counted(const py::object& file, const std::function<py::object()>& open);
// Refuses `file` (sqlite3.OperationalError, saying why) in a child forked while its parent held
// a lock on it, or may have.
void refuse_if_forked_in_use(const py::object& file);
// In a child made with os.fork(): which files it is refused, from what its parent's connections
// were doing at the fork.
void take_stock_after_fork();

// The record classes of the settings tables: SchemaVersion, Config, User, ProjectRecord.
void define_settings_records(py::module_& m, const py::object& base);

// The record classes of the pipeline tables: PipelineRecord, DatasetLoaderRecord,
// MetricsRecord, BiasParamsRecord, DatasetRecord (with KPIRecord and DatasetKind).
void define_pipeline_records(py::module_& m, const py::object& base);

}  // namespace zorv::models
