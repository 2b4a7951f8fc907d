import datetime
import math

import pytest
import sqlalchemy

from zorv_core.db import models
from zorv_core.db.models import (BiasParamsRecord, DatasetKind, DatasetLoaderRecord, DatasetRecord, KPIRecord,
                                 MetricsRecord, PipelineRecord, ProjectRecord)
from zorv_core.pipeline import PipelineState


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
    assert PipelineRecord.KPI_COLUMNS == ("pipeline name", "percentage_fn_privileged", "percentage_fn_unprivileged",
                                          "diff_mislabeled_due_bias", "mislabeled_due_bias", "additional_prospects")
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
        (loader.id, '"sex"', 1, '"F"', "1")]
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
