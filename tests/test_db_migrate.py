import inspect
import json
import math
import re
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest
import sqlalchemy

from conftest import help_page
from public_surface import ADDED_COLUMNS, RECORD_COLUMNS, SCHEMA_VERSION, table_columns
from zorv_core.db import migrate, models

# Columns of every table of a database set up by this release: name, declared type, not null,
# stored default, primary key.
FRESH_COLUMNS = {table: table_columns(table) for table in RECORD_COLUMNS}

# Foreign keys (table, column, referred table, referred column, on delete) and indexed columns.
FRESH_REFERENCES = {
    ("project", "owner_id", "user", "id", "NO ACTION"),
    ("project", "initial_pipeline_id", "pipeline", "id", "NO ACTION"),
    ("project", "final_pipeline_id", "pipeline", "id", "NO ACTION"),
    ("pipeline", "project_id", "project", "id", "NO ACTION"),
    ("pipeline", "parent_id", "pipeline", "id", "NO ACTION"),
    ("datasetloader", "data_pipeline_id", "pipeline", "id", "CASCADE"),
    ("metrics", "pipeline_id", "pipeline", "id", "NO ACTION"),
    ("biasparams", "dataloader_id", "datasetloader", "id", "NO ACTION"),
    ("datasetrecord", "loader_id", "datasetloader", "id", "NO ACTION"),
}
FRESH_INDEXED = {
    ("user", "id"),
    ("project", "id"),
    ("project", "created_date"),
    ("project", "end_date"),
    ("pipeline", "id"),
    ("datasetloader", "id"),
    ("metrics", "id"),
}

# The tables of a version-1 database.
VERSION_1_DDL = """
CREATE TABLE schema_version (version INTEGER NOT NULL, PRIMARY KEY (version));
CREATE TABLE config ("key" VARCHAR NOT NULL, value JSON, PRIMARY KEY ("key"));
CREATE TABLE user (id INTEGER NOT NULL, username VARCHAR, password VARCHAR, full_name VARCHAR,
    is_active BOOLEAN DEFAULT 'true', roles VARCHAR, PRIMARY KEY (id));
CREATE INDEX ix_user_id ON user (id);
CREATE TABLE project (id INTEGER NOT NULL, name VARCHAR, owner_id INTEGER, created_date DATETIME,
    end_date DATETIME, PRIMARY KEY (id), FOREIGN KEY(owner_id) REFERENCES user (id));
CREATE TABLE pipeline (id INTEGER NOT NULL, name VARCHAR, type VARCHAR, state VARCHAR(8),
    created_date DATETIME, start_date DATETIME, last_modified_date DATETIME, project_id INTEGER,
    algorithm_class VARCHAR, parent_id INTEGER, PRIMARY KEY (id),
    FOREIGN KEY(project_id) REFERENCES project (id), FOREIGN KEY(parent_id) REFERENCES pipeline (id));
CREATE TABLE metrics (id INTEGER NOT NULL, pipeline_id INTEGER, kind VARCHAR, result JSON,
    PRIMARY KEY (id), FOREIGN KEY(pipeline_id) REFERENCES pipeline (id));
"""

# What an upgrade to each version did to the tables of the version before it (version 6 rebuilds
# the tables with JSON columns in their current form).
UPGRADES = {
    2: [
        "ALTER TABLE project ADD COLUMN initial_pipeline_id INT",
        "ALTER TABLE project ADD COLUMN final_pipeline_id INT",
        "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB",
    ],
    3: ["ALTER TABLE project ADD COLUMN kpis JSON"],
    4: ["INSERT INTO config (key, value) VALUES ('uuid', '\"0a8c3f5e-1d2b-11ee-9f3a-0242ac120002\"')"],
    5: [
        "ALTER TABLE pipeline ADD COLUMN issues_summary JSON",
        "ALTER TABLE pipeline ADD COLUMN profiler_top5 JSON",
    ],
}
OLD_UUID = "0a8c3f5e-1d2b-11ee-9f3a-0242ac120002"

# The tables version 6 rebuilds in their current form: those of version 5 with JSON columns.
REBUILT_BY_VERSION_6 = ["config", "project", "pipeline", "metrics"]


def added_column_statement(version, table, column, declared):
    return f"ALTER TABLE {table} ADD COLUMN {column} {declared}"


# An upgraded database ends with every table in its current form.
UPGRADED_PROJECT = [column[0] for column in FRESH_COLUMNS["project"]]
UPGRADED_PIPELINE = [column[0] for column in FRESH_COLUMNS["pipeline"]]


def old_database(path, version, stamp=True):
    """A database as the release of schema `version` left it, with one project and one pipeline
    with a metric row; `stamp` false leaves the version row out."""
    with sqlite3.connect(path) as con:
        con.executescript(VERSION_1_DDL)
        for step in range(2, version + 1):
            for statement in UPGRADES[step]:
                con.execute(statement)
        if stamp:
            con.execute("INSERT INTO schema_version (version) VALUES (?)", (version,))
        con.execute("INSERT INTO project (id, name) VALUES (7, 'old project')")
        con.execute("INSERT INTO pipeline (id, name, type, state, project_id) VALUES (3, 'p', 'data', 'COMPLETE', 7)")
        con.execute("INSERT INTO metrics (pipeline_id, kind, result) VALUES (3, 'computed', '{\"accuracy\": 0.5}')")
    con.close()


def ddl(table):
    """The CREATE TABLE statement of `table` in its current form."""
    create = sqlalchemy.schema.CreateTable(models.Base.metadata.tables[table])
    return str(create.compile(dialect=sqlalchemy.dialects.sqlite.dialect()))


def columns(stored, table):
    return [row[1] for row in stored(f"PRAGMA table_info('{table}')")]


def tables(stored):
    return {name for (name,) in stored("SELECT name FROM sqlite_master WHERE type = 'table'")}


def contents(stored):
    """The schema and every table's rows: what a failed migration must leave unchanged."""
    schema = stored("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")
    return schema, {table: stored(f"SELECT * FROM '{table}'") for table in sorted(tables(stored))}


@pytest.fixture
def statements(db):
    """The statements the migration sends to the database, in order."""
    sent = []
    sqlalchemy.event.listen(models.get_engine(), "before_cursor_execute",
                            lambda conn, cursor, statement, *rest: sent.append(statement))
    return sent


def writes(sent):
    return [s for s in sent if re.match(r"\s*(INSERT|UPDATE|DELETE|ALTER|CREATE|DROP)", s)]


def assert_current_form(stored):
    """Every table, column, foreign key and index is as this release makes them."""
    assert tables(stored) == set(FRESH_COLUMNS)
    for table, expected in FRESH_COLUMNS.items():
        assert [row[1:] for row in stored(f"PRAGMA table_info('{table}')")] == expected, table
    references = {(table, row[3], row[2], row[4], row[6])
                  for table in FRESH_COLUMNS for row in stored(f"PRAGMA foreign_key_list('{table}')")}
    assert references == FRESH_REFERENCES
    indexed = {(table, column)
               for table, name in stored("SELECT tbl_name, name FROM sqlite_master WHERE type = 'index' "
                                         "AND sql IS NOT NULL")
               for (_, _, column) in stored(f"PRAGMA index_info('{name}')")}
    assert indexed == FRESH_INDEXED


def test_the_columns_of_later_versions_come_last_in_their_tables():
    # An upgrade's ALTER TABLE appends a column after the table's others, so a new database has
    # the same form as an upgraded one only when the record class declares the column after its
    # others, in the order of the versions.
    for table, declared in RECORD_COLUMNS.items():
        versions = [column[5] if len(column) > 5 else 0 for column in declared]
        assert versions == sorted(versions), (
            f"{table}: a column that a schema version adds goes after the columns of the versions before "
            f"it, in its record class and in RECORD_COLUMNS, where ALTER TABLE puts it in an upgraded "
            f"database: {[(column[0], version) for column, version in zip(declared, versions) if version]}")


def test_a_new_database_is_set_up_in_its_current_form(db, statements, stored):
    before = time.time()
    models.get_session()
    assert_current_form(stored)
    assert stored("SELECT * FROM schema_version") == [(SCHEMA_VERSION,)]
    assert stored("SELECT id, username, password, full_name, is_active, roles FROM user") == [
        (1, "demo", None, None, 1, None)]
    [(project_id, name, owner, created, end, kpis, initial, final)] = stored("SELECT * FROM project")
    assert (name, owner, end, kpis, initial, final) == ("Default Project", 1, None, "{}", None, None)
    assert before - 1 <= time.mktime(time.strptime(created[:19], "%Y-%m-%d %H:%M:%S")) - time.timezone <= time.time()
    [(key, value)] = stored("SELECT key, value FROM config")
    assert key == "uuid" and len(value) == 38 and value[0] == value[-1] == '"'
    assert not [s for s in statements if s.startswith(("ALTER", "DROP"))]
    assert statements[0] == "BEGIN IMMEDIATE"


def test_the_installation_identifier_is_a_time_based_uuid(db, stored):
    with models.get_session() as session:
        value = models.Config.get(session, models.Config.UUID)
        assert repr(session.query(models.SchemaVersion).one()) == f"<ZORV:Schema version {SCHEMA_VERSION}>"
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", value)
    assert [i + 1 for i, c in enumerate(value) if c == "-"] == [9, 14, 19, 24] and value[14] == "1"
    assert stored("SELECT value FROM config WHERE key = 'uuid'") == [(json.dumps(value),)]


def test_a_database_at_the_latest_version_gets_only_its_missing_tables(db, statements, stored):
    with sqlite3.connect(db) as con:
        for table in ("schema_version", "config", "user", "project", "pipeline", "metrics"):
            con.execute(ddl(table))
        con.execute("INSERT INTO schema_version VALUES (?)", (SCHEMA_VERSION,))
        con.execute(f"INSERT INTO config VALUES ('uuid', '\"{OLD_UUID}\"')")
    con.close()
    models.get_session()
    assert tables(stored) == set(FRESH_COLUMNS)
    assert [s.split("(")[0].strip() for s in writes(statements)] == [
        "CREATE TABLE datasetloader", "CREATE INDEX ix_datasetloader_id ON datasetloader",
        "CREATE TABLE biasparams", "CREATE TABLE datasetrecord"]
    assert stored("SELECT * FROM user") == [] and stored("SELECT * FROM project") == []
    assert stored("SELECT value FROM config") == [(f'"{OLD_UUID}"',)]


@pytest.mark.parametrize("version", [1, 3, 5])
def test_an_old_database_is_upgraded_step_by_step(db, statements, version, stored):
    old_database(db, version)
    models.get_session()
    assert stored("SELECT * FROM schema_version") == [(SCHEMA_VERSION,)]
    assert_current_form(stored)
    # Rows are kept, with null in the columns added after them; no default user or project.
    assert stored("SELECT * FROM project") == [(7, "old project") + (None,) * (len(FRESH_COLUMNS["project"]) - 2)]
    assert stored("SELECT id, name, raw_pipeline, issues_summary FROM pipeline") == [(3, "p", None, None)]
    assert stored("SELECT result FROM metrics") == [('{"accuracy": 0.5}',)]
    assert stored("SELECT * FROM user") == []
    [(uuid_text,)] = stored("SELECT value FROM config WHERE key = 'uuid'")
    assert len(uuid_text) == 38
    # Columns added after version 6 come with the tables it rebuilds and those made new.
    expected = [statement for step in range(version + 1, 6) if step != 4 for statement in UPGRADES[step]] + [
        added_column_statement(*added) for added in ADDED_COLUMNS if added[1] in ("schema_version", "user")]
    assert [s for s in statements if " ADD COLUMN " in s] == expected
    # Version 6 rebuilds the four old tables that have JSON columns.
    assert [s for s in statements if s.startswith("DROP")] == [f"DROP TABLE {table}" for table in REBUILT_BY_VERSION_6]
    # Each version is raised in turn.
    raised = [s for s in statements if s.startswith("UPDATE schema_version")]
    assert len(raised) == SCHEMA_VERSION - version


def test_a_version_3_database_that_has_an_identifier_keeps_it(db, stored):
    old_database(db, 3)
    with sqlite3.connect(db) as con:
        con.execute(f"INSERT INTO config VALUES ('uuid', '\"{OLD_UUID}\"')")
    con.close()
    models.get_session()
    assert stored("SELECT * FROM config") == [("uuid", f'"{OLD_UUID}"')]
    assert stored("SELECT * FROM schema_version") == [(SCHEMA_VERSION,)]


def test_a_version_6_database_gets_the_later_columns_as_their_records_declare_them(db, statements, stored):
    # Version 6 is the current form without the columns added after it.
    engine = sqlalchemy.create_engine(f"sqlite:///{db}")
    models.Base.metadata.create_all(engine)
    engine.dispose()
    with sqlite3.connect(db) as con:
        for _, table, column, _ in ADDED_COLUMNS:
            con.execute(f"ALTER TABLE {table} DROP COLUMN {column}")
        con.execute("INSERT INTO schema_version VALUES (6)")
        con.execute(f"INSERT INTO config VALUES ('uuid', '\"{OLD_UUID}\"')")
    con.close()
    models.get_session()
    assert sorted(s for s in statements if " ADD COLUMN " in s) == sorted(added_column_statement(*a) for a in ADDED_COLUMNS)
    assert_current_form(stored)
    assert stored("SELECT * FROM schema_version") == [(SCHEMA_VERSION,)]


@pytest.mark.parametrize("version", [SCHEMA_VERSION, SCHEMA_VERSION + 3])
def test_a_database_at_the_latest_version_or_above_is_left_alone(db, statements, version, stored):
    old_database(db, 5)
    with sqlite3.connect(db) as con:
        con.execute("UPDATE schema_version SET version = ?", (version,))
        for table in ("datasetloader", "biasparams", "datasetrecord"):
            con.execute(ddl(table))
    con.close()
    before = contents(stored)
    with models.get_session() as session:
        assert session.query(models.SchemaVersion).one().version == version
    assert contents(stored) == before and writes(statements) == []


@pytest.mark.parametrize("version_table", [True, False])
def test_tables_without_a_version_row_get_the_missing_columns_before_they_are_stamped(db, version_table, stored):
    old_database(db, 3, stamp=False)
    with sqlite3.connect(db) as con:
        con.execute(f"INSERT INTO config VALUES ('uuid', '\"{OLD_UUID}\"')")
        if not version_table:
            con.execute("DROP TABLE schema_version")
    con.close()
    with models.get_session() as session:
        project = models.ProjectRecord.get_default_project(session)
        assert project.kpis == {} and project.owner.username == "demo"
    assert_current_form(stored)
    assert stored("SELECT * FROM schema_version") == [(SCHEMA_VERSION,)]
    assert stored("SELECT id, name FROM project ORDER BY id") == [(7, "old project"), (8, "Default Project")]
    assert stored("SELECT username FROM user") == [("demo",)]
    assert stored("SELECT * FROM config") == [("uuid", f'"{OLD_UUID}"')]


# JSON values as the numeric affinity of a version-5 file stored them (a text that looked like a
# number became one), and what they read back as, before and after the upgrade.
NUMERIC_CELLS = [
    ("'3'", 3),                                # a project id
    ("'2.0'", 2),                              # the float's ".0" was lost when it was stored
    ("'0.30000000000000004'", 0.30000000000000004),
    ("'1e-300'", 1e-300),
    ("'9223372036854775808'", 9223372036854775808.0),   # 2**63, stored as a float
    ("'" + "1" * 400 + "'", math.inf),          # an integer too large for a float
    ("'-" + "1" * 400 + "'", -math.inf),
    ("'\"text\"'", "text"),
    ("'[1, 2.5]'", [1, 2.5]),
    ("NULL", None),
]


def test_version_6_keeps_what_every_json_value_read_back_as(db, stored):
    old_database(db, 5)
    with sqlite3.connect(db) as con:
        for number, (literal, _) in enumerate(NUMERIC_CELLS):
            con.execute(f"INSERT INTO config (key, value) VALUES ('k{number}', {literal})")
            con.execute(f"INSERT INTO metrics (id, pipeline_id, kind, result) VALUES ({100 + number}, 3, 'x', {literal})")
    con.close()
    assert {kind for (kind,) in stored("SELECT typeof(value) FROM config")} == {"integer", "real", "text", "null"}
    models.get_session()
    with models.get_session() as session:
        for number, (_, expected) in enumerate(NUMERIC_CELLS):
            for value in (models.Config.get(session, f"k{number}"), session.get(models.MetricsRecord, 100 + number).result):
                assert value == expected and type(value) is type(expected), (number, value)
        # From now on the texts are kept: a float stays a float.
        models.Config.set(session, "k1", 2.0)
        session.expire_all()
        assert models.Config.get(session, "k1") == 2.0 and type(models.Config.get(session, "k1")) is float
    assert {kind for (kind,) in stored("SELECT typeof(value) FROM config")} == {"text", "null"}
    # Rows, ids and the metric rows' pipeline keep their values.
    assert stored("SELECT id, pipeline_id, kind FROM metrics WHERE id < 100") == [(1, 3, "computed")]


def test_version_6_keeps_extra_columns_indexes_triggers_and_views(db, stored):
    old_database(db, 5)
    with sqlite3.connect(db) as con:
        con.execute("ALTER TABLE metrics ADD COLUMN note VARCHAR")
        con.execute("UPDATE metrics SET note = 'kept'")
        con.execute("CREATE INDEX my_metrics_kind ON metrics (kind)")
        con.execute("CREATE TABLE audit (what VARCHAR)")
        con.execute("CREATE TRIGGER my_metrics_audit AFTER INSERT ON metrics BEGIN "
                    "INSERT INTO audit VALUES (new.kind); END")
        con.execute("CREATE VIEW my_results AS SELECT kind, result FROM metrics")
    con.close()
    models.get_session()
    assert columns(stored, "metrics") == ["id", "pipeline_id", "kind", "result", "note"]
    assert stored("SELECT kind, result, note FROM metrics") == [("computed", '{"accuracy": 0.5}', "kept")]
    assert stored("SELECT * FROM my_results") == [("computed", '{"accuracy": 0.5}')]
    assert {name for (name,) in stored("SELECT name FROM sqlite_master WHERE tbl_name = 'metrics'")} == {
        "metrics", "ix_metrics_id", "my_metrics_kind", "my_metrics_audit"}
    with sqlite3.connect(db) as con:
        con.execute("INSERT INTO metrics (kind) VALUES ('new')")
    con.close()
    assert stored("SELECT what FROM audit") == [("new",)]


def test_more_than_one_version_row_fails_and_changes_nothing(db, stored):
    old_database(db, 1)
    with sqlite3.connect(db) as con:
        con.execute("INSERT INTO schema_version VALUES (2)")
    con.close()
    before = contents(stored)
    with pytest.raises(sqlalchemy.exc.MultipleResultsFound):
        models.get_session()
    assert contents(stored) == before


def break_version_2(con):
    # The second table of version 2 is a view: the ALTERs of the project table succeed, the
    # one of the pipeline view fails.
    con.execute("ALTER TABLE pipeline RENAME TO pipeline_rows")
    con.execute("CREATE VIEW pipeline AS SELECT * FROM pipeline_rows")


def mend_version_2(con):
    con.execute("DROP VIEW pipeline")
    con.execute("ALTER TABLE pipeline_rows RENAME TO pipeline")


def break_version_6(con):
    # The config and project tables are rebuilt before the pipeline table's rebuild fails.
    con.execute("CREATE TABLE _rebuilt_pipeline (x INTEGER)")


def mend_version_6(con):
    con.execute("DROP TABLE _rebuilt_pipeline")


@pytest.mark.parametrize("version, break_step, mend, error", [
    (1, break_version_2, mend_version_2, "view"),
    (5, break_version_6, mend_version_6, "already exists"),
])
def test_a_step_that_fails_half_way_leaves_the_database_as_it_was_and_is_tried_again(
        db, stored, version, break_step, mend, error):
    old_database(db, version)
    with sqlite3.connect(db) as con:
        break_step(con)
    con.close()
    before = contents(stored)
    with pytest.raises(sqlalchemy.exc.OperationalError, match=error):
        models.get_session()
    assert contents(stored) == before and models._session is None
    with sqlite3.connect(db) as con:
        mend(con)
    con.close()
    models.get_session()
    assert stored("SELECT * FROM schema_version") == [(SCHEMA_VERSION,)]
    assert_current_form(stored)


def test_the_steps_skip_what_is_there(db, stored):
    old_database(db, 5)
    models.get_session()
    before = contents(stored)
    engine = models.get_engine()
    with engine.begin() as connection:
        for version in range(2, SCHEMA_VERSION + 1):
            assert getattr(migrate, f"migrate_version_{version}")(connection) is None
    assert contents(stored) == before
    assert stored("SELECT * FROM config") == [("uuid", f'"{OLD_UUID}"')]
    assert migrate.LATEST_SCHEMA_VERSION == SCHEMA_VERSION


CHILD = textwrap.dedent("""
    import os, sys, time
    from zorv_core.db import models
    models.set_dsn("sqlite:///" + sys.argv[1])
    print("ready", flush=True)
    while not os.path.exists(sys.argv[2]):
        time.sleep(0.001)
    with models.get_session() as session:
        print(session.query(models.SchemaVersion).one().version, flush=True)
""")


def test_two_processes_opening_a_fresh_file_at_once_both_succeed(db, tmp_path, stored):
    go = tmp_path / "go"
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(db), str(go)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(2)]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    go.touch()
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        assert out == f"{SCHEMA_VERSION}\n"
    assert stored("SELECT * FROM schema_version") == [(SCHEMA_VERSION,)]
    assert stored("SELECT username FROM user") == [("demo",)]
    assert stored("SELECT name, owner_id FROM project") == [("Default Project", 1)]
    assert len(stored("SELECT * FROM config WHERE key = 'uuid'")) == 1


@pytest.mark.parametrize("name", ["migrate"] + [f"migrate_version_{v}" for v in range(2, SCHEMA_VERSION + 1)])
def test_help_shows_the_signature_once(name):
    function = getattr(migrate, name)
    lines = [line.lstrip(" |") for line in help_page(function).splitlines()]
    assert [line for line in lines if line.startswith(name + "(")] == [name + str(inspect.signature(function))]
    assert not re.match(r"\w+\(", function.__doc__)
