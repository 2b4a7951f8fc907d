import datetime
import math
import os
import pickle
from types import SimpleNamespace

import pytest
import sqlalchemy

from zorv_core.db import models
from zorv_core.db.models import (BiasParamsRecord, DatasetKind, DatasetLoaderRecord, DatasetRecord, KPIRecord,
                                 MetricsRecord, PipelineRecord, ProjectRecord)
from zorv_core.pipeline import Pipeline, PipelineState

from public_surface import KPI_COLUMN_FIELDS, KPI_COLUMNS


def links(cls):
    """Each relationship of `cls`: target class, direction, its back-reference and post_update."""
    return {
        link.key: (link.mapper.class_.__name__, link.direction.name, link.back_populates or None, link.post_update)
        for link in sqlalchemy.inspect(cls).relationships
    }


def test_relationships():
    assert links(PipelineRecord) == {
        "project": ("ProjectRecord", "MANYTOONE", "data_pipelines", True),
        "metrics": ("MetricsRecord", "ONETOMANY", "pipeline", False),
        "children": ("PipelineRecord", "ONETOMANY", "parent", False),
        "parent": ("PipelineRecord", "MANYTOONE", "children", False),
        "datasets": ("DatasetLoaderRecord", "ONETOMANY", "data_pipeline", False),
    }
    assert links(ProjectRecord) == {
        "owner": ("User", "MANYTOONE", "projects", False),
        "initial_pipeline": ("PipelineRecord", "MANYTOONE", None, False),
        "final_pipeline": ("PipelineRecord", "MANYTOONE", None, False),
        "data_pipelines": ("PipelineRecord", "ONETOMANY", "project", True),
    }
    assert list(links(ProjectRecord))[:3] == ["owner", "initial_pipeline", "final_pipeline"]
    assert links(DatasetLoaderRecord) == {
        "data_pipeline": ("PipelineRecord", "MANYTOONE", "datasets", False),
        "bias_params": ("BiasParamsRecord", "ONETOMANY", "dataloader", False),
    }
    assert links(MetricsRecord) == {"pipeline": ("PipelineRecord", "MANYTOONE", "metrics", False)}
    assert links(BiasParamsRecord) == {"dataloader": ("DatasetLoaderRecord", "MANYTOONE", "bias_params", False)}
    assert links(DatasetRecord) == {"loader": ("DatasetLoaderRecord", "MANYTOONE", None, False)}
    every = [link for cls in (PipelineRecord, ProjectRecord, DatasetLoaderRecord, MetricsRecord, BiasParamsRecord,
                              DatasetRecord, models.User) for link in sqlalchemy.inspect(cls).relationships]
    assert not [link for link in every if link.cascade_backrefs]


def test_class_constants():
    assert PipelineRecord.KPI_COLUMNS == KPI_COLUMNS
    assert KPIRecord.__name__ == "KPI" and KPIRecord._fields == ("name", "value")
    assert KPIRecord("a", 1) == ("a", 1)
    assert [(kind.name, kind.value) for kind in DatasetKind] == [("INITIAL", "initial"), ("REPAIRED", "repaired")]
    assert DatasetKind.__doc__ == "The two kinds of dataset"


def test_a_record_built_with_a_link_to_a_stored_record_stays_out_of_the_session(session):
    pipeline = PipelineRecord(name="p", type="data")
    session.add(pipeline)
    session.commit()
    metric = MetricsRecord(kind="computed", result={"a": 1}, pipeline=pipeline)
    child = PipelineRecord(name="c", parent=pipeline)
    loader = DatasetLoaderRecord(label="y", data_pipeline=pipeline)
    assert not ({metric, child, loader} & set(session)) and not session.new
    assert metric.pipeline is child.parent is loader.data_pipeline is pipeline


def test_linked_records_are_stored_together(session, stored):
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    project = ProjectRecord(name="p")
    pipeline = PipelineRecord(name="run", type="data", state=PipelineState.COMPLETE, project=project,
                              issues_summary=[{"issue": "x", "segments": "[1]"}], profiler_top5=[{"v": math.nan}])
    child = PipelineRecord(name="child", type="debias", state=PipelineState.IDLE, parent=pipeline, project=project)
    pipeline.metrics.append(MetricsRecord(kind="diff", result={"accuracy": -math.inf}))
    loader = DatasetLoaderRecord(label="income", test_splits=[0.6, 0.2, 0.2], data_pipeline=pipeline)
    params = BiasParamsRecord(protected="sex", privileged=1, unprivileged="F", positive_outcome_label="1",
                              negative_outcome_label="0", dataloader=loader)
    record = DatasetRecord(name="d", kind=DatasetKind.INITIAL, loader=loader)
    # The pipeline and the project point at each other; the pipeline's project id is written by
    # a later update.
    project.initial_pipeline = pipeline
    session.add_all([project, loader, params, record])
    session.commit()
    assert before <= pipeline.created_date and pipeline.start_date is None and child.parent_id == pipeline.id
    assert set(project.data_pipelines) == {pipeline, child}
    assert stored("SELECT name, state, project_id, parent_id, issues_summary, profiler_top5 FROM pipeline "
                  "ORDER BY id") == [
        ("run", "COMPLETE", project.id, None, '[{"issue": "x", "segments": "[1]"}]', '[{"v": "nan"}]'),
        ("child", "IDLE", project.id, pipeline.id, None, None)]
    assert stored("SELECT initial_pipeline_id FROM project WHERE name = 'p'") == [(pipeline.id,)]
    assert stored("SELECT pipeline_id, kind, result FROM metrics") == [(pipeline.id, "diff", '{"accuracy": "-inf"}')]
    assert stored("SELECT label, test_splits, data_pipeline_id FROM datasetloader") == [
        ("income", "[0.6, 0.2, 0.2]", pipeline.id)]
    assert stored("SELECT dataloader_id, protected, privileged, unprivileged, positive_outcome_label "
                  "FROM biasparams") == [
        (loader.id, '"sex"', "1", '"F"', "1")]
    assert stored("SELECT name, kind, loader_id FROM datasetrecord") == [("d", "INITIAL", loader.id)]
    session.expire_all()
    assert record.kind is DatasetKind.INITIAL and pipeline.state is PipelineState.COMPLETE
    assert pipeline.profiler_top5 == [{"v": "nan"}] and loader.bias_params == [params]


def test_displays(session):
    pipeline = PipelineRecord(type="identify")
    loader = DatasetLoaderRecord(label="income")
    assert repr(pipeline) == "<PipelineRecord None identify>" and repr(loader) == "<DatasetLoaderRecord None income>"
    session.add_all([pipeline, loader])
    session.commit()
    assert repr(pipeline) == f"<PipelineRecord {pipeline.id} identify>"
    assert repr(loader) == f"<DatasetLoaderRecord {loader.id} income>"
    assert repr(MetricsRecord(kind="computed", result={"accuracy": 0.5})) == "<Metric: computed {'accuracy': 0.5}>"


class Plain(Pipeline):
    TYPE = "identify"


def unrecorded(cls=Plain, **kwargs):
    return cls(name="Made", project=SimpleNamespace(id=1), record_to_db=False, **kwargs)


def test_to_db_makes_a_fresh_row_without_flushing(session, stored):
    pipeline = unrecorded(steps=["kept"])
    pipeline.model = SimpleNamespace(NAME="RandomForest")
    record = PipelineRecord.to_db(session, pipeline)
    assert record in session.new and len(session.new) == 1
    assert (record.id, record.created_date, record.name, record.type, record.state, record.project_id,
            record.algorithm_class, record.parent_id, record.start_date, record.last_modified_date,
            record.issues_summary, record.profiler_top5) == (
        None, None, "Made", "identify", PipelineState.IDLE, 1, "RandomForest", None, None, None, None, None)
    assert record.datasets == [] and stored("SELECT COUNT(*) FROM pipeline") == [(0,)]
    # The creation time is taken when the row is inserted.
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    session.commit()
    assert record.created_date >= before and stored("SELECT state, type FROM pipeline") == [("IDLE", "identify")]


def test_pipeline_object_restores_a_new_pipeline_at_every_read(session):
    pipeline = unrecorded(steps=["kept"])
    record = PipelineRecord.to_db(session, pipeline)
    record.state = PipelineState.COMPLETE
    session.commit()
    first, second = record.pipeline_object, record.pipeline_object
    assert first is not second and type(first) is Plain
    assert (first.id, second.id, first.state, first.steps, first.name) == (
        record.id, record.id, PipelineState.IDLE, ["kept"], "Made")
    assert pipeline.id == -1
    assert PipelineRecord(raw_pipeline=None).pipeline_object is None
    with pytest.raises(pickle.UnpicklingError):
        PipelineRecord(raw_pipeline=b"not a pickle").pipeline_object


class PicklesBadly(Plain):
    def __reduce__(self):
        raise self.error


@pytest.mark.parametrize("error, environment, stored_without_form", [
    (pickle.PicklingError("no"), None, False), (AttributeError("no"), None, False),
    (pickle.PicklingError("no"), "", True), (AttributeError("no"), "a test", True),
    (TypeError("no"), "a test", False)])
def test_to_db_when_pickling_fails(session, monkeypatch, error, environment, stored_without_form):
    if environment is None:
        monkeypatch.delenv("PYTEST_CURRENT_TEST")
    else:
        monkeypatch.setenv("PYTEST_CURRENT_TEST", environment)
    pipeline = unrecorded(PicklesBadly)
    pipeline.error = error
    if not stored_without_form:
        with pytest.raises(type(error)) as raised:
            PipelineRecord.to_db(session, pipeline)
        assert raised.value is error and not session.new
        return
    record = PipelineRecord.to_db(session, pipeline)
    assert record.raw_pipeline is None and record.pipeline_object is None and set(session.new) == {record}


def test_to_db_reads_the_environment_in_use(session, monkeypatch):
    pipeline = unrecorded(PicklesBadly)
    pipeline.error = pickle.PicklingError("no")
    assert PipelineRecord.to_db(session, pipeline).raw_pipeline is None    # under pytest
    monkeypatch.setattr(os, "environ", {})     # a mapping put in place of os.environ, as mock.patch does
    pipeline.error = pickle.PicklingError("no")
    with pytest.raises(pickle.PicklingError):
        PipelineRecord.to_db(session, pipeline)


def test_a_loader_gives_its_rows(session):
    params = SimpleNamespace(protected="sex", privileged=1, unprivileged="F", positive_outcome_label=1,
                             negative_outcome_label=None)
    loader = SimpleNamespace(label="income", splits=[0.6, 0.2, 0.2], natural_bias_params=params,
                             bias_params="encoded, not stored")
    pipeline = unrecorded()
    pipeline.dataset_loader = loader
    record = PipelineRecord.to_db(session, pipeline)
    [loader_record] = record.datasets
    [params_record] = loader_record.bias_params
    assert set(session.new) == {record, loader_record, params_record}
    assert loader_record.data_pipeline is record and params_record.dataloader is loader_record
    assert (loader_record.label, loader_record.test_splits) == ("income", [0.6, 0.2, 0.2])
    # The outcome labels are stored as text, the groups as given.
    assert (params_record.protected, params_record.privileged, params_record.unprivileged,
            params_record.positive_outcome_label, params_record.negative_outcome_label) == (
        "sex", 1, "F", "1", "None")
    session.commit()
    assert (loader_record.data_pipeline_id, params_record.dataloader_id) == (record.id, loader_record.id)


def test_a_loader_without_bias_parameters_stores_nothing(session):
    pipeline = unrecorded()
    pipeline.dataset_loader = SimpleNamespace(label="income", splits=[0.6, 0.2, 0.2])
    with pytest.raises(AttributeError, match="natural_bias_params"):
        PipelineRecord.to_db(session, pipeline)


def test_dataset_record_to_db(session):
    record = DatasetRecord.to_db(session, SimpleNamespace(name="initial"))
    assert (record.name, record.kind, record.loader) == ("initial", DatasetKind.INITIAL, None)
    assert set(session.new) == {record}


@pytest.mark.parametrize("state, complete", [
    (PipelineState.COMPLETE, True), (PipelineState.IDLE, False), (PipelineState.FAILED, False),
    (PipelineState.RUNNING, False), (None, False)])
def test_is_complete(state, complete):
    assert PipelineRecord(state=state).is_complete is complete


def test_kpis_of_the_latest_run_data_pipelines_first(session):
    shown = [field for _, field in KPI_COLUMN_FIELDS[1:]]

    def run(pipeline_id, value):
        """A per-run record whose i-th shown field holds i x `value`."""
        return {"pipeline_id": pipeline_id, **{field: i * value for i, field in enumerate(shown, 1)}}

    def values(value):
        return [i * value for i in range(1, len(shown) + 1)]

    record = PipelineRecord(name="Mine")
    project = ProjectRecord(name="p", data_pipelines=[record])
    session.add(project)
    session.commit()
    names = list(PipelineRecord.KPI_COLUMNS)
    assert record.kpis == [("pipeline name", "Mine")] + [(name, None) for name in names[1:]]
    project.kpis = {"data_pipeline_kpis": [run(record.id, 1), run(record.id + 1, 7), run(record.id, 2)],
                    "debias_pipeline_kpis": [run(record.id, 9)]}
    assert record.kpis == list(zip(names, ["Mine"] + values(2), strict=True))
    assert all(type(kpi) is KPIRecord for kpi in record.kpis)
    project.kpis = {"data_pipeline_kpis": [run(record.id + 1, 7)], "debias_pipeline_kpis": [run(record.id, 9)]}
    assert [kpi.value for kpi in record.kpis] == ["Mine"] + values(9)
    assert PipelineRecord(name="Alone").kpis[1:] == [(name, None) for name in names[1:]]
