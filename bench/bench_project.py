"""Cost of a project's pipeline lookups and KPI updates against the plain database work they do.

    PYTHONPATH=build-rel python bench/bench_project.py [--pipelines 1000] [--records 1000] [--repeat 7]

Reopening: a project with --pipelines stored pipelines (each a pipeline with a few steps, recorded
as users record them). Timed: `project.get_all_data_pipelines()` of a handle made afresh, against
one query of the project's stored forms plus `pickle.loads` of each row, decompressed, in the same
session.
Target: <= 1.1x.

KPI update: a project whose KPI map holds --records earlier data pipeline records and that has an
initial pipeline. Timed: one `update_kpis` with a data pipeline record (it learns whether the
project has an initial pipeline, compares, and stores the whole map), against `json.dumps` of the
map plus one UPDATE of the project row and a commit. Target: <= 1.5x.

Current project: 200 constructions of `DataPipeline(loader, record_to_db=False)` on the bundled
sample, each of which hands out the current project (checked against the file in use), against
the same with the project given. Target: <= 1.05x. The cost of one `get_current_project()` is
shown beside.

Stored size: the bytes the database keeps of a pipeline under a project whose KPI map holds
--records data pipeline records (the pipeline's pickled project handle among them), and of
`pickle.dumps` of that handle.

Each side runs --repeat times, alternating; the medians are shown.
"""
import argparse
import json
import logging
import os
import pickle
import statistics
import tempfile
import time
import zlib

# The package makes its data folder when it is imported: the benchmark's goes to a temporary one.
os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zorv-bench-data-")

import sqlalchemy  # noqa: E402

import zorv_core  # noqa: E402
from zorv_core.db.models import PipelineRecord, get_session  # noqa: E402
from zorv_core.pipeline import Pipeline, Step  # noqa: E402


class Note(Step):
    """A step that writes one entry."""

    def __init__(self, key):
        self.key = key

    def execute(self, log, pipeline, **kwargs):
        setattr(pipeline.store, self.key, 1)


def record(i):
    return {"pipeline_id": i, "pipeline_name": f"Run {i}", "nr_issues_tested": 0, "nr_issues_found": 0,
            "percentage_fn_privileged": 30.0 + i % 7, "percentage_fn_unprivileged": 40.0 + i % 5,
            "diff_priv_unpriv_due_mislabel": float(i % 11), "nr_customers_mislabeled_due_bias": 12.5,
            "additional_good_customers_potential_gain": 4.25, "decrease_in_diff_priv_unpriv_due_mislabel": 0,
            "decrease_in_nr_customers_mislabeled_due_bias": 0, "percentage_capture_additional_good_customers": 0}


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(name, ours, baseline, repeat, target):
    a, b = [], []
    for _ in range(repeat):
        a.append(timed(ours))
        b.append(timed(baseline))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name}: {ma * 1e3:.1f} ms vs {mb * 1e3:.1f} ms baseline: {ma / mb:.2f}x (target <= {target}x)")


def bench_reopen(count, repeat):
    project = zorv_core.Project("Reopen")
    for i in range(count):
        Pipeline(name=f"P{i}", project=project, steps=[Note("a"), Note("b"), Note("c")])
    project_id = project.id

    def ours():
        assert len(zorv_core.Project("Reopen", project_id).get_all_data_pipelines()) == count

    def baseline():
        with get_session() as session:
            rows = session.query(PipelineRecord.raw_pipeline).filter(PipelineRecord.project_id == project_id).all()
            assert len([pickle.loads(zlib.decompress(raw)) for (raw,) in rows]) == count

    compare(f"Reopening a project with {count} stored pipelines", ours, baseline, repeat, 1.1)


def bench_update(count, repeat):
    project = zorv_core.Project("KPIs")
    Pipeline(name="Initial", project=project, steps=[Note("a")])
    project.kpis["data_pipeline_kpis"].extend(record(i) for i in range(count))
    project.update_kpis()

    def ours():
        project.update_kpis(types_pipeline_run=["data pipeline"], nr_pipelines_run=1,
                            data_pipeline_kpis=record(count))
        project.kpis["data_pipeline_kpis"].pop()

    def baseline():
        text = json.dumps(project.kpis)
        with get_session() as session:
            session.execute(sqlalchemy.text("UPDATE project SET kpis = :kpis WHERE id = :id"),
                            {"kpis": text, "id": project.id})
            session.commit()

    compare(f"One update_kpis with {count} earlier records", ours, baseline, repeat, 1.5)


def bench_stored_size(count):
    project = zorv_core.Project("Sizes")
    project.kpis["data_pipeline_kpis"].extend(record(i) for i in range(count))
    project.update_kpis()
    Pipeline(name="Sized", project=project, steps=[Note("a")])
    with get_session() as session:
        [(size,)] = session.execute(
            sqlalchemy.text("SELECT length(raw_pipeline) FROM pipeline WHERE name = 'Sized'")).all()
    print(f"A stored pipeline under a project with {count} records: {size} bytes; "
          f"the pickled project handle: {len(pickle.dumps(project))} bytes")


def bench_current_project(repeat):
    project = zorv_core.get_current_project()
    data = zorv_core.load_sample("adult").iloc[:1500]
    params = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
    loader = zorv_core.dataset_loader_from_pandas(
        data, label="income", bias_params=params,
        transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])
    # The file's stamp tells it from a file made anew once the file is a little older.
    time.sleep(0.2)

    def ours():
        for _ in range(200):
            zorv_core.DataPipeline(loader, record_to_db=False)

    def baseline():
        for _ in range(200):
            zorv_core.DataPipeline(loader, project=project, record_to_db=False)

    logging.disable(logging.WARNING)
    compare("200 unrecorded data pipelines under the current project", ours, baseline, repeat, 1.05)
    logging.disable(logging.NOTSET)
    calls = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(10000):
            zorv_core.get_current_project()
        calls.append((time.perf_counter() - start) / 10000)
    print(f"get_current_project(): {statistics.median(calls) * 1e6:.2f} us a call")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pipelines", type=int, default=1000)
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    bench_reopen(args.pipelines, args.repeat)
    bench_update(args.records, args.repeat)
    bench_stored_size(args.records)
    bench_current_project(args.repeat)


if __name__ == "__main__":
    main()
