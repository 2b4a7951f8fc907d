// The library's one way into its database: where it lives, the engine, the per-thread
// sessions, and the declarative base of every record class.
//
// The module state (`_dsn`, `_engine`, `_session`) lives in module attributes that are read
// at every call, so a caller (or a test) can point the module at another database before the
// first session. One re-entrant Python lock (`_lock`) covers the engine's creation, the
// session registry and the migration, so several threads asking for their first session at
// once get one engine and one migration; waiting on it releases the GIL. A child made by
// os.fork() forgets the parent's engine and sessions and starts afresh.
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
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "support/recursion.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/kpi_fields.hpp"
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

// Under the module's lock.
template <typename Body>
py::object locked(Body&& body) {
    return support::with_block(module().attr("_lock"), [&](const py::object&) { return body(); });
}

const py::object& os_module() { return support::lazy_module<"os">(); }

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
            guard_connections(engine);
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

// In a child made by os.fork(): the parent's engine, its connections and sessions are the
// parent's, and a connection used on both sides of a fork corrupts SQLite's locking (the child
// would even commit a transaction the parent had begun). The child starts afresh, as a new
// process does: a new engine, registry and set-up check at its first session, and a new lock,
// which another thread of the parent may have held at the fork. The parent's objects are kept
// unused, never closed from the child, and the files the parent may have held a lock on at the
// fork are refused here (`models_fork.cpp`).
void forget_parent_database() {
    const py::object& m = module();
    py::list inherited = m.attr("_inherited");
    for (const char* name : {"_engine", "_session"}) {
        py::object held = m.attr(name);
        if (!held.is_none()) inherited.append(held);
        m.attr(name) = py::none();
    }
    m.attr("_lock") = support::lazy_attr<"threading", "RLock">()();
    take_stock_after_fork();
}

// The data folder is made at import, private to its owner; the database file is not. Whatever
// is there already (a folder, a link, a dangling link) is left for the check before the first
// connection to judge.
void settle_location(py::module_& m) {
    const py::object& os = os_module();
    py::object folder = py::module_::import("platformdirs").attr("user_data_dir")(kAppName, kAppAuthor);
    if (!support::truthy(os.attr("path").attr("lexists")(folder))) make_private_folders(folder);
    py::object path = os.attr("path").attr("join")(folder, kDatabaseFile);
    m.attr("USER_DATA_DIR") = folder;
    m.attr("SQLITE_DB_PATH") = path;
    m.attr("_dsn") = py::str("sqlite:///") + py::str(path);
    m.attr("_engine") = py::none();
    m.attr("_session") = py::none();
    m.attr("_lock") = support::lazy_attr<"threading", "RLock">()();
    m.attr("_inherited") = py::list();
    fork_state_at_import(m);
    after_fork_in_child(support::def_function(
        m, "_forget_parent_database", &forget_parent_database,
        "Run in a child made with os.fork(): the parent's engine and sessions are left\n"
        "unused, and the child makes its own, under a new lock, at its first session."));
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

// A KPI map as read: the places that hold texts by definition (the tags, each per-run
// record's pipeline name) hold a float only where an earlier version stored the text "nan",
// "inf" or "-inf" there without telling it from a float's: it is that text again.
void texts_where_texts_stand(const py::object& map) {
    if (!py::isinstance<py::dict>(map)) return;
    auto as_text = [](const py::object& value) -> py::object {
        return PyFloat_CheckExact(value.ptr()) ? py::object(py::str(value)) : value;
    };
    py::object tags = map.attr("get")(kpi::kTypesPipelineRun);
    if (py::isinstance<py::list>(tags)) {
        py::list items = py::reinterpret_borrow<py::list>(tags);
        for (std::size_t i = 0; i < items.size(); ++i) items[i] = as_text(items[i]);
    }
    const py::str name(kpi::kPipelineName);
    for (const char* runs : {kpi::kDataPipelineKpis, kpi::kDebiasPipelineKpis}) {
        py::object records = map.attr("get")(runs);
        if (!py::isinstance<py::list>(records)) continue;
        for (py::handle record : records)
            if (py::isinstance<py::dict>(record) && support::contains(record, name))
                record[name] = as_text(record[name]);
    }
}

}  // namespace

py::object read_typed_kpis(py::object value) {
    if (!py::isinstance<py::str>(value)) return value;
    py::object map = module_attr("db.serializer", "json_deserializer")(value);
    texts_where_texts_stand(map);
    return map;
}

namespace {

py::object typed_result_processor(py::object /*self*/, py::object /*dialect*/, py::object /*coltype*/) {
    return py::cpp_function(&read_typed_kpis);
}

// The KPI column's values are written as every JSON column's are, and each thread is told the
// text it wrote last (`written_kpis_text`).
py::object kpi_bind_processor(py::object self, py::object dialect) {
    py::object write = support::lazy_attr<"builtins", "super">()(module().attr("KpiJSONText"), self)
                           .attr("bind_processor")(dialect);
    return py::cpp_function([write](py::object value) -> py::object {
        py::object text = write.is_none() ? value : write(value);
        module().attr("_kpis_written").attr("last") = py::make_tuple(value, text);
        return text;
    });
}

// The type of the project's KPI column (`kpi_json_type`): a JSON column whose values read back
// with their types (`json_deserializer`): a not-a-number or infinity stored as its text is that
// float again, and a text of the user's that reads the same stays a text. Derived from the
// type SQLite's dialect puts in place of a JSON type as well, so that the dialect keeps this one.
void define_kpi_json_text(py::module_& m) {
    // By thread: (value, text) of the last value the thread wrote to a KPI column.
    m.attr("_kpis_written") = support::lazy_attr<"threading", "local">()();
    py::object sqlite_json = py::type::of(
        sa("JSON")().attr("dialect_impl")(support::lazy_attr<"sqlalchemy.dialects.sqlite", "dialect">()()));
    support::ClassBuilder(m, "KpiJSONText",
                          "The JSON TEXT type of the project's KPI map, read back with the types its\n"
                          "values were stored with.")
        .base(m.attr("JSONText"))
        .base(sqlite_json)
        .method("result_processor", &typed_result_processor, py::arg("dialect"), py::arg("coltype"),
                "Reads each value with json_deserializer.")
        .method("bind_processor", &kpi_bind_processor, py::arg("dialect"),
                "Writes each value as JSON's type does, and keeps the text for the writing\n"
                "thread.")
        .build();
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

namespace {

// The key in `Session.info` that marks a session inside `in_write_transaction`: the list of
// (callable, arguments) to call once the transaction has committed.
constexpr const char* kAfterCommit = "zorv_core.after_commit";
// The key in `Session.info` of the identity of the file a write transaction works on: read once,
// since under the transaction's lock its connection stays on one file.
constexpr const char* kFileIdentity = "zorv_core.file_identity";

void end_write_transaction(const py::object& info) {
    info.attr("pop")(kAfterCommit, py::none());
    info.attr("pop")(kFileIdentity, py::none());
}

}  // namespace

bool in_write_transaction(const py::object& session) {
    return support::contains(session.attr("info"), py::str(kAfterCommit));
}

void in_write_transaction(const py::object& get_session, const std::function<void(const py::object&)>& body) {
    py::object session = get_session();
    if (in_write_transaction(session)) {
        body(session);
        return;
    }
    support::with_block(session, [&](const py::object& entered) {
        py::object info = entered.attr("info");
        py::list deferred;
        info[py::str(kAfterCommit)] = deferred;
        try {
            session.attr("flush")();
            begin_writing(entered);
            body(entered);
            entered.attr("commit")();
        } catch (...) {
            end_write_transaction(info);
            throw;
        }
        end_write_transaction(info);
        for (py::handle call : deferred) call[py::int_(0)](*call[py::int_(1)]);
    });
}

void commit(const py::object& session) { session.attr(in_write_transaction(session) ? "flush" : "commit")(); }

void after_commit(const py::object& session, const py::object& callable, const py::tuple& args) {
    if (in_write_transaction(session))
        session.attr("info")[py::str(kAfterCommit)].attr("append")(py::make_tuple(callable, args));
    else
        callable(*args);
}

py::object file_identity(const py::object& session) {
    const bool writing = in_write_transaction(session);
    py::object info = session.attr("info");
    if (writing && support::contains(info, py::str(kFileIdentity))) return info[py::str(kFileIdentity)];
    py::object query = sa("text")("SELECT value FROM config WHERE key = 'uuid'");
    py::object identity = session.attr("execute")(query).attr("scalar")();
    if (writing) info[py::str(kFileIdentity)] = identity;
    return identity;
}

void bind_to_file(const py::object& handle, const py::object& session) {
    py::object identity = file_identity(session);
    if (!identity.is_none()) handle.attr(kFileAttr) = identity;
}

namespace {

py::object bound_file(const py::object& handle) { return support::attr_or_none(handle, kFileAttr); }

// The file `session` works on, as its connection opened it (a linked data home shows the path
// the link led to), else as the engine names it (a password masked).
std::string shown_file(const py::object& session) {
    py::object connection = session.attr("connection")();
    py::object opened = connection.attr("info").attr("get")("zorv_core_database_file");
    if (!opened.is_none()) return support::str_text(opened);
    py::object url = connection.attr("engine").attr("url");
    py::object database = url.attr("database");
    return support::truthy(database) ? support::str_text(database) : support::repr_text(url);
}

}  // namespace

bool bound_to_other(const py::object& handle, const py::object& identity) {
    py::object bound = bound_file(handle);
    return !bound.is_none() && !identity.is_none() && !support::compare(bound, identity, Py_EQ);
}

bool bound_elsewhere(const py::object& handle, const py::object& session) {
    if (bound_file(handle).is_none() || session.is_none()) return false;
    return bound_to_other(handle, file_identity(session));
}

void require_same_file(const py::object& handle, const py::object& session, const std::string& what) {
    if (!bound_elsewhere(handle, session)) return;
    support::raise(PyExc_RuntimeError,
                   "The " + what + " belongs to an earlier database file at " + shown_file(session) +
                       ", which has since been made anew (deleted or replaced) or is not the file in use: "
                       "its rows are gone there and its id may name another row now, so nothing is written "
                       "or read through it. Make it again (a new Project or pipeline) to store it in the "
                       "file in use.");
}

void make_private_folders(const py::object& folder) {
    const py::object& os = os_module();
    py::object path = os.attr("path");
    std::vector<py::object> missing;
    for (py::object at = path.attr("abspath")(folder); !support::truthy(path.attr("lexists")(at));) {
        missing.push_back(at);
        py::object parent = path.attr("dirname")(at);
        if (parent.equal(at)) break;
        at = parent;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        try {
            os.attr("mkdir")(*at, 0700);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileExistsError)) throw;
        }
    }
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

py::object kpi_json_type() { return module().attr("KpiJSONText")(); }

py::object written_kpis_text(const py::object& value) {
    py::object written = module().attr("_kpis_written");
    py::object last = support::attr_or_none(written, "last");
    written.attr("last") = py::none();
    if (last.is_none()) return py::none();
    auto pair = py::reinterpret_borrow<py::tuple>(last);
    py::object was = pair[0];
    return was.is(value) ? py::object(pair[1]) : py::object(py::none());
}

const py::object& module() {
    return package_lazy([] { return py::object(require("db.models")); });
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

    models::define_driver_connection(m);
    models::define_json_text(m);
    models::define_kpi_json_text(m);
    py::object base = models::orm("declarative_base")();
    m.attr("Base") = base;
    models::define_settings_records(m, base);
    models::define_pipeline_records(m, base);
}

}  // namespace zorv
