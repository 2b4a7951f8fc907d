// CPython internals: PysqliteConnectionHead.
//
// The database files a child made with os.fork() may use.
//
// SQLite keeps, per process, what each file's connections hold of its locks, and a child made
// with os.fork() inherits that record but not the locks themselves (POSIX locks belong to the
// process that took them). A child forked while its parent held a lock on a file believes it
// holds a lock it does not hold: it would write there, hold the file's write lock for good and
// never commit, and every other writer would wait for it. A child forked while a thread of its
// parent was inside SQLite may find SQLite's mutexes held by a thread it does not have, and
// would wait for them for ever.
//
// So the child looks, as soon as it runs, at what SQLite recorded of each of its parent's
// connections at the fork (the child is a copy of the parent's memory, with one thread): a
// connection whose mutex is held was in the middle of a call; one outside autocommit had a
// transaction open; one with a statement stepped but neither finished nor reset had rows not
// all read. Each of these may hold a lock, and the child is refused that file at once, with
// what the parent was doing and how to end it. A connection being opened or closed at the fork
// counts as a call (SQLite's handle is not reachable then). Every other connection (the
// session of a finished read, a committed transaction) holds nothing, and the child uses the
// file as a new process would.
#include <dlfcn.h>

#include <optional>
#include <string>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/db/models.hpp"

namespace zorv::models {

namespace {

// The start of the sqlite3 module's connection object: its SQLite handle follows the object
// header (from 3.11 to 3.13), and is null once the connection is closed.
struct PysqliteConnectionHead {
    PyObject object;
    void* db;
};

// The SQLite functions the look at a connection calls, taken from the library that the
// interpreter's sqlite3 module is linked with (the one that made its connections). Resolved
// once, in the process that opens connections, before any fork.
struct SqliteApi {
    void* (*db_mutex)(void*);
    int (*mutex_try)(void*);
    void (*mutex_leave)(void*);
    int (*get_autocommit)(void*);
    void* (*next_stmt)(void*, void*);
    int (*stmt_busy)(void*);
};

constexpr int kSqliteOk = 0;

std::optional<SqliteApi> resolve_sqlite_api() {
    py::object driver = py::module_::import("_sqlite3");
    py::object file = support::attr_or_none(driver, "__file__");
    // The module's own library (and those it was linked with), or the interpreter's when the
    // module is built in.
    void* library = file.is_none() ? dlopen(nullptr, RTLD_NOW)
                                   : dlopen(file.cast<std::string>().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return std::nullopt;
    SqliteApi api{};
    bool found = true;
    auto take = [&](auto& function, const char* name) {
        void* symbol = dlsym(library, name);
        found = found && symbol != nullptr;
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    take(api.db_mutex, "sqlite3_db_mutex");
    take(api.mutex_try, "sqlite3_mutex_try");
    take(api.mutex_leave, "sqlite3_mutex_leave");
    take(api.get_autocommit, "sqlite3_get_autocommit");
    take(api.next_stmt, "sqlite3_next_stmt");
    take(api.stmt_busy, "sqlite3_stmt_busy");
    // The module keeps the library loaded.
    dlclose(library);
    if (!found) return std::nullopt;
    return api;
}

// Resolved at the first connection; a child inherits the result.
bool g_resolved = false;
std::optional<SqliteApi> g_api;

const std::optional<SqliteApi>& sqlite_api() {
    if (!g_resolved) {
        g_api = resolve_sqlite_api();
        g_resolved = true;
    }
    return g_api;
}

// What a connection of the parent was doing at the fork, from the least to the most pressing.
enum class Use { none, unread_rows, transaction, call };

// The attributes a connection of the library's engine carries: the key of its file, the
// process that opened it, and how many closes of it are under way.
constexpr const char* kFileKeyAttr = "_zorv_file";
constexpr const char* kOpenedByAttr = "_zorv_opened_by";
constexpr const char* kClosingAttr = "_zorv_closing";

// In the child, right after the fork: `connection` as the parent left it.
Use use_at_fork(const py::handle& connection) {
    py::object closing = support::attr_or_none(connection, kClosingAttr);
    if (!closing.is_none() && closing.cast<long>() > 0) return Use::call;
    void* db = reinterpret_cast<PysqliteConnectionHead*>(connection.ptr())->db;
    if (db == nullptr) return Use::none;  // closed
    const std::optional<SqliteApi>& api = g_api;
    // Without SQLite's own record (a library that does not export it), an open connection is
    // taken to be in use.
    if (!api) return Use::call;
    void* mutex = api->db_mutex(db);
    // Without a mutex of its own nothing tells whether a thread was inside it.
    if (mutex == nullptr) return Use::call;
    if (api->mutex_try(mutex) != kSqliteOk) return Use::call;
    Use use = Use::none;
    if (api->get_autocommit(db) == 0) {
        use = Use::transaction;
    } else {
        for (void* statement = api->next_stmt(db, nullptr); statement != nullptr;
             statement = api->next_stmt(db, statement))
            if (api->stmt_busy(statement) != 0) use = Use::unread_rows;
    }
    api->mutex_leave(mutex);
    return use;
}

// What the refusal says the parent was doing with the file, and how to end that.
std::string refusal_text(Use use, const std::string& file) {
    std::string doing, remedy;
    switch (use) {
        // SQLite records the transaction per connection, not per thread: whose it was, the
        // forking thread's or another's, is not known here, so the text gives both.
        case Use::transaction:
            doing = "its parent had a transaction open on the database file " + file +
                    ", begun and not yet committed or rolled back: either by the thread that forked (its "
                    "session, or a connection it took from the library's engine), or by another thread in "
                    "the middle of its database work (its own session's, or the library's writes of a "
                    "pipeline run or of update_kpis)";
            remedy =
                "Before forking, end the forking thread's work: commit() or rollback(), "
                "zorv_core.db.models.close_session(), or use the session as "
                "`with get_session() as session:`, which ends it when the block ends; and let the "
                "other threads' database work finish";
            break;
        case Use::unread_rows:
            doing = "its parent had a query on the database file " + file +
                    " whose rows were not all read (a result or cursor still open)";
            remedy =
                "Before forking, read such rows to their end or close() the result, or end the "
                "session's work (commit(), rollback(), zorv_core.db.models.close_session())";
            break;
        case Use::call:
        case Use::none:
            doing =
                "a thread of its parent was in the middle of reading or writing the database file " + file;
            remedy = "Fork while no thread uses the database";
            break;
    }
    return "This process was made with os.fork() while " + doing +
           ": SQLite's locks on it belong to the parent, and a write from here would hold the file's lock "
           "without ever committing. " +
           remedy +
           "; or start processes that use the database with multiprocessing's 'spawn' or "
           "'forkserver' method.";
}

// ---- the library's driver connections -----------------------------------------------------

const py::object& driver_connection_base() { return support::lazy_attr<"sqlite3", "Connection">(); }

py::object current_pid() { return support::lazy_attr<"os", "getpid">()(); }

// Whether `connection` was opened in this process (a connection the library did not register
// counts as this process's).
bool opened_here(const py::object& connection) {
    py::object opener = support::attr_or_none(connection, kOpenedByAttr);
    return opener.is_none() || opener.equal(current_pid());
}

void add_closing(const py::object& connection, long change) {
    py::object now = support::attr_or_none(connection, kClosingAttr);
    connection.attr(kClosingAttr) = py::int_((now.is_none() ? 0 : now.cast<long>()) + change);
}

void driver_connection_close(py::object self) {
    // A connection a child inherited stays open and untouched there: closing it would end the
    // parent's transaction from the child, whose journal the parent still needs.
    if (!opened_here(self)) return;
    add_closing(self, 1);
    try {
        driver_connection_base().attr("close")(self);
    } catch (...) {
        add_closing(self, -1);
        throw;
    }
    add_closing(self, -1);
}

void driver_connection_rollback(py::object self) {
    if (opened_here(self)) driver_connection_base().attr("rollback")(self);
}

// A connection that was never opened (its open failed) has nothing to close.
void driver_connection_del(py::object self) {
    if (!support::attr_or_none(self, kOpenedByAttr).is_none()) driver_connection_close(std::move(self));
}

}  // namespace

void define_driver_connection(py::module_& m) {
    support::ClassBuilder(m, "SQLiteConnection",
                          "A connection of the sqlite3 module as the library's engine opens it: what it\n"
                          "holds at a fork tells a child made with os.fork() whether it may use the\n"
                          "file, and a child leaves its parent's connections untouched.")
        .base(driver_connection_base())
        .method("close", &driver_connection_close,
                "Close the connection; in a process that did not open it, do nothing.")
        .method("rollback", &driver_connection_rollback,
                "Roll back the open transaction; in a process that did not open the connection,\n"
                "do nothing.")
        .method("__del__", &driver_connection_del)
        .build();
}

py::object file_key(const py::object& file) {
    return support::lazy_module<"os">().attr("path").attr("realpath")(file);
}

py::object open_counted(const py::object& file, const std::function<py::object()>& open) {
    sqlite_api();
    const py::object& m = module();
    py::dict opening = m.attr("_opening");
    py::object key = file_key(file);
    auto count = [&](long change) {
        const long now = (opening.contains(key) ? opening[key].cast<long>() : 0) + change;
        if (now > 0)
            opening[key] = now;
        else if (opening.contains(key))
            PyDict_DelItem(opening.ptr(), key.ptr());
    };
    count(1);
    py::object connection;
    try {
        connection = open();
    } catch (...) {
        count(-1);
        throw;
    }
    count(-1);
    if (py::isinstance(connection, m.attr("SQLiteConnection"))) {
        connection.attr(kFileKeyAttr) = key;
        connection.attr(kOpenedByAttr) = current_pid();
        m.attr("_connections").attr("add")(connection);
    }
    return connection;
}

void refuse_if_forked_in_use(const py::object& file) {
    py::dict refused = module().attr("_forked_in_use");
    py::object key = file_key(file);
    if (!refused.contains(key)) return;
    py::object error = support::lazy_attr<"sqlite3", "OperationalError">()(refused[key]);
    if (PyObject_SetAttrString(error.ptr(), kOpenedFileAttr, file.ptr()) != 0) PyErr_Clear();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void fork_state_at_import(py::module_& m) {
    m.attr("_connections") = support::lazy_attr<"weakref", "WeakSet">()();
    m.attr("_opening") = py::dict();
    m.attr("_forked_in_use") = py::dict();
}

void take_stock_after_fork() {
    const py::object& m = module();
    // Refused here too: the files the parent was refused, for its own reason.
    py::dict refused(m.attr("_forked_in_use"));
    // The most pressing use of each file (by its key).
    py::dict uses;
    auto note = [&](const py::object& key, Use use) {
        if (use == Use::none || refused.contains(key)) return;
        if (!uses.contains(key) || uses[key].cast<int>() < static_cast<int>(use))
            uses[key] = static_cast<int>(use);
    };
    for (auto [key, count] : py::dict(m.attr("_opening")))
        note(py::reinterpret_borrow<py::object>(key), Use::call);
    py::list connections = support::lazy_module<"builtins">().attr("list")(m.attr("_connections"));
    for (py::handle connection : connections) note(connection.attr(kFileKeyAttr), use_at_fork(connection));
    for (auto [key, use] : uses)
        refused[key] = refusal_text(static_cast<Use>(use.cast<int>()), support::str_text(key));
    // The parent's connections are never released here: their last reference would close them,
    // and a close ends the parent's transaction from the child.
    for (py::handle connection : connections) connection.inc_ref();
    m.attr("_forked_in_use") = refused;
    m.attr("_connections") = support::lazy_attr<"weakref", "WeakSet">()();
    m.attr("_opening") = py::dict();
}

}  // namespace zorv::models
