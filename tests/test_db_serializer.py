import collections
import datetime
import json
import math
import sys

import numpy as np
import pytest
import sqlalchemy

from zorv_core.db.serializer import NumpyJsonEncoder, _walk_object_for_floats, json_serializer, substitute_named_floats

Pair = collections.namedtuple("Pair", "a b")

STORED = [
    (None, "null"),
    (True, "true"),
    (7, "7"),
    (0.1, "0.1"),
    (1e300, "1e+300"),
    ("héllo", '"h\\u00e9llo"'),
    ([1, math.nan, -math.inf, math.inf], '[1, "nan", "-inf", "inf"]'),
    ((1, (2.5, "x")), '[1, [2.5, "x"]]'),
    (Pair(1, math.nan), '[1, "nan"]'),
    ({"b": math.nan, "a": [math.inf]}, '{"b": "nan", "a": ["inf"]}'),
    (collections.OrderedDict(z=1, y=-math.inf), '{"z": 1, "y": "-inf"}'),
    ({1: "x", 2.5: None, False: 0, None: 1}, '{"1": "x", "2.5": null, "false": 0, "null": 1}'),
    (-math.nan, '"nan"'),
    # NumPy scalars become plain values; their not-a-number and infinities the same texts as
    # Python floats', whatever their width.
    (np.float64(math.nan), '"nan"'),
    (np.float64(-math.inf), '"-inf"'),
    (np.float64(0.25), "0.25"),
    (np.float32(0.5), "0.5"),
    (np.float32(math.nan), '"nan"'),
    (np.float16(-math.inf), '"-inf"'),
    ([np.float32(math.inf)], '["inf"]'),
    (np.int64(2**62), str(2**62)),
    (np.uint8(255), "255"),
    (np.bool_(True), "true"),
    ({"flag": np.bool_(False)}, '{"flag": false}'),
]


@pytest.mark.parametrize("value, text", STORED)
def test_stored_text(value, text):
    assert json_serializer(value) == text


REFUSED = [
    (np.array([1.0, 2.0]), TypeError, "Object of type ndarray is not JSON serializable"),
    ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
    (b"raw", TypeError, "Object of type bytes is not JSON serializable"),
    (datetime.datetime(2024, 1, 1), TypeError, "Object of type datetime is not JSON serializable"),
    ([{math.nan}], TypeError, "Object of type set is not JSON serializable"),
    ({math.nan: 1}, ValueError, "Out of range float values are not JSON compliant"),
    ({np.int64(1): 1}, TypeError, "keys must be str, int, float, bool or None, not numpy.int64"),
    ({(1, 2): 1}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
]


@pytest.mark.parametrize("value, error, text", REFUSED)
def test_values_json_cannot_hold_are_refused(value, error, text):
    with pytest.raises(error) as caught:
        json_serializer(value)
    assert str(caught.value).startswith(text)


def test_a_value_that_cannot_be_copied_fails_in_the_copy():
    import threading

    with pytest.raises(TypeError, match="pickle"):
        json_serializer([threading.Lock()])


def test_the_callers_value_is_left_as_it_was():
    inner = (math.nan, 2)
    value = {"k": [inner, math.inf]}
    assert json_serializer(value) == '{"k": [["nan", 2], "inf"]}'
    assert value["k"][0] is inner and math.isinf(value["k"][1])
    copy = substitute_named_floats(value)
    assert copy == {"k": [["nan", 2], "inf"]} and copy["k"] is not value["k"]


def test_the_walk_makes_new_plain_containers_and_keeps_other_values():
    mapping = collections.OrderedDict(a=(1,))
    walked = _walk_object_for_floats(mapping)
    assert type(walked) is dict and walked == {"a": [1]}
    marker = object()
    assert _walk_object_for_floats(marker) is marker
    # Containers other than lists, tuples and dictionaries are not entered.
    inner = {math.nan}
    assert _walk_object_for_floats([inner])[0] is inner


def test_stored_values_read_back_with_plain_json():
    assert json.loads(json_serializer([1, math.nan, -math.inf, math.inf])) == [1, "nan", "-inf", "inf"]
    assert json.loads(json_serializer({1: (2, 3)})) == {"1": [2, 3]}


def test_encoder_hook():
    encoder = NumpyJsonEncoder()
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    assert type(encoder.default(np.int32(3))) is int and type(encoder.default(np.float32(0.5))) is float
    assert encoder.default(np.bool_(True)) is True
    with pytest.raises(TypeError, match="Object of type complex is not JSON serializable"):
        encoder.default(1j)
    # A NumPy float the walk did not reach (a key's value is walked, so only a direct call)
    # that is not finite is refused by the strict encoder.
    with pytest.raises(ValueError, match="Out of range float values"):
        json.dumps(np.float32(math.nan), cls=NumpyJsonEncoder, allow_nan=False)


def nested(depth, make):
    value = make(None)
    for _ in range(depth - 1):
        value = make(value)
    return value


def self_list():
    value = []
    value.append(value)
    return value


def dict_cycle():
    inner = {"z": 1.5}
    outer = {"a": [math.nan, inner]}
    inner["back"] = (outer,)
    return outer


def tuple_cycle():
    inner = [1]
    value = (0, inner)
    inner.append(value)
    return value


# Values the JSON encoder itself refuses for their shape, with its own errors; the walk over the
# value must refuse them alike rather than run off the thread's stack.
SHAPES = [
    ("list that holds itself", self_list, ValueError, "Circular reference detected"),
    ("dictionary reached again through a tuple", dict_cycle, ValueError, "Circular reference detected"),
    ("tuple reached again through a list", tuple_cycle, ValueError, "Circular reference detected"),
    ("100,000 nested lists", lambda: nested(100_000, lambda inner: [inner]), RecursionError,
     "maximum recursion depth exceeded"),
    ("100,000 nested dictionaries", lambda: nested(100_000, lambda inner: {"k": inner}), RecursionError,
     "maximum recursion depth exceeded"),
]


@pytest.mark.parametrize("function", [json_serializer, _walk_object_for_floats, substitute_named_floats])
@pytest.mark.parametrize("name, make, error, text", SHAPES, ids=[case[0] for case in SHAPES])
def test_cycles_and_deep_nesting_raise_the_encoders_errors(function, name, make, error, text):
    value = make()
    with pytest.raises(error, match=text):
        function(value)
    with pytest.raises(error, match=text):
        json.dumps(value)
    # Every level the walk entered is left again: nesting within the limit is still walked.
    assert json_serializer(nested(200, lambda inner: [inner])).count("[") == 200


def test_the_walk_admits_the_nesting_the_encoder_admits_and_repeats_shared_values():
    deep = nested(sys.getrecursionlimit() // 2, lambda inner: [inner, math.inf])
    walked = _walk_object_for_floats(deep)
    assert json.dumps(walked) == json.dumps(deep, allow_nan=True).replace("Infinity", '"inf"')
    shared = [math.nan]
    assert json_serializer({"a": shared, "b": (shared, shared)}) == '{"a": ["nan"], "b": [["nan"], ["nan"]]}'


def test_a_stored_value_that_holds_itself_is_refused_and_nothing_is_stored(session, stored):
    from zorv_core.db.models import Config

    for value, error in ((self_list(), ValueError), (nested(100_000, lambda inner: [inner]), RecursionError)):
        with pytest.raises(sqlalchemy.exc.StatementError) as caught:
            Config.set(session, "cyclic", value)
        assert type(caught.value.orig) is error
        session.rollback()
    assert stored("SELECT value FROM config WHERE key = 'cyclic'") == []
    Config.set(session, "cyclic", [1.0, math.nan])
    assert stored("SELECT value FROM config WHERE key = 'cyclic'") == [('[1.0, "nan"]',)]


def tagged(value):
    """`value` with each leaf tagged with its type, so a NaN float compares and differs from "nan"."""
    if isinstance(value, dict):
        return {key: tagged(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [tagged(item) for item in value]
    return [type(value).__name__, repr(value)]


@pytest.mark.parametrize("value, plain", [
    ("nan", "nan"), ("inf", "inf"), ("-inf", "-inf"),
    (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"),
    ([math.nan, "nan", 0.5, "inf", -math.inf], ["nan", "nan", 0.5, "inf", "-inf"]),
    ({"nan": {"x": ["-inf", math.inf]}}, {"nan": {"x": ["-inf", "inf"]}}),
    (["NaN", "nan ", "Infinity", "\\u006ean", "\ue000nan"], ["NaN", "nan ", "Infinity", "\\u006ean", "\ue000nan"]),
], ids=["text nan", "text inf", "text -inf", "nan", "inf", "-inf", "list", "nested", "near texts"])
def test_stored_values_read_back_with_their_types(value, plain):
    from zorv_core.db.serializer import json_deserializer

    text = json_serializer(value)
    assert tagged(json_deserializer(text)) == tagged(value)
    # Any JSON reader reads the texts it always read.
    assert json.loads(text) == plain


@pytest.mark.parametrize("text, value", [
    ('"nan"', math.nan), ('["inf", "-inf", 1]', [math.inf, -math.inf, 1]), ('{"a": "x"}', {"a": "x"}),
])
def test_a_text_an_earlier_version_wrote_reads_as_its_floats(text, value):
    from zorv_core.db.serializer import json_deserializer

    assert tagged(json_deserializer(text)) == tagged(value)
