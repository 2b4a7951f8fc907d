// The records of the schema version, the settings, the users and the projects.
//
// The rows made on first use (the user 'demo', the default project, a setting) are found or
// made with `find_or_add`, under SQLite's write lock, so that processes and threads that start
// together on one database make each of them once. Their commits are `commit`'s: inside a write
// transaction (a KPI update whose handler sets the current project) they are that transaction's.
#include <functional>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/db/models.hpp"
#include "zorv_core/require.hpp"

namespace zorv::models {

namespace {

constexpr const char* kDemoUser = "demo";
// Settings whose value is a secret: their display shows a fixed mask instead.
constexpr const char* kSecretKeys[] = {"dashboard.token"};
constexpr const char* kSecretMask = "********";

// `session.query(cls).filter_by(**conditions).one_or_none()`: the one row that matches,
// None when none does; more than one is the query's MultipleResultsFound.
py::object one_or_none(const py::object& session, const py::object& cls, const py::kwargs& conditions) {
    return session.attr("query")(cls).attr("filter_by")(**conditions).attr("one_or_none")();
}

py::object thread_session() { return module().attr("get_session")(); }

py::str schema_version_repr(py::object self) {
    return py::str("<ZORV:Schema version {}>").format(self.attr("version"));
}

void define_schema_version(py::module_& m, const py::object& base) {
    support::ClassBuilder(m, "SchemaVersion", "The schema version of the database: its one row.")
        .base(base)
        .entry("__tablename__", py::str("schema_version"))
        .entry("version", column(sa("Integer"), py::arg("primary_key") = true))
        .method("__repr__", &schema_version_repr)
        .build();
}

py::object current_project_row(const py::object& cls, const py::object& session) {
    py::kwargs conditions;
    conditions["key"] = cls.attr("CURRENT_PROJECT");
    return one_or_none(session, cls, conditions);
}

py::object config_get_current_project_id(py::object cls, py::object session) {
    py::object row = current_project_row(cls, session);
    return row.is_none() ? py::object(py::none()) : py::object(row.attr("value"));
}

// Stores `value` in the row that `find` gives, or in a new row with the key `key`; commits.
void upsert(const py::object& cls, const py::object& session, const py::object& key, const py::object& value,
            const std::function<py::object()>& find) {
    Found found = find_or_add(session, find, [&] {
        py::object row = cls(py::arg("key") = key, py::arg("value") = value);
        session.attr("add")(row);
        return row;
    });
    if (!found.added) found.row.attr("value") = value;
    commit(session);
}

void config_set_current_project_id(py::object cls, py::object session, py::object project_id) {
    upsert(cls, session, cls.attr("CURRENT_PROJECT"), project_id,
           [&] { return current_project_row(cls, session); });
}

py::object config_get(py::object cls, py::object session, py::object key) {
    py::object row = session.attr("get")(cls, key);
    return row.is_none() ? py::object(py::none()) : py::object(row.attr("value"));
}

void config_set(py::object cls, py::object session, py::object key, py::object value) {
    upsert(cls, session, key, value, [&] { return session.attr("get")(cls, key); });
}

py::str config_str(py::object self) {
    py::object key = self.attr("key");
    py::object value = self.attr("value");
    for (const char* secret : kSecretKeys)
        if (!value.is_none() && key.equal(py::str(secret))) value = py::str(kSecretMask);
    return py::str("<ZORV:Config {}={}>").format(key, value);
}

void define_config(py::module_& m, const py::object& base) {
    support::ClassBuilder(m, "Config",
                          "A setting: one key with a JSON value. The display of a setting that holds a\n"
                          "secret masks its value.")
        .base(base)
        .entry("__tablename__", py::str("config"))
        .entry("key", column(sa("String"), py::arg("primary_key") = true))
        .entry("value", json_column())
        .entry("CURRENT_PROJECT", py::str("current-project"))
        .entry("UUID", py::str("uuid"))
        .class_method("get_current_project_id", &config_get_current_project_id, py::arg("session"),
                      "The value of the 'current-project' setting (a project id), or None when it is\n"
                      "missing or null. Always queries the database.")
        .class_method("set_current_project_id", &config_set_current_project_id, py::arg("session"),
                      py::arg("project_id"),
                      "Store `project_id` as the 'current-project' setting and commit.")
        .class_method("get", &config_get, py::arg("session"), py::arg("key"),
                      "The stored value of the setting `key`, or None when there is none.")
        .class_method("set", &config_set, py::arg("session"), py::arg("key"), py::arg("value"),
                      "Store `value` (None is stored as JSON null) as the setting `key` and commit.")
        .method("__str__", &config_str)
        .build();
}

py::object user_get_current_user(py::object cls, py::object session) {
    py::kwargs conditions;
    conditions["username"] = py::str(kDemoUser);
    Found found = find_or_add(
        session, [&] { return one_or_none(session, cls, conditions); },
        [&] {
            py::object user = cls(py::arg("username") = kDemoUser);
            session.attr("add")(user);
            return user;
        });
    if (found.added) commit(session);
    return found.row;
}

py::list user_rolenames(py::object self) {
    try {
        return self.attr("roles").attr("split")(",");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::list();
    }
}

// Ends the transaction that a lookup of `session` began, when nothing was written in it (a
// SQLite read begins no transaction of its own; a write, such as the flush of what the session
// held, does, and then the transaction stays the caller's): its connection goes back, and no
// statement or lock stays behind, while the records the session holds stay loaded and attached.
void end_read(const py::object& session) {
    if (!support::truthy(session.attr("in_transaction")())) return;
    py::object connection = session.attr("connection")();
    if (!py::object(connection.attr("dialect").attr("name")).equal(py::str("sqlite"))) return;
    if (support::truthy(connection.attr("connection").attr("in_transaction"))) return;
    session.attr("get_transaction")().attr("close")();
}

// `read(session)` on the thread's session, outside any context of it, as one read: a
// transaction it begins ends with it (`end_read`).
template <typename Read>
py::object single_read(Read&& read) {
    py::object session = thread_session();
    const bool began = !support::truthy(session.attr("in_transaction")());
    py::object found = read(session);
    if (began) end_read(session);
    return found;
}

py::object user_lookup(py::object cls, py::object username) {
    py::kwargs conditions;
    conditions["username"] = username;
    return single_read([&](const py::object& session) { return one_or_none(session, cls, conditions); });
}

py::object user_identify(py::object cls, py::object id) {
    return single_read([&](const py::object& session) { return session.attr("get")(cls, id); });
}

py::object user_identity(py::object self) { return self.attr("id"); }

py::str user_repr(py::object self) {
    return py::str("<User [{}] {} \"{}\">")
        .format(self.attr("id"), self.attr("username"), self.attr("full_name"));
}

// The attribute names an outside JSON writer takes from a record.
py::list names(std::initializer_list<const char*> attributes) {
    py::list out;
    for (const char* name : attributes) out.append(py::str(name));
    return out;
}

py::list user_json(py::object /*self*/) {
    return names({"id", "username", "full_name", "is_active", "roles"});
}

void define_user(py::module_& m, const py::object& base) {
    support::ClassBuilder(m, "User", "A user who owns projects; in practice the one user 'demo'.")
        .base(base)
        .entry("__tablename__", py::str("user"))
        .entry("id", column(sa("Integer"), py::arg("primary_key") = true, py::arg("index") = true))
        .entry("username", column(sa("String")))
        .entry("password", column(sa("String"), py::arg("nullable") = true))
        .entry("full_name", column(sa("String"), py::arg("nullable") = true))
        .entry("is_active",
               column(sa("Boolean"), py::arg("default") = true, py::arg("server_default") = "true"))
        .entry("roles", column(sa("String"), py::arg("nullable") = true))
        .class_method("get_current_user", &user_get_current_user, py::arg("session"),
                      "The user 'demo', made and committed when it is missing.")
        .property("rolenames", &user_rolenames, "The comma-separated `roles` as a list; empty when unset.")
        .class_method("lookup", &user_lookup, py::arg("username"),
                      "The user named `username` in the thread's session, or None.")
        .class_method("identify", &user_identify, py::arg("id"),
                      "The user with the id `id` in the thread's session, or None.")
        .property("identity", &user_identity, "The user's id.")
        .method("__repr__", &user_repr)
        .method("__json__", &user_json, "The attribute names a JSON writer takes (never the password).")
        .build();
}

py::object project_record_get_default_project(py::object cls, py::object session) {
    py::object owner = module().attr("User").attr("get_current_user")(session);
    py::kwargs conditions;
    conditions["name"] = cls.attr("DEFAULT_NAME");
    conditions["owner"] = owner;
    Found found = find_or_add(
        session, [&] { return one_or_none(session, cls, conditions); },
        [&] {
            py::object project = cls(py::arg("name") = cls.attr("DEFAULT_NAME"), py::arg("owner") = owner);
            session.attr("add")(project);
            return project;
        });
    if (found.added) commit(session);
    return found.row;
}

py::object project_record_to_db(py::object cls, py::object session, py::object project) {
    py::object name = project.attr("name");
    py::object owner = module().attr("User").attr("get_current_user")(session);
    return cls(py::arg("name") = name, py::arg("owner") = owner);
}

py::list project_record_json(py::object /*self*/) {
    return names({"id", "name", "owner_id", "created_date", "end_date", "owner"});
}

void define_project_record(py::module_& m, const py::object& base) {
    // Columns are made in the table's order: the table takes its columns in the order they
    // were made.
    py::object id = column(sa("Integer"), py::arg("primary_key") = true, py::arg("index") = true);
    py::object name = column(sa("String"));
    py::object owner_id = column(sa("Integer"), sa("ForeignKey")("user.id"));
    py::object created_date =
        column(sa("DateTime"), py::arg("index") = true, py::arg("default") = utc_now_default());
    py::object end_date = column(sa("DateTime"), py::arg("index") = true);
    py::object kpis = column(kpi_json_type(), py::arg("default") = support::lazy_attr<"builtins", "dict">());
    py::object initial_pipeline_id = column(sa("Integer"), sa("ForeignKey")("pipeline.id"));
    py::object final_pipeline_id = column(sa("Integer"), sa("ForeignKey")("pipeline.id"));
    support::ClassBuilder(m, "ProjectRecord", "The record of a project: its name, owner, KPIs and pipelines.")
        .base(base)
        .entry("__tablename__", py::str("project"))
        .entry("id", id)
        .entry("name", name)
        .entry("owner_id", owner_id)
        .entry("created_date", created_date)
        .entry("end_date", end_date)
        .entry("kpis", kpis)
        .entry("initial_pipeline_id", initial_pipeline_id)
        .entry("final_pipeline_id", final_pipeline_id)
        .entry("DEFAULT_NAME", py::str("Default Project"))
        .entry("owner", relationship("User", settings({{"backref", backref("projects")}})))
        .entry(
            "initial_pipeline",
            relationship("PipelineRecord", settings({{"foreign_keys", py::make_tuple(initial_pipeline_id)}})))
        .entry(
            "final_pipeline",
            relationship("PipelineRecord", settings({{"foreign_keys", py::make_tuple(final_pipeline_id)}})))
        .class_method("get_default_project", &project_record_get_default_project, py::arg("session"),
                      "The project 'Default Project' of the user 'demo'; the user and the project\n"
                      "are each made and committed when missing.")
        .class_method("to_db", &project_record_to_db, py::arg("session"), py::arg("project"),
                      "A new record for the project handle `project`, owned by the user 'demo';\n"
                      "not added to the session.")
        .method("__json__", &project_record_json, "The attribute names a JSON writer takes.")
        .build();
}

}  // namespace

void define_settings_records(py::module_& m, const py::object& base) {
    define_schema_version(m, base);
    define_config(m, base);
    define_user(m, base);
    define_project_record(m, base);
}

}  // namespace zorv::models
