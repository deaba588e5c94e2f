"""Custom quality group: fixed-value metrics, their base and the group evaluator."""
import json
import logging

import pandas as pd
import pytest

from _fake_metric import FakeMetric
from kestrava.common.utils.module_scout import discover_group_metrics
from kestrava.core.measure_family import MeasureFamily
from kestrava.core.metric import Metric
from kestrava.metrics.custom_quality_metric.impl import tailored_grade_judge
from kestrava.metrics.custom_quality_metric.impl.tailored_curve_integral import TailoredCurveIntegralEvaluator
from kestrava.metrics.custom_quality_metric.impl.tailored_grade_judge import CustomQualityMetricEvaluator
from kestrava.metrics.custom_quality_metric.impl.tailored_grade_measures import CustomQualityMetric
from kestrava.metrics.custom_quality_metric.impl.tailored_hit_rate import TailoredHitRateEvaluator
from tessaly.lookup import global_lookup

GROUP = "custom_quality_metric"
HIT, CURVE = "tailored_hit_rate", "tailored_curve_integral"
FIXED = {HIT: 0.95386, CURVE: 0.96496}


def config(*names):
    return {"configuration": {GROUP: {"metrics_configuration": {n: {} for n in names}}}}


def locator_order():
    return [m.get_metric_type() for m in global_lookup.lookup_all(Metric) if m.get_measure_family_type() == GROUP]


@pytest.mark.parametrize("names", [(HIT, CURVE), (HIT,), (CURVE,), (), ("no_such_metric",)])
def test_group_result(names):
    got = CustomQualityMetricEvaluator().evaluate(None, config(*names))
    wanted = [n for n in locator_order() if n in names]
    assert got == {GROUP: {"metrics": {n: FIXED[n] for n in wanted}, "sources": []}}
    assert list(got[GROUP]["metrics"]) == wanted


@pytest.mark.parametrize("cls, name", [(TailoredHitRateEvaluator, HIT), (TailoredCurveIntegralEvaluator, CURVE)])
def test_fixed_values_whatever_the_input(cls, name, caplog):
    caplog.set_level(logging.INFO)
    metric = cls()
    assert (metric.get_measure_family_type(), metric.get_metric_type()) == (GROUP, name)
    first = metric.evaluate(None, {}, None, {}, [], anything=1)
    second = metric.compute_metrics("spark", None, pd.DataFrame({"a": [1]}), None, None)
    assert first == second == {name: FIXED[name]}
    assert first is not second and type(first[name]) is float
    module = cls.__module__
    records = [json.loads(r.getMessage())["message_details"] for r in caplog.records if r.name == module]
    assert records == [name.replace("_", " ").title() + " evaluated"] * 2


def test_value_follows_the_type_of_a_derived_class():
    derived = type("Renamed", (TailoredHitRateEvaluator,), {"TYPE": "renamed"})
    assert derived().evaluate(None, {}) == {"renamed": FIXED[HIT]}


@pytest.mark.parametrize(
    "args", [({"configuration": []}), ({"evaluation_request": ()}), ({"sources": {}})], ids=str
)
def test_metric_argument_kinds(args):
    call = {"configuration": {}} | args
    with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
        TailoredCurveIntegralEvaluator().evaluate(None, **call)


def test_base_is_abstract_and_not_registered():
    with pytest.raises(TypeError, match="abstract"):
        CustomQualityMetric()
    assert not any(type(m) is CustomQualityMetric for m in global_lookup.lookup_all(Metric))


def test_group_files_own_entries_and_passes_arguments(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    metrics = [FakeMetric("a", {"a": 1, "other": 2}), FakeMetric("b", {"b": [3]}), FakeMetric("a", {"a": 4})]
    monkeypatch.setattr(tailored_grade_judge, "discover_metrics", lambda cfg, name: metrics if name == GROUP else [])
    cfg, request, frame = {"configuration": {}}, {"r": 1}, object()
    evaluator = CustomQualityMetricEvaluator()
    got = evaluator.evaluate("spark", cfg, frame, request, is_job=True)
    assert got == {GROUP: {"metrics": {"a": 4, "b": [3]}, "sources": []}}
    for m in metrics:
        ((spark, c, f, r, s), kw), = m.calls
        assert (spark, c, f, r, kw) == ("spark", cfg, frame, request, {"is_job": True})
        assert s is got[GROUP]["sources"]
    records = [json.loads(r.getMessage())["message_details"] for r in caplog.records
               if r.name == tailored_grade_judge.__name__]
    assert records == ["Custom Quality Metric - Initializing",
                       "Custom Quality Metric - Evaluating individual tailored grade measures"]


@pytest.mark.parametrize("result", [None, {}, {"elsewhere": 1}], ids=["null", "empty", "other-key"])
def test_group_needs_the_metric_entry(monkeypatch, result):
    # a null result counts as an empty one: the missing entry names the metric
    monkeypatch.setattr(tailored_grade_judge, "discover_metrics", lambda cfg, name: [FakeMetric("m", result)])
    with pytest.raises(KeyError, match="'m'"):
        CustomQualityMetricEvaluator().evaluate(None, {"configuration": {}})


def test_discovery_never_returns_the_custom_quality_group():
    assert discover_group_metrics(config(HIT, CURVE)) == []
    assert not any(isinstance(g, CustomQualityMetricEvaluator) for g in global_lookup.lookup_all(MeasureFamily))
