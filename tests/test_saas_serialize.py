import datetime
import enum
import json
import threading

import pytest
import sqlalchemy
from conftest import RecordingProject
from public_surface import RECORD_COLUMNS

from zorv_core.db import models
from zorv_core.db.models import (BiasParamsRecord, DatasetKind, DatasetLoaderRecord, DatasetRecord, MetricsRecord,
                                 PipelineRecord, ProjectRecord, User)
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.saas.serialize import _record_ref, create_object_tree


def make_project(session, pipelines, metrics=2, name="p"):
    """A project with `pipelines` pipeline rows, each with `metrics` metric rows and a loader with
    bias parameters; pipeline 1 is the child of pipeline 0. Committed; returns the rows."""
    project = ProjectRecord(name=name, owner=User.get_current_user(session), kpis={"nr_pipelines_run": 1})
    session.add(project)
    rows = []
    for i in range(pipelines):
        pipeline = PipelineRecord(name=f"{name}{i}", type="data", project=project, state=PipelineState.COMPLETE,
                                  raw_pipeline=None if i == 0 else b"pickled", algorithm_class="RF")
        session.add(pipeline)
        for k in range(metrics):
            session.add(MetricsRecord(pipeline=pipeline, kind="computed", result={"accuracy": k / 4}))
        loader = DatasetLoaderRecord(label="y", test_splits=[0.6, 0.2, 0.2], data_pipeline=pipeline)
        session.add(loader)
        session.add(BiasParamsRecord(dataloader=loader, protected="sex", privileged=["m"], unprivileged=["f"],
                                     positive_outcome_label="1", negative_outcome_label="0"))
        rows.append(pipeline)
    if pipelines > 1:
        rows[1].parent = rows[0]
    session.commit()
    return project, rows


def lazy_tree(record, tree=None):
    """The tree as a plain walk builds it, loading each attribute when it is first read."""
    tree = {} if tree is None else tree
    mapper = sqlalchemy.inspect(record).mapper
    table = mapper.local_table.name
    if table == "user" or record.id in tree.get(table, {}):
        return tree
    tree.setdefault(table, {})[record.id] = {}
    data = {}
    for column in mapper.column_attrs:
        value = getattr(record, column.key)
        if isinstance(value, bytes):
            continue
        if isinstance(value, datetime.datetime):
            value = value.isoformat()
        elif isinstance(value, enum.Enum):
            value = value.value
        data[column.key] = value
    for link in mapper.relationships:
        value = getattr(record, link.key)
        if value is None:
            continue
        if link.direction.name == "ONETOMANY":
            data[link.key] = [lazy_tree(row, tree) and _record_ref(row) for row in value]
        else:
            lazy_tree(value, tree)
            data[link.key] = _record_ref(value)
    tree[table][record.id] = data
    return tree


def ordered(tree):
    """The tree with every map turned into its list of items, so order is compared too."""
    if isinstance(tree, dict):
        return [(key, ordered(value)) for key, value in tree.items()]
    if isinstance(tree, list):
        return [ordered(value) for value in tree]
    return tree


class Statements:
    """Counts the statements sent to the database and keeps their texts."""

    def __init__(self):
        self.count = 0
        self.texts = []

    def __call__(self, connection, cursor, statement, *args):
        self.count += 1
        self.texts.append(statement)

    def pickle_reads(self):
        """The statements that read a pipeline's pickled form; asking for its length reads none."""
        return [text for text in self.texts if "raw_pipeline" in text.replace("length(pipeline.raw_pipeline)", "")]


def loaded_pickles(session):
    return [row.name for row in session.identity_map.values()
            if isinstance(row, PipelineRecord) and "raw_pipeline" in sqlalchemy.inspect(row).dict]


@pytest.fixture
def statements(session):
    counter = Statements()
    engine = models.get_engine()
    sqlalchemy.event.listen(engine, "before_cursor_execute", counter)
    yield counter
    sqlalchemy.event.remove(engine, "before_cursor_execute", counter)


def test_tree_of_a_pipeline_holds_its_project_graph(session):
    project, (first, second, third) = make_project(session, 3)
    tree = create_object_tree(second)
    assert list(tree) == ["pipeline", "project", "metrics", "datasetloader", "biasparams"]
    by_id = sorted((first, second, third), key=lambda row: row.id)
    assert tree["project"][project.id]["data_pipelines"] == [_record_ref(row) for row in by_id]
    assert list(tree["pipeline"]) == [second.id] + [row.id for row in by_id if row is not second]
    owner = tree["project"][project.id]["owner"]
    assert owner == {"__tablename__": "user", "id": project.owner_id} and "user" not in tree

    row = tree["pipeline"][second.id]
    # The columns but the binary one, in their order, then the relationships.
    shown = [column[0] for column in RECORD_COLUMNS["pipeline"] if column[1] != "BLOB"]
    assert list(row)[:len(shown) + 2] == shown + ["project", "metrics"]
    assert row["state"] == 3 and "raw_pipeline" not in row
    assert row["parent"] == {"__tablename__": "pipeline", "id": first.id} and row["parent_id"] == first.id
    assert tree["pipeline"][first.id]["children"] == [_record_ref(second)]
    assert tree["pipeline"][first.id]["raw_pipeline"] is None
    assert "parent" not in tree["pipeline"][third.id] and tree["pipeline"][third.id]["children"] == []
    assert len(tree["metrics"]) == 6 and len(tree["datasetloader"]) == 3 and len(tree["biasparams"]) == 3
    assert row["created_date"] == second.created_date.isoformat()


def test_tree_equals_the_lazily_built_tree_with_statements_that_do_not_grow(db, statements):
    counts = {}
    for pipelines in (20, 200):
        with models.get_session() as session:
            project, rows = make_project(session, pipelines, metrics=5, name=f"n{pipelines}")
            ids = (project.id, rows[1].id)
        for start in ("project", "pipeline"):
            trees = []
            for build in (create_object_tree, lazy_tree):
                with models.get_session() as session:
                    record = session.get(ProjectRecord if start == "project" else PipelineRecord,
                                         ids[0] if start == "project" else ids[1])
                    statements.count = 0
                    trees.append(build(record))
                    counts[pipelines, start, build.__name__] = statements.count
            assert ordered(trees[0]) == ordered(trees[1])
            assert len(trees[0]["pipeline"]) == pipelines
    for start in ("project", "pipeline"):
        assert counts[20, start, "create_object_tree"] == counts[200, start, "create_object_tree"]
        assert counts[200, start, "lazy_tree"] > 10 * counts[200, start, "create_object_tree"]


def test_column_values(session):
    project, (pipeline,) = make_project(session, 1, metrics=0)
    pipeline.start_date = datetime.datetime(2024, 5, 6, 7, 8, 9)
    pipeline.last_modified_date = datetime.datetime(2024, 5, 6, 7, 8, 9, 12)
    project.final_pipeline_id = -1
    loader = pipeline.datasets[0]
    dataset = DatasetRecord(name="initial", kind=DatasetKind.INITIAL, loader=loader)
    session.add(dataset)
    session.commit()
    tree = create_object_tree(pipeline)
    row = tree["pipeline"][pipeline.id]
    assert (row["start_date"], row["last_modified_date"]) == ("2024-05-06T07:08:09", "2024-05-06T07:08:09.000012")
    assert row["metrics"] == [] and row["raw_pipeline"] is None
    assert tree["project"][project.id]["final_pipeline_id"] == -1
    assert "final_pipeline" not in tree["project"][project.id] and "initial_pipeline" not in tree["project"][project.id]
    assert tree["project"][project.id]["kpis"] == {"nr_pipelines_run": 1}
    assert "datasetrecord" not in tree

    dataset_tree = create_object_tree(dataset)
    assert list(dataset_tree)[0] == "datasetrecord"
    assert dataset_tree["datasetrecord"][dataset.id] == {
        "id": dataset.id, "name": "initial", "kind": "initial", "loader_id": loader.id,
        "loader": {"__tablename__": "datasetloader", "id": loader.id}}


def test_user_rows_and_trees_that_hold_the_start(session):
    project, (pipeline,) = make_project(session, 1)
    assert create_object_tree(project.owner) == {}
    given = {"pipeline": {pipeline.id: {"kept": True}}}
    assert create_object_tree(pipeline, given) is given
    assert given == {"pipeline": {pipeline.id: {"kept": True}}}
    partial = {"metrics": {}}
    assert create_object_tree(project, partial) is partial and list(partial)[:2] == ["metrics", "project"]


@pytest.fixture
def two_projects(db):
    """Project "a" with three pipelines (the first without a pickled form, the others with one of
    a megabyte; the second the child of the first) and project "b" with one pipeline whose
    parent is a's third. Committed in a session that is closed; returns the rows' ids."""
    with models.get_session() as session:
        a, rows = make_project(session, 3, name="a")
        for row in rows[1:]:
            row.raw_pipeline = bytes(2**20)
        b, (other,) = make_project(session, 1, name="b")
        other.raw_pipeline = b"pickled"
        other.parent = rows[2]
        session.commit()
        return {"a": a.id, "a0": rows[0].id, "a1": rows[1].id, "b": b.id, "b0": other.id}


START = [("a", ProjectRecord), ("a1", PipelineRecord), ("b0", PipelineRecord), ("b", ProjectRecord)]


@pytest.mark.parametrize("start, cls", START, ids=[start for start, _ in START])
def test_the_tree_reads_no_pickle_and_tells_which_are_missing(two_projects, statements, start, cls):
    with models.get_session() as session:
        expected = lazy_tree(session.get(cls, two_projects[start]))
    assert {row.get("raw_pipeline", "left out") for row in expected["pipeline"].values()} == {None, "left out"}
    with models.get_session() as session:
        # As after the commit of the handler that stored it: the row is known, nothing loaded.
        record = session.get(cls, two_projects[start])
        session.expire(record)
        statements.texts.clear()
        tree = create_object_tree(record)
        assert statements.pickle_reads() == [] and loaded_pickles(session) == []
    assert ordered(tree) == ordered(expected)
    assert set(tree["project"]) == {two_projects["a"], two_projects["b"]}


def test_a_long_chain_of_parent_and_child_pipelines_in_a_thread_with_a_small_stack(session):
    """Each of 5,000 pipelines is the parent of the next: the walk must not take a stack frame
    per link (a 512 KiB thread once ran out at 3,000)."""
    project, _ = make_project(session, 0, name="chain")
    table = PipelineRecord.__table__
    first = session.execute(sqlalchemy.select(sqlalchemy.func.coalesce(sqlalchemy.func.max(table.c.id), 0))).scalar()
    ids = range(first + 1, first + 5001)
    session.execute(table.insert(), [{"id": id, "name": f"c{id}", "type": "data", "project_id": project.id,
                                      "parent_id": id - 1 if id > first + 1 else None} for id in ids])
    session.commit()
    result = {}

    def build():
        try:
            with models.get_session() as own:
                result["tree"] = create_object_tree(own.get(PipelineRecord, ids[-1]))
        except BaseException as error:  # reported by the test thread
            result["error"] = error

    size = threading.stack_size(512 * 1024)
    try:
        thread = threading.Thread(target=build)
        thread.start()
    finally:
        threading.stack_size(size)
    thread.join()
    assert "error" not in result, result.get("error")
    rows = result["tree"]["pipeline"]
    assert list(rows)[0] == ids[-1] and sorted(rows) == list(ids)
    assert all(rows[id]["parent"] == {"__tablename__": "pipeline", "id": id - 1} for id in ids[1:])
    assert all(rows[id]["children"] == [{"__tablename__": "pipeline", "id": id + 1}] for id in ids[:-1])
    assert rows[ids[0]]["parent_id"] is None and "parent" not in rows[ids[0]]


class Marks(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.marked = True


def test_trees_built_while_storing_read_no_pickle(db, statements, monkeypatch):
    """While logged in, every stored record's tree is built in the storing thread, right after
    the handler's commit: none of them reads a pickled pipeline."""
    from test_saas import Dashboard

    from zorv_core import saas
    from zorv_core.saas import serialize

    dashboard = Dashboard()
    monkeypatch.setattr(saas, "__current_config", {"server": dashboard.url, "token": "t"})
    built = []

    def checked(record, _tree=None):
        statements.texts.clear()
        tree = build(record, _tree)
        built.append((statements.pickle_reads(), loaded_pickles(sqlalchemy.inspect(record).session)))
        return tree

    build = serialize.create_object_tree
    monkeypatch.setattr(serialize, "create_object_tree", checked)
    try:
        parent = Pipeline(name="Parent", project=RecordingProject(), steps=[Marks()])
        parent.run()
        Pipeline(name="Child", project=RecordingProject(), steps=[Marks()], parent_pipeline=parent).run()
        worker = saas._worker
        if worker is not None:
            worker.join(30)
    finally:
        dashboard.close()
    assert len(built) == 4 and built == [([], [])] * 4
    last = json.loads(dashboard.requests[-1]["body"])["record"]["pipeline"]
    assert sorted(row["name"] for row in last.values()) == ["Child", "Parent"]
    assert all("raw_pipeline" not in row for row in last.values())
