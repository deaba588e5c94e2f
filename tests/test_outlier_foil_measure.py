"""Contrastive-anomaly metric plug-in, on its own and through the explainability group."""
import json
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from kestrava.common.utils.constants import ExplainabilityMetricType
from kestrava.core.metric import Metric
from kestrava.metrics.explainability.impl import outlier_foil_measure
from kestrava.metrics.explainability.impl.outlier_foil_measure import ContrastiveAnamoly
from kestrava.metrics.explainability.impl.rationale_measures_judge import RationaleMeasuresJudge
from tessaly.lookup import global_lookup

FEATURES = ["a", "b", "c"]
COEF = np.array([3.0, -0.5, 0.0])
METRIC = "contrastive_anamoly"


def scoring_fn(X):
    return np.asarray(X, dtype=float) @ COEF


def configuration(**metrics):
    metrics = metrics or {METRIC: {"sigma_yf": 1.0, "x_scales": [1.0, 1.0, 1.0]}}
    return {"configuration": {"input_data_type": "structured", "problem_type": "regression",
                              "feature_columns": list(FEATURES), "label_column": "y", "prediction": "p",
                              "explainability": {"metrics_configuration": metrics}}}


def records():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(3, 3)), columns=FEATURES)
    frame["y"] = scoring_fn(frame[FEATURES])
    frame.loc[1, "y"] += 6.0
    frame["p"] = scoring_fn(frame[FEATURES])
    return frame


def messages(caplog):
    return [json.loads(r.getMessage())["message_details"] for r in caplog.records
            if r.name == outlier_foil_measure.__name__]


@pytest.mark.parametrize("kind", ["spark", "pandas"])
def test_through_the_explainability_group(spark, caplog, kind):
    caplog.set_level(logging.INFO)
    frame = records()
    data = spark.createDataFrame(frame) if kind == "spark" else frame
    result = RationaleMeasuresJudge().evaluate(spark, configuration(), data, scoring_fn=scoring_fn, is_job=False)
    assert list(result) == [METRIC]
    entry = result[METRIC]
    assert isinstance(entry, list) and len(entry) == 3
    assert entry[0] == entry[2] == {}
    assert list(entry[1])[:2] == ["a", "b"] and entry[1]["a"] > 0 > entry[1]["b"]
    assert messages(caplog) == ["Evaluating Outlier Foil reasoner"]



def test_outlier_of_a_well_fitted_regression_is_explained(capsys):
    # residual spread 0.1 next to slopes 2 and 1: the fixed first rate overshoots
    rng = np.random.default_rng(1)
    X = rng.normal(size=(500, 2))
    y = 2 * X[:, 0] + X[:, 1] + rng.normal(0, 0.1, 500)
    model = LinearRegression().fit(X, y)
    sigma = float((y - model.predict(X)).std())
    frame = pd.DataFrame(X[:3], columns=["a", "b"])
    frame["y"] = frame["p"] = model.predict(X[:3])
    frame.loc[0, "y"] += 20 * sigma
    cfg = configuration(**{METRIC: {"sigma_yf": sigma, "x_scales": X.std(axis=0).tolist()}})
    cfg["configuration"]["feature_columns"] = ["a", "b"]
    entry = ContrastiveAnamoly().compute_metrics(None, cfg, frame, scoring_fn=model.predict)[METRIC]
    assert len(entry) == 3 and all(np.isfinite(list(e.values())).all() for e in entry)
    delta = np.array([entry[0].get("a", 0.0), entry[0].get("b", 0.0)])
    np.testing.assert_allclose(delta, [0.8, 0.4], atol=0.05)
    assert model.coef_ @ delta == pytest.approx(20 * sigma, rel=0.1)

class Recorder:
    """Stands in for the explainer and keeps what it was given."""

    seen = []
    result = [{"a": 1.0}]

    def __init__(self, explain_config):
        self.config = explain_config

    def explain(self, data, **kwargs):
        Recorder.seen.append((self.config, data, kwargs))
        return Recorder.result


@pytest.mark.parametrize("kwargs, handed", [({"scoring_fn": scoring_fn, "model": "m"}, scoring_fn), ({}, None)],
                         ids=["scoring-fn", "none"])
def test_configuration_and_scoring_function_handed_to_the_explainer(monkeypatch, kwargs, handed):
    monkeypatch.setattr(outlier_foil_measure, "ContrastiveAnomalyExplainer", Recorder)
    Recorder.seen = []
    frame = records()
    cfg = configuration(shap={"algorithm": "kernel"}, **{METRIC: {"sigma_yf": 1, "x_scales": 1}})
    result = ContrastiveAnamoly().compute_metrics(None, cfg, frame, **kwargs)
    assert result == {METRIC: Recorder.result} and result[METRIC] is Recorder.result
    ((config, data, explain_kwargs),) = Recorder.seen
    assert config.metric_types == [ExplainabilityMetricType.CONTRASTIVE_ANAMOLY]
    assert data is frame and explain_kwargs == {"scoring_fn": handed}


def test_explainer_failure_ends_the_call_after_the_log_record(caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(TypeError):  # no scoring function: the explainer calls null
        ContrastiveAnamoly().compute_metrics(None, configuration(), records())
    assert messages(caplog) == ["Evaluating Outlier Foil reasoner"]


@pytest.mark.parametrize(
    "args, message",
    [
        (({"configuration": {}}, records(), {}, {}), "Argument 'sources' has incorrect type (expected list, got dict)"),
        (([], records()), "Argument 'configuration' has incorrect type (expected dict, got list)"),
        (({"configuration": {}}, records(), []), "Argument 'evaluation_request' has incorrect type"),
    ],
    ids=["sources", "configuration", "request"],
)
def test_declared_kinds_checked_before_logging(caplog, args, message):
    caplog.set_level(logging.INFO)
    with pytest.raises(TypeError) as info:
        ContrastiveAnamoly().evaluate(None, *args)
    assert str(info.value).startswith(message) and messages(caplog) == []


def test_settings_errors_reach_the_caller():
    with pytest.raises(AttributeError, match="^sigma_yf is a mandatory parameter"):
        ContrastiveAnamoly().evaluate(None, configuration(**{METRIC: {}}), records(), scoring_fn=scoring_fn)


def test_registered_under_its_names():
    metric = ContrastiveAnamoly()
    assert (metric.get_measure_family_type(), metric.get_metric_type()) == ("explainability", METRIC)
    assert any(type(m) is ContrastiveAnamoly for m in global_lookup.lookup_all(Metric))
