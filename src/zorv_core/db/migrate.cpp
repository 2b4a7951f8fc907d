// Brings the database up to the schema version this release expects.
//
// The whole migration is one transaction on one connection, begun with BEGIN IMMEDIATE on
// SQLite so that it holds the write lock from its first statement: table creation, the
// version row, the default user and project, the installation identifier and every ALTER.
// Two processes opening a fresh file at once therefore migrate one after the other, and the
// second finds the work done; a step that fails half way leaves the database as it was.
// Every step checks before it writes (a column that is there is not added again, an
// identifier that is there is not replaced, a table whose JSON columns keep their texts is
// not rebuilt), so a step may run on tables that already have its changes, as tables made
// without a version row may.
#include <cctype>
#include <cmath>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

// A column an upgrade step adds. The steps up to version 5 keep the statements they sent, as
// history; a later step names no statement, and the column is added with the type its record
// class declares, as a new database would declare it (a JSON column "JSON TEXT" in SQLite).
struct AddedColumn {
    const char* table;
    const char* column;
    const char* statement = nullptr;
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
py::object migrate_global(const char* name) {
    return package_lazy([] { return py::object(require("db.migrate")); }).attr(name);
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

std::string quoted(const py::object& connection, const py::object& name);

// `ALTER TABLE <table> ADD COLUMN <column> <type>`: the step's own statement, or one with the
// column's type as its record class declares it, compiled for the connection's database.
std::string added_column_statement(const py::object& connection, const AddedColumn& added) {
    if (added.statement) return added.statement;
    py::object table = models("Base").attr("metadata").attr("tables")[py::str(added.table)];
    py::object type = table.attr("columns")[py::str(added.column)].attr("type");
    const std::string declared =
        py::str(type.attr("compile")(py::arg("dialect") = connection.attr("dialect"))).cast<std::string>();
    return "ALTER TABLE " + quoted(connection, py::str(added.table)) + " ADD COLUMN " +
           quoted(connection, py::str(added.column)) + " " + declared;
}

// Each table's columns are read once: a step never adds the same column twice.
void add_missing_columns(const py::object& connection, std::span<const AddedColumn> columns) {
    std::map<std::string_view, py::set> present;
    for (const AddedColumn& added : columns) {
        auto [entry, inserted] = present.try_emplace(added.table);
        if (inserted) entry->second = column_names(connection, added.table);
        if (!entry->second.contains(py::str(added.column)))
            connection.attr("exec_driver_sql")(added_column_statement(connection, added));
    }
}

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

// ---- version 6: JSON columns that keep their texts ------------------------------------------
//
// Until version 5 the JSON columns were declared "JSON", which SQLite gives numeric affinity:
// a stored JSON text that looks like a number was turned into one (2.0 read back as 2, 10**400
// as inf, 2**63 as a float). Version 6 declares them "JSON TEXT" (text affinity). SQLite cannot
// change a column's declared type in place, so each table that has such a column is rebuilt in
// its current form, with its rows, ids, indexes and triggers.

bool is_sqlite(const py::object& connection) {
    return py::object(connection.attr("dialect").attr("name")).equal(py::str("sqlite"));
}

std::string quoted(const py::object& connection, const py::object& name) {
    return connection.attr("dialect").attr("identifier_preparer").attr("quote")(name).cast<std::string>();
}

// SQLite's rule: a declared type naming INT has integer affinity, else one naming CHAR, CLOB or
// TEXT has text affinity.
bool has_text_affinity(std::string declared) {
    for (char& c : declared) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto names = [&](const char* part) { return declared.find(part) != std::string::npos; };
    return !names("INT") && (names("TEXT") || names("CHAR") || names("CLOB"));
}

// The columns `table` has in the database, in order: name and declared type.
std::vector<std::pair<py::object, std::string>> declared_columns(const py::object& connection,
                                                                 const py::object& table) {
    std::vector<std::pair<py::object, std::string>> found;
    const std::string statement = "PRAGMA table_info(" + quoted(connection, table) + ")";
    for (py::handle row : connection.attr("exec_driver_sql")(statement).attr("fetchall")())
        found.emplace_back(row[py::int_(1)], row[py::int_(2)].cast<std::string>());
    return found;
}

// A JSON value that the old affinity stored as a number, as the JSON text that reads back as
// the same value it read back as before: an integer's digits, a float's shortest exact form,
// and for an infinity (a number too large for a float) a number that reads back as one.
py::object json_text_of_number(py::object value) {
    if (PyFloat_Check(value.ptr())) {
        const double x = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isinf(x)) return py::str(x > 0 ? "1e999" : "-1e999");
        return py::repr(value);
    }
    if (PyLong_Check(value.ptr())) return py::str(value);
    return value;
}
constexpr const char* kJsonTextOfNumber = "zorv_json_text_of_number";

// Whether the current form's `columns` have the column `name`, and whether it is a JSON column.
bool knows(const py::object& columns, const py::handle& name) {
    return columns.attr("__contains__")(name).cast<bool>();
}
bool holds_json(const py::object& columns, const py::handle& name) {
    return knows(columns, name) && py::isinstance(columns[name].attr("type"), models("JSONText"));
}

// `CREATE TABLE <temporary> (...)`: the table's current form under another name. Only the
// name changes: its foreign keys, its own included, name the tables they name in the end.
void create_current_form(const py::object& connection, const py::object& table,
                         const std::string& temporary) {
    py::object create = support::lazy_attr<"sqlalchemy.schema", "CreateTable">()(table);
    std::string statement =
        py::str(create.attr("compile")(py::arg("dialect") = connection.attr("dialect"))).cast<std::string>();
    const std::string head = "CREATE TABLE " + quoted(connection, table.attr("name")) + " (";
    const auto at = statement.find(head);
    if (at == std::string::npos)
        support::raise(PyExc_RuntimeError, "Cannot rebuild the table " +
                                               support::str_text(table.attr("name")) +
                                               ": unexpected form of its CREATE TABLE statement");
    statement.replace(at, head.size(), "CREATE TABLE " + temporary + " (");
    connection.attr("exec_driver_sql")(statement);
}

void rebuild_table(const py::object& connection, const py::object& table,
                   const std::vector<std::pair<py::object, std::string>>& columns) {
    const std::string name = quoted(connection, table.attr("name"));
    const std::string temporary = "_rebuilt_" + table.attr("name").cast<std::string>();
    const std::string temporary_name = quoted(connection, py::str(temporary));
    py::dict parameters;
    parameters["table"] = table.attr("name");
    // Its indexes and triggers go with the old table; they are made again on the new one.
    py::list kept =
        connection
            .attr("execute")(sql("SELECT name, sql FROM sqlite_master WHERE tbl_name = :table AND "
                                 "type IN ('index', 'trigger') AND sql IS NOT NULL ORDER BY rowid"),
                             parameters)
            .attr("fetchall")();
    create_current_form(connection, table, temporary_name);
    py::object current = table.attr("columns");
    std::string targets, sources;
    for (const auto& [column, declared] : columns) {
        const std::string column_name = quoted(connection, column);
        if (!knows(current, column))
            // A column the current form does not know is kept as it is.
            connection.attr("exec_driver_sql")("ALTER TABLE " + temporary_name + " ADD COLUMN " +
                                               column_name + " " + declared);
        const bool json = holds_json(current, column);
        targets += (targets.empty() ? "" : ", ") + column_name;
        sources += (sources.empty() ? "" : ", ") +
                   (json ? "CASE WHEN typeof(" + column_name + ") IN ('integer', 'real') THEN " +
                               kJsonTextOfNumber + "(" + column_name + ") ELSE " + column_name + " END"
                         : column_name);
    }
    connection.attr("exec_driver_sql")("INSERT INTO " + temporary_name + " (" + targets + ") SELECT " +
                                       sources + " FROM " + name);
    connection.attr("exec_driver_sql")("DROP TABLE " + name);
    // The legacy rename leaves the rest of the schema alone (nothing names the temporary table):
    // views that name the table are not checked while it is missing, and name it again once
    // the new one has its name.
    py::object legacy = connection.attr("exec_driver_sql")("PRAGMA legacy_alter_table").attr("scalar")();
    connection.attr("exec_driver_sql")("PRAGMA legacy_alter_table = ON");
    connection.attr("exec_driver_sql")("ALTER TABLE " + temporary_name + " RENAME TO " + name);
    connection.attr("exec_driver_sql")("PRAGMA legacy_alter_table = " + support::str_text(legacy));
    py::set names;
    for (py::handle entry : kept) {
        names.add(entry[py::int_(0)]);
        connection.attr("exec_driver_sql")(entry[py::int_(1)]);
    }
    for (py::handle index : table.attr("indexes"))
        if (!names.contains(index.attr("name"))) index.attr("create")(connection);
}

void migrate_version_6(py::object connection) {
    if (!is_sqlite(connection)) return;
    connection.attr("connection")
        .attr("create_function")(kJsonTextOfNumber, 1, py::cpp_function(&json_text_of_number));
    for (py::handle table : models("Base").attr("metadata").attr("tables").attr("values")()) {
        py::object current = table.attr("columns");
        const auto columns = declared_columns(connection, table.attr("name"));
        bool stale = false;
        for (const auto& [column, declared] : columns)
            if (holds_json(current, column) && !has_text_affinity(declared)) stale = true;
        if (stale) rebuild_table(connection, py::reinterpret_borrow<py::object>(table), columns);
    }
}

// The version steps, in order. A database without a version row runs the schema steps, gets
// its version row and default records, then runs the record steps; an older one runs every
// step above its version, one version at a time. Each step is a module function
// `migrate_version_<n>(connection)`: it adds its columns where they are missing, or, for a
// step that does more, runs its own function.
enum class Phase { schema, records };

struct VersionStep {
    int version;  // the version the step brings the database to
    const char* name;
    Phase phase;
    std::span<const AddedColumn> columns;
    const char* doc;                    // the step function's help text
    void (*run)(py::object) = nullptr;  // null for a step that only adds its columns
};

// The columns of a step that adds none.
constexpr std::span<const AddedColumn> kNoColumns;

constexpr VersionStep kVersionSteps[] = {
    {2, "migrate_version_2", Phase::schema, kVersion2Columns,
     "Add the project's initial and final pipeline ids and the pipeline's pickled\n"
     "form, where missing."},
    {3, "migrate_version_3", Phase::schema, kVersion3Columns, "Add the project's KPI column, where missing."},
    {4, "migrate_version_4", Phase::records, kNoColumns,
     "Write the installation identifier, unless there is one.", &migrate_version_4},
    {5, "migrate_version_5", Phase::schema, kVersion5Columns,
     "Add the pipeline's issue summary and top-5 profile, where missing."},
    {6, "migrate_version_6", Phase::schema, kNoColumns,
     "On SQLite, rebuild the tables whose JSON columns turn stored texts that look\n"
     "like numbers into numbers, so that every JSON text is kept as written.",
     &migrate_version_6},
};

// Each step is a module function of its own, which help() shows with this text.
constexpr bool every_step_has_help_text() {
    for (const VersionStep& step : kVersionSteps)
        if (step.doc == nullptr || step.doc[0] == '\0') return false;
    return true;
}
static_assert(every_step_has_help_text(), "each row of kVersionSteps needs its step's help text");

constexpr int kLatestSchemaVersion = std::end(kVersionSteps)[-1].version;

void run_step(const VersionStep& step, py::object connection) {
    if (step.run)
        step.run(std::move(connection));
    else
        add_missing_columns(connection, step.columns);
}

void run_steps(const py::object& connection, Phase phase) {
    for (const VersionStep& step : kVersionSteps)
        if (step.phase == phase) migrate_global(step.name)(connection);
}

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
    run_steps(connection, Phase::schema);
    py::object factory = support::lookup(registry, "session_factory").value_or(registry);
    support::with_block(factory(py::arg("bind") = connection), [&](const py::object& session) {
        session.attr("add")(
            models("SchemaVersion")(py::arg("version") = migrate_global("LATEST_SCHEMA_VERSION")));
        session.attr("commit")();
        py::object project = models("ProjectRecord").attr("get_default_project")(session);
        session.attr("add")(project);
        session.attr("commit")();
    });
    run_steps(connection, Phase::records);
}

// An older database rises one version at a time.
void upgrade(const py::object& connection, py::object version) {
    for (const VersionStep& step : kVersionSteps) {
        if (!support::compare(version, py::int_(step.version), Py_LT)) continue;
        migrate_global(step.name)(connection);
        version = py::int_(step.version);
        py::dict parameters;
        parameters["version"] = version;
        connection.attr("execute")(sql("UPDATE schema_version SET version = :version"), parameters);
    }
}

void migrate(py::object engine, py::object registry) {
    support::with_block(engine.attr("connect")(), [&](const py::object& connection) {
        support::with_block(connection.attr("begin")(), [&](const py::object&) {
            if (is_sqlite(connection)) connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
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
    for (const VersionStep& step : kVersionSteps)
        support::def_function(
            m, step.name, [&step](py::object connection) { run_step(step, std::move(connection)); },
            py::arg("connection"), step.doc);
}

}  // namespace zorv
