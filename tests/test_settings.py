"""Nested lookup, column setting accessors and value clean-ups."""
import numpy as np
import pytest

from kestrava.common.utils import settings_access
from kestrava.common.utils.host_helpers import cleanup_null_values, get, get_python_types

MISSING = object()


@pytest.mark.parametrize(
    "obj, path, default, expected",
    [
        ({"a": {"b": 1}}, "a.b", MISSING, 1),
        ({"a": {"b": 1}}, ["a", "b"], MISSING, 1),
        ({"a": {"b": 1}}, ("a", "b"), MISSING, 1),
        ({"a": {"b": 1}}, iter(["a", "b"]), MISSING, 1),
        ({"a": {"b": 1}}, "a.c", 7, 7),
        ({"a": {"b": None}}, "a.b", 7, None),
        ({"a": {"b": 0}}, "a.b", 7, 0),
        ({"a": {"b": {}}}, "a.b", 7, {}),
        ({"a": 0}, "a.b", 7, 7),
        ({"a": {}}, "a.b", 7, 7),
        ({"a": []}, "a.b", MISSING, None),
        ({"a": ""}, "a.b", 7, 7),
        ({1: "one"}, "1", MISSING, None),
        ({1: "one"}, [1], MISSING, "one"),
        ({(1, 2): "t"}, [(1, 2)], MISSING, "t"),
        ({"": 5}, "", MISSING, 5),
        ({"a": {"": {"b": 3}}}, "a..b", MISSING, 3),
        ({}, "a", 7, 7),
        ({}, [""], 7, 7),
    ],
)
def test_get(obj, path, default, expected):
    got = get(obj, path) if default is MISSING else get(obj, path, default)
    assert got == expected and type(got) is type(expected)


def test_get_returns_stored_values_and_copies_for_an_empty_path():
    inner = {}
    m = {"a": inner, "b": [1]}
    assert get(m, "a") is inner
    assert get(obj=m, path=["b"], default=None) is m["b"]
    whole = get(m, [])
    assert whole == m and whole is not m and whole["a"] is inner
    assert get({}, []) == {} and get({}, ()) is not get({}, ())


def test_get_through_other_mappings():
    class Lookup:
        def __init__(self, data):
            self.data = data

        def __bool__(self):
            return True

        def keys(self):
            return self.data.keys()

        def get(self, key):
            return self.data.get(key)

    assert get({"a": Lookup({"b": 2})}, "a.b") == 2
    assert get({"a": Lookup({})}, "a.b", 9) == 9


class _DerivedMap(dict):
    pass


@pytest.mark.parametrize(
    "obj, path, error, message",
    [
        ([], "a", TypeError, "Argument 'obj' has incorrect type (expected dict, got list)"),
        (_DerivedMap(), "a", TypeError, "Argument 'obj' has incorrect type (expected dict, got _DerivedMap)"),
        (None, "a", TypeError, "argument after ** must be a mapping, not NoneType"),
        (None, 5, TypeError, "argument after ** must be a mapping, not NoneType"),
        ({"a": 1}, 5, TypeError, "'int' object is not iterable"),
        ({"a": 1}, None, TypeError, "'NoneType' object is not iterable"),
        ({"a": [1]}, "a.b", AttributeError, "'list' object has no attribute 'keys'"),
        ({"a": "x"}, "a.b", AttributeError, "'str' object has no attribute 'keys'"),
        ({"a": 3}, "a.b", AttributeError, "'int' object has no attribute 'keys'"),
        ({"a": {}}, [["unhashable"]], TypeError, None),
        ({"a": np.array([1, 2])}, "a.b", ValueError, None),
    ],
)
def test_get_failures(obj, path, error, message):
    with pytest.raises(error) as err:
        get(obj, path)
    if message:
        assert str(err.value) == message


ACCESSORS = [
    ("get_feature_columns", "feature_columns", []),
    ("get_categorical_columns", "categorical_columns", []),
    ("get_label_column", "label_column", ""),
    ("get_prediction_column", "prediction_field", ""),
    ("get_record_id_column", "record_id_column", "scoring_id"),
    ("get_record_timestamp_column", "record_timestamp_column", "scoring_timestamp"),
]


@pytest.mark.parametrize("name, key, default", ACCESSORS)
def test_accessor_defaults_and_values(name, key, default):
    fn = getattr(settings_access, name)
    stored = ["c1", "c2"] if isinstance(default, list) else "col"
    assert fn({}) == default and fn(configuration={}) == default
    assert fn({key: stored}) is stored and fn(configuration={key: stored}) is stored
    assert fn({key: None}) is None
    # only the top level is read
    assert fn({"configuration": {key: stored}}) == default


@pytest.mark.parametrize("name", ["get_feature_columns", "get_categorical_columns"])
def test_list_default_is_new_on_every_call(name):
    fn = getattr(settings_access, name)
    first = fn({})
    first.append("x")
    assert fn({}) == [] and fn({}) is not fn({})


def test_prediction_accessor_reads_prediction_field():
    assert settings_access.get_prediction_column({"prediction_column": "p"}) == ""
    assert settings_access.get_prediction_column({"prediction_field": "p"}) == "p"


class _DerivedText(str):
    pass


@pytest.mark.parametrize(
    "name, config, message",
    [
        ("get_feature_columns", {"feature_columns": ("a",)}, "Expected list, got tuple"),
        ("get_categorical_columns", {"categorical_columns": "a"}, "Expected list, got str"),
        ("get_label_column", {"label_column": 1}, "Expected unicode, got int"),
        ("get_record_id_column", {"record_id_column": _DerivedText("id")}, "Expected unicode, got _DerivedText"),
        ("get_prediction_column", [], "Argument 'configuration' has incorrect type (expected dict, got list)"),
        ("get_record_timestamp_column", None, "argument after ** must be a mapping, not NoneType"),
    ],
)
def test_accessor_failures(name, config, message):
    with pytest.raises(TypeError) as err:
        getattr(settings_access, name)(config)
    assert str(err.value) == message


def test_accessors_resolve_get_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(settings_access, "get", lambda *a: calls.append(a) or "x")
    assert settings_access.get_label_column(configuration={"a": 1}) == "x"
    assert calls == [({"a": 1}, "label_column", "")]


class _NestedDerived(dict):
    pass


def test_cleanup_null_values():
    listed = {"z": None}
    derived = _NestedDerived(z=None)
    m = {"a": None, "b": {"c": None, "d": 1, "e": {"f": None}}, "e": [None, listed], "g": derived, "h": (listed,)}
    assert cleanup_null_values(m) is None
    assert m == {"b": {"d": 1, "e": {}}, "e": [None, {"z": None}], "g": {"z": None}, "h": ({"z": None},)}


@pytest.mark.parametrize("value, error", [(None, AttributeError), ([None], AttributeError)])
def test_cleanup_null_values_failures(value, error):
    with pytest.raises(error):
        cleanup_null_values(value)


def test_cleanup_null_values_depth_limit_keeps_earlier_deletions():
    deep = {"x": None}
    for _ in range(100_000):
        deep = {"n": deep}
    m = {"a": None, "deep": deep}
    with pytest.raises(RecursionError):
        cleanup_null_values(m)
    assert "a" not in m


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.int64(3), 3),
        (np.float32(0.5), 0.5),
        (np.complex128(1 + 2j), 1 + 2j),
        (np.array([1.0, 2.0]), [1.0, 2.0]),
        (np.arange(4).reshape(2, 2), [[0, 1], [2, 3]]),
        (np.array([], dtype=float), []),
        ([np.int8(1), [np.float64(2.5)]], [1, [2.5]]),
        ({"k": np.uint16(7), 1: {"x": np.array([3])}}, {"k": 7, 1: {"x": [3]}}),
        (np.array([np.int32(1), "x", None], dtype=object), [1, "x", None]),
    ],
)
def test_get_python_types_converts(value, expected):
    got = get_python_types(value)
    assert got == expected

    def plain(v):
        if isinstance(v, list):
            return all(plain(x) for x in v)
        if isinstance(v, dict):
            return all(plain(x) for x in v.values())
        return type(v) in (int, float, complex, str, type(None))

    assert plain(got)


@pytest.mark.parametrize(
    "value",
    [
        np.bool_(True),
        True,
        "text",
        None,
        (np.int64(1), np.int64(2)),
        np.datetime64("2024-01-01"),
        np.str_("s"),
    ],
)
def test_get_python_types_leaves_other_values(value):
    assert get_python_types(value) is value


def test_get_python_types_structure():
    tup = (np.int64(1),)
    src = {"m": np.int64(5), "a": np.array([1.5, 2.5]), "b": np.bool_(False), "t": [tup], "bools": np.array([True])}
    got = get_python_types(src)
    assert got is not src and list(got) == list(src)
    assert type(got["m"]) is int and [type(x) for x in got["a"]] == [float, float]
    assert got["b"] is src["b"] and got["t"] == [tup] and got["t"][0] is tup
    assert type(got["bools"][0]) is np.bool_
    nested = [1, 2]
    assert get_python_types(nested) is not nested


def test_get_python_types_zero_dimensional_array_fails():
    with pytest.raises(TypeError):
        get_python_types(np.array(1.0))
