"""Cost of recording pipelines in the database, and the size of the database they make.

    PYTHONPATH=build-rel python bench/bench_db_handlers.py [--pipelines 300] [--repeat 5] [--size-pipelines 300]
        [--size-roads 20]

Recording: --pipelines data pipelines on the bundled sample's loader, each built and run once with
one step that writes a run's metric results (two "computed", one "diff", two "protected"), while
logged out of the dashboard:

- recorded: the pipelines as users build them; the persistence handlers store each one at its
  construction (pickled form, loader and bias-parameter rows, the project's initial pipeline) and
  again at the end of its run (dates, state, metric rows, issue summary and profile);
- baseline: the same pipelines built unrecorded, with plain SQLAlchemy code doing the same work
  around each: the same pickling (the stored form, written out in Python as a pickler that leaves
  out data sets, model fits and steps' rows), the same inserts and updates through the same record
  classes, the same two commits per pipeline, on an engine and session factory of its own;
- unrecorded: the pipelines alone, to show what the persistence itself costs on each side.

Target: recorded / baseline <= 1.2. Both sides run twice: as users run them, where each commit
waits for the disk, and with SQLite's synchronous mode off on both engines, which shows the
difference in the work the two do in the process. Each repetition works on fresh database files (migrated
before the clock starts); the median of --repeat repetitions is shown, the two sides alternating.
The dashboard client does not send yet, so logged out its hand-off costs one attribute lookup
per record; the credential store is never asked.

Size: --size-pipelines data pipelines on the whole sample with the default steps (fit, metrics,
KPIs, binning; a depth-5 decision tree as the model, to keep the run short), recorded; the size of
the database file afterwards. Then --size-roads runs of the quick-start's main road on the whole
sample, recorded in a database of their own: a data pipeline with the random-forest preset, an
identify and a repair pipeline on it, and a debias pipeline that runs both (depth-5 decision
trees as the identify and debias models, to keep the runs short); the size of the database file
and of each pipeline row's pickled form.

Identified: with --identified, one main road in which the identify pipeline runs before the debias
pipeline is built, and an evaluate-debias pipeline built after the debias run: the pickled form of
each row (these reach the identification's segment masks over the training rows).
"""
import argparse
import datetime
import io
import json
import math
import os
import pickle
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
import zlib

# The package makes its data folder when it is imported: the benchmark's goes to a temporary one.
_DATA_HOME = tempfile.mkdtemp(prefix="zorv-bench-data-")
os.environ["XDG_DATA_HOME"] = _DATA_HOME

import numpy as np  # noqa: E402
import pandas as pd
import sqlalchemy
from sqlalchemy import orm
from sklearn.base import clone
from sklearn.tree import DecisionTreeClassifier

import zorv_core
from zorv_core.db import models
from zorv_core.db.migrate import migrate
from zorv_core.db.models import (BiasParamsRecord, DatasetLoaderRecord, MetricsRecord, PipelineRecord,
                                 ProjectRecord)
from zorv_core.dataset import Dataset
from zorv_core.db.serializer import json_serializer
from zorv_core.model import DefaultRandomForestClassifier, Model
from zorv_core.pipeline import Step
from zorv_core.pipelines.data_pipeline import DataPipeline


class Project:
    """The project every pipeline belongs to: the default project the migration makes."""

    id = 1
    name = "Default Project"

    def update_kpis(self, **kwargs):
        pass


PROJECT = Project()
KINDS = ("computed", "diff", "protected")


class PutMetrics(Step):
    """Writes the results a metrics step writes for a run of two metrics."""

    def execute(self, log, pipeline, **kwargs):
        store, name = pipeline.store, pipeline.name
        store.computed_metrics.setdefault(name, []).extend([{"accuracy": 0.81}, {"true_pos_rate": 0.52}])
        store.diff_metrics.setdefault(name, []).append({"demographic_parity": 0.13})
        store.protected_metrics.setdefault(name, []).extend([
            {"accuracy": ["privileged", 0.78, "unprivileged", 0.89]},
            {"true_pos_rate": ["privileged", 0.55, "unprivileged", 0.38]}])


class StoredForm(pickle.Pickler):
    """The stored form of a pipeline, written out in Python: data sets read as None, model
    wrappers lose their fit, estimators that predict become their unfitted clones, steps lose
    their arrays, frames and series (also inside a list, tuple or dict they hold), boolean arrays
    are packed into bits, and the whole is compressed."""

    @staticmethod
    def with_state(obj, change):
        reduced = obj.__reduce_ex__(pickle.DEFAULT_PROTOCOL)
        if reduced[2] is None:
            return reduced
        return reduced[:2] + (change(dict(reduced[2])),) + reduced[3:]

    @staticmethod
    def without_rows(value):
        rows = (lambda v: None if isinstance(v, (np.ndarray, pd.DataFrame, pd.Series)) else v)
        if type(value) in (list, tuple):
            return type(value)(rows(v) for v in value)
        if type(value) is dict:
            return {k: rows(v) for k, v in value.items()}
        return rows(value)

    def reducer_override(self, obj):
        if isinstance(obj, type):
            return NotImplemented
        if isinstance(obj, Dataset):
            return type(None), ()
        if isinstance(obj, Model):
            return self.with_state(obj, lambda state: {**state, "model_fitted": None})
        if isinstance(obj, Step):
            return self.with_state(obj, lambda state: {k: self.without_rows(v) for k, v in state.items()})
        if hasattr(type(obj), "predict"):
            try:
                return clone(obj).__reduce_ex__(pickle.DEFAULT_PROTOCOL)
            except Exception:
                return type(None), ()
        if type(obj) is np.ndarray and obj.dtype == bool:
            order = "F" if obj.flags.f_contiguous and not obj.flags.c_contiguous else "C"
            return unpack_bits, (zlib.compress(np.packbits(obj.ravel(order)).tobytes()), obj.shape, order)
        return NotImplemented


def unpack_bits(data, shape, order):
    bits = np.frombuffer(zlib.decompress(data), np.uint8)
    return np.unpackbits(bits, count=math.prod(shape)).view(bool).reshape(shape, order=order)


def stored_form(pipeline):
    buffer = io.BytesIO()
    StoredForm(buffer, pickle.DEFAULT_PROTOCOL).dump(pipeline)
    return zlib.compress(buffer.getbuffer())


def sample_loader():
    params = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
    return zorv_core.dataset_loader_from_pandas(
        zorv_core.load_sample("adult"), label="income", bias_params=params,
        transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])


def without_sync(engine):
    """SQLite on `engine` no longer waits for the disk at each commit."""

    def on_connect(connection, record):
        connection.execute("PRAGMA synchronous = OFF")

    sqlalchemy.event.listen(engine, "connect", on_connect)


def point_library_at(path, sync=True):
    """Make the library's next session open the fresh, migrated database file `path`."""
    if models._session is not None:
        models._session.remove()
    if models._engine is not None:
        models._engine.dispose()
    models._dsn, models._engine, models._session = f"sqlite:///{path}", None, None
    if not sync:
        without_sync(models.get_engine())
    with models.get_session():
        pass


def plain_session_factory(path, sync=True):
    engine = sqlalchemy.create_engine(f"sqlite:///{path}", json_serializer=json_serializer,
                                      connect_args={"check_same_thread": False})
    if not sync:
        without_sync(engine)
    factory = orm.scoped_session(orm.sessionmaker(bind=engine))
    migrate(engine, factory)
    return engine, factory


def run_recorded(loader, count):
    for i in range(count):
        DataPipeline(loader, steps=[PutMetrics()], project=PROJECT, name=f"Pipeline{i:04d}").run()


def run_unrecorded(loader, count):
    for i in range(count):
        DataPipeline(loader, steps=[PutMetrics()], project=PROJECT, name=f"Pipeline{i:04d}",
                     record_to_db=False).run()


def run_baseline(loader, count, factory):
    for i in range(count):
        pipeline = DataPipeline(loader, steps=[PutMetrics()], project=PROJECT, name=f"Pipeline{i:04d}",
                                record_to_db=False)
        raw = stored_form(pipeline)
        with factory() as session:
            record = PipelineRecord(name=pipeline.name, type=pipeline.TYPE, state=pipeline.state,
                                    project_id=pipeline.project_id, raw_pipeline=raw,
                                    algorithm_class=pipeline.get_algorithm_class_name())
            session.add(record)
            dataset_loader = pipeline.dataset_loader
            loader_record = DatasetLoaderRecord(label=dataset_loader.label, test_splits=dataset_loader.splits)
            session.add(loader_record)
            params = dataset_loader.natural_bias_params
            params_record = BiasParamsRecord(
                protected=params.protected, privileged=params.privileged, unprivileged=params.unprivileged,
                positive_outcome_label=str(params.positive_outcome_label),
                negative_outcome_label=str(params.negative_outcome_label))
            session.add(params_record)
            params_record.dataloader = loader_record
            loader_record.data_pipeline = record
            session.flush()
            project = session.get(ProjectRecord, pipeline.project_id)
            if not project.initial_pipeline_id:
                project.initial_pipeline_id = record.id
            pipeline_id = record.id
            session.commit()
        pipeline.run()
        with factory() as session:
            row = session.get(PipelineRecord, pipeline_id)
            row.start_date = pipeline.start_date
            row.last_modified_date = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            row.state = pipeline.state
            store = pipeline.store
            for kind in KINDS:
                for result in store.get(kind + "_metrics", {}).get(pipeline.name, []):
                    session.add(MetricsRecord(kind=kind, result=result, pipeline=row))
            summary = json.loads(store.get("issues__summary_json", "[]"))
            for entry in summary:
                if isinstance(entry, dict) and "segments" in entry:
                    entry["segments"] = json.dumps(entry["segments"])
            row.issues_summary = summary
            row.profiler_top5 = json.loads(store.get("profiler_json_top5", "[]"))
            session.commit()


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def check_same_rows(recorded_path, baseline_path):
    """Both sides wrote the same rows (but for times, and the pickled forms: the handlers pickle a
    data pipeline inside its construction, before it tags itself, the baseline after it)."""
    import sqlite3

    queries = ["SELECT id, name, type, state, project_id, algorithm_class, raw_pipeline IS NULL, issues_summary, "
               "profiler_top5, parent_id FROM pipeline ORDER BY id",
               "SELECT pipeline_id, kind, result FROM metrics ORDER BY id",
               "SELECT label, test_splits, data_pipeline_id FROM datasetloader ORDER BY id",
               "SELECT * FROM biasparams ORDER BY id", "SELECT id, initial_pipeline_id FROM project ORDER BY id"]
    rows = []
    for path in (recorded_path, baseline_path):
        con = sqlite3.connect(path)
        rows.append([con.execute(query).fetchall() for query in queries])
        con.close()
    for query, mine, theirs in zip(queries, *rows):
        assert mine == theirs, f"the two sides wrote different rows: {query}\n{mine[:3]}\n{theirs[:3]}"


def bench_recording(loader, count, repeat, folder, sync):
    recorded, baseline, unrecorded = [], [], []
    for round_ in range(repeat):
        recorded_path = os.path.join(folder, f"recorded-{sync}-{round_}.db")
        baseline_path = os.path.join(folder, f"baseline-{sync}-{round_}.db")
        engine, factory = plain_session_factory(baseline_path, sync)
        point_library_at(recorded_path, sync)
        sides = [("recorded", lambda: recorded.append(timed(lambda: run_recorded(loader, count)))),
                 ("baseline", lambda: baseline.append(timed(lambda: run_baseline(loader, count, factory))))]
        for _, side in (sides if round_ % 2 == 0 else sides[::-1]):
            side()
        unrecorded.append(timed(lambda: run_unrecorded(loader, count)))
        factory.remove()
        engine.dispose()
        check_same_rows(recorded_path, baseline_path)
    r, b, u = (statistics.median(times) for times in (recorded, baseline, unrecorded))
    print(f"{count} data pipelines with a loader, built and run, median of {repeat}"
          f"{'' if sync else ', SQLite not waiting for the disk at commits'}:")
    print(f"  recorded (handlers)        {r * 1000:8.1f} ms   {r / count * 1000:6.2f} ms per pipeline")
    print(f"  baseline (plain SQLAlchemy){b * 1000:8.1f} ms   {b / count * 1000:6.2f} ms per pipeline")
    print(f"  unrecorded                 {u * 1000:8.1f} ms")
    print(f"  recorded / baseline        {r / b:8.2f}x   (target <= 1.2x)")
    print(f"  persistence alone: handlers {(r - u) * 1000:.1f} ms, plain SQLAlchemy {(b - u) * 1000:.1f} ms "
          f"({(r - u) / (b - u):.2f}x)")


def bench_size(loader, count, folder):
    path = os.path.join(folder, "size.db")
    point_library_at(path)
    start = time.perf_counter()
    for i in range(count):
        DataPipeline(loader, model=Model(DecisionTreeClassifier(max_depth=5, random_state=0)), project=PROJECT,
                     name=f"Sample{i:04d}").run()
    seconds = time.perf_counter() - start
    size = os.path.getsize(path)
    print(f"{count} data pipelines on the sample (default steps), recorded in {seconds:.1f} s: "
          f"database {size / 1e6:.2f} MB, {size / count / 1e3:.1f} kB per pipeline")


def main_road(loader):
    """One run of the quick-start's main road, recorded, with quicker identify and debias models."""

    def quick():
        return Model(DecisionTreeClassifier(max_depth=5, random_state=0))

    data = DataPipeline(loader, model=DefaultRandomForestClassifier(), project=PROJECT)
    data.run()
    identify = zorv_core.IdentifyBiasSources(data, identify_model=quick(), project=PROJECT)
    repair = zorv_core.RepairResamplePipeline(data, project=PROJECT)
    zorv_core.DebiasPipeline(data, model=quick(), identify_pipeline=identify, repair_pipeline=repair,
                             project=PROJECT).run()


def bench_road_size(loader, count, folder):
    path = os.path.join(folder, "roads.db")
    point_library_at(path)
    start = time.perf_counter()
    for _ in range(count):
        main_road(loader)
    seconds = time.perf_counter() - start
    size = os.path.getsize(path)
    con = sqlite3.connect(path)
    rows = con.execute("SELECT type, AVG(LENGTH(raw_pipeline)) FROM pipeline GROUP BY type ORDER BY MIN(id)").fetchall()
    con.close()
    print(f"{count} main-road runs on the sample, recorded in {seconds:.1f} s: database {size / 1e6:.2f} MB; "
          f"pickled form per row: " + ", ".join(f"{kind} {length / 1e3:.1f} kB" for kind, length in rows))


def bench_identified_rows(loader, folder):
    path = os.path.join(folder, "identified.db")
    point_library_at(path)
    quick = lambda: Model(DecisionTreeClassifier(max_depth=5, random_state=0))  # noqa: E731
    data = DataPipeline(loader, model=DefaultRandomForestClassifier(), project=PROJECT)
    data.run()
    identify = zorv_core.IdentifyBiasSources(data, identify_model=quick(), project=PROJECT)
    identify.run()
    repair = zorv_core.RepairResamplePipeline(data, project=PROJECT)
    debias = zorv_core.DebiasPipeline(data, model=quick(), identify_pipeline=identify, repair_pipeline=repair,
                                      project=PROJECT)
    debias.run()
    zorv_core.EvaluateDebiasPipeline(debias_pipeline=debias, project=PROJECT)
    masks = debias.get_identify_segment_all_labels()
    con = sqlite3.connect(path)
    rows = con.execute("SELECT type, LENGTH(raw_pipeline) FROM pipeline ORDER BY id").fetchall()
    con.close()
    print(f"A main road whose identification ran before the debias pipeline was built ({len(masks)} segment "
          f"labels): pickled form per row: " + ", ".join(f"{kind} {length / 1e6:.3f} MB" for kind, length in rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pipelines", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--size-pipelines", type=int, default=300)
    parser.add_argument("--size-roads", type=int, default=20)
    parser.add_argument("--identified", action="store_true")
    args = parser.parse_args()
    # Pipelines log a warning each at construction; the benchmark shows only its figures.
    import logging
    logging.getLogger("zorv_core").setLevel(logging.ERROR)
    loader = sample_loader()
    try:
        for sync in (True, False) if args.pipelines else ():
            bench_recording(loader, args.pipelines, args.repeat, _DATA_HOME, sync)
        if args.size_pipelines:
            bench_size(loader, args.size_pipelines, _DATA_HOME)
        if args.size_roads:
            bench_road_size(loader, args.size_roads, _DATA_HOME)
        if args.identified:
            bench_identified_rows(loader, _DATA_HOME)
    finally:
        shutil.rmtree(_DATA_HOME, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
