"""Signatures of the package's public callables, as `inspect`, `help()` and tooltips see them.

The walk covers every callable in `zorv_core.__all__` and every public method (and the
constructor) of its classes defined in the package, so new modules are covered as they land.
`data/help_texts.json` holds, for the callables that existed before signatures were written,
the help text users saw and the signature line pybind11 generates from the same binding: the
help texts must stay exactly as they were, and the signatures must name the parameters,
defaults and markers of the binding. A change of a help text or of a binding's parameters that
is meant must update its entry there.
"""

import ast
import inspect
import json
import pathlib
import pickle
import pydoc
import sys
import types
from dataclasses import dataclass
from typing import Dict

import numpy
import pytest

import zorv_core
from conftest import help_page

# The type of the functions of the package's classes.
FUNCTION = type(vars(zorv_core.Store)["get"])
REFERENCE = json.loads((pathlib.Path(__file__).parent / "data" / "help_texts.json").read_text())
P = inspect.Parameter


@dataclass(frozen=True)
class Entry:
    key: str  # module.Class.name or module.name
    obj: object  # what users reach: the function, the class, or the attribute read through the class
    raw: object = None  # a method's entry in its class namespace
    owner: type = None


def public_callables():
    seen = set()
    for name in dict.fromkeys(zorv_core.__all__):
        obj = getattr(zorv_core, name)
        if isinstance(obj, type):
            yield Entry(f"{obj.__module__}.{obj.__qualname__}", obj)
            for cls in obj.__mro__:
                if not cls.__module__.startswith("zorv_core") or cls in seen:
                    continue
                seen.add(cls)
                for attr, raw in vars(cls).items():
                    if attr.startswith("_") and attr != "__init__":
                        continue
                    if isinstance(raw, property) or not (
                        callable(raw) or isinstance(raw, (staticmethod, classmethod))
                    ):
                        continue
                    yield Entry(f"{cls.__module__}.{cls.__qualname__}.{attr}", getattr(cls, attr), raw, cls)
        elif callable(obj):
            yield Entry(f"{obj.__module__}.{name}", obj)


ENTRIES = list(public_callables())
MODULE_FUNCTIONS = [e for e in ENTRIES if e.owner is None and not isinstance(e.obj, type)]
CLASSES = [e for e in ENTRIES if isinstance(e.obj, type)]
METHODS = [e for e in ENTRIES if e.owner is not None]


def ids(entries):
    return [e.key for e in entries]


def split_top_level(text):
    """Split at commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote and text[i - 1] != "\\":
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def binding_parameters(line):
    """(name, kind, default text or None) of each parameter of a pybind11 signature line."""
    inner = line[line.index("(") + 1 : line.rindex(") -> ")]
    named = [p for p in split_top_level(inner) if p not in ("/", "*") and not p.startswith("*")]
    # Without argument annotations the binding names its parameters itself, and a call can
    # give them by position only.
    unannotated = all(p.split(":")[0] == "self" or p.split(":")[0].startswith("arg") for p in named)
    kind, out = P.POSITIONAL_OR_KEYWORD, []
    for part in split_top_level(inner):
        if part == "/":
            out = [(n, P.POSITIONAL_ONLY, d) for n, _, d in out]
        elif part == "*":
            kind = P.KEYWORD_ONLY
        elif part.startswith("**"):
            out.append((part[2:], P.VAR_KEYWORD, None))
        elif part.startswith("*"):
            out.append((part[1:], P.VAR_POSITIONAL, None))
            kind = P.KEYWORD_ONLY
        else:
            name, _, rest = part.partition(":")
            default = rest.partition(" = ")[2] or None
            out.append((name, P.POSITIONAL_ONLY if unannotated else kind, default))
    return out


def is_literal(text):
    try:
        return repr(ast.literal_eval(text)) == text
    except (ValueError, SyntaxError):
        return False


def shown(signature, text_form):
    """(name, kind, default text) of each parameter as `inspect` shows it."""
    out = []
    for p in signature.parameters.values():
        default = None if p.default is P.empty else repr(p.default)
        out.append((p.name, p.kind, default))
    return out


def expected(line, text_form, drop_first=False):
    params = binding_parameters(line)[1 if drop_first else 0 :]
    if text_form:  # a text signature carries literal defaults only; others show as `...`
        params = [(n, k, d if d is None or is_literal(d) else "Ellipsis") for n, k, d in params]
    return params


def constructor_key(cls):
    owner = next(c for c in cls.__mro__ if "__init__" in vars(c))
    return f"{owner.__module__}.{owner.__qualname__}.__init__"


@pytest.mark.parametrize("entry", METHODS + MODULE_FUNCTIONS, ids=ids(METHODS + MODULE_FUNCTIONS))
def test_signature_names_the_bindings_parameters(entry):
    sig = inspect.signature(entry.obj)
    if isinstance(entry.raw, classmethod):
        sig = inspect.signature(entry.raw.__func__)
    if entry.key in REFERENCE:
        # A module function's signature is its text signature; a method carries the true
        # default objects, as a Python class's does.
        text_form = entry.owner is None
        assert shown(sig, text_form) == expected(REFERENCE[entry.key]["binding"], text_form=text_form)


@pytest.mark.parametrize("entry", CLASSES, ids=ids(CLASSES))
def test_class_signature_is_its_constructors_without_self(entry):
    sig = inspect.signature(entry.obj)
    key = constructor_key(entry.obj)
    if key in REFERENCE:
        # The class's own signature carries the true default objects.
        assert shown(sig, False) == expected(REFERENCE[key]["binding"], text_form=False, drop_first=True)


@pytest.mark.parametrize("entry", CLASSES, ids=ids(CLASSES))
def test_class_help_shows_the_methods_by_their_own_names(entry):
    page = help_page(entry.obj)
    assert "pybind11" not in page
    for name in vars(entry.obj):
        method = getattr(entry.obj, name)
        if (name.startswith("_") and name != "__init__") or type(method) is not FUNCTION:
            continue
        assert (method.__name__, method.__qualname__) == (name, f"{entry.obj.__qualname__}.{name}")
        assert f"{name}{inspect.signature(method)}" in page
    # A Python class's page shows the class line and the constructor, no third copy of the
    # signature.
    assert "__signature__" not in page


@pytest.mark.parametrize("entry", ENTRIES, ids=ids(ENTRIES))
def test_help_text_is_unchanged(entry):
    doc = entry.obj.__doc__
    if entry.key in REFERENCE:
        assert doc == REFERENCE[entry.key]["doc"]
    head = f"{getattr(entry.obj, '__name__', '')}{getattr(entry.obj, '__text_signature__', None)}"
    assert not (doc or "").startswith(head), "the signature head shows in __doc__"
    assert "\n--\n\n" not in (doc or "")


@pytest.mark.parametrize("entry", METHODS, ids=ids(METHODS))
def test_bound_method_drops_its_first_parameter(entry):
    if isinstance(entry.raw, staticmethod):
        return
    func = entry.raw.__func__ if isinstance(entry.raw, classmethod) else entry.obj
    full = list(inspect.signature(func).parameters.values())
    assert full[0].name == ("cls" if isinstance(entry.raw, classmethod) else "self")
    bound = entry.obj if isinstance(entry.raw, classmethod) else types.MethodType(func, object())
    assert list(inspect.signature(bound).parameters.values()) == full[1:]


@pytest.mark.parametrize("entry", MODULE_FUNCTIONS, ids=ids(MODULE_FUNCTIONS))
def test_module_function_names_pickling_and_help(entry):
    fn, name = entry.obj, entry.key.rpartition(".")[2]
    assert fn.__name__ == fn.__qualname__ == name
    assert getattr(sys.modules[fn.__module__], name) is fn
    assert pickle.loads(pickle.dumps(fn)) is fn
    page = help_page(fn)
    assert f"{name}{inspect.signature(fn)}" in page
    assert "method of" not in page


def test_calls_pass_through_the_module_function():
    assert zorv_core.accuracy(pred=[1, 0, 1, 1], label=[1, 1, 1, 1]) == {"accuracy": 0.75}
    with pytest.raises(TypeError):
        zorv_core.load_sample()


def tree_mask(default):
    return type(default) is numpy.ndarray and default.size == 0


STEPS = zorv_core.pipelines.steps
# Constructor parameters whose defaults are no Python literal: each shows its true default
# object in the constructor's signature as in the class's.
REAL_DEFAULTS = [
    (STEPS.CalculateMetricsStep, "metrics", lambda default: default == [zorv_core.true_pos_rate]),
    (STEPS.FitSegmentStep, "bias_metric", lambda default: default is zorv_core.true_pos_rate),
    (STEPS.ProfilerStep, "descriptive_metric", lambda default: default is numpy.mean),
    (STEPS.TargetLeakageStep, "issue_metric", lambda default: default is numpy.corrcoef),
    (STEPS.DemographicLeakageStep, "issue_metric", lambda default: default is numpy.corrcoef),
] + [
    (getattr(zorv_core.decisiontree, name), "mask", tree_mask)
    for name in ["BaseDecisionTree", "ZorvBaseDecisionTree", "ProxyIssueDecisionTree",
                 "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"]
]


@pytest.mark.parametrize("cls, name, is_default", REAL_DEFAULTS, ids=[f"{c.__name__}.{n}" for c, n, _ in REAL_DEFAULTS])
def test_a_constructor_shows_its_true_default_objects(cls, name, is_default):
    on_init = inspect.signature(cls.__init__).parameters[name]
    assert is_default(on_init.default)
    assert on_init == inspect.signature(cls).parameters[name]
    page = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "Ellipsis" not in page and "=..." not in page


ARRAY = numpy.ndarray
DECLARED_TYPES = {
    zorv_core.DatasetLoader: {"bias_params": zorv_core.BiasParams},
    zorv_core.Dataset: {
        **dict.fromkeys(["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"], ARRAY),
        "col": Dict[str, list],
        **dict.fromkeys(["distances_train", "indices_train", "distances_valid", "indices_valid"], ARRAY),
        "history": list,
        "name": str,
    },
}


@pytest.mark.parametrize("cls", DECLARED_TYPES, ids=lambda cls: cls.__name__)
def test_declared_constructor_types_show_as_annotations(cls):
    for sig in (inspect.signature(cls), inspect.signature(cls.__init__)):
        declared = {n: p.annotation for n, p in sig.parameters.items() if p.annotation is not P.empty}
        assert declared == DECLARED_TYPES[cls]


def test_subclasses_show_their_own_constructor_or_keep_the_inherited_one():
    class Keeps(zorv_core.Model):
        pass

    class Own(zorv_core.Model):
        def __init__(self, estimator, *, flag=False):
            super().__init__(estimator)

    assert inspect.signature(Keeps) == inspect.signature(zorv_core.Model)
    assert str(inspect.signature(Own)) == "(estimator, *, flag=False)"
    instance = zorv_core.Model("an estimator")
    assert not hasattr(instance, "__signature__")
    assert type(pickle.loads(pickle.dumps(instance))) is zorv_core.Model
