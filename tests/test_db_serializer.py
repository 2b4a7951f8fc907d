import collections
import datetime
import json
import math

import numpy as np
import pytest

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
