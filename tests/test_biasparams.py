import pickle

import pytest

import zorv_core
from zorv_core.biasparams import BiasParams

VALUES = ("sex", "Male", "Female", ">50K", "<=50K")


def test_positional_keyword_and_mixed_construction_agree_with_the_plain_tuple():
    by_position = BiasParams(*VALUES)
    by_name = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                         positive_outcome_label=">50K", negative_outcome_label="<=50K")
    mixed = BiasParams("sex", "Male", unprivileged="Female", positive_outcome_label=">50K",
                       negative_outcome_label="<=50K")
    assert by_position == by_name == mixed == VALUES
    assert hash(by_position) == hash(VALUES)
    assert BiasParams("a", 1, 2, 3, 4) < BiasParams("a", 1, 3, 0, 0)


def test_fields_read_by_name_position_and_unpacking():
    params = BiasParams(*VALUES)
    protected, privileged, unprivileged, positive, negative = params
    assert (protected, privileged, unprivileged, positive, negative) == VALUES
    assert params.protected == "sex" and params[1] == "Male" and params.negative_outcome_label == "<=50K"
    assert len(params) == 5


def test_text_form():
    assert repr(BiasParams("sex", 1, 0, "yes", "no")) == (
        "BiasParams(protected='sex', privileged=1, unprivileged=0, "
        "positive_outcome_label='yes', negative_outcome_label='no')"
    )


@pytest.mark.parametrize("args, kwargs", [
    (VALUES[:4], {}),
    (VALUES + ("extra",), {}),
    (VALUES[:4], {"negative_outcome_label": 0, "label": 1}),
    (VALUES, {"protected": "again"}),
])
def test_bad_construction_is_a_type_error(args, kwargs):
    with pytest.raises(TypeError):
        BiasParams(*args, **kwargs)


@pytest.mark.parametrize("attribute", ["privileged", "protected", "something_else"])
def test_no_change_after_construction(attribute):
    params = BiasParams(*VALUES)
    with pytest.raises(AttributeError):
        setattr(params, attribute, "changed")
    assert params == VALUES


def test_reexported_unchanged():
    assert zorv_core.BiasParams is BiasParams
    assert BiasParams.__module__ == "zorv_core.biasparams"


def test_pickled_record_loads_in_a_fresh_interpreter(fresh_python, tmp_path):
    path = tmp_path / "params.pkl"
    path.write_bytes(pickle.dumps(BiasParams("race", 1, 0, 1.0, 0.0), protocol=4))
    out = fresh_python(f"""
        import pickle
        params = pickle.loads(open({str(path)!r}, "rb").read())
        print(type(params).__module__, type(params).__name__, params == ("race", 1, 0, 1.0, 0.0))
    """).stdout.split()
    assert out == ["zorv_core.biasparams", "BiasParams", "True"]
