// The library's one way into its database: where it lives, the engine, the per-thread
// sessions, and the declarative base of every record class.
//
// The module state (`_dsn`, `_engine`, `_session`) lives in module attributes that are read
// at every call, so a caller (or a test) can point the module at another database before the
// first session. One re-entrant Python lock (`_lock`) covers the engine's creation, the
// session registry and the migration, so several threads asking for their first session at
// once get one engine and one migration; waiting on it releases the GIL.
//
// Several processes and threads write to one database file. SQLite lets one writer at a
// time hold its write lock; the others wait for it (up to kBusyTimeoutSeconds) instead of
// failing, and the rows that are made on first use are made under that lock
// (`find_or_add`), so two first uses make them once.
#include "zorv_core/db/models.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "support/recursion.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace models {

namespace {

constexpr const char* kAppName = "zorv_core";
constexpr const char* kAppAuthor = "zorv";
constexpr const char* kDatabaseFile = "zorv.db";
// How long a statement waits for another connection's lock before it fails. The driver's own
// 5 seconds is too short for a few dozen processes that each commit a KPI update at once.
constexpr int kBusyTimeoutSeconds = 30;
// SQLite's result codes of a lock it could not get: SQLITE_BUSY and SQLITE_LOCKED (the low
// byte of an extended code).
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

// Under the module's lock.
template <typename Body>
py::object locked(Body&& body) {
    return support::with_block(module().attr("_lock"), [&](const py::object&) { return body(); });
}

const py::object& os_module() { return support::lazy_module<"os">(); }

// Makes a missing database file private to its owner, never through a link in its place:
// SQLite would make it with the process's default mode, and at the target of a dangling link.
// Whatever is there already is left as it is; any other failure is left to SQLite to report
// when it opens the file.
void create_private_file(const py::object& path) {
    const py::object& os = os_module();
    try {
        py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
        if (auto no_follow = support::lookup(os, "O_NOFOLLOW")) flags = flags | *no_follow;
        os.attr("close")(os.attr("open")(path, flags, 0600));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// What a refusal of the data folder or its database says, besides what is wrong.
struct PrivateEntry {
    const char* what;          // "data folder", "database file"
    const char* link_remedy;   // for a symbolic link
    const char* private_mode;  // the mode to give it, for `chmod`
};
constexpr PrivateEntry kFolderEntry{"data folder", "Replace the link by a folder of your own: mkdir -m 700 ",
                                    "700"};
constexpr PrivateEntry kFileEntry{"database file",
                                  "Remove the link; a new database is then made in its place: rm ", "600"};

// Refuses `path` (with PermissionError, saying why and what to do) when it is a symbolic link,
// belongs to another user or can be written by group or others: whoever can write the data
// folder or the file can put a database of their own in place of the user's, and its stored
// pipelines are unpickled, that is run, as the user. A missing entry is left to the caller, and
// a system without POSIX owners and modes to the access rules of its own.
void check_private(const py::object& path, const PrivateEntry& entry) {
    const py::object& os = os_module();
    const auto user = support::lookup(os, "geteuid");
    if (!user) return;
    py::object status;
    try {
        status = os.attr("lstat")(path);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
        return;
    }
    const std::string name = support::str_text(path);
    const std::string subject = std::string("The ") + entry.what + " " + name;
    const auto refuse = [&](const std::string& why, const std::string& remedy) {
        support::raise(
            PyExc_PermissionError,
            subject + why +
                " The database holds pipelines that are loaded as code, so its folder and file must "
                "be yours and writable by you alone. " +
                remedy +
                " Or keep the database elsewhere: call zorv_core.db.models.set_dsn("
                "'sqlite:////path/of/your/own.db') before its first use.");
    };
    const int mode = status.attr("st_mode").cast<int>();
    if (support::truthy(support::lazy_attr<"stat", "S_ISLNK">()(mode)))
        refuse(" is a symbolic link.", entry.link_remedy + name + ".");
    const auto owner = status.attr("st_uid").cast<long long>();
    if (owner != (*user)().cast<long long>())
        refuse(" belongs to another user (uid " + std::to_string(owner) + ").",
               "Move it away; a new one is then made.");
    if ((mode & 0022) != 0)
        refuse(" can be written by other users.",
               std::string("Make it private: chmod ") + entry.private_mode + " " + name + ".");
}

// Before every connection to a database file. A file in the library's data folder is used
// only when the folder and the file are the user's own and private; the folder being private,
// nobody else can swap the file between the check and SQLite opening it. A missing folder is
// made again, as at import. A file that the caller chose elsewhere with `set_dsn` is the
// caller's choice and is not judged; a missing one is still made private.
void open_private_file(py::object /*dialect*/, py::object /*record*/, py::object cargs, py::object cparams) {
    if (py::len(cargs) == 0 || support::truthy(cparams.attr("get")("uri", false))) return;
    py::object filename = cargs[py::int_(0)];
    if (!py::isinstance<py::str>(filename)) return;
    const std::string name = filename.cast<std::string>();
    if (name.empty() || name == ":memory:") return;
    const py::object& os = os_module();
    py::object path = os.attr("path");
    py::object folder = path.attr("abspath")(module().attr("USER_DATA_DIR"));
    if (path.attr("dirname")(path.attr("abspath")(filename)).equal(folder)) {
        if (!support::truthy(path.attr("lexists")(folder)))
            os.attr("makedirs")(folder, py::arg("mode") = 0700, py::arg("exist_ok") = true);
        check_private(folder, kFolderEntry);
        create_private_file(filename);
        check_private(filename, kFileEntry);
        return;
    }
    create_private_file(filename);
}

// A lock that could not be had within the busy timeout: the error names the database file, so
// that a caller with several databases knows which one was busy. The exception stays the one
// SQLAlchemy made, of the same type; only its text gains the file.
void name_locked_database(py::object context) {
    py::object error = context.attr("sqlalchemy_exception");
    if (error.is_none() || !py::isinstance(error, sa("exc").attr("OperationalError"))) return;
    py::object code = support::attr_or_none(context.attr("original_exception"), "sqlite_errorcode");
    if (code.is_none()) return;
    const long low = code.cast<long>() & 0xff;
    if (low != kSqliteBusy && low != kSqliteLocked) return;
    py::object file = context.attr("engine").attr("url").attr("database");
    py::tuple args = error.attr("args");
    if (py::len(args) == 0) return;
    py::list texts(args);
    texts[0] = py::str("{} (database file {})").format(texts[0], file);
    error.attr("args") = py::tuple(texts);
}

py::object get_engine() {
    return locked([] {
        const py::object& m = module();
        py::object engine = m.attr("_engine");
        if (!engine.is_none()) return engine;
        py::object dsn = m.attr("_dsn");
        // Looked up at each creation rather than kept, so a replaced `create_engine` is obeyed.
        py::object create_engine = py::module_::import("sqlalchemy").attr("create_engine");
        py::object serializer = module_attr("db.serializer", "json_serializer");
        const bool sqlite =
            sa("engine").attr("make_url")(dsn).attr("get_backend_name")().equal(py::str("sqlite"));
        if (sqlite) {
            py::dict connect_args;
            // A connection opened in one thread may be used in another.
            connect_args["check_same_thread"] = false;
            connect_args["timeout"] = kBusyTimeoutSeconds;
            engine = create_engine(dsn, py::arg("json_serializer") = serializer,
                                   py::arg("connect_args") = connect_args);
            py::object listen = sa("event").attr("listen");
            listen(engine, "do_connect", py::cpp_function(&open_private_file));
            listen(engine, "handle_error", py::cpp_function(&name_locked_database));
        } else {
            engine = create_engine(dsn, py::arg("json_serializer") = serializer);
        }
        m.attr("_engine") = engine;
        return engine;
    });
}

// The registry is stored only once the migration has succeeded: a failed migration is tried
// again by the next request instead of leaving the process on a database that fails later,
// far from the cause.
py::object get_session() {
    py::object registry = module().attr("_session");
    if (registry.is_none()) {
        registry = locked([] {
            const py::object& m = module();
            py::object current = m.attr("_session");
            if (!current.is_none()) return current;
            py::object engine = get_engine();
            py::object fresh = orm("scoped_session")(orm("sessionmaker")(py::arg("bind") = engine));
            module_attr("db.migrate", "migrate")(engine, fresh);
            m.attr("_session") = fresh;
            return fresh;
        });
    }
    return registry();
}

void close_session() {
    py::object registry = module().attr("_session");
    if (!registry.is_none()) registry.attr("close")();
}

void set_dsn(py::object dsn) { module().attr("_dsn") = dsn; }

// The data folder is made at import, private to its owner; the database file is not. Whatever
// is there already (a folder, a link, a dangling link) is left for the check before the first
// connection to judge.
void settle_location(py::module_& m) {
    const py::object& os = os_module();
    py::object folder = py::module_::import("platformdirs").attr("user_data_dir")(kAppName, kAppAuthor);
    if (!support::truthy(os.attr("path").attr("lexists")(folder)))
        os.attr("makedirs")(folder, py::arg("mode") = 0700, py::arg("exist_ok") = true);
    py::object path = os.attr("path").attr("join")(folder, kDatabaseFile);
    m.attr("USER_DATA_DIR") = folder;
    m.attr("SQLITE_DB_PATH") = path;
    m.attr("_dsn") = py::str("sqlite:///") + py::str(path);
    m.attr("_engine") = py::none();
    m.attr("_session") = py::none();
    m.attr("_lock") = support::lazy_attr<"threading", "RLock">()();
}

// Whether two values of a JSON column are stored as the same text. SQLAlchemy writes a changed
// attribute only when its new value does not compare equal to the loaded one, and Python's
// equality holds where the stored texts differ: 2 and 2.0, 1 and True, 0.0 and -0.0, dictionaries
// with their keys in another order. So values are the same only when they are of one type,
// floats of one sign, and containers the same element by element, in order.
bool same_json(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    if (PyFloat_Check(a.ptr())) {
        const double x = PyFloat_AS_DOUBLE(a.ptr());
        const double y = PyFloat_AS_DOUBLE(b.ptr());
        return x == y && std::signbit(x) == std::signbit(y);
    }
    const bool dict = PyDict_Check(a.ptr());
    const bool sequence = PyList_Check(a.ptr()) || PyTuple_Check(a.ptr());
    if (!dict && !sequence) return support::compare(a, b, Py_EQ);
    if (py::len(a) != py::len(b)) return false;
    const support::RecursionGuard level(" comparing JSON values");
    bool same = true;
    if (dict) {
        // A value's comparison may change either dict: the items are held while they are compared.
        const support::Items left = support::dict_items(a), right = support::dict_items(b);
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; same && i < left.size(); ++i)
            same = same_json(left[i].first, right[i].first) && same_json(left[i].second, right[i].second);
    } else {
        py::sequence left = py::reinterpret_borrow<py::sequence>(a),
                     right = py::reinterpret_borrow<py::sequence>(b);
        for (std::size_t i = 0; same && i < left.size(); ++i) same = same_json(left[i], right[i]);
    }
    return same;
}

bool json_text_compare_values(py::object /*self*/, py::object x, py::object y) { return same_json(x, y); }

py::str declared_json_text(py::object /*type*/, py::object /*compiler*/, py::kwargs /*settings*/) {
    return py::str("JSON TEXT");
}

// The type of the JSON columns (`json_type`): SQLAlchemy's JSON in every respect but the type
// the column is declared with in SQLite.
void define_json_text(py::module_& m) {
    py::object cls =
        support::ClassBuilder(m, "JSONText",
                              "SQLAlchemy's JSON type, declared 'JSON TEXT' in SQLite so that the\n"
                              "column keeps every JSON text as written.")
            .base(sa("JSON"))
            .method("compare_values", &json_text_compare_values, py::arg("x"), py::arg("y"),
                    "Whether `x` and `y` are stored as the same JSON text: of one type, and\n"
                    "containers equal element by element, in order.")
            .build();
    support::lazy_attr<"sqlalchemy.ext.compiler", "compiles">()(
        cls, "sqlite")(py::cpp_function(&declared_json_text));
}

// Begins a transaction that holds SQLite's write lock on the session's connection, waiting for
// it as any write does. A connection that is in a transaction already holds the lock (the
// driver begins one only for a write) and is left as it is. Gives the driver connection when
// it began the transaction, so that the caller can end it.
std::optional<py::object> begin_writing(const py::object& session) {
    py::object connection = session.attr("connection")();
    if (!py::object(connection.attr("dialect").attr("name")).equal(py::str("sqlite"))) return std::nullopt;
    py::object driver = connection.attr("connection");
    if (support::truthy(driver.attr("in_transaction"))) return std::nullopt;
    connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
    return driver;
}

}  // namespace

Found find_or_add(const py::object& session, const std::function<py::object()>& find,
                  const std::function<py::object()>& add) {
    py::object row = find();
    if (!row.is_none()) return {row, false};
    // What the session holds is written first, so that a transaction begun below holds
    // nothing of the caller's and may be ended without loss.
    session.attr("flush")();
    std::optional<py::object> began = begin_writing(session);
    try {
        row = find();
        if (row.is_none()) return {add(), true};
    } catch (py::error_already_set&) {
        if (began) began->attr("rollback")();
        throw;
    }
    // Another writer made it meanwhile: nothing was written, the lock is given back.
    if (began) began->attr("rollback")();
    return {row, false};
}

py::object utc_now() {
    return support::lazy_attr<"datetime", "datetime">()
        .attr("now")(support::lazy_attr<"datetime", "timezone.utc">())
        .attr("replace")(py::arg("tzinfo") = py::none());
}

py::object relationship(const char* target, py::kwargs settings) {
    settings["cascade_backrefs"] = false;
    return orm("relationship")(target, **settings);
}

py::object backref(const char* name, py::kwargs settings) {
    settings["cascade_backrefs"] = false;
    return orm("backref")(name, **settings);
}

py::kwargs settings(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::kwargs out;
    for (const auto& [name, value] : items) out[name] = value;
    return out;
}

py::object utc_now_default() { return py::cpp_function(&utc_now, py::name("utc_now")); }

py::object json_type() { return module().attr("JSONText")(); }

const py::object& module() {
    return support::lazy([] { return py::object(require("db.models")); });
}

}  // namespace models

void init_db_models(py::module_& m) {
    require("db.serializer");
    require("pipeline");
    models::settle_location(m);
    m.attr("logger") = support::lazy_attr<"logging", "getLogger">()(m.attr("__name__"));

    support::def_function(m, "set_dsn", &models::set_dsn, py::arg("dsn"),
                          "Use the connection string `dsn` instead of the local database file. It\n"
                          "takes effect only before the engine exists, that is before the first\n"
                          "get_session() of the process.");
    support::def_function(m, "get_engine", &models::get_engine,
                          "The process's database engine, created from the connection string on\n"
                          "first use. Creating it opens no connection.");
    support::def_function(m, "get_session", &models::get_session,
                          "The calling thread's database session. The first request of the process\n"
                          "creates the engine and the session registry and brings the schema up to\n"
                          "date; a failed migration is tried again at the next request.\n"
                          "\n"
                          "Use the session as a context around one stretch of work and commit\n"
                          "explicitly: leaving the context closes the session and discards what was\n"
                          "not committed.");
    support::def_function(m, "close_session", &models::close_session,
                          "Close the calling thread's session, as leaving its context does. Before the\n"
                          "first get_session() it does nothing.");

    models::define_json_text(m);
    py::object base = models::orm("declarative_base")();
    m.attr("Base") = base;
    models::define_settings_records(m, base);
    models::define_pipeline_records(m, base);
}

}  // namespace zorv
