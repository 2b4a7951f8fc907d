import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import (AdaBoostClassifier, BaggingClassifier, ExtraTreesClassifier, GradientBoostingClassifier,
                              RandomForestClassifier)
from sklearn.linear_model import LogisticRegression
from xgboost import XGBClassifier

import zorv_core
from zorv_core import model as model_module
from zorv_core.model import (DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier,
                             Model)

PRESETS = [
    (DefaultRandomForestClassifier, "RandomForest", RandomForestClassifier,
     dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, oob_score=False,
          random_state=4)),
    (DefaultXGBoostClassifier, "XGBoost", XGBClassifier,
     dict(use_label_encoder=False, eval_metric="logloss", random_state=4, verbosity=0, silent=True)),
    (DefaultLogisticRegression, "LogisticRegression", LogisticRegression, dict(random_state=4, max_iter=1000)),
]


@pytest.fixture(scope="module")
def adult():
    """A few thousand rows of the census sample, encoded and standardised, with a 0/1 label."""
    frame = zorv_core.load_sample("adult").sample(3000, random_state=1)
    numeric = ["age", "education-num", "capital-gain", "capital-loss", "hours-per-week"]
    categorical = ["workclass", "marital-status", "occupation", "relationship", "race", "sex"]
    x = np.column_stack([frame[numeric].to_numpy(float)] +
                        [frame[c].astype("category").cat.codes.to_numpy(float) for c in categorical])
    x = (x - x[:2000].mean(axis=0)) / x[:2000].std(axis=0)
    y = (frame["income"] == ">50K").to_numpy(int)
    return x[:2000], y[:2000], x[2000:], y[2000:]


class Recorder:
    """An estimator whose fit returns a separate trained object."""

    def __init__(self):
        self.fits = []

    def fit(self, x, y):
        self.fits.append((x, y))
        return Trained(len(self.fits))


class Trained:
    def __init__(self, run):
        self.run = run

    def predict(self, x):
        return np.full(len(x), self.run)


class Failing:
    def fit(self, x, y):
        raise RuntimeError("cannot train")


class CustomModel(Model):
    NAME = "Custom"

    def __init__(self, depth, **kwargs):
        super().__init__(Recorder(), **kwargs)
        self.depth = depth


@pytest.mark.parametrize("architecture", [None, False, 0, "", [], {}])
def test_a_falsy_architecture_is_refused(architecture):
    with pytest.raises(ValueError, match="^model_architecture must be provided$"):
        Model(architecture)


class Undecided:
    """An object whose truth test raises `error`."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


# Objects that cannot tell their truth: an unfitted scikit-learn ensemble (its length counts trees
# it does not have yet), an array of several values, a table, one of the user's own.
UNDECIDED = {
    "unfitted forest": lambda: RandomForestClassifier(),
    "array": lambda: np.array([1, 2]),
    "data frame": lambda: pd.DataFrame({"a": [1]}),
    "own object": lambda: Undecided(LookupError("no truth value")),
}


@pytest.mark.parametrize("make", UNDECIDED.values(), ids=UNDECIDED.keys())
def test_an_architecture_whose_truth_test_raises_is_given(make):
    architecture = make()
    wrapped = Model(architecture)
    assert wrapped.model_architecture is architecture and wrapped.model_fitted is None


def test_an_interruption_of_the_truth_test_propagates():
    with pytest.raises(KeyboardInterrupt):
        Model(Undecided(KeyboardInterrupt()))


ENSEMBLES = [RandomForestClassifier, ExtraTreesClassifier, GradientBoostingClassifier, BaggingClassifier,
             AdaBoostClassifier]


@pytest.mark.parametrize("ensemble", ENSEMBLES, ids=lambda e: e.__name__)
def test_scikit_learns_ensembles_fit_and_predict_as_themselves(ensemble, adult):
    x_train, y_train, x_valid, _ = adult
    wrapped = Model(ensemble(random_state=0))
    wrapped.fit(x_train, y_train)
    assert wrapped.model_fitted is wrapped.model_architecture
    own = ensemble(random_state=0).fit(x_train, y_train)
    assert np.array_equal(wrapped.predict(x_valid), own.predict(x_valid))


def test_model_holds_what_it_was_given_and_ignores_extra_keywords():
    estimator, trained = Recorder(), Trained(7)
    wrapped = Model(estimator, anything=1)
    assert wrapped.model_architecture is estimator and wrapped.model_fitted is None
    warm = Model(estimator, trained)
    assert warm.model_fitted is trained and estimator.fits == []
    assert list(warm.predict([1, 2])) == [7, 7]
    assert Model.NAME is None and wrapped.NAME is None


def test_fit_keeps_what_the_estimator_returns_and_refits():
    estimator = Recorder()
    wrapped = Model(model_architecture=estimator)
    x, y = np.zeros((3, 2)), np.array([0, 1, 0])
    assert wrapped.fit(x, y) is None
    assert estimator.fits[0][0] is x and estimator.fits[0][1] is y
    assert wrapped.model_fitted.run == 1
    wrapped.fit(x, y)
    assert list(wrapped.predict(x)) == [2, 2, 2]


def test_a_failed_fit_leaves_the_trained_estimator():
    trained = Trained(3)
    wrapped = Model(Failing(), trained)
    with pytest.raises(RuntimeError, match="cannot train"):
        wrapped.fit([[0]], [0])
    assert wrapped.model_fitted is trained


def test_predict_before_fit_is_the_attribute_error_of_none():
    with pytest.raises(AttributeError):
        Model(Recorder()).predict([[0]])
    with pytest.raises(AttributeError):
        DefaultLogisticRegression().predict([[0]])


def test_a_subclass_and_its_state_pickle():
    custom = CustomModel(depth=3)
    custom.fit([[0], [1]], [0, 1])
    restored = pickle.loads(pickle.dumps(custom))
    assert type(restored) is CustomModel and restored.depth == 3 and restored.NAME == "Custom"
    assert restored.model_fitted.run == 1 and isinstance(restored, Model)


@pytest.mark.parametrize("preset, name, estimator_class, settings", PRESETS, ids=[p[1] for p in PRESETS])
def test_presets_build_their_seeded_estimator_and_ignore_keywords(preset, name, estimator_class, settings):
    first, second = preset(), preset(n_estimators=5, random_state=99)
    assert preset.NAME == name and first.NAME == name and issubclass(preset, Model)
    for wrapped in (first, second):
        assert type(wrapped.model_architecture) is estimator_class and wrapped.model_fitted is None
        params = wrapped.model_architecture.get_params()
        assert {key: params[key] for key in settings} == settings
    assert first.model_architecture is not second.model_architecture
    with pytest.raises(TypeError):
        preset(RandomForestClassifier())


@pytest.mark.parametrize("preset", [p[0] for p in PRESETS], ids=[p[1] for p in PRESETS])
def test_presets_fit_and_predict_the_sample(preset, adult):
    x_train, y_train, x_valid, y_valid = adult
    wrapped = preset()
    wrapped.fit(x_train, y_train)
    assert wrapped.model_fitted is wrapped.model_architecture
    pred = wrapped.predict(x_valid)
    assert pred.shape == y_valid.shape and set(np.unique(pred)) <= {0, 1}
    assert zorv_core.accuracy(pred=pred, label=y_valid)["accuracy"] > 0.75
    restored = pickle.loads(pickle.dumps(wrapped))
    assert np.array_equal(restored.predict(x_valid), pred)


def test_presets_look_their_estimator_up_when_constructed(monkeypatch):
    monkeypatch.setattr(model_module, "LogisticRegression", None)
    with pytest.raises(TypeError):
        DefaultLogisticRegression()


BLOCK_XGBOOST = """
import importlib.abc, sys

class Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "xgboost" or name.startswith("xgboost."):
            raise {error}("xgboost is not available here")
        return None

sys.meta_path.insert(0, Block())
"""


def test_without_xgboost_the_package_imports_and_no_preset_builds(fresh_python):
    code = BLOCK_XGBOOST.format(error="ImportError") + """
import numpy as np
from sklearn.tree import DecisionTreeClassifier
import zorv_core
from zorv_core import model

assert (model.RandomForestClassifier, model.LogisticRegression, model.XGBClassifier) == (None, None, None)
for preset in (zorv_core.DefaultRandomForestClassifier, zorv_core.DefaultXGBoostClassifier,
               zorv_core.DefaultLogisticRegression):
    try:
        preset()
    except TypeError:
        pass
    else:
        raise SystemExit(f"{preset.__name__} was built")
wrapped = zorv_core.Model(DecisionTreeClassifier(random_state=0))
wrapped.fit(np.array([[0], [1], [2], [3]]), np.array([0, 0, 1, 1]))
assert list(wrapped.predict(np.array([[0], [3]]))) == [0, 1]
print("ok")
"""
    assert fresh_python(code).stdout.strip() == "ok"


def test_an_estimator_library_that_fails_otherwise_fails_the_import(fresh_python):
    code = BLOCK_XGBOOST.format(error="RuntimeError") + "import zorv_core\n"
    proc = fresh_python(code, check=False)
    assert proc.returncode != 0 and "RuntimeError: xgboost is not available here" in proc.stderr
