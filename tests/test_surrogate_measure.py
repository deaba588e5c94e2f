"""LIME metric (explainer choice, configuration, failures, not registered) and the LIME tabular explainer."""
import io
import json
import logging
import sys

import h5py
import numpy as np
import pandas as pd
import pytest

from kestrava.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from kestrava.common.utils.module_scout import discover_metrics
from kestrava.core.metric import Metric
from kestrava.metrics.explainability.explainers.grid_reasoner import LimeTabularExplainer
from kestrava.metrics.explainability.impl import surrogate_measure
from kestrava.metrics.explainability.impl.surrogate_measure import SurrogateMeasure
from kestrava.metrics.explainability.rationale_settings import ExplainConfig
from tessaly.lookup import global_lookup

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

STATS = {"base_values": {"age": 40, "x": 0.0}, "stds": {"age": 10, "x": 2.0},
         "categorical_counts": {"color": {"r": 3, "g": 1}}}
TINY = pd.DataFrame({"age": [30, 55], "color": ["r", "b"], "x": [0.5, -1.0], "other": ["u", "v"]})
CANDIDATES = ["LimeTabularExplainer", "TokenReasoner", "PixelReasoner"]


def configuration(input_type="structured", **inner):
    values = {"input_data_type": input_type, "problem_type": "binary", "feature_columns": ["age", "color", "x"],
              "categorical_columns": ["color"], "prediction": "pred", "probability": "prob",
              "explainability": {"training_statistics": STATS,
                                 "metrics_configuration": {"lime": {"perturbations_count": 3}}}}
    values.update(inner)
    return {"configuration": values}


def messages(caplog):
    return [json.loads(r.getMessage())["message_details"] for r in caplog.records
            if r.name == surrogate_measure.__name__]


class Frame:
    """Stands in for a Spark frame: counts the conversions."""

    def __init__(self, pandas_frame=None):
        self.frame, self.converted = pandas_frame, 0

    def toPandas(self):
        self.converted += 1
        return self.frame


def score(frame, meta=None):
    return None, np.tile([0.3, 0.7], (len(frame), 1))


# ---------------------------------------------------------------- metric: explainer choice

@pytest.fixture
def recorded(monkeypatch):
    """The real explainer classes with `explain` recording its call."""
    seen = []
    for name in CANDIDATES:
        def explain(self, data, _name=name, **kwargs):
            seen.append((_name, self.config, data, kwargs))
            return [f"by {_name}"]
        monkeypatch.setattr(surrogate_measure, name, type(name, (getattr(surrogate_measure, name),), {"explain": explain}))
    return seen


@pytest.mark.parametrize("input_type, chosen", [
    ("structured", "LimeTabularExplainer"), ("unstructured_text", "TokenReasoner"),
    ("unstructured_image", "PixelReasoner"),
])
@pytest.mark.parametrize("kwargs", [{"scoring_fn": score, "model": "m", "training_data": "t"}, {}],
                         ids=["scoring-fn", "none"])
def test_each_input_type_gets_its_explainer_with_a_built_configuration(spark, caplog, recorded, input_type, chosen,
                                                                       kwargs):
    caplog.set_level(logging.INFO)
    records = pd.DataFrame({"age": [30, 55], "color": ["r", "b"], "x": [0.5, -1.0]})
    result = SurrogateMeasure().compute_metrics(spark, configuration(input_type), spark.createDataFrame(records),
                                                **kwargs)
    assert result == {"lime": [f"by {chosen}"]}
    [(name, config, data, handed)] = recorded
    assert name == chosen and handed == {"scoring_fn": kwargs.get("scoring_fn")}
    pd.testing.assert_frame_equal(data, records)
    assert config.input_data_type is InputDataType(input_type) and config.problem_type is ProblemType.BINARY
    assert config.metric_types == [ExplainabilityMetricType.LIME]
    assert (config.features, config.categorical_features) == (["age", "color", "x"], ["color"])
    assert config.training_stats is STATS and config.parameters == {}  # metrics_configuration plays no part
    assert (config.prediction_column, config.probability_column) == ("pred", "prob")
    assert (config.label_column, config.training_data, config.meta_fields) == (None, None, None)
    assert messages(caplog) == ["Evaluating lime"]


class Candidate:
    """Explainer stand-in: claims the configuration as `answers` says, records construction and questions."""

    answers, log = {}, []

    def __init__(self, config):
        self.config = config
        Candidate.log.append(("built", self.name))
        if self.answers[self.name] == "fail":
            raise RuntimeError(f"{self.name} cannot be built")

    def is_supported(self):
        Candidate.log.append(("asked", self.name))
        return self.answers[self.name]

    def explain(self, data, **kwargs):
        return [self.name, len(data)]


@pytest.mark.parametrize("answers, chosen, built, asked", [
    ((True, True, True), "LimeTabularExplainer", 3, 1),
    ((False, 1, True), "TokenReasoner", 3, 2),
    ((None, [], True), "PixelReasoner", 3, 3),
    ((False, False, False), AttributeError, 3, 3),
    ((True, "fail", True), RuntimeError, 2, 0),
])
def test_first_claiming_candidate_is_used_after_all_are_built(monkeypatch, answers, chosen, built, asked):
    Candidate.answers, Candidate.log = dict(zip(CANDIDATES, answers)), []
    for name in CANDIDATES:
        monkeypatch.setattr(surrogate_measure, name, type(name, (Candidate,), {"name": name}))
    frame = Frame(pd.DataFrame({"t": ["a", "b"]}))
    if isinstance(chosen, type):
        with pytest.raises(chosen):
            SurrogateMeasure().evaluate(None, configuration("unstructured_text"), frame)
        assert frame.converted == 0
    else:
        assert SurrogateMeasure().evaluate(None, configuration("unstructured_text"), frame) == {"lime": [chosen, 2]}
        assert frame.converted == 1
    assert Candidate.log == [("built", n) for n in CANDIDATES[:built]] + [("asked", n) for n in CANDIDATES[:asked]]


# ---------------------------------------------------------------- metric: failures

@pytest.mark.parametrize("config, data, error, match", [
    ({"configuration": {"input_data_type": "unstructured_text", "feature_columns": ["t"]}}, Frame(), KeyError,
     "explainability"),
    (configuration("unstructured_text", explainability={"metrics_configuration": {}}), Frame(), KeyError,
     "training_statistics"),
    ({"configuration": {}}, Frame(), KeyError, "explainability"),
    ({}, Frame(), KeyError, "explainability"),
    (configuration(), TINY, AttributeError, "toPandas"),
])
def test_configuration_and_frame_failures_after_the_log_record(caplog, config, data, error, match):
    caplog.set_level(logging.INFO)
    with pytest.raises(error, match=match):
        SurrogateMeasure().evaluate(None, config, data, scoring_fn=score)
    assert messages(caplog) == ["Evaluating lime"]
    assert getattr(data, "converted", 0) == 0


@pytest.mark.parametrize("arguments, name", [
    ({"configuration": []}, "configuration"), ({"evaluation_request": []}, "evaluation_request"),
    ({"sources": {}}, "sources"),
])
def test_declared_argument_kinds_fail_before_the_log_record(caplog, arguments, name):
    caplog.set_level(logging.INFO)
    values = {"configuration": configuration()} | arguments
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        SurrogateMeasure().compute_metrics(None, data_frame=Frame(), **values)
    assert messages(caplog) == []


def test_names_and_discovery_never_returns_it():
    metric = SurrogateMeasure()
    assert (metric.get_measure_family_type(), metric.get_metric_type()) == ("explainability", "lime")
    config = {"configuration": {"explainability": {"metrics_configuration": {"lime": {}, "protodash": {}}}}}
    found = discover_metrics(config, "explainability")
    assert surrogate_measure.__name__ in sys.modules  # loaded by discovery ...
    assert [m.get_metric_type() for m in found] == ["protodash"]  # ... but never registered
    assert not any(isinstance(m, SurrogateMeasure) for m in global_lookup.lookup_all(Metric))


# ---------------------------------------------------------------- metric: real explainers

def text_records():
    return pd.DataFrame({"text": ["a good day", "bad weather"], "pred": ["pos", "neg"],
                         "prob": [[0.1, 0.9], [0.8, 0.2]]})


def text_score(batch, meta):
    probs = [[0.1, 0.9] if "good" in t else [0.8, 0.2] if "bad" in t else [0.5, 0.5] for t in batch["text"]]
    return ["pos" if p[1] > 0.5 else "neg" for p in probs], probs


def image_records():
    base = (np.random.default_rng(0).random((4, 4, 3)) * 255).astype(np.uint8)
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f["data"] = np.kron(base, np.ones((4, 4, 1), dtype=np.uint8))
    return pd.DataFrame({"img": [buf.getvalue()], "pred": [1], "prob": [[0.3, 0.7]]})


def image_score(images, meta):
    m = images.reshape(len(images), -1).mean(axis=1) / 255.0
    return None, np.stack([1 - m, m], axis=1)


@pytest.mark.parametrize("input_type, feature, records, scoring_fn, keys", [
    ("unstructured_text", "text", text_records, text_score, ["predictions"]),
    ("unstructured_image", "img", image_records, image_score, ["input_features", "predictions"]),
])
def test_text_and_image_records_explained_with_the_configured_prediction_columns(spark, input_type, feature,
                                                                                 records, scoring_fn, keys):
    frame = records()
    data = spark.createDataFrame(frame) if input_type == "unstructured_text" else Frame(frame)
    config = configuration(input_type, feature_columns=[feature], categorical_columns=[])
    entries = SurrogateMeasure().evaluate(spark, config, data, scoring_fn=scoring_fn)["lime"]
    assert len(entries) == len(frame)
    for entry, prediction in zip(entries, frame["pred"]):
        assert "error" not in entry and list(entry) == keys
        assert entry["predictions"][0]["value"] == prediction
        json.dumps(entry)


def test_structured_records_explained_by_the_tabular_explainer_with_its_defaults(spark):
    frames = []

    def scoring(frame):
        frames.append(frame)
        p = 1 / (1 + np.exp(-(frame["age"] - 40) / 10))
        return None, np.c_[1 - p, p]

    records = pd.DataFrame({"age": [30, 60], "color": ["r", "g"], "x": [0.0, 1.0]})
    entries = SurrogateMeasure().evaluate(spark, configuration(), spark.createDataFrame(records),
                                          scoring_fn=scoring)["lime"]
    assert [e["class_index"] for e in entries] == [0, 1]
    assert [e["feature_weights"][0]["feature"] for e in entries] == ["age", "age"]
    assert [len(f) for f in frames] == [5000, 5000]  # the default perturbation count


# ---------------------------------------------------------------- tabular explainer

def tabular_config(problem="regression", lime=None, stats=STATS, features=("age", "color", "x"),
                   categorical=("color",), input_type="structured", metrics=("lime",)):
    return ExplainConfig(input_data_type=input_type, problem_type=problem, features=list(features),
                         categorical_features=list(categorical), training_stats=stats, metric_types=list(metrics),
                         parameters={"lime": {"perturbations_count": 300, **(lime or {})}})


@pytest.mark.parametrize("input_type, metrics, expected", [
    ("structured", ["lime"], True), ("structured", ["shap", "lime"], True), ("structured", ["shap"], False),
    ("unstructured_text", ["lime"], False), ("unstructured_image", ["lime"], False),
])
def test_tabular_is_supported(input_type, metrics, expected):
    assert LimeTabularExplainer(tabular_config(input_type=input_type, metrics=metrics)).is_supported() is expected


def test_tabular_regression_weights_follow_the_model():
    frames = []

    def scoring(frame):
        frames.append(frame)
        return 2.0 * frame["age"] + 5.0 * (frame["color"] == "g"), None

    explainer = LimeTabularExplainer(tabular_config())
    out = explainer.explain(data=TINY, scoring_fn=scoring)
    assert len(out) == 2 and list(out[0]) == ["predicted_value", "intercept", "local_prediction", "score",
                                               "feature_weights"]
    assert [e["predicted_value"] for e in out] == [60.0, 110.0]
    for entry, row in zip(out, TINY.to_dict("records")):
        weights = {w["feature"]: w["weight"] for w in entry["feature_weights"]}
        assert weights["age"] == pytest.approx(2.0 * 10, rel=0.1)  # per training standard deviation
        assert abs(weights["x"]) < 0.5
        assert [w["value"] for w in entry["feature_weights"]] == [row[w["feature"]] for w in entry["feature_weights"]]
        magnitudes = [abs(w["weight"]) for w in entry["feature_weights"]]
        assert magnitudes == sorted(magnitudes, reverse=True)
        assert entry["score"] > 0.9
    assert {w["feature"]: w["weight"] for w in out[0]["feature_weights"]}["color"] == pytest.approx(-5.0, abs=1.0)
    # perturbations: the feature columns in order, numbers as floats, categories of the counts (and the row's own)
    assert [len(f) for f in frames] == [300, 300]
    assert all(list(f.columns) == ["age", "color", "x"] and f["age"].dtype == float for f in frames)
    assert set(frames[0]["color"]) == {"r", "g"} and set(frames[1]["color"]) == {"r", "g", "b"}
    assert (frames[1]["color"] == "b").sum() == 1  # an unseen category is never drawn
    assert LimeTabularExplainer(tabular_config()).explain(data=TINY, scoring_fn=scoring) == out


def test_tabular_classification_explains_the_likeliest_class_of_each_row():
    def scoring(frame):
        p = 1 / (1 + np.exp(-(frame["age"] - 40) / 5))
        return None, np.c_[1 - p, p]

    config = tabular_config("binary", lime={"features_count": 2}, features=["age", "x"], categorical=[],
                            stats={"base_values": {"0": 40, "1": 0}, "stds": {"0": 10, "1": 1}})
    out = LimeTabularExplainer(config).explain(data=TINY, scoring_fn=scoring)
    assert [e["class_index"] for e in out] == [0, 1]
    assert out[1]["probabilities"] == pytest.approx([1 - 1 / (1 + np.exp(-3)), 1 / (1 + np.exp(-3))])
    assert list(out[0]) == ["class_index", "probabilities", "intercept", "local_prediction", "score",
                            "feature_weights"]
    assert [w["feature"] for w in out[0]["feature_weights"]] == ["age", "x"]
    # the weight pushes towards the explained class: older means class 1 is likelier
    assert out[0]["feature_weights"][0]["weight"] < 0 < out[1]["feature_weights"][0]["weight"]
    json.dumps(out)


@pytest.mark.parametrize("config, match", [
    (tabular_config(stats=None), "needs training statistics"),
    (tabular_config(stats={}), "needs training statistics"),
    (tabular_config(stats={"base_values": {"age": 40, "x": 0}, "stds": {"age": 1},
                           "categorical_counts": {"color": {"r": 1}}}), "no \"stds\" for feature 'x'"),
    (tabular_config(stats={"base_values": {"age": 40, "x": 0}, "stds": {"age": 1, "x": 1}}),
     "no \"categorical_counts\" for feature 'color'"),
    (tabular_config(stats=dict(STATS, categorical_counts={"color": {"r": 0}})), "must not all be zero"),
    (tabular_config(features=[]), "at least one feature column"),
    (tabular_config(lime={"perturbations_count": 0}), "'perturbations_count' .* positive whole number"),
    (tabular_config(lime={"features_count": True}), "'features_count' .* positive whole number"),
])
def test_tabular_settings_and_statistics_failures(config, match):
    with pytest.raises(ValueError, match=match):
        LimeTabularExplainer(config).explain(data=TINY, scoring_fn=score)

