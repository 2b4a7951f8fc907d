import atexit
import os
import pydoc
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading

# Before anything imports the package: its data folder (and any database made there) goes to a
# temporary folder, never the real home folder, and SQLAlchemy reports its deprecations of the
# 2.0 line, which the test settings make failures. Child interpreters inherit both.
_DATA_HOME = tempfile.mkdtemp(prefix="zorv-tests-data-")
atexit.register(shutil.rmtree, _DATA_HOME, ignore_errors=True)
os.environ["XDG_DATA_HOME"] = _DATA_HOME
os.environ["SQLALCHEMY_WARN_20"] = "1"

import pytest  # noqa: E402

# A pure-Python class of the pipeline module's name, with the base constructor's parameters: what
# the interpreter says about a call of the library's Pipeline.__init__ is what it says about this
# one's.
_PYTHON_PIPELINE = {"__name__": "zorv_core.pipeline"}
exec(
    "class Pipeline:\n"
    "    def __init__(self, name=None, steps=None, store=None, inherit_store=None, project=None,\n"
    "                 parent_pipeline=None, record_to_db=True):\n"
    "        pass\n",
    _PYTHON_PIPELINE,
)
PythonPipeline = _PYTHON_PIPELINE["Pipeline"]


def run_python(code, *args, cwd=None, input=None, env=None, check=True, timeout=300):
    """Run `code` in a fresh interpreter (within `timeout` seconds) and return the completed
    process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)] if code is not None else [sys.executable, *args],
        cwd=cwd, input=input, env=full_env, capture_output=True, text=True, timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_together(count, work):
    """Run `work()` in `count` threads that start it together, after a barrier. Returns the
    results and the ordinary errors that the calls raised, each in the order they came."""
    import threading

    barrier = threading.Barrier(count, timeout=60)
    results, errors = [], []

    def run():
        barrier.wait()
        try:
            results.append(work())
        except Exception as error:  # handed to the test
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results, errors


_REUSED = []


def reuse_freed_memory():
    """Allocate many small objects and keep them until the next call: memory freed just before
    is taken by them, so that code still using a freed object reads one of these instead, which
    a test sees without the sanitizer too."""
    _REUSED[:] = [("%d" % i).rjust(size, "r") for size in range(256) for i in range(40)]
    _REUSED.extend([i] * (i % 16) for i in range(2000))


class EmptiesWhenHashed:
    """A key whose next hashing, once `target` is set, empties that dict."""

    target = None

    def __hash__(self):
        target, self.target = self.target, None
        if target is not None:
            target.clear()
            reuse_freed_memory()
        return 7

    def __reduce__(self):
        return EmptiesWhenHashed, ()


def fresh_text(word):
    """A text made at run time, held by nothing else (a literal is held by the code too)."""
    return " ".join([word, word[0] * 20])


def floats_holding_nan(values, kind):
    """A pandas extension array of floats ("arrow" or "nullable") that keeps each NaN of `values`
    as a value, as pd.to_numeric(..., errors="coerce") on Arrow texts or 0/0 on nullable floats
    in pandas 2 give it, and each None as a missing value: pandas' isna counts only the None."""
    import numpy as np
    import pandas as pd

    if kind == "arrow":
        import pyarrow as pa

        return pd.arrays.ArrowExtensionArray(pa.array(list(values), type=pa.float64(), from_pandas=False))
    missing = np.array([value is None for value in values])
    return pd.arrays.FloatingArray(np.array([np.nan if value is None else value for value in values], dtype=float),
                                   missing)


def help_page(obj):
    """The text help() shows for `obj`, with each signature on one line as `str(signature)` gives
    it: from 3.13 on, help() lays a long signature out over several lines, one parameter a line
    between the line that opens it and the one that closes it."""
    lines = pydoc.render_doc(obj, renderer=pydoc.plaintext).splitlines()
    joined, i = [], 0
    while i < len(lines):
        close = None
        if lines[i].endswith("("):
            close = next((j for j in range(i + 1, len(lines)) if lines[j].lstrip(" |").startswith(")")), None)
        if close is None:
            joined.append(lines[i])
            i += 1
            continue
        joined.append(lines[i] + " ".join(line.lstrip(" |") for line in lines[i + 1:close]) + lines[close].lstrip(" |"))
        i = close + 1
    return "\n".join(joined)


@pytest.fixture
def fresh_python():
    return run_python


@pytest.fixture
def bus(monkeypatch):
    """An empty handler registry for the test; handlers registered on it go with it."""
    from zorv_core.db import events

    handlers = {}
    monkeypatch.setattr(events, "EVENT_HANDLERS", handlers)
    return handlers


@pytest.fixture(autouse=True)
def _private_database(tmp_path_factory, monkeypatch):
    """Every test has a data folder and a database of its own: the database module's folder,
    file and connection string point into a new temporary folder (the file is not made yet:
    the first get_session() makes and migrates it), and child interpreters get that folder's
    parent as XDG_DATA_HOME. Pipelines that a test records therefore never reach another test
    or the real home folder. Yields the database file's path."""
    from zorv_core.db import models

    data_home = tmp_path_factory.mktemp("data-home")
    folder = data_home / "zorv_core"
    folder.mkdir(mode=0o700, parents=True)
    path = folder / "zorv.db"
    monkeypatch.setenv("XDG_DATA_HOME", str(data_home))
    monkeypatch.setattr(models, "USER_DATA_DIR", str(folder))
    monkeypatch.setattr(models, "SQLITE_DB_PATH", str(path))
    monkeypatch.setattr(models, "_dsn", f"sqlite:///{path}")
    monkeypatch.setattr(models, "_engine", None)
    monkeypatch.setattr(models, "_session", None)
    # The current project belongs to the database it came from.
    monkeypatch.setattr(sys.modules["zorv_core.project"], "__current_project", None)
    yield path
    if models._session is not None:
        models._session.remove()
    if models._engine is not None:
        models._engine.dispose()


@pytest.fixture
def db(_private_database):
    """The path of the test's own database file (not made before the first get_session())."""
    return _private_database


@pytest.fixture
def stored(db):
    """`stored(sql, *parameters)`: the rows of a query on the db fixture's file, through a
    connection of its own, so only what is committed."""
    import sqlite3

    def rows(sql, *parameters):
        con = sqlite3.connect(db)
        try:
            return con.execute(sql, parameters).fetchall()
        finally:
            con.close()

    return rows


@pytest.fixture
def session(db):
    """The thread's session on the db fixture's file, entered as a context."""
    from zorv_core.db import models

    with models.get_session() as session:
        yield session


# scikit-learn's parallel tasks (on threads where a random forest has n_jobs=-1, as the preset
# does) each swap the process's warning filters for their length and reset them, without a lock;
# where two interleave, the filters are left empty, and scikit-learn then warns at every later task
# that its `delayed` went without its `Parallel`. A race of scikit-learn's own, seen under load; not
# a warning of the library's.
SKLEARN_FILTER_RACE = "`sklearn.utils.parallel.delayed` should be used with `sklearn.utils.parallel.Parallel`"


def warnings_shown(caught):
    """The warnings that `warnings.catch_warnings(record=True)` caught, one line each, without
    scikit-learn's race above."""
    return [f"{w.category.__name__}: {w.message} ({w.filename}:{w.lineno})" for w in caught
            if not str(w.message).startswith(SKLEARN_FILTER_RACE)]


def in_a_new_thread(work):
    """`work()` run in a thread of its own; gives what it returned."""
    results = []
    thread = threading.Thread(target=lambda: results.append(work()))
    thread.start()
    thread.join()
    return results[0]


def sample_loader(rows=None):
    """A loader on the bundled sample (its first `rows` rows when given), with its usual
    transforms and the sex/income bias parameters."""
    import zorv_core

    data = zorv_core.load_sample("adult")
    if rows is not None:
        data = data.iloc[:rows]
    params = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
    return zorv_core.dataset_loader_from_pandas(
        data, label="income", bias_params=params,
        transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])


@pytest.fixture(scope="module")
def loader():
    """A loader on the first 1,500 rows of the bundled sample."""
    return sample_loader(1500)


class RecordingProject:
    """A stand-in for a project: an id, and an update_kpis that records each call. Its default
    id is that of the project the database's migration makes ("Default Project"), so pipelines
    recorded under it are stored under a real project row."""

    def __init__(self, id=1):
        self.id = id
        self.kpi_updates = []

    def update_kpis(self, **kwargs):
        self.kpi_updates.append(kwargs)


@pytest.fixture
def project():
    return RecordingProject()
