"""Merge rules of the SHAP global-explanation accumulator parameter."""
import copy
import math

import pytest

from kestrava.metrics.explainability.impl.coalition_measure import CoalitionMeasureAccumulator

MERGES = [
    # (dict1, dict2, expected)
    ({"total_records": 0, "mean_abs": []},
     {"feature_names": ["a", "b"], "class_names": None, "total_records": 5, "mean_abs": [0.1, 0.2]},
     {"total_records": 5, "mean_abs": [0.1, 0.2]}),
    ({"total_records": 2, "mean_abs": [1.0, 3.0]}, {"total_records": 6, "mean_abs": [3.0, 1.0]},
     {"total_records": 8, "mean_abs": [2.5, 1.5]}),
    ({"total_records": 2, "mean_sq": [1.0, 3.0]}, {"total_records": 6, "mean_sq": [3.0, 1.0]},
     {"total_records": 8, "mean_sq": [2.5, 1.5]}),
    ({"total_records": 1, "mean_abs": [[1.0, 0.0], [2.0, 4.0]]},
     {"total_records": 3, "mean_abs": [[3.0, 4.0], [2.0, 0.0]]},
     {"total_records": 4, "mean_abs": [[2.5, 3.0], [2.0, 1.0]]}),
    ({"total_records": 1, "max_abs": [0.1, 0.5, 0.3]}, {"total_records": 9, "max_abs": [0.2, 0.4, 0.3]},
     {"total_records": 10, "max_abs": [0.2, 0.5, 0.3]}),
    ({"total_records": 1, "max_abs": [[0.1, 0.5], [0.2, 0.0]]},
     {"total_records": 1, "max_abs": [[0.3, 0.4], [0.1, 0.6]]},
     {"total_records": 2, "max_abs": [[0.3, 0.5], [0.2, 0.6]]}),
    ({"total_records": 3, "mean_abs": [1.0]}, {"total_records": 2},
     {"total_records": 5, "mean_abs": [1.0]}),
    ({"total_records": 3, "mean_abs": [1.0]}, {"total_records": 2, "mean_abs": []},
     {"total_records": 5, "mean_abs": [1.0]}),
    ({"total_records": 3}, {"total_records": 2}, {"total_records": 5}),
    ({"total_records": 0, "max_abs": []}, {"total_records": 0, "max_abs": []},
     {"total_records": 0, "max_abs": []}),
    ({"total_records": 3, "other": "kept"}, {"total_records": 2, "mean_sq": [4.0], "other": "dropped"},
     {"total_records": 5, "other": "kept", "mean_sq": [4.0]}),
    ({"total_records": 1, "mean_abs": [1.0], "max_abs": [2.0], "mean_sq": [3.0]},
     {"total_records": 1, "mean_abs": [3.0], "max_abs": [1.0], "mean_sq": [5.0]},
     {"total_records": 2, "mean_abs": [2.0], "max_abs": [2.0], "mean_sq": [4.0]}),
]


@pytest.mark.parametrize("dict1, dict2, expected", MERGES, ids=[
    "neutral-takes-chunk", "mean-abs-weighted", "mean-sq-weighted", "per-class-mean", "max-1d", "max-2d",
    "added-lacks-method", "added-empty", "both-lack", "both-empty", "gains-key-at-end", "all-methods",
])
def test_merge(dict1, dict2, expected):
    before = copy.deepcopy((dict1, dict2))
    got = CoalitionMeasureAccumulator().addInPlace(dict1, dict2)
    assert got == expected and list(got) == list(expected)
    assert got is not dict1 and (dict1, dict2) == before


def test_one_sided_entry_is_the_very_list():
    chunk = {"feature_names": ["a"], "total_records": 1, "mean_abs": [0.5]}
    got = CoalitionMeasureAccumulator().addInPlace({"total_records": 0, "mean_abs": []}, chunk)
    assert got["mean_abs"] is chunk["mean_abs"]


def test_chunk_order_changes_nothing_but_rounding():
    acc = CoalitionMeasureAccumulator()
    chunks = [{"total_records": n, "mean_abs": [v, 2 * v], "max_abs": [v, -v]} for n, v in [(3, 0.1), (7, 0.9), (1, 5.0)]]
    forward, backward = {"total_records": 0, "mean_abs": [], "max_abs": []}, {"total_records": 0, "mean_abs": [], "max_abs": []}
    for c in chunks:
        forward = acc.addInPlace(forward, c)
    for c in reversed(chunks):
        backward = acc.addInPlace(backward, c)
    assert forward["total_records"] == backward["total_records"] == 11
    assert forward["max_abs"] == backward["max_abs"] == [5.0, -0.1]
    assert forward["mean_abs"] == pytest.approx([(0.3 + 6.3 + 5.0) / 11, 2 * (0.3 + 6.3 + 5.0) / 11])
    assert forward["mean_abs"] == pytest.approx(backward["mean_abs"])


def test_zero_counts_give_not_a_number():
    got = CoalitionMeasureAccumulator().addInPlace({"total_records": 0, "mean_abs": [1.0]},
                                                   {"total_records": 0, "mean_abs": [2.0]})
    assert math.isnan(got["mean_abs"][0])


@pytest.mark.parametrize(
    "dict1, dict2, error",
    [
        ({"mean_abs": [1.0]}, {"total_records": 1}, TypeError),
        ({"total_records": 1}, {"total_records": None}, TypeError),
        ({"total_records": 1}, None, AttributeError),
        ({"total_records": 1, "mean_abs": 1.5}, {"total_records": 1}, TypeError),
        ({"total_records": 1, "mean_abs": ["x"]}, {"total_records": 1, "mean_abs": [1.0]}, TypeError),
        ({"total_records": 1, "mean_abs": [1.0, 2.0]}, {"total_records": 1, "mean_abs": [1.0]}, ValueError),
        ({"total_records": 1, "max_abs": [[1.0], 2.0]}, {"total_records": 1, "max_abs": [[1.0], [2.0]]}, ValueError),
    ],
    ids=["no-count", "null-count", "null-added", "number-entry", "text-values", "shape-mismatch", "ragged"],
)
def test_merge_failures(dict1, dict2, error):
    with pytest.raises(error):
        CoalitionMeasureAccumulator().addInPlace(dict1, dict2)


def test_zero_returns_its_argument_or_the_shared_default():
    acc, value = CoalitionMeasureAccumulator(), {"total_records": 3}
    assert acc.zero(value) is value
    assert acc.zero() == {} and acc.zero() is CoalitionMeasureAccumulator().zero()
