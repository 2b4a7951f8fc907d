"""Time of the database's first session: migrating an old database, and setting up a new one.

    PYTHONPATH=build-rel python bench/bench_db_migrate.py [--pipelines 10000] [--metrics 100000] [--repeat 9]

The old database is at version 1 with --pipelines pipeline rows and --metrics metric rows. The
baseline sends the statements the migration sends (recorded from one run: BEGIN IMMEDIATE, the
checks for tables and columns, CREATE TABLE and CREATE INDEX of the missing tables, the six
ALTERs, the identifier, the rebuild of the four tables with JSON columns, the five version
updates) through plain sqlite3, with the same SQL function for the rebuild's copy of JSON cells
that an old file holds as numbers, then COMMIT. Target: 1.2x or less.

- migrate(): the migration alone, in a process whose engine exists and whose record classes
  are set up (what every process that uses the database pays once anyway);
- first get_session(): everything the first session request of a process does on that file:
  creating the engine (which loads SQLAlchemy's SQLite dialect), setting up the record classes
  at the first query, and the migration;
- fresh database: the first get_session() on a file that does not exist yet (tables, version
  row, default user and project, identifier).

Each run is a fresh interpreter working on its own copy of the database and times only the
call, not the package import. The median of --repeat runs is shown; on a disk that syncs, one
commit is most of every figure.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import textwrap

VERSION_1_DDL = """
CREATE TABLE schema_version (version INTEGER NOT NULL, PRIMARY KEY (version));
CREATE TABLE config ("key" VARCHAR NOT NULL, value JSON, PRIMARY KEY ("key"));
CREATE TABLE user (id INTEGER NOT NULL, username VARCHAR, password VARCHAR, full_name VARCHAR,
    is_active BOOLEAN DEFAULT 'true', roles VARCHAR, PRIMARY KEY (id));
CREATE INDEX ix_user_id ON user (id);
CREATE TABLE project (id INTEGER NOT NULL, name VARCHAR, owner_id INTEGER, created_date DATETIME,
    end_date DATETIME, PRIMARY KEY (id), FOREIGN KEY(owner_id) REFERENCES user (id));
CREATE INDEX ix_project_id ON project (id);
CREATE TABLE pipeline (id INTEGER NOT NULL, name VARCHAR, type VARCHAR, state VARCHAR(8),
    created_date DATETIME, start_date DATETIME, last_modified_date DATETIME, project_id INTEGER,
    algorithm_class VARCHAR, parent_id INTEGER, PRIMARY KEY (id),
    FOREIGN KEY(project_id) REFERENCES project (id), FOREIGN KEY(parent_id) REFERENCES pipeline (id));
CREATE INDEX ix_pipeline_id ON pipeline (id);
CREATE TABLE metrics (id INTEGER NOT NULL, pipeline_id INTEGER, kind VARCHAR, result JSON,
    PRIMARY KEY (id), FOREIGN KEY(pipeline_id) REFERENCES pipeline (id));
CREATE INDEX ix_metrics_id ON metrics (id);
INSERT INTO schema_version VALUES (1);
INSERT INTO user (id, username) VALUES (1, 'demo');
INSERT INTO project (id, name, owner_id, created_date) VALUES (1, 'Default Project', 1, '2020-01-01 00:00:00');
"""

# The statements the migration sends, with their parameters, recorded on a copy of the database.
RECORD_STATEMENTS = """
import json, sys
import sqlalchemy
from zorv_core.db import models
models.set_dsn("sqlite:///" + sys.argv[1])
sent = []
sqlalchemy.event.listen(models.get_engine(), "before_cursor_execute",
                        lambda conn, cursor, statement, parameters, *rest: sent.append([statement, list(parameters)]))
models.get_session()
print(json.dumps(sent))
"""

# The same statements through plain sqlite3, in one transaction.
PLAIN_MIGRATION = """
import json, math, sqlite3, sys, time

def json_text_of_number(value):
    if isinstance(value, float):
        return ("1e999" if value > 0 else "-1e999") if math.isinf(value) else repr(value)
    return str(value) if isinstance(value, int) else value

path, statements = sys.argv[1], json.loads(sys.argv[2])
start = time.perf_counter()
con = sqlite3.connect(path, isolation_level=None)
con.create_function("zorv_json_text_of_number", 1, json_text_of_number)
for statement, parameters in statements:
    con.execute(statement, parameters).fetchall()
con.execute("COMMIT")
con.close()
print(json.dumps(time.perf_counter() - start))
"""

ZORV_MIGRATE = """
import json, sys, time
import sqlalchemy
from zorv_core.db import migrate, models
models.set_dsn("sqlite:///" + sys.argv[1])
engine = models.get_engine()
engine.connect().close()  # the dialect is set up at the first connection
sqlalchemy.orm.configure_mappers()
registry = sqlalchemy.orm.scoped_session(sqlalchemy.orm.sessionmaker(bind=engine))
start = time.perf_counter()
migrate.migrate(engine, registry)
elapsed = time.perf_counter() - start
with registry() as session:
    assert session.query(models.SchemaVersion).one().version == migrate.LATEST_SCHEMA_VERSION
print(json.dumps(elapsed))
"""

ZORV_FIRST_SESSION = """
import json, sys, time
from zorv_core.db import migrate, models
models.set_dsn("sqlite:///" + sys.argv[1])
start = time.perf_counter()
with models.get_session() as session:
    version = session.query(models.SchemaVersion).one().version
elapsed = time.perf_counter() - start
assert version == migrate.LATEST_SCHEMA_VERSION, version
print(json.dumps(elapsed))
"""


def build_version_1(path, pipelines, metrics):
    con = sqlite3.connect(path)
    con.executescript(VERSION_1_DDL)
    con.executemany(
        "INSERT INTO pipeline (id, name, type, state, created_date, project_id, algorithm_class) "
        "VALUES (?, ?, 'data', 'COMPLETE', '2020-01-01 00:00:00', 1, 'RandomForest')",
        ((i, f"DataPipeline{i:05d}") for i in range(1, pipelines + 1)))
    con.executemany(
        "INSERT INTO metrics (pipeline_id, kind, result) VALUES (?, 'computed', ?)",
        ((1 + i % pipelines, json.dumps({"accuracy": (i % 997) / 997})) for i in range(metrics)))
    con.commit()
    con.close()


def timed(code, path, *args):
    env = dict(os.environ, XDG_DATA_HOME=os.path.dirname(path))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), path, *args], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def median_ms(cases, template, folder, repeat):
    """The median time of each case's code, the cases taking turns so that each sees the same
    load on the machine. A case's code runs on a copy of `template`, or on a missing file."""
    times = {name: [] for name, *_ in cases}
    for run in range(repeat):
        for name, code, from_template, *args in cases:
            path = os.path.join(folder, f"run{run}.db")
            if from_template:
                shutil.copyfile(template, path)
            times[name].append(timed(code, path, *args))
            os.remove(path)
    return {name: 1000 * statistics.median(values) for name, values in times.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pipelines", type=int, default=10_000)
    parser.add_argument("--metrics", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        template = os.path.join(folder, "version1.db")
        build_version_1(template, args.pipelines, args.metrics)
        size = os.path.getsize(template) / 2**20
        recording = os.path.join(folder, "record.db")
        shutil.copyfile(template, recording)
        statements = json.dumps(timed(RECORD_STATEMENTS, recording))
        os.remove(recording)
        medians = median_ms([("plain", PLAIN_MIGRATION, True, statements), ("migrate", ZORV_MIGRATE, True),
                             ("first", ZORV_FIRST_SESSION, True), ("fresh", ZORV_FIRST_SESSION, False)],
                            template, folder, args.repeat)
    plain, alone, first, fresh = (medians[name] for name in ("plain", "migrate", "first", "fresh"))
    print(f"version-1 database: {args.pipelines} pipelines, {args.metrics} metric rows, {size:.1f} MiB")
    print(f"{'case':<48}{'median ms':>10}{'vs plain':>10}")
    print(f"{'migrate v1: same statements, plain sqlite3':<48}{plain:>10.1f}")
    print(f"{'migrate v1: migrate()':<48}{alone:>10.1f}{alone / plain:>9.2f}x")
    print(f"{'migrate v1: first get_session()':<48}{first:>10.1f}{first / plain:>9.2f}x")
    print(f"{'fresh database: first get_session()':<48}{fresh:>10.1f}")


if __name__ == "__main__":
    main()
