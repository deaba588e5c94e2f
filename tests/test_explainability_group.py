"""Explainability group evaluator."""
import json
import logging

import pandas as pd
import pytest

from _fake_metric import FakeMetric
from kestrava.core.measure_family import MeasureFamily
from kestrava.metrics.explainability.impl import rationale_measures_judge
from kestrava.metrics.explainability.impl.rationale_measures_judge import RationaleMeasuresJudge
from tessaly.lookup import global_lookup


def messages(caplog):
    return [json.loads(r.getMessage())["message_details"] for r in caplog.records
            if r.name == rationale_measures_judge.__name__]


class Found(list):
    asked: list


@pytest.fixture
def discovered(monkeypatch):
    found = Found()
    asked = []

    def discover(configuration, group):
        asked.append(group)
        return list(found)

    monkeypatch.setattr(rationale_measures_judge, "discover_metrics", discover)
    found.asked = asked
    return found


@pytest.mark.parametrize("frame", [pd.DataFrame({"a": [1]}), None], ids=["pandas", "null"])
def test_entries_in_run_order_and_arguments_passed_on(discovered, caplog, frame):
    caplog.set_level(logging.INFO)
    discovered += [FakeMetric("protodash", {"protodash": [1], "extra": 2}), FakeMetric("shap", {"shap": {"x": 1}}),
                   FakeMetric("protodash", {"protodash": [3]})]
    cfg, request = {"configuration": {}}, {"r": 1}
    got = RationaleMeasuresJudge().evaluate("spark", cfg, frame, request, is_job=True, data_file_path="/d")
    assert got == {"protodash": [3], "shap": {"x": 1}} and list(got) == ["protodash", "shap"]
    assert discovered.asked == ["explainability"]
    for metric in discovered:
        ((spark, c, f, r), kw), = metric.calls
        assert (spark, c, f, r, kw) == ("spark", cfg, frame, request, {"is_job": True, "data_file_path": "/d"})
    assert messages(caplog) == ["Evaluating explainability metrics..", "Evaluating Explainer: 'protodash'...",
                                "Evaluating Explainer: 'shap'...", "Evaluating Explainer: 'protodash'..."]


def test_nothing_configured_gives_an_empty_map(discovered, caplog):
    caplog.set_level(logging.INFO)
    assert RationaleMeasuresJudge().evaluate(None, {"configuration": {}}, None) == {}
    assert messages(caplog) == ["Evaluating explainability metrics.."]


@pytest.mark.parametrize("result, error", [(None, TypeError), ({"other": 1}, KeyError)], ids=["null", "no-entry"])
def test_metric_without_its_entry_ends_the_evaluation(discovered, result, error):
    discovered += [FakeMetric("shap", {"shap": 1}), FakeMetric("protodash", result)]
    with pytest.raises(error):
        RationaleMeasuresJudge().evaluate(None, {"configuration": {}}, None)


def test_registered_under_its_group_name():
    assert RationaleMeasuresJudge().get_measure_family_type() == "explainability"
    assert any(type(g) is RationaleMeasuresJudge for g in global_lookup.lookup_all(MeasureFamily))


def test_discovery_runs_only_registered_metrics_of_the_configuration():
    # "lime" is not registered and "contrastive" has no metric: both are skipped
    cfg = {"configuration": {"explainability": {"metrics_configuration": {"lime": {}, "contrastive": {}}}}}
    assert RationaleMeasuresJudge().evaluate(None, cfg, None) == {}
