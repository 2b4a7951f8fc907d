"""Bad arguments to the package's functions and methods fail as the interpreter fails them.

Every function and method the package defines is walked: the public callables of every
submodule, and every method, static and class method, property accessor and cached property
of the classes defined there (with the toolkit's own helper types that those classes hold).
From each one's signature a set of calls is made that a Python function with the same
signature refuses; the package must refuse each with the interpreter's text for that Python
function, character for character. A receiver of the wrong type fails with the text of a
built-in type's method descriptor, taken from CPython's own `dict` methods.
"""

import copyreg
import functools
import inspect
import pickle
import sys
import types
from dataclasses import dataclass

import pytest

import zorv_core
from zorv_core import Pipeline, Project, Store
from zorv_core.db.serializer import json_serializer
from zorv_core.pipelines.steps import FitModelStep

P = inspect.Parameter


@dataclass(frozen=True)
class Entry:
    key: str  # module.Class.name or module.name
    function: object  # the built-in function that does the work
    qualname: str  # the name the interpreter gives it in argument errors
    owner: type = None  # the class of a method
    receiver: str = None  # "instance" or "cls" for methods, None otherwise


def own_module(obj):
    return (getattr(obj, "__module__", None) or "").startswith("zorv_core")


# The type of the functions of the package's classes.
FUNCTION = type(vars(Store)["get"])


def is_toolkit_function(obj):
    # The toolkit's module functions are built-in functions bound to a small module of their own.
    return type(obj) is FUNCTION or (is_builtin(obj) and isinstance(obj.__self__, types.ModuleType))


def is_builtin(obj):
    return isinstance(obj, types.BuiltinFunctionType) and own_module(obj)


def members(cls):
    """(name, function, receiver) of each function held in the class's own namespace."""
    for name, raw in vars(cls).items():
        if type(raw) is FUNCTION:
            yield name, raw, "instance"
        elif isinstance(raw, staticmethod):
            yield name, raw.__func__, None
        elif isinstance(raw, classmethod):
            yield name, raw.__func__, "cls"
        elif isinstance(raw, property):
            for accessor in (raw.fget, raw.fset):
                if accessor is not None:
                    yield name, accessor, "instance"
        elif isinstance(raw, functools.cached_property):
            yield name, raw.func, "instance"


def walk():
    modules = [
        m for n, m in sorted(sys.modules.items())
        if n.split(".")[0] == "zorv_core" and not any(part.startswith("_") for part in n.split("."))
    ]
    classes, functions, others = {}, {}, []
    for module in modules:
        for name, obj in vars(module).items():
            if name.startswith("_"):
                continue
            if isinstance(obj, type) and own_module(obj):
                for cls in obj.__mro__:
                    if own_module(cls):
                        classes[cls] = None
            elif is_toolkit_function(obj):
                functions.setdefault(id(obj), Entry(f"{obj.__module__}.{name}", obj, name))
            elif is_builtin(obj):
                others.append(f"{module.__name__}.{name}")
    entries = list(functions.values())
    seen = set()
    for cls in classes:
        for name, function, receiver in members(cls):
            key = f"{cls.__module__}.{cls.__qualname__}.{name}"
            if is_toolkit_function(function) and id(function) not in seen:
                seen.add(id(function))
                entries.append(Entry(key, function, f"{cls.__qualname__}.{name}", cls, receiver))
            elif is_builtin(function):
                others.append(key)
    return entries, others


ENTRIES, OTHER_BUILTINS = walk()
METHODS = [e for e in ENTRIES if e.receiver]


def instance_of(cls):
    """An object of `cls`, made without running its constructor: of exactly `cls` unless
    that is abstract, then of a subclass."""
    for holder in (Pipeline, Store):
        for raw in vars(holder).values():
            if type(raw) is cls:
                return raw
    if getattr(cls, "__abstractmethods__", None):
        cls = type(cls)("Concrete", (cls,), dict.fromkeys(cls.__abstractmethods__))
    return cls.__new__(cls)


class Filler:
    """An argument value. Its repr is recorded: refusing a call never shows the arguments."""

    reprs = []

    def __repr__(self):
        Filler.reprs.append(self)
        raise AssertionError("repr of an argument")


def reference(signature, qualname):
    """A Python function with `signature` (defaults stand in) named `qualname`."""
    parts, star = [], False
    params = list(signature.parameters.values())
    for i, p in enumerate(params):
        if p.kind is P.KEYWORD_ONLY and not star:
            parts.append("*")
            star = True
        if p.kind is P.VAR_POSITIONAL:
            parts.append("*" + p.name)
            star = True
        elif p.kind is P.VAR_KEYWORD:
            parts.append("**" + p.name)
        else:
            parts.append(p.name + ("=None" if p.default is not P.empty else ""))
        if p.kind is P.POSITIONAL_ONLY and (i + 1 == len(params) or params[i + 1].kind is not P.POSITIONAL_ONLY):
            parts.append("/")
    scope = {}
    exec(f"def function({', '.join(parts)}): pass", scope)
    function = scope["function"]
    function.__qualname__ = qualname
    return function


def bad_calls(signature, receiver):
    """(description, args, kwargs) of calls that a function with `signature` refuses."""
    params = list(signature.parameters.values())
    positional = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    keyword_only = [p for p in params if p.kind is P.KEYWORD_ONLY]
    var_positional = any(p.kind is P.VAR_POSITIONAL for p in params)
    var_keyword = any(p.kind is P.VAR_KEYWORD for p in params)
    head = [receiver] if receiver is not None else []
    rest = positional[len(head):]
    required = [p for p in rest if p.default is P.empty]
    required_kw = {p.name: Filler() for p in keyword_only if p.default is P.empty}
    fill = lambda n: head + [Filler() for _ in range(n)]  # noqa: E731
    last_required = max((i + 1 for i, p in enumerate(rest) if p.default is P.empty), default=0)

    yield "no arguments", [], {}
    if head:
        yield "the receiver only", fill(0), {}
    if required:
        yield "one required argument short", fill(last_required - 1), dict(required_kw)
    if keyword_only and any(p.default is P.empty for p in keyword_only):
        yield "keyword-only arguments missing", fill(last_required), {}
    if not var_positional:
        yield "one positional argument too many", fill(len(rest) + 1), dict(required_kw)
        yield "two too many, none of the keyword-only", fill(len(rest) + 2), {}
        if keyword_only:
            yield "too many, with keyword-only ones", fill(len(rest) + 1), {p.name: Filler() for p in keyword_only}
    if not var_keyword:
        yield "an unknown keyword", fill(last_required), {**required_kw, "bogus": Filler()}
    for i, p in enumerate(rest):
        if p.kind is P.POSITIONAL_OR_KEYWORD:
            yield f"{p.name} by position and by keyword", fill(max(i + 1, last_required)), {
                **required_kw, p.name: Filler()}
            break
    positional_only = [p for p in positional if p.kind is P.POSITIONAL_ONLY]
    if positional_only and not var_keyword:
        yield "positional-only ones by keyword", [], {p.name: Filler() for p in positional}
    if head and positional and positional[0].kind is P.POSITIONAL_OR_KEYWORD:
        yield "the receiver by keyword, and a surplus keyword", [], {positional[0].name: receiver, "bogus": 1}


def refusal(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except TypeError as error:
        return error
    return None


def test_every_function_users_reach_is_one_of_the_toolkits():
    keys = {e.key for e in ENTRIES}
    assert {"zorv_core.metrics.accuracy", "zorv_core.store.Store.get", "zorv_core.pipeline.Pipeline.__init__",
            "zorv_core.pipeline.Pipeline.parent", "zorv_core.pipeline.Step.execute",
            "zorv_core.decisiontree.BaseDecisionTree.x_mask", "zorv_core.decisiontree.BaseDecisionTree.find_best_split",
            "zorv_core.project.Project.from_record"} <= keys
    assert OTHER_BUILTINS == []


@pytest.mark.parametrize("entry", ENTRIES, ids=[e.key for e in ENTRIES])
def test_bad_calls_fail_with_the_interpreters_text_for_the_same_signature(entry, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # nothing a body might write lands in the repository
    signature = inspect.signature(entry.function)
    python = reference(signature, entry.qualname)
    receiver = None
    if entry.receiver == "instance":
        receiver = instance_of(entry.owner)
    elif entry.receiver == "cls":
        receiver = entry.owner
    Filler.reprs.clear()
    differences = []
    for description, args, kwargs in bad_calls(signature, receiver):
        expected = refusal(python, *args, **kwargs)
        if expected is None:  # not a bad call for this signature
            continue
        raised = refusal(entry.function, *args, **kwargs)
        text = None if raised is None else str(raised)
        if text != str(expected) or (raised is not None and raised.__context__ is not None):
            differences.append((description, str(expected), text))
    assert differences == []
    assert Filler.reprs == []


def cpython_type_name(obj):
    """The type name CPython writes for `obj` in its descriptor errors."""
    text = str(refusal(dict.get, obj))
    return text[text.index("to a '") + len("to a '"): -len("' object")]


WRONG_RECEIVERS = [None, 1, "text", Filler(), Store, object()]


@pytest.mark.parametrize("entry", METHODS, ids=[e.key for e in METHODS])
def test_a_receiver_of_another_type_fails_as_for_a_built_in_types_method(entry):
    instance = instance_of(entry.owner)
    owner = cpython_type_name(instance) if type(instance) is entry.owner else entry.owner.__name__
    name = entry.function.__name__
    for wrong in WRONG_RECEIVERS:
        if entry.receiver == "instance":
            if isinstance(wrong, entry.owner):
                continue
            expected = str(refusal(dict.get, wrong)).replace("'get'", f"'{name}'", 1).replace(
                "'dict'", f"'{owner}'", 1)
        else:
            if isinstance(wrong, type) and issubclass(wrong, entry.owner):
                continue
            expected = str(refusal(dict.__dict__["fromkeys"], wrong)).replace("'fromkeys'", f"'{name}'", 1)
            expected = expected.replace("'dict'", f"'{owner}'", 1)
        raised = refusal(entry.function, wrong, Filler())
        assert raised is not None and str(raised) == expected, wrong


def test_a_subclass_instance_is_a_receiver_of_its_bases_methods():
    class Mine(Store):
        pass

    store = Mine()
    assert Store.get(store, "_db", None) == {}
    assert type(Store.__dict__["get"]) is FUNCTION


def test_none_as_receiver_of_a_helper_types_method_is_a_type_error_not_a_crash(fresh_python):
    proc = fresh_python(
        """
        import zorv_core
        for call in (lambda: type(zorv_core.Step.__dict__["execute"]).__call__(None),
                     lambda: type(zorv_core.Step.__dict__["execute"]).__get__(None, None)):
            try:
                call()
            except TypeError as error:
                print(error)
        """,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "descriptor '__call__' requires a 'zorv_core.function' object but received a 'NoneType'\n"
        "descriptor '__get__' requires a 'zorv_core.function' object but received a 'NoneType'\n"
    )


class Unpickles:
    """Pickles as a Store made without its constructor, with `state` as its state."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return copyreg._reconstructor, (Store, object, None), self.state


def tree_node():
    return zorv_core.ProxyIssueDecisionTree.__new__(zorv_core.ProxyIssueDecisionTree)


class NoIndex:
    def __index__(self):
        raise ValueError("no index")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: Pipeline(foo=1), "Pipeline.__init__() got an unexpected keyword argument 'foo'"),
        (lambda: Store(foo=1), "Store.__init__() got an unexpected keyword argument 'foo'"),
        (lambda: Store().get("x"), "Store.get() missing 1 required positional argument: 'default'"),
        (lambda: Project(), "Project.__init__() missing 1 required positional argument: 'name'"),
        (lambda: FitModelStep(), "FitModelStep.__init__() missing 2 required positional arguments: 'x' and 'y'"),
        (lambda: json_serializer(), "json_serializer() missing 1 required positional argument: 'obj'"),
        (lambda: FitModelStep(1, 2).execute(None, None, 3),
         "FitModelStep.execute() takes 3 positional arguments but 4 were given"),
        (lambda: zorv_core.accuracy([1], pred=[1]), "accuracy() got multiple values for argument 'pred'"),
        (lambda: Store.get(), "Store.get() missing 3 required positional arguments: 'self', 'name', and 'default'"),
        (lambda: Store.get(5, "x", None), "descriptor 'get' for 'Store' objects doesn't apply to a 'int' object"),
        # Arguments of a kind the C++ parameter cannot take.
        (lambda: pickle.loads(pickle.dumps(Unpickles(5))),
         "Store.__setstate__() argument 'state' must be dict, not int"),
        (lambda: Store().__setstate__([("_db", {})]), "Store.__setstate__() argument 'state' must be dict, not list"),
        (lambda: tree_node().score_split_categorical("a"),
         "ProxyIssueDecisionTree.score_split_categorical() argument 'split_col_idx' must be int, not str"),
        (lambda: tree_node().score_split_categorical(None),
         "ProxyIssueDecisionTree.score_split_categorical() argument 'split_col_idx' must be int, not None"),
        (lambda: tree_node().score_split_continuous(0.5, split_col_idx=NoIndex()),
         "ProxyIssueDecisionTree.score_split_continuous() argument 'split_col_idx' must be int, not NoIndex"),
    ],
)
def test_the_reported_calls_fail_with_clean_texts(call, text):
    Filler.reprs.clear()
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == text
    assert raised.value.__context__ is None and raised.value.__cause__ is None


def test_a_refused_conversion_never_shows_the_argument():
    with pytest.raises(TypeError):
        Store().__setstate__(Filler())
    assert Filler.reprs == []


def test_a_store_restored_from_a_dict_state_still_unpickles():
    restored = pickle.loads(pickle.dumps(Unpickles({"_db": {"a": 1}, "_parent_store": None, "_pipeline_name": None})))
    assert type(restored) is Store and restored.a == 1


@pytest.mark.parametrize("entry", ENTRIES, ids=[e.key for e in ENTRIES])
def test_names_and_a_keyword_given_twice_read_as_for_a_python_function(entry):
    function = entry.function
    assert (function.__name__, function.__qualname__) == (entry.qualname.rpartition(".")[2], entry.qualname)
    # The interpreter itself refuses this call, naming the function by its module and
    # qualified name; compared with a Python function of that module and name.
    signature = inspect.signature(function)
    python = reference(signature, entry.qualname)
    python.__module__ = function.__module__
    keyword = next((p.name for p in signature.parameters.values() if p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY)),
                   "anything")
    expected = refusal(lambda: python(**{keyword: 1}, **{keyword: 2}))
    raised = refusal(lambda: function(**{keyword: 1}, **{keyword: 2}))
    assert str(raised) == str(expected) and entry.qualname + "() got multiple values" in str(raised)


# Read through its class, as a user reaches it: methods, static methods and class methods
# (a property's accessors do not pickle by reference in a Python class either).
REACHED = [
    pytest.param(e.owner, name, id=f"{e.key}")
    for e in METHODS
    for name in [e.qualname.rpartition(".")[2]]
    if not isinstance(vars(e.owner)[name], (property, functools.cached_property))
]


@pytest.mark.parametrize("owner, name", REACHED)
def test_methods_pickle_by_reference_as_a_python_classs_do(owner, name):
    method = getattr(owner, name)
    assert pickle.loads(pickle.dumps(method)) == method


def test_a_method_pickles_under_every_protocol():
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(Store.get, protocol)) is Store.get
