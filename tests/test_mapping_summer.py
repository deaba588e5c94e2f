"""Nested-map merge and the DictParam accumulator parameter."""
import copy
from collections import OrderedDict

import numpy as np
import pytest

from kestrava.common.utils import mapping_summer
from kestrava.common.utils.mapping_summer import DictParam, merge_two_dicts


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ({"a": 1, "b": "x"}, {"b": "y", "c": 2}, [("a", 1), ("b", "y"), ("c", 2)]),
        ({"n": 2}, {"n": 3.5}, [("n", 5.5)]),
        ({"n": 1.25}, {"n": 0.5}, [("n", 1.75)]),
        ({"n": 2j}, {"n": 1}, [("n", 1 + 2j)]),
        ({"f": True}, {"f": True}, [("f", True)]),
        ({"f": 1}, {"f": True}, [("f", 2)]),
        ({"s": "ab"}, {"s": "cd"}, [("s", "cd")]),
        ({"l": [1]}, {"l": [2]}, [("l", [2])]),
        ({"t": (1,)}, {"t": (2,)}, [("t", (2,))]),
        ({"n": None}, {"n": 4}, [("n", 4)]),
        ({"big": 2**70}, {"big": 2**70}, [("big", 2**71)]),
        ({"x": {"c": 1, "d": {"e": 2}}}, {"x": {"d": {"e": 3, "f": 1}, "g": 0}}, [("x", {"c": 1, "d": {"e": 5, "f": 1}, "g": 0})]),
        ({}, {"k": 1}, [("k", 1)]),
        ({"k": 1}, {}, [("k", 1)]),
        ({1: 1, (2, 3): 1}, {(2, 3): 4, None: 0}, [(1, 1), ((2, 3), 5), (None, 0)]),
    ],
)
def test_merge_values_and_order(a, b, expected):
    before = copy.deepcopy((a, b))
    got = merge_two_dicts(a, b)
    assert list(got.items()) == expected
    assert [type(v) for v in got.values()] == [type(v) for _, v in expected]
    assert (a, b) == before
    assert got is not a and got is not b


@pytest.mark.parametrize(
    "left, right, kind",
    [
        (np.int64(2), np.int64(3), np.int64),
        (np.float32(1.5), np.float32(2.0), np.float32),
        (np.int64(2), 3, np.int64),
        (2, np.float64(0.5), np.float64),
        (np.bool_(True), np.bool_(False), np.bool_),  # not a number: replaced
        (np.datetime64("2024-01-01"), np.datetime64("2025-01-01"), np.datetime64),
    ],
)
def test_merge_numpy_values(left, right, kind):
    got = merge_two_dicts({"n": left}, {"n": right})["n"]
    assert type(got) is kind
    numeric = np.issubdtype(type(left), np.number)
    assert got == (left + right if numeric else right)


def test_non_numeric_kinds_are_replaced():
    from decimal import Decimal

    class MyInt(int):
        pass

    # only kinds that numpy ranks as numbers are added
    assert merge_two_dicts({"d": Decimal(1), "m": MyInt(1)}, {"d": Decimal(2), "m": 5}) == {"d": Decimal(2), "m": 5}


@pytest.mark.parametrize(
    "a, b, error",
    [
        ({"n": 4}, {"n": None}, TypeError),
        ({"n": 4}, {"n": "x"}, TypeError),
        ({"m": 2}, {"m": {"x": 1}}, TypeError),
        ({"m": {"x": 1}}, {"m": 2}, AttributeError),
        ({"m": {"x": 1}}, {"m": None}, AttributeError),
        (None, {}, AttributeError),
        ({}, None, AttributeError),
        ({"a": {"b": {"c": 1}}, "z": 1}, {"z": 2, "a": {"b": {"c": "x"}}}, TypeError),
    ],
)
def test_merge_failures_leave_arguments_unchanged(a, b, error):
    before = copy.deepcopy((a, b))
    with pytest.raises(error):
        merge_two_dicts(a, b)
    assert (a, b) == before


def test_merge_arguments_by_keyword_and_count():
    assert merge_two_dicts(dict2={"a": 1}, dict1={"a": 2}) == {"a": 3}
    with pytest.raises(TypeError):
        merge_two_dicts({})
    with pytest.raises(TypeError):
        merge_two_dicts({}, {}, {})


def test_merge_shares_values_only_where_it_does_not_merge():
    only_a, only_b, both_a, both_b = {"x": 1}, {"y": 1}, {"z": 1}, {"z": 2}
    a = {"only_a": only_a, "both": both_a}
    b = {"only_b": only_b, "both": both_b}
    got = merge_two_dicts(a, b)
    assert got["only_a"] is only_a and got["only_b"] is only_b
    assert got["both"] == {"z": 3} and got["both"] is not both_a and got["both"] is not both_b
    assert merge_two_dicts(a, {}) is not a


def test_merge_derived_maps():
    a = OrderedDict([("x", OrderedDict(c=1)), ("y", 1)])
    got = merge_two_dicts(a, OrderedDict([("x", {"c": 2}), ("y", 2)]))
    assert type(got) is OrderedDict and got == {"x": {"c": 3}, "y": 3}
    assert type(got["x"]) is OrderedDict


def test_merge_deep_nesting_raises_recursion_error():
    a = b = 1
    for _ in range(50_000):
        a, b = {"k": a}, {"k": b}
    with pytest.raises(RecursionError):
        merge_two_dicts(a, b)


def test_dict_param_protocol():
    from pyspark.accumulators import AccumulatorParam

    p = DictParam()
    assert isinstance(p, AccumulatorParam) and DictParam.__bases__ == (AccumulatorParam,)
    z1, z2 = p.zero({"ignored": 1}), p.zero()
    assert z1 == {} and z2 == {} and z1 is not z2
    term = {"v": {"c": 1}}
    acc = {}
    got = p.addInPlace(acc, term)
    assert got == term and got["v"] is term["v"] and acc == {}
    got = p.addInPlace(got, {"v": {"c": 2, "d": 5}})
    assert got == {"v": {"c": 3, "d": 5}} and term == {"v": {"c": 1}}


def test_dict_param_uses_the_module_merge(monkeypatch):
    monkeypatch.setattr(mapping_summer, "merge_two_dicts", lambda a, b: "patched")
    assert DictParam().addInPlace({}, {}) == "patched"


def test_dict_param_as_spark_accumulator(spark):
    sc = spark.sparkContext
    acc = sc.accumulator({}, DictParam())

    def count(x):
        acc.add({"total": 1, "parity": {"even" if x % 2 == 0 else "odd": np.int64(1)}, "sum": {"x": float(x)}})

    sc.parallelize(range(100), 4).foreach(count)
    value = acc.value
    assert value == {"total": 100, "parity": {"even": 50, "odd": 50}, "sum": {"x": 4950.0}}
    assert type(value["parity"]["even"]) is np.int64


def test_dict_param_merges_nested_terms_on_spark(spark):
    sc = spark.sparkContext
    acc = sc.accumulator({}, DictParam())
    terms = [{"a": 1, "b": {"c": 2}}, {"a": 3, "b": {"c": 1, "d": 5}}]
    sc.parallelize(terms, 2).foreach(lambda t: acc.add(t))
    assert acc.value == {"a": 4, "b": {"c": 3, "d": 5}}
