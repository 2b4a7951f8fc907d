"""Time and peak memory of one dashboard object tree on a database with real stored pipelines.

    PYTHONPATH=build-rel python bench/bench_saas_tree.py [--rounds 20] [--repeat 3]
    PYTHONPATH=build-rel python bench/bench_saas_tree.py --pickle-mb 20 --pipelines 80
    PYTHONPATH=build-rel python bench/bench_saas_tree.py --data-home DIR ...

The first form runs --rounds main-road rounds of the quick-start (a data pipeline on the bundled
sample, then an identify, a repair and a debias pipeline, the debias one run) into a fresh
database, logged out, in a child interpreter. The second makes an equivalent database directly:
--pipelines pipeline rows in one project, each with a pickled form of --pickle-mb MiB and a few
metric rows. With --data-home the database is made in DIR (the data folder of XDG_DATA_HOME=DIR)
and kept there, and a database already there is measured as it is, so builds can be compared
on one database; without it, a temporary folder is used and removed.

Then, each time in a new interpreter (so the peak is the tree's own), the tree of the project is
built from a fresh session as the dashboard client builds it for a stored record: the time of
create_object_tree, the growth of the process's peak resident memory over its size before the
call, the size of the JSON body, and how many pipeline rows had their pickled form loaded.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import sqlite3
import textwrap

ROUNDS = """
import zorv_core

data = zorv_core.load_sample("adult")
params = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                              positive_outcome_label=">50K", negative_outcome_label="<=50K")
for round in range({rounds}):
    loader = zorv_core.dataset_loader_from_pandas(
        data, label="income", bias_params=params,
        transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])
    pipeline = zorv_core.DataPipeline(loader)
    pipeline.run()
    identify = zorv_core.IdentifyBiasSources(pipeline)
    repair = zorv_core.RepairResamplePipeline(pipeline)
    debias = zorv_core.DebiasPipeline(pipeline, identify_pipeline=identify, repair_pipeline=repair)
    debias.run()
    print(f"round {{round + 1}}: {{debias.state.name}}", flush=True)
"""

SYNTHETIC = """
import os
from zorv_core.db import models
from zorv_core.db.models import MetricsRecord, PipelineRecord, ProjectRecord
from zorv_core.pipeline import PipelineState

with models.get_session() as session:
    project = session.get(ProjectRecord, 1)
    for i in range({pipelines}):
        pipeline = PipelineRecord(name=f"p{{i}}", type="data", project=project, state=PipelineState.COMPLETE,
                                  raw_pipeline=os.urandom({pickle_bytes}), algorithm_class="RF")
        session.add(pipeline)
        for k in range(10):
            session.add(MetricsRecord(pipeline=pipeline, kind="computed", result={{"accuracy": k / 7}}))
        session.commit()
"""

MEASURE = """
import json, resource, sys, time
import sqlalchemy
from zorv_core.db import models
from zorv_core.db.models import PipelineRecord, ProjectRecord
from zorv_core.saas.serialize import create_object_tree

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

with models.get_session() as session:
    project = session.get(ProjectRecord, 1)
    before = rss()
    start = time.perf_counter()
    tree = create_object_tree(project)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    loaded = sum(1 for row in session.identity_map.values()
                 if isinstance(row, PipelineRecord) and "raw_pipeline" in sqlalchemy.inspect(row).dict)
    body = len(json.dumps({"record": tree, "token": None}))
    print(f"{seconds} {max(0, peak - before)} {body} {len(tree['pipeline'])} {loaded}")
"""


def child(code, env):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    if proc.returncode:
        sys.exit(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--pickle-mb", type=float, default=0)
    parser.add_argument("--pipelines", type=int, default=80)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--data-home")
    args = parser.parse_args()

    folder = args.data_home or tempfile.mkdtemp(prefix="zorv-bench-tree-")
    try:
        measure(args, folder)
    finally:
        if not args.data_home:
            shutil.rmtree(folder, ignore_errors=True)


def measure(args, folder):
    env = dict(os.environ, XDG_DATA_HOME=folder)
    path = os.path.join(folder, "zorv_core", "zorv.db")
    if os.path.exists(path):
        made = f"the database in {folder}"
    elif args.pickle_mb:
        child(SYNTHETIC.format(pipelines=args.pipelines, pickle_bytes=int(args.pickle_mb * 2**20)), env)
        made = f"{args.pipelines} pipelines with {args.pickle_mb:g} MiB pickles"
    else:
        child(ROUNDS.format(rounds=args.rounds), env)
        made = f"{args.rounds} main-road rounds"

    con = sqlite3.connect(path)
    pickles, largest = con.execute("SELECT sum(length(raw_pipeline)), max(length(raw_pipeline)) FROM pipeline").fetchone()
    con.close()
    print(f"{made}: database {os.path.getsize(path) / 2**20:.1f} MiB, pickles {(pickles or 0) / 2**20:.1f} MiB "
          f"(largest {(largest or 0) / 2**20:.2f} MiB)")
    for _ in range(args.repeat):
        seconds, peak, body, pipelines, loaded = child(MEASURE, env).split()
        print(f"  tree of the project: {float(seconds) * 1000:9.1f} ms, peak +{int(peak) / 2**20:8.1f} MiB, "
              f"body {int(body) / 2**20:.2f} MiB, {pipelines} pipelines, {loaded} pickles loaded")


if __name__ == "__main__":
    main()
