// Brings the database up to the schema version this release expects.
//
// The whole migration is one transaction on one connection, begun with BEGIN IMMEDIATE on
// SQLite so that it holds the write lock from its first statement: table creation, the
// version row, the default user and project, the installation identifier and every ALTER.
// Two processes opening a fresh file at once therefore migrate one after the other, and the
// second finds the work done; a step that fails half way leaves the database as it was.
// Every step checks before it writes (a column that is there is not added again, an
// identifier that is there is not replaced), so a step may run on tables that already have
// its changes, as tables made without a version row may.
#include <map>
#include <string_view>
#include <utility>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"

namespace zorv {

namespace {

constexpr int kLatestSchemaVersion = 5;

struct AddedColumn {
    const char* table;
    const char* column;
    const char* statement;
};

// What each upgrade step adds to the tables of the version before it.
constexpr AddedColumn kVersion2Columns[] = {
    {"project", "initial_pipeline_id", "ALTER TABLE project ADD COLUMN initial_pipeline_id INT"},
    {"project", "final_pipeline_id", "ALTER TABLE project ADD COLUMN final_pipeline_id INT"},
    {"pipeline", "raw_pipeline", "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB"},
};
constexpr AddedColumn kVersion3Columns[] = {
    {"project", "kpis", "ALTER TABLE project ADD COLUMN kpis JSON"},
};
constexpr AddedColumn kVersion5Columns[] = {
    {"pipeline", "issues_summary", "ALTER TABLE pipeline ADD COLUMN issues_summary JSON"},
    {"pipeline", "profiler_top5", "ALTER TABLE pipeline ADD COLUMN profiler_top5 JSON"},
};

// The step functions are read from the module at each call, as a module body's globals are.
py::object global(const char* name) {
    return support::lazy([] { return py::object(require("db.migrate")); }).attr(name);
}

py::object models(const char* name) { return module_attr("db.models", name); }

// `sqlalchemy.text(statement)`: plain SQL, which needs no compiling beyond its parameters.
py::object sql(const char* statement) { return support::lazy_attr<"sqlalchemy", "text">()(statement); }

// The names of the columns `table` has.
py::set column_names(const py::object& connection, const char* table) {
    py::object inspector = support::lazy_attr<"sqlalchemy", "inspect">()(connection);
    py::set names;
    for (py::handle found : inspector.attr("get_columns")(table)) names.add(found[py::str("name")]);
    return names;
}

// Each table's columns are read once: a step never adds the same column twice.
template <std::size_t N>
void add_missing_columns(const py::object& connection, const AddedColumn (&columns)[N]) {
    std::map<std::string_view, py::set> present;
    for (const AddedColumn& added : columns) {
        auto [entry, inserted] = present.try_emplace(added.table);
        if (inserted) entry->second = column_names(connection, added.table);
        if (!entry->second.contains(py::str(added.column)))
            connection.attr("exec_driver_sql")(added.statement);
    }
}

void migrate_version_2(py::object connection) { add_missing_columns(connection, kVersion2Columns); }

void migrate_version_3(py::object connection) { add_missing_columns(connection, kVersion3Columns); }

// The installation identifier: a time-based UUID's canonical text, stored as a JSON string.
void migrate_version_4(py::object connection) {
    py::dict key;
    key["key"] = py::str("uuid");
    py::object present =
        connection.attr("execute")(sql("SELECT key FROM config WHERE key = :key"), key).attr("first")();
    if (!present.is_none()) return;
    py::dict parameters;
    parameters["uuid"] =
        support::lazy_attr<"json", "dumps">()(py::str(support::lazy_attr<"uuid", "uuid1">()()));
    connection.attr("execute")(sql("INSERT INTO config (key, value) VALUES ('uuid', :uuid)"), parameters);
}

void migrate_version_5(py::object connection) { add_missing_columns(connection, kVersion5Columns); }

// Every table of the records that the database lacks, in its current form; a table (or view)
// of that name that exists is not touched. The names are read once, not table by table.
void create_missing_tables(const py::object& connection) {
    py::object inspector = support::lazy_attr<"sqlalchemy", "inspect">()(connection);
    py::set existing;
    for (const char* kind : {"get_table_names", "get_view_names"})
        for (py::handle name : inspector.attr(kind)()) existing.add(name);
    py::object metadata = models("Base").attr("metadata");
    py::list missing;
    for (py::handle table : metadata.attr("tables").attr("values")())
        if (!existing.contains(table.attr("name"))) missing.append(table);
    if (missing.empty()) return;
    metadata.attr("create_all")(connection, py::arg("tables") = missing, py::arg("checkfirst") = false);
}

// A database without a version row is taken as new: tables it held already get the columns
// of the later versions, then it is stamped with the latest version and gets its default user
// and project and its identifier. The records are made in a session of the registry's own
// factory bound to the migration's connection, so that their commits stay inside the
// migration's transaction.
void set_up(const py::object& connection, const py::object& registry) {
    for (const char* step : {"migrate_version_2", "migrate_version_3", "migrate_version_5"})
        global(step)(connection);
    py::object factory = support::lookup(registry, "session_factory").value_or(registry);
    support::with_block(factory(py::arg("bind") = connection), [&](const py::object& session) {
        session.attr("add")(models("SchemaVersion")(py::arg("version") = global("LATEST_SCHEMA_VERSION")));
        session.attr("commit")();
        py::object project = models("ProjectRecord").attr("get_default_project")(session);
        session.attr("add")(project);
        session.attr("commit")();
    });
    global("migrate_version_4")(connection);
}

// An older database rises one version at a time.
void upgrade(const py::object& connection, py::object version) {
    constexpr std::pair<int, const char*> kSteps[] = {{2, "migrate_version_2"},
                                                      {3, "migrate_version_3"},
                                                      {4, "migrate_version_4"},
                                                      {5, "migrate_version_5"}};
    for (const auto& [next, step] : kSteps) {
        if (!support::compare(version, py::int_(next), Py_LT)) continue;
        global(step)(connection);
        version = py::int_(next);
        py::dict parameters;
        parameters["version"] = version;
        connection.attr("execute")(sql("UPDATE schema_version SET version = :version"), parameters);
    }
}

void migrate(py::object engine, py::object registry) {
    support::with_block(engine.attr("connect")(), [&](const py::object& connection) {
        support::with_block(connection.attr("begin")(), [&](const py::object&) {
            if (py::object(connection.attr("dialect").attr("name")).equal(py::str("sqlite")))
                connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
            create_missing_tables(connection);
            // Exactly one version row, or none; more are the query's MultipleResultsFound.
            py::object row =
                connection.attr("execute")(sql("SELECT version FROM schema_version")).attr("one_or_none")();
            if (row.is_none())
                set_up(connection, registry);
            else
                upgrade(connection, row.attr("version"));
        });
    });
}

}  // namespace

void init_db_migrate(py::module_& m) {
    require("db.models");
    m.attr("LATEST_SCHEMA_VERSION") = py::int_(kLatestSchemaVersion);
    support::def_function(m, "migrate", &migrate, py::arg("engine"), py::arg("Session"),
                          "Create the missing tables and bring the database to LATEST_SCHEMA_VERSION,\n"
                          "in one transaction on one connection of `engine`. A database without a\n"
                          "version row is set up as new (version row, user 'demo', 'Default\n"
                          "Project', installation identifier); an older one is upgraded one version\n"
                          "at a time. `Session` is the session registry; the migration works in a\n"
                          "session of its factory.");
    struct Step {
        const char* name;
        void (*run)(py::object);
        const char* doc;
    };
    for (const Step& step :
         {Step{"migrate_version_2", &migrate_version_2,
               "migrate_version_2(connection)\n\nAdd the project's initial and final pipeline ids and the\n"
               "pipeline's pickled form, where missing."},
          Step{"migrate_version_3", &migrate_version_3,
               "migrate_version_3(connection)\n\nAdd the project's KPI column, where missing."},
          Step{"migrate_version_4", &migrate_version_4,
               "migrate_version_4(connection)\n\nWrite the installation identifier, unless there is one."},
          Step{"migrate_version_5", &migrate_version_5,
               "migrate_version_5(connection)\n\nAdd the pipeline's issue summary and top-5 profile, where\n"
               "missing."}})
        support::def_function(m, step.name, step.run, py::arg("connection"), step.doc);
}

}  // namespace zorv
