import inspect
import logging
import re

import pytest

import zorv_core
from zorv_core.pipeline import Step
from zorv_core.pipelines import steps
from conftest import help_page
from public_surface import STEP_DECLARED_TYPES as DECLARED
from public_surface import STEPS_MEMBERS as MEMBERS

STEPS = [name for name in MEMBERS if name[0].isupper()]
FUNCTIONS = [name for name in MEMBERS if name[0].islower()]


def test_members_in_declaration_order():
    public = [name for name in vars(steps) if not name.startswith("_")]
    assert public == MEMBERS
    for name in MEMBERS:
        member = getattr(steps, name)
        assert member.__module__ == "zorv_core.pipelines.steps"
        if name[0].isupper():
            assert Step in member.__bases__ and member.__bases__ == (Step,)
            assert [k for k in vars(member) if not k.startswith("_") or k == "__init__"] == ["__init__", "execute"]
    assert steps.__doc__ is None and not hasattr(steps, "__all__")


def test_loading_the_module_logs_nothing_and_makes_no_logger(fresh_python):
    out = fresh_python("""
        import logging, io, sys
        import zorv_core.pipelines.steps
        print(sorted(n for n in logging.root.manager.loggerDict if n.startswith("zorv_core.pipelines")))
    """).stdout
    assert out.strip() == "[]"


def test_steps_pickle_by_reference():
    import pickle
    step = steps.BinningStep([0, 0.5])
    restored = pickle.loads(pickle.dumps(step))
    assert type(restored) is steps.BinningStep and restored.binning_quantiles == [0, 0.5]
    assert pickle.loads(pickle.dumps(steps.make_binned_dataset)) is steps.make_binned_dataset


def starts_with_a_call(doc):
    return re.match(r"\w+\(", doc or "") is not None


# Every step class: the module's, the base and the debias pipeline's own.
STEP_CLASSES = [getattr(steps, name) for name in STEPS] + [Step, zorv_core.pipelines.EvaluateSourcesBiasStep]


@pytest.mark.parametrize("cls", STEP_CLASSES, ids=lambda cls: cls.__name__)
def test_help_shows_the_constructor_once_with_its_declared_types(cls):
    name = cls.__name__
    signature = inspect.signature(cls)
    declared = {p: v.annotation for p, v in signature.parameters.items() if v.annotation is not v.empty}
    assert declared == DECLARED.get(name, {})
    lines = [line.lstrip(" |") for line in help_page(cls).splitlines()]
    # help() leaves out a signature without parameters.
    shown = [name + str(signature)] if signature.parameters else []
    assert [line for line in lines if line.startswith(name + "(")] == shown
    assert len([line for line in lines if line.startswith("execute(")]) == 1
    for doc in (cls.__doc__, cls.__init__.__doc__, cls.execute.__doc__):
        assert not starts_with_a_call(doc)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_help_shows_a_function_signature_once(name):
    function = getattr(steps, name)
    lines = [line.lstrip(" |") for line in help_page(function).splitlines()]
    assert [line for line in lines if line.startswith(name + "(")] == [name + str(inspect.signature(function))]
    assert not starts_with_a_call(function.__doc__)
