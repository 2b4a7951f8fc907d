import importlib
import importlib.metadata
import importlib.util
import pathlib
import re
import sys
import tomllib

import pytest

import zorv_core
from public_surface import ROOT_NAMES

MODULES = [
    "biasparams", "decisiontree", "dataset", "dataset_loader", "metrics", "model", "pipeline",
    "pipelines", "pipelines.steps", "pipelines.data_pipeline", "pipelines.debias_pipeline",
    "pipelines.evaluate_debias_pipeline", "pipelines.identify_pipeline",
    "pipelines.identify_pipeline_auto", "pipelines.repair_pipeline", "store", "transforms", "utils",
    "project", "db", "db.events", "db.models", "db.migrate", "db.serializer", "db.handlers",
    "saas", "saas.serialize",
]


def test_version_is_the_project_metadata():
    with open(pathlib.Path(__file__).parents[1] / "pyproject.toml", "rb") as f:
        assert zorv_core.__version__ == tomllib.load(f)["project"]["version"]


def test_public_list_is_the_package_list_and_names_only_bound_names():
    assert zorv_core.__all__ == ROOT_NAMES
    # Only the project functions are listed twice.
    assert {n for n in ROOT_NAMES if ROOT_NAMES.count(n) > 1} == {
        "get_current_project", "get_all_projects", "set_current_project"}
    for name in zorv_core.__all__:
        assert hasattr(zorv_core, name), name
    namespace = {}
    exec("from zorv_core import *", namespace)
    assert "IS_INTERACTIVE" not in namespace and "register_db_handlers" not in namespace


@pytest.mark.parametrize("dotted", MODULES)
def test_every_module_is_importable_with_a_spec(dotted):
    name = f"zorv_core.{dotted}"
    module = importlib.import_module(name)
    assert sys.modules[name] is module
    assert module.__spec__.name == name
    assert module.__file__ == zorv_core.__file__


# Where each exported name comes from, module by module in the order the root imports them.
EXPORTS = {
    "biasparams": ["BiasParams"],
    "decisiontree": ["ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"],
    "dataset": ["Dataset"],
    "dataset_loader": ["DatasetLoader", "dataset_loader_from_csv", "dataset_loader_from_pandas"],
    "metrics": ["accuracy", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity",
                "metric_diff", "metric_protected", "true_neg_rate", "true_pos_rate", "predictions_changed",
                "individual_fairness", "individual_fairness_cf"],
    "model": ["DefaultLogisticRegression", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "Model"],
    "pipeline": ["Pipeline", "Step", "PipelineState"],
    "pipelines": [
        "CalculateMetricsStep", "CalculateRepairedMetricsStep", "DataPipeline", "DebiasPipeline", "FitModelStep",
        "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "IdentifyBiasSources",
        "IdentifyBiasSourcesAuto", "RankBiasedSegmentsStep", "RepairResamplePipeline",
        "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep",
        "make_repaired_dataset", "resample_group", "CalculatePipelineChangeStatsStep", "BinningStep",
        "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
        "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "DebiasPipelineKPIsStep", "DataPipelineKPIsStep",
        "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline",
        "IdentifyFeatureLeakPipelineAuto"],
    "store": ["Store"],
    "transforms": ["Dropna", "EncodeLabels", "ConvertUnknownToNaN"],
    "utils": ["flag_biased_groups", "guess_cont_cat_col", "load_obj", "save_obj", "split_dataset", "load_sample",
              "abscorrcoef", "safecorrcoef"],
    "project": ["get_current_project", "get_all_projects", "set_current_project", "Project"],
    "db.handlers": ["register_db_handlers"],
    "saas": ["zorv_login", "zorv_logout"],
}


@pytest.mark.parametrize("dotted", EXPORTS)
def test_reexports_are_the_module_objects(dotted):
    module = importlib.import_module(f"zorv_core.{dotted}")
    for name in EXPORTS[dotted]:
        assert getattr(zorv_core, name) is getattr(module, name), name


def test_import_is_silent_in_a_script(fresh_python):
    proc = fresh_python("import zorv_core; print(zorv_core.IS_INTERACTIVE)")
    assert proc.stdout == "False\n" and proc.stderr == ""


def test_interactive_session_is_greeted_once(fresh_python):
    proc = fresh_python(None, "-i", input="import zorv_core\nimport zorv_core\nprint(zorv_core.IS_INTERACTIVE)\n")
    assert proc.stdout.count("Thank you for trying out zorv_core") == 1
    # Three lines apart by empty lines; the text's own line break plus print's leave an
    # empty line after it.
    welcome, rest = proc.stdout[:-len("True\n")], proc.stdout[-len("True\n"):]
    assert rest == "True\n" and welcome.endswith("\n\n") and not welcome.endswith("\n\n\n")
    lines = welcome[:-2].split("\n\n")
    assert len(lines) == 3 and all(line and "\n" not in line for line in lines)
    assert "getting-started" in lines[1] and "community" in lines[2]


def test_subclass_of_a_library_class_pickles_across_interpreters(fresh_python, tmp_path):
    (tmp_path / "userdata.py").write_text(
        "from zorv_core import Dataset\n"
        "class NamedDataset(Dataset):\n"
        "    def describe(self):\n"
        "        return f'{self.name}: {len(self.x_train)} rows'\n"
    )
    pickled = tmp_path / "data.pkl"
    fresh_python(f"""
        import numpy as np, pickle
        from userdata import NamedDataset
        data = NamedDataset(x_train=np.arange(6).reshape(3, 2), y_train=np.zeros(3), protected_train=np.ones(3),
                            x_valid=np.arange(4).reshape(2, 2), y_valid=np.zeros(2), protected_valid=np.ones(2),
                            col={{"features_col": np.array(["a", "b"])}}, name="mine")
        open({str(pickled)!r}, "wb").write(pickle.dumps(data))
    """, cwd=tmp_path)
    out = fresh_python(f"""
        import pickle
        data = pickle.loads(open({str(pickled)!r}, "rb").read())
        print(type(data).__module__, type(data).__mro__[1].__module__, data.describe(),
              data.get_dataset_column("b")[0].tolist(), data.history[0][1])
    """, cwd=tmp_path).stdout.split()
    assert out == ["userdata", "zorv_core.dataset", "mine:", "3", "rows", "[1,", "3,", "5]", "mine"]


# Each dependency, blocked as if it were not installed, and what importing the package then
# does: it fails (with the missing module among the causes), or it imports, and the model
# presets are built or, without an estimator library, are none. scikit-learn (and SciPy under
# it) is imported by the metrics module at load, SQLAlchemy and platformdirs by the database
# models; XGBoost only by the model module.
BUILT = "imports built built built"
BLOCKED_IMPORTS = [
    ("numpy", "fails True"),
    ("pandas", BUILT),
    ("sklearn", "fails True"),
    ("scipy", "fails True"),
    ("xgboost", "imports none none none"),
    ("sqlalchemy", "fails True"),
    ("platformdirs", "fails True"),
    ("requests", BUILT),
    ("keyring", BUILT),
]


@pytest.mark.parametrize("blocked, expected", BLOCKED_IMPORTS)
def test_import_with_one_dependency_missing(fresh_python, blocked, expected):
    out = fresh_python(f"""
        import sys

        class Missing:
            def find_spec(self, name, path=None, target=None):
                if name == {blocked!r} or name.startswith({blocked!r} + "."):
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

        sys.meta_path.insert(0, Missing())
        try:
            import zorv_core
        except ImportError as error:
            causes = []
            while error is not None:
                causes.append(getattr(error, "name", None) or "")
                error = error.__cause__ or error.__context__
            print("fails", any(c.split(".")[0] == {blocked!r} for c in causes))
        else:
            presets = []
            for name in ("DefaultRandomForestClassifier", "DefaultLogisticRegression", "DefaultXGBoostClassifier"):
                try:
                    getattr(zorv_core, name)()
                    presets.append("built")
                except TypeError:
                    presets.append("none")
            print("imports", *presets)
    """)
    assert out.stdout.strip() == expected
# A user subclass of each library class, how to make one, and what must read the same after
# a round trip through pickle into a fresh interpreter.
USER_CLASSES = """
import numpy as np
import pandas as pd
import zorv_core
from zorv_core.decisiontree import BaseDecisionTree, ZorvBaseDecisionTree

frame = pd.DataFrame({"group": [0, 1] * 6, "f": np.arange(12.0), "g": [1.0, 3.0, 2.0] * 4})
labels = np.array([0, 1, 1, 0] * 3)
params = zorv_core.BiasParams("group", 1, 0, 1, 0)

class Mine:
    def mark(self):
        return type(self).__name__

class Loader(Mine, zorv_core.DatasetLoader): pass
class Model(Mine, zorv_core.Model): pass
class Forest(Mine, zorv_core.DefaultLogisticRegression): pass
class Store(Mine, zorv_core.Store): pass
class Unknown(Mine, zorv_core.ConvertUnknownToNaN): pass
class Drop(Mine, zorv_core.Dropna): pass
class Labels(Mine, zorv_core.EncodeLabels): pass
class Proxy(Mine, zorv_core.ProxyIssueDecisionTree): pass
class Correlation(Mine, zorv_core.CorrelationIssueDecisionTree): pass
class Skew(Mine, zorv_core.SkewIssueDecisionTree): pass
class Constant(Mine, ZorvBaseDecisionTree):
    def calculate_score(self): return 0.0
    def score_split_categorical(self, split_col_idx): return 0.0
    def score_split_continuous(self, split_value, split_col_idx): return 0.0
    def score_segment(self, acol, segment): return 0.0
class Plain(Mine, BaseDecisionTree):
    def calculate_score(self): return 1.0
    def find_best_split(self): return 0.0, None, []

def make_all():
    store = Store()
    store.entry = 5
    tree = dict(x=frame, y=labels, min_samples=4, protected="group", privileged=1, unprivileged=0,
                positive_class=1, negative_class=0)
    return [
        Loader(data=frame.assign(label=labels), label="label", names_col=list(frame.columns) + ["label"],
               bias_params=params, train_valid_test_splits=[[0, 1, 2, 3, 4, 5], [6, 7, 8], [9, 10, 11]]),
        Model("architecture"), Forest(), store, Unknown(), Drop(), Labels(),
        Proxy(**tree), Correlation(**tree), Skew(**tree), Constant(**tree), Plain(x=frame, y=labels),
    ]

def describe(obj):
    state = {k: v for k, v in vars(obj).items() if isinstance(v, (int, float, str))}
    return obj.mark(), type(obj).__mro__[2].__module__, sorted(state.items(), key=str)
"""


def test_a_subclass_of_every_library_class_pickles_across_interpreters(fresh_python, tmp_path):
    (tmp_path / "userclasses.py").write_text(USER_CLASSES)
    pickled = tmp_path / "all.pkl"
    before = fresh_python(f"""
        import pickle
        from userclasses import make_all, describe
        objs = make_all()
        open({str(pickled)!r}, "wb").write(pickle.dumps(objs))
        for obj in objs:
            print(describe(obj))
    """, cwd=tmp_path).stdout
    after = fresh_python(f"""
        import pickle
        from userclasses import describe
        objs = pickle.loads(open({str(pickled)!r}, "rb").read())
        for obj in objs:
            print(describe(obj))
        print(objs[3].entry, objs[7].get_segments().keys() == {{"all"}} or sorted(objs[7].get_segments()))
    """, cwd=tmp_path).stdout.splitlines()
    assert after[:-1] == before.splitlines() and len(after) == 13
    assert after[-1].startswith("5 ")
    assert "('Proxy', 'zorv_core.decisiontree'" in before and "('Loader', 'zorv_core.dataset_loader'" in before


def test_two_threads_reaching_the_first_lookups_together_do_not_deadlock(fresh_python):
    # Every lazy lookup of the package (module imports included) is first reached by two
    # threads at once, with the interpreter switching threads as often as it can.
    out = fresh_python("""
        import sys, threading
        sys.setswitchinterval(1e-6)
        barrier = threading.Barrier(2)
        results, errors = [], []

        def work():
            try:
                barrier.wait()
                import zorv_core
                import numpy as np
                data = zorv_core.load_sample("adult").head(400)
                params = zorv_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
                loader = zorv_core.dataset_loader_from_pandas(
                    data, label="income", bias_params=params,
                    transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])
                dataset = loader.get_initial_dataset()
                tree = zorv_core.SkewIssueDecisionTree(
                    x=data[["age", "sex", "hours-per-week"]], y=(data["income"] == ">50K").to_numpy(),
                    min_samples=50, protected="sex", privileged="Male", unprivileged="Female",
                    positive_class=True, negative_class=False)
                metric = zorv_core.accuracy(pred=np.array([1, 0, 1]), label=np.array([1, 1, 1]))
                results.append((len(tree.get_segments()) > 0, metric, zorv_core.Store().get("a", 1)))
            except BaseException as error:
                errors.append(repr(error))

        threads = [threading.Thread(target=work) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        print("alive" if any(t.is_alive() for t in threads) else "done", errors, results[0] == results[1])
        sys.stdout.flush()
        import os
        os._exit(0)
    """)
    assert out.stdout == "done [] True\n"


def test_a_failing_submodule_raises_its_own_error_and_a_later_import_works(fresh_python):
    out = fresh_python("""
        import pickle, sys
        sys.modules["sklearn.neighbors"] = None  # the metrics module's dependency fails to import
        try:
            import zorv_core
        except ImportError as error:
            print(type(error).__name__, error.__notes__)
        print(sorted(name for name in sys.modules if name.startswith("zorv_core")))

        del sys.modules["sklearn.neighbors"]  # the cause is fixed
        import numpy as np, pandas as pd
        import zorv_core
        from zorv_core.decisiontree import SkewIssueDecisionTree
        frame = pd.DataFrame({"group": [0, 1] * 20, "f": np.arange(40.0)})
        tree = SkewIssueDecisionTree(x=frame, y=np.arange(40) % 3 == 0, min_samples=5, protected="group",
                                     privileged=1, unprivileged=0, positive_class=True, negative_class=False)
        print(type(pickle.loads(pickle.dumps(tree))).__name__, zorv_core.accuracy(pred=[1, 0], label=[1, 1]),
              zorv_core.metrics is sys.modules["zorv_core.metrics"], len(zorv_core.__all__) > 30)
    """).stdout.splitlines()
    assert out[0] == "ModuleNotFoundError ['while building the submodule zorv_core.metrics']"
    assert out[1] == "[]"
    assert out[2] == "SkewIssueDecisionTree {'accuracy': 0.5} True True"


# Two places an import can fail after modules that hook into the interpreter have been built:
# the welcome on a stdout that has gone (every module built), and the database models' own
# dependency (the projects module built before them). Each keeps a function of the half-built
# package, as code that outlives the import could.
FAILED_IMPORTS = [
    pytest.param("""
        class Broken:
            def write(self, text):
                # The whole package is built: calls into it look its modules up.
                models, saas = sys.modules["zorv_core.db.models"], sys.modules["zorv_core.saas"]
                models.set_dsn(models._dsn)
                saas._reset_after_fork()
                kept.append(saas._reset_after_fork)
                raise OSError(32, "Broken pipe")
            def flush(self):
                pass

        real_stdout, sys.stdout, sys.ps1 = sys.stdout, Broken(), ">>> "
        try:
            import zorv_core
        except OSError as error:
            failure = f"{type(error).__name__} {error}"
        finally:
            sys.stdout = real_stdout
            del sys.ps1
    """, "BrokenPipeError [Errno 32] Broken pipe", id="the welcome on a broken stdout"),
    pytest.param("""
        class Missing:
            def find_spec(self, name, path=None, target=None):
                if name == "sqlalchemy.orm":
                    kept.append(sys.modules["zorv_core.project"].get_current_project)
                    raise ModuleNotFoundError("No module named 'sqlalchemy.orm'", name=name)

        sys.meta_path.insert(0, Missing())
        try:
            import zorv_core
        except ImportError as error:
            failure = f"{type(error).__name__} {error.__notes__}"
        finally:
            del sys.meta_path[0]
    """, "ModuleNotFoundError ['while building the submodule zorv_core.db.models']",
                 id="the database models' dependency"),
]

# Records the interpreter hooks that the package's modules register, in order.
RECORD_HOOKS = """
    import atexit, logging, os, sys

    registered, kept = [], []
    real_register, real_at_fork = atexit.register, os.register_at_fork

    def ours(func):
        return (getattr(func, "__module__", None) or "").startswith("zorv_core")

    def recording_register(func, *args, **kwargs):
        if ours(func):
            registered.append(f"exit {func.__module__}.{func.__name__}")
        return real_register(func, *args, **kwargs)

    def recording_at_fork(**hooks):
        for when, func in hooks.items():
            if ours(func):
                registered.append(f"{when} {func.__module__}.{func.__name__}")
        return real_at_fork(**hooks)

    atexit.register, os.register_at_fork = recording_register, recording_at_fork
    handlers = list(logging.getLogger().handlers)

    def fork_and_exit(check=lambda: True):
        child = os.fork()
        if child == 0:
            sys.exit(0 if check() else 3)  # the exit hooks run in the child too
        return os.waitpid(child, 0)[1]
"""

AFTER_THE_FAILURE = """
    print(failure)
    print(registered, logging.getLogger().handlers == handlers,
          [name for name in sys.modules if name.startswith("zorv_core")])
    try:
        kept[0]()  # a function of the discarded package finds no package to work on
    except ImportError as error:
        print(error)
    print("child", fork_and_exit())

    import zorv_core
    from zorv_core import saas
    from zorv_core.db import models
    print(sorted(registered), len(logging.getLogger().handlers) - len(handlers))
    # The new package's modules, not the failed import's, whatever it looked up.
    models.set_dsn("sqlite:///elsewhere.db")
    pending = saas._pending
    print(models._dsn, "child", fork_and_exit(lambda: saas._pending is not pending))
"""


@pytest.mark.parametrize("fail, failure", FAILED_IMPORTS)
def test_a_failed_import_leaves_no_hook_behind_and_a_later_import_registers_them_once(fresh_python, fail, failure):
    import textwrap

    out = fresh_python("\n".join(textwrap.dedent(part) for part in (RECORD_HOOKS, fail, AFTER_THE_FAILURE)))
    lines = out.stdout.splitlines()
    assert lines[0] == failure
    assert lines[1] == "[] True []"
    assert lines[2].endswith(" cannot be used: the import of zorv_core failed")
    assert lines[3] == "child 0"
    assert lines[4] == str(["after_in_child zorv_core.db.models._forget_parent_database",
                            "after_in_child zorv_core.model._note_fork_for_openmp",
                            "after_in_child zorv_core.project._new_locks_after_fork",
                            "after_in_child zorv_core.saas._reset_after_fork",
                            "exit zorv_core.saas._wait_at_exit"]) + " 1"
    assert lines[5:] == ["sqlite:///elsewhere.db child 0"]
    assert "Traceback" not in out.stderr


def test_a_listed_name_that_its_module_does_not_define_is_an_import_error():
    import types

    from zorv_core._testing import bind_public_names

    target = types.ModuleType("zorv_core.example")
    target.own = "bound by the package itself"
    bind_public_names(target, [("Dataset", "dataset"), ("own", ""), ("Dataset", "dataset")])
    assert target.Dataset is zorv_core.dataset.Dataset and target.__all__ == ["Dataset", "own", "Dataset"]

    for entries, module, name in [
        ([("Dataset", "dataset"), ("Datasett", "dataset")], "zorv_core.dataset", "Datasett"),
        # Defined by the steps module but not taken into the pipelines package.
        ([("GetTreeSegmentLabelStep", "pipelines")], "zorv_core.pipelines", "GetTreeSegmentLabelStep"),
        # Listed as the package's own, but never bound.
        ([("Dataset", "dataset"), ("missing", "")], "zorv_core.example", "missing"),
    ]:
        target = types.ModuleType("zorv_core.example")
        with pytest.raises(ImportError) as caught:
            bind_public_names(target, entries)
        assert str(caught.value) == f"cannot import name '{name}' from '{module}'"
        assert caught.value.name == module and not hasattr(target, "__all__")


# ---- what the sources rely on ----------------------------------------------------------------

SOURCES = pathlib.Path(__file__).parents[1] / "src"
needs_sources = pytest.mark.skipif(not SOURCES.is_dir(), reason="the C++ sources are not beside the tests")


def source_files():
    return sorted(p for p in SOURCES.rglob("*") if p.suffix in (".cpp", ".hpp", ".def"))


def code_of(text):
    """The text without its line comments."""
    return "\n".join(line.split("//", 1)[0] for line in text.splitlines())


# The modules the C++ code imports: lazy lookups, direct imports, and the tables of (name,
# module, attribute) that the model presets import from (those whose middle text is a module).
IMPORTS = [re.compile(r'lazy_(?:module|attr)<"([\w.]+)"'), re.compile(r'module_::import\("([\w.]+)"\)')]
IMPORT_TABLES = re.compile(r'\{"\w+", "([\w.]+)", "\w+"\}')


@needs_sources
def test_every_module_the_code_imports_is_a_declared_dependency():
    with open(SOURCES.parent / "pyproject.toml", "rb") as f:
        declared = {re.split(r"[<>=!~;\[ ]", requirement, maxsplit=1)[0].lower().replace("_", "-")
                    for requirement in tomllib.load(f)["project"]["dependencies"]}
    codes = [code_of(path.read_text()) for path in source_files()]
    imported = {match.split(".")[0] for code in codes for pattern in IMPORTS for match in pattern.findall(code)}
    imported |= {top for code in codes for match in IMPORT_TABLES.findall(code)
                 if importlib.util.find_spec(top := match.split(".")[0]) is not None}
    third_party = imported - set(sys.stdlib_module_names) - {"zorv_core"}
    assert {"numpy", "scipy", "sklearn", "xgboost", "urllib3"} <= third_party
    distributions = importlib.metadata.packages_distributions()
    undeclared = {module: distributions.get(module) for module in third_party
                  if not {d.lower().replace("_", "-") for d in distributions.get(module, [])} & declared}
    assert undeclared == {}


def internals_marker(text, owner="pybind11"):
    """The names listed by the file's comment "<owner> internals: a, b, ...", or None."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(f"// {owner} internals:"):
            listed = [line.split(":", 1)[1]]
            while not listed[-1].rstrip().endswith("."):
                i += 1
                listed.append(lines[i].removeprefix("//"))
            return {name.strip() for name in " ".join(listed).rstrip().rstrip(".").split(",")}
    return None


# What counts as a use of each library's internals: pybind11's detail namespace and its module
# exec macro; CPython's underscored names and the type object's members that hold a class's
# namespace and ancestry (the public API reads them, where it can, through PyType_GetDict and
# attribute lookup).
INTERNALS = {
    "pybind11": re.compile(r"\b(?:py|pybind11)::detail::(\w+)|\b(PYBIND11_MODULE_PYINIT)\b"),
    "CPython": re.compile(r"\b(_Py\w+)|(?:->|\.)(tp_(?:dict|mro|bases?|subclasses|cache))\b"),
}


@needs_sources
@pytest.mark.parametrize("owner", INTERNALS)
def test_every_use_of_internals_is_in_a_file_that_names_it(owner):
    unmarked, unlisted, stale = [], {}, {}
    for path in source_files():
        text = path.read_text()
        code = code_of(text)
        used = {a or b for a, b in INTERNALS[owner].findall(code)}
        listed = internals_marker(text, owner)
        if used and listed is None:
            unmarked.append(path.name)
        if listed is not None:
            if used - listed:
                unlisted[path.name] = used - listed
            if {name for name in listed if not re.search(rf"\b{name}\b", code)}:
                stale[path.name] = {name for name in listed if not re.search(rf"\b{name}\b", code)}
    assert (unmarked, unlisted, stale) == ([], {}, {})
    assert any(internals_marker(p.read_text(), owner) for p in source_files())
