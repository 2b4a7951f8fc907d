"""Time of the dashboard object tree of a project against a hand-written eager query.

    PYTHONPATH=build-rel python bench/bench_saas_serialize.py [--pipelines 200] [--metrics 20] [--repeat 7]

The project has --pipelines pipelines with --metrics metric rows each, one loader with bias
parameters per pipeline, and every second pipeline the child of the one before. Each run starts
in a fresh session (nothing loaded) and builds the tree of the project row.

- create_object_tree: the library's generic builder (record classes inspected, rows loaded
  level by level with selectinload);
- baseline: one hand-written query with the project's whole graph as selectinload options and
  dictionaries built with the columns and links written out, giving the same tree.

Runs alternate between the two, each after a garbage collection; the median of --repeat runs
is shown with the ratio (target 1.5x or less), and the number of
statements each builds with for 20 pipelines and for --pipelines pipelines.
"""
import argparse
import gc
import os
import statistics
import tempfile
import time

# The package makes its data folder at import: a temporary one, not the user's.
FOLDER = tempfile.mkdtemp(prefix="zorv-bench-tree-")
os.environ["XDG_DATA_HOME"] = FOLDER

import sqlalchemy  # noqa: E402
from sqlalchemy.orm import selectinload  # noqa: E402

from zorv_core.db import models
from zorv_core.db.models import (BiasParamsRecord, DatasetLoaderRecord, MetricsRecord, PipelineRecord,
                                 ProjectRecord, User)
from zorv_core.pipeline import PipelineState
from zorv_core.saas.serialize import create_object_tree

COLUMNS = {
    "project": ("id", "name", "owner_id", "created_date", "end_date", "kpis", "initial_pipeline_id",
                "final_pipeline_id"),
    "pipeline": ("id", "name", "type", "state", "created_date", "start_date", "last_modified_date", "project_id",
                 "algorithm_class", "raw_pipeline", "issues_summary", "profiler_top5", "parent_id"),
    "metrics": ("id", "pipeline_id", "kind", "result"),
    "datasetloader": ("id", "label", "test_splits", "data_pipeline_id"),
    "biasparams": ("id", "dataloader_id", "protected", "privileged", "unprivileged", "positive_outcome_label",
                   "negative_outcome_label"),
}
SINGLE = {"project": ("owner", "initial_pipeline", "final_pipeline"), "pipeline": ("project", "parent"),
          "metrics": ("pipeline",), "datasetloader": ("data_pipeline",), "biasparams": ("dataloader",)}
MANY = {"project": ("data_pipelines",), "pipeline": ("metrics", "children", "datasets"),
        "datasetloader": ("bias_params",)}


def make_project(session, pipelines, metrics):
    project = ProjectRecord(name=f"bench-{pipelines}", owner=User.get_current_user(session), kpis={"k": 1})
    session.add(project)
    previous = None
    for i in range(pipelines):
        pipeline = PipelineRecord(name=f"p{i}", type="data", project=project, state=PipelineState.COMPLETE,
                                  raw_pipeline=b"x" * 200, algorithm_class="RF",
                                  parent=previous if i % 2 else None)
        session.add(pipeline)
        for k in range(metrics):
            session.add(MetricsRecord(pipeline=pipeline, kind="computed", result={"accuracy": k / 7}))
        loader = DatasetLoaderRecord(label="y", test_splits=[0.6, 0.2, 0.2], data_pipeline=pipeline)
        session.add(loader)
        session.add(BiasParamsRecord(dataloader=loader, protected="sex", privileged=["m"], unprivileged=["f"],
                                     positive_outcome_label="1", negative_outcome_label="0"))
        previous = pipeline
    session.commit()
    return project.id


def value(raw):
    if isinstance(raw, PipelineState):
        return raw.value
    return raw.isoformat() if hasattr(raw, "isoformat") else raw


def row_data(table, row):
    data = {}
    for name in COLUMNS[table]:
        raw = getattr(row, name)
        if not isinstance(raw, bytes):
            data[name] = value(raw)
    for name in SINGLE[table]:
        related = getattr(row, name)
        if related is not None:
            data[name] = {"__tablename__": related.__tablename__, "id": related.id}
    for name in MANY.get(table, ()):
        data[name] = [{"__tablename__": related.__tablename__, "id": related.id} for related in getattr(row, name)]
    return data


def baseline(session, project_id):
    pipelines = selectinload(ProjectRecord.data_pipelines)
    project = (session.query(ProjectRecord).filter(ProjectRecord.id == project_id)
               .options(selectinload(ProjectRecord.owner), pipelines.selectinload(PipelineRecord.metrics),
                        pipelines.selectinload(PipelineRecord.children),
                        pipelines.selectinload(PipelineRecord.datasets)
                        .selectinload(DatasetLoaderRecord.bias_params))
               .one())
    tree = {"project": {project.id: row_data("project", project)}, "pipeline": {}, "metrics": {},
            "datasetloader": {}, "biasparams": {}}
    for pipeline in project.data_pipelines:
        tree["pipeline"][pipeline.id] = row_data("pipeline", pipeline)
        for metric in pipeline.metrics:
            tree["metrics"][metric.id] = row_data("metrics", metric)
        for loader in pipeline.datasets:
            tree["datasetloader"][loader.id] = row_data("datasetloader", loader)
            for params in loader.bias_params:
                tree["biasparams"][params.id] = row_data("biasparams", params)
    return tree


def library(session, project_id):
    return create_object_tree(session.get(ProjectRecord, project_id))


def sorted_tree(tree):
    return {table: {id: dict(sorted(row.items())) for id, row in sorted(rows.items())}
            for table, rows in sorted(tree.items())}


def run(build, project_id, counter=None):
    models.close_session()
    gc.collect()
    with models.get_session() as session:
        start = time.perf_counter()
        if counter is not None:
            counter[0] = 0
        tree = build(session, project_id)
        return time.perf_counter() - start, tree


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pipelines", type=int, default=200)
    parser.add_argument("--metrics", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    models.set_dsn(f"sqlite:///{os.path.join(FOLDER, 'zorv.db')}")
    with models.get_session() as session:
        projects = {n: make_project(session, n, args.metrics) for n in sorted({20, args.pipelines})}
    counter = [0]
    sqlalchemy.event.listen(models.get_engine(), "before_cursor_execute",
                            lambda *a, **k: counter.__setitem__(0, counter[0] + 1))

    big = projects[args.pipelines]
    _, ours = run(library, big)
    _, theirs = run(baseline, big)
    assert sorted_tree(ours) == sorted_tree(theirs), "the two trees differ"

    # Interleaved, so a change of the machine's load reaches both alike.
    samples = {"create_object_tree": [], "baseline": []}
    for _ in range(args.repeat):
        for name, build in (("create_object_tree", library), ("baseline", baseline)):
            samples[name].append(run(build, big)[0])
    times = {name: statistics.median(values) for name, values in samples.items()}
    print(f"{args.pipelines} pipelines x {args.metrics} metrics, median of {args.repeat}:")
    for name, seconds in times.items():
        print(f"  {name:20s} {seconds * 1000:8.1f} ms")
    print(f"  ratio                {times['create_object_tree'] / times['baseline']:8.2f}x")
    for name, build in (("create_object_tree", library), ("baseline", baseline)):
        counts = []
        for n in sorted(projects):
            run(build, projects[n], counter)
            counts.append(f"{n} pipelines: {counter[0]}")
        print(f"  statements of {name}: " + ", ".join(counts))


if __name__ == "__main__":
    main()
