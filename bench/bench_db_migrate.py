"""Time of the database's first session: migrating an old database, and setting up a new one.

    PYTHONPATH=build python bench/bench_db_migrate.py [--pipelines 10000] [--metrics 100000] [--repeat 7]

- migrate v1: the first get_session() of a process on a version-1 database with --pipelines
  pipeline rows and --metrics metric rows (engine, missing tables, the four upgrade steps, all in
  one transaction), against the same statements sent through plain sqlite3 (BEGIN IMMEDIATE,
  CREATE TABLE and CREATE INDEX of the missing tables, the six ALTERs, the identifier, the four
  version updates, COMMIT). Target: 1.2x or less.
- fresh: the first get_session() of a process on a database file that does not exist yet.

Each run is a fresh interpreter working on its own copy of the database, and times only the
call (the package import is not counted; SQLAlchemy's mapper set-up, done at the first query of
a process, is). The median of --repeat runs is shown.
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

# What the plain sqlite3 side sends: the statements the migration of a version-1 database runs.
PLAIN_MIGRATION = """
import json, sqlite3, sys, time, uuid
path = sys.argv[1]
start = time.perf_counter()
con = sqlite3.connect(path, isolation_level=None)
con.execute("BEGIN IMMEDIATE")
for statement in [
    "CREATE TABLE datasetloader (id INTEGER NOT NULL, label VARCHAR, test_splits JSON, data_pipeline_id INTEGER, "
    "PRIMARY KEY (id), FOREIGN KEY(data_pipeline_id) REFERENCES pipeline (id) ON DELETE CASCADE)",
    "CREATE INDEX ix_datasetloader_id ON datasetloader (id)",
    "CREATE TABLE biasparams (id INTEGER NOT NULL, dataloader_id INTEGER, protected JSON, privileged JSON, "
    "unprivileged JSON, positive_outcome_label VARCHAR, negative_outcome_label VARCHAR, PRIMARY KEY (id), "
    "FOREIGN KEY(dataloader_id) REFERENCES datasetloader (id))",
    "CREATE TABLE datasetrecord (id INTEGER NOT NULL, name VARCHAR, kind VARCHAR(8), loader_id INTEGER, "
    "PRIMARY KEY (id), FOREIGN KEY(loader_id) REFERENCES datasetloader (id))",
]:
    con.execute(statement)
con.execute("SELECT version FROM schema_version").fetchall()
for version, statements in [
    (2, ["ALTER TABLE project ADD COLUMN initial_pipeline_id INT",
         "ALTER TABLE project ADD COLUMN final_pipeline_id INT",
         "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB"]),
    (3, ["ALTER TABLE project ADD COLUMN kpis JSON"]),
    (4, []),
    (5, ["ALTER TABLE pipeline ADD COLUMN issues_summary JSON",
         "ALTER TABLE pipeline ADD COLUMN profiler_top5 JSON"]),
]:
    for statement in statements:
        con.execute(statement)
    if version == 4:
        con.execute("INSERT INTO config (key, value) VALUES ('uuid', ?)", (json.dumps(str(uuid.uuid1())),))
    con.execute("UPDATE schema_version SET version = ? WHERE version = ?", (version, version - 1))
con.execute("COMMIT")
con.close()
print(json.dumps(time.perf_counter() - start))
"""

ZORV_FIRST_SESSION = """
import json, sys, time
from zorv_core.db import models
models.set_dsn("sqlite:///" + sys.argv[1])
start = time.perf_counter()
with models.get_session() as session:
    version = session.query(models.SchemaVersion).one().version
elapsed = time.perf_counter() - start
assert version == 5, version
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


def timed(code, path):
    env = dict(os.environ, XDG_DATA_HOME=os.path.dirname(path))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), path], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def median_ms(code, template, folder, repeat):
    times = []
    for run in range(repeat):
        path = os.path.join(folder, f"run{run}.db")
        if template:
            shutil.copyfile(template, path)
        times.append(timed(code, path))
        os.remove(path)
    return 1000 * statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pipelines", type=int, default=10_000)
    parser.add_argument("--metrics", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        template = os.path.join(folder, "version1.db")
        build_version_1(template, args.pipelines, args.metrics)
        size = os.path.getsize(template) / 2**20
        zorv = median_ms(ZORV_FIRST_SESSION, template, folder, args.repeat)
        plain = median_ms(PLAIN_MIGRATION, template, folder, args.repeat)
        fresh = median_ms(ZORV_FIRST_SESSION, None, folder, args.repeat)
    print(f"version-1 database: {args.pipelines} pipelines, {args.metrics} metric rows, {size:.1f} MiB")
    print(f"{'case':<44}{'median ms':>10}")
    print(f"{'migrate v1: zorv_core first get_session()':<44}{zorv:>10.1f}")
    print(f"{'migrate v1: same statements, plain sqlite3':<44}{plain:>10.1f}")
    print(f"{'ratio':<44}{zorv / plain:>10.2f}x")
    print(f"{'fresh database: first get_session()':<44}{fresh:>10.1f}")


if __name__ == "__main__":
    main()
