// The library's one way into its database: where it lives, the engine, the per-thread
// sessions, and the declarative base of every record class.
//
// The module state (`_dsn`, `_engine`, `_session`) lives in module attributes that are read
// at every call, so a caller (or a test) can point the module at another database before the
// first session. One re-entrant Python lock (`_lock`) covers the engine's creation, the
// session registry and the migration, so several threads asking for their first session at
// once get one engine and one migration; waiting on it releases the GIL.
#include "zorv_core/db/models.hpp"

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"

namespace zorv {

namespace models {

namespace {

constexpr const char* kAppName = "zorv_core";
constexpr const char* kAppAuthor = "zorv";
constexpr const char* kDatabaseFile = "zorv.db";

// Under the module's lock.
template <typename Body>
py::object locked(Body&& body) {
    return support::with_block(module().attr("_lock"), [&](const py::object&) { return body(); });
}

// SQLite makes a missing database file with the process's default mode when it first opens
// it. The file holds pickled pipelines and may hold a token, so it is made here first, private
// to its owner, just before the connection that would create it. A file that exists is left
// as it is; any other failure is left to SQLite to report when it opens the file.
void create_private_file(py::object /*dialect*/, py::object /*record*/, py::object cargs,
                         py::object cparams) {
    if (py::len(cargs) == 0 || support::truthy(cparams.attr("get")("uri", false))) return;
    py::object filename = cargs[py::int_(0)];
    if (!py::isinstance<py::str>(filename)) return;
    const std::string name = filename.cast<std::string>();
    if (name.empty() || name == ":memory:") return;
    const py::object& os = support::lazy_module<"os">();
    try {
        py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
        os.attr("close")(os.attr("open")(filename, flags, 0600));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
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
            engine = create_engine(dsn, py::arg("json_serializer") = serializer,
                                   py::arg("connect_args") = connect_args);
            sa("event").attr("listen")(engine, "do_connect", py::cpp_function(&create_private_file));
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

// The data folder is made at import, private to its owner; the database file is not.
void settle_location(py::module_& m) {
    const py::object& os = support::lazy_module<"os">();
    py::object folder = py::module_::import("platformdirs").attr("user_data_dir")(kAppName, kAppAuthor);
    if (!support::truthy(os.attr("path").attr("exists")(folder)))
        os.attr("makedirs")(folder, py::arg("mode") = 0700, py::arg("exist_ok") = true);
    py::object path = os.attr("path").attr("join")(folder, kDatabaseFile);
    m.attr("USER_DATA_DIR") = folder;
    m.attr("SQLITE_DB_PATH") = path;
    m.attr("_dsn") = py::str("sqlite:///") + py::str(path);
    m.attr("_engine") = py::none();
    m.attr("_session") = py::none();
    m.attr("_lock") = support::lazy_attr<"threading", "RLock">()();
}

}  // namespace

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

    py::object base = models::orm("declarative_base")();
    m.attr("Base") = base;
    models::define_settings_records(m, base);
    models::define_pipeline_records(m, base);
}

}  // namespace zorv
