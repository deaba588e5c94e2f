"""Service locator, constants, explanation configuration and explainer base."""
import pickle
from collections import OrderedDict

import pandas as pd
import pytest

from kestrava.common.utils import constants as C
from kestrava.metrics.explainability.entity import constants as EC
from kestrava.metrics.explainability.rationale_settings import ExplainConfig
from kestrava.metrics.explainability.root_reasoner import BaseExplainer
from tessaly import lookup


# ---------------------------------------------------------------------------
# service locator


@pytest.fixture
def fresh_lookup(monkeypatch):
    registry = lookup.ServiceLookup()
    monkeypatch.setattr(lookup, "global_lookup", registry)
    return registry


class _BaseA:
    pass


class _BaseB:
    pass


def test_registration_and_lookup(fresh_lookup):
    made = []

    class One(_BaseA):
        def __init__(self):
            made.append(type(self).__name__)

    class Two(_BaseA):
        def __init__(self):
            made.append(type(self).__name__)

    class Other(_BaseB):
        pass

    assert lookup.service_provider(_BaseA)(Two) is Two
    assert lookup.service_provider(_BaseA)(One) is One
    assert lookup.service_provider(_BaseA)(Two) is Two  # again: still one entry
    lookup.service_provider(_BaseB)(Other)

    first = fresh_lookup.lookup_all(_BaseA)
    assert [type(o) for o in first] == [Two, One]  # registration order
    assert [type(o) for o in first] == [type(o) for o in first]  # walkable twice
    second = fresh_lookup.lookup_all(_BaseA)
    assert not set(map(id, first)) & set(map(id, second))  # new objects per call
    assert [type(o) for o in fresh_lookup.lookup_all(_BaseB)] == [Other]
    assert fresh_lookup.lookup_all(int) == []
    assert made == ["Two", "One", "Two", "One"]


@pytest.mark.parametrize("provider", [int, 5, "text"])
def test_registration_rejects_non_subclasses(fresh_lookup, provider):
    with pytest.raises(TypeError):
        lookup.service_provider(_BaseA)(provider)
    assert fresh_lookup.lookup_all(_BaseA) == []


def test_decorator_uses_current_global_lookup(fresh_lookup):
    decorate = lookup.service_provider(_BaseA)

    class Late(_BaseA):
        pass

    decorate(Late)
    assert [type(o) for o in fresh_lookup.lookup_all(_BaseA)] == [Late]


# ---------------------------------------------------------------------------
# enumerations


@pytest.mark.parametrize(
    "enum, member, value",
    [
        (C.MeasureFamilyType, "FAIRNESS", "fairness"),
        (C.MeasureFamilyType, "EXPLAINABILITY", "explainability"),
        (C.FairnessMetricType, "SPD", "statistical_parity_difference"),
        (C.FairnessMetricType, "SED", "smoothed_empirical_differential_fairness"),
        (C.ExplainabilityMetricType, "SHAP", "shap"),
        (C.ExplainabilityMetricType, "LIME", "lime"),
        (C.ExplainabilityMetricType, "PROTODASH", "protodash"),
        (C.ExplainabilityMetricType, "CONTRASTIVE", "contrastive"),
        (C.ExplainabilityMetricType, "CONTRASTIVE_ANAMOLY", "contrastive_anamoly"),
        (C.InputDataType, "STRUCTURED", "structured"),
        (C.InputDataType, "TEXT", "unstructured_text"),
        (C.InputDataType, "IMAGE", "unstructured_image"),
        (C.ProblemType, "BINARY", "binary"),
        (C.ProblemType, "MULTICLASS", "multiclass"),
        (C.ProblemType, "REGRESSION", "regression"),
        (EC.ShapAggregationMethod, "MEAN_ABS", "mean_abs"),
        (EC.ExplanationType, "LOCAL", "local"),
        (EC.ExplanationType, "GLOBAL", "global"),
        (EC.ShapAlgorithm, "KERNEL", "kernel"),
        (EC.ShapAlgorithm, "TREE", "tree"),
        (EC.LimeFeatureSelection, "AUTO", "auto"),
        (EC.ImageHeuristic, "DEFAULT", "default"),
        (EC.ImageHeuristic, "TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD", "top_5_positive_top_5_negative_threshold"),
    ],
)
def test_enum_members(enum, member, value):
    m = getattr(enum, member)
    assert m.value == value
    assert enum(value) is m
    assert pickle.loads(pickle.dumps(m)) is m


def test_enum_classes_and_constants():
    import enum

    for cls in (C.MeasureFamilyType, C.ProblemType, EC.ShapAggregationMethod, EC.ImageHeuristic):
        assert issubclass(cls, enum.Enum)
        assert pickle.loads(pickle.dumps(cls)) is cls
    assert EC.ShapAggregationMethod.values() == ["mean_abs", "max_abs", "mean_sq"]
    assert [m.value for m in EC.ShapAggregationMethod] == EC.ShapAggregationMethod.values()
    assert [m.value for m in EC.LimeFeatureSelection] == [
        "forward_selection", "highest_weights", "lasso_path", "none", "auto"]
    assert type(EC.FEATURES_COUNT) is int and EC.FEATURES_COUNT == 10
    with pytest.raises(ValueError):
        C.InputDataType("STRUCTURED")


# ---------------------------------------------------------------------------
# explanation configuration

SECRET = "s3cr3t-pw"


def _configuration():
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": ["age", "job", "income"],
            "categorical_columns": ["job"],
            "label_column": "y",
            "prediction": "pred",
            "probability": "prob",
            "record_id_column": "rid",
            "meta_columns": ["region"],
            "features_schema": {"age": "integer"},
            "explainability": {
                "metrics_configuration": {"shap": {"algorithm": "kernel"}, "protodash": {}, "custom": {}},
                "training_statistics": {"base_values": {"age": 40, "income": 1.5}},
            },
        },
        "storage": {"type": "db"},
        "jdbc_connection_properties": {"user": "u", "password": SECRET},
        "tables": [{"type": "training"}],
    }


def test_load_reads_settings():
    configuration = _configuration()
    c = ExplainConfig.load(configuration)
    inner = configuration["configuration"]
    assert c.input_data_type is C.InputDataType.STRUCTURED
    assert c.problem_type is C.ProblemType.BINARY
    assert c.metric_types == [C.ExplainabilityMetricType.SHAP, C.ExplainabilityMetricType.PROTODASH]
    assert c.parameters is inner["explainability"]["metrics_configuration"]
    assert c.parameters.get("shap") == {"algorithm": "kernel"} and c.parameters.get("lime") is None
    assert (c.features, c.categorical_features, c.numeric_features) == (
        ["age", "job", "income"], ["job"], ["age", "income"])
    assert c.features is not inner["feature_columns"]
    assert (c.label_column, c.prediction_column, c.probability_column, c.record_id_column) == (
        "y", "pred", "prob", "rid")
    assert c.meta_fields == ["region"] and c.features_schema == {"age": "integer"}
    assert c.training_stats is inner["explainability"]["training_statistics"]
    assert c.features_indexes == {"age": 0, "job": 1, "income": 2}
    assert c.training_data is None


def _values(obj, seen=None):
    """Every value reachable from an object's attributes."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return
    seen.add(id(obj))
    yield obj
    children = vars(obj).values() if hasattr(obj, "__dict__") and not isinstance(obj, type) else (
        obj.values() if isinstance(obj, dict) else obj if isinstance(obj, (list, tuple)) else ())
    for child in list(children) + (list(obj) if isinstance(obj, dict) else []):
        yield from _values(child, seen)


def test_load_keeps_no_connection_properties():
    c = ExplainConfig.load(_configuration())
    assert not any(v == SECRET or v == _configuration()["jdbc_connection_properties"] for v in _values(c))
    assert SECRET.encode() not in pickle.dumps(c)
    assert SECRET not in repr(c) + str(vars(c))


@pytest.mark.parametrize("configuration", [None, {}, {"configuration": None}, {"configuration": {}}])
def test_load_defaults(configuration):
    c = ExplainConfig.load(configuration)
    assert c.input_data_type is C.InputDataType.STRUCTURED
    assert c.problem_type is None and c.metric_types == [] and c.parameters == {}
    assert c.features == [] and c.categorical_features == [] and c.meta_fields == []
    assert c.label_column is None and c.prediction_column is None and c.record_id_column is None
    assert c.training_stats is None and c.get_stats(["base_values"]) == {"base_values": None}


@pytest.mark.parametrize(
    "configuration, error",
    [
        ([], TypeError),
        (OrderedDict(configuration={}), TypeError),
        ({"configuration": {"feature_columns": "age"}}, TypeError),
        ({"configuration": {"explainability": ["shap"]}}, TypeError),
        ({"configuration": {"problem_type": "ranking"}}, ValueError),
        ({"configuration": {"input_data_type": "tabular"}}, ValueError),
        ({"configuration": {"explainability": {"metrics_configuration": "shap"}}}, TypeError),
    ],
)
def test_load_rejects(configuration, error):
    with pytest.raises(error):
        ExplainConfig.load(configuration)


def test_load_falls_back_to_column_keys():
    c = ExplainConfig.load({"configuration": {"prediction_column": "p", "probability_column": "q"}})
    assert (c.prediction_column, c.probability_column) == ("p", "q")


def test_constructor_conversions():
    c = ExplainConfig(input_data_type="unstructured_text", problem_type=C.ProblemType.REGRESSION,
                      features=["text"], categorical_features=None, training_stats={"x": 1},
                      metric_types=["lime"])
    assert c.input_data_type is C.InputDataType.TEXT and c.problem_type is C.ProblemType.REGRESSION
    assert c.metric_types == [C.ExplainabilityMetricType.LIME]
    assert C.ExplainabilityMetricType.LIME in c.metric_types and "lime" not in c.metric_types
    assert c.parameters == {} and c.parameters is not ExplainConfig().parameters
    assert c.label_column is None and c.training_data is None and c.meta_fields is None
    c.metric_types = ["shap", C.ExplainabilityMetricType.PROTODASH]
    assert c.metric_types == [C.ExplainabilityMetricType.SHAP, C.ExplainabilityMetricType.PROTODASH]
    c.metric_types = None
    assert c.metric_types == []
    c.input_data_type = "unstructured_image"
    assert c.input_data_type is C.InputDataType.IMAGE
    with pytest.raises(ValueError):
        c.metric_types = ["SHAP"]
    with pytest.raises(TypeError):
        ExplainConfig(jdbc_connection_properties={"password": SECRET})


def test_config_pickles():
    c = ExplainConfig.load(_configuration())
    c.training_data = pd.DataFrame({"age": [1, 2]})
    back = pickle.loads(pickle.dumps(c))
    assert type(back) is ExplainConfig
    assert back.input_data_type is C.InputDataType.STRUCTURED
    assert back.metric_types == [C.ExplainabilityMetricType.SHAP, C.ExplainabilityMetricType.PROTODASH]
    assert back.parameters == c.parameters and back.features_indexes == c.features_indexes
    pd.testing.assert_frame_equal(back.training_data, c.training_data)


def test_get_stats_by_position():
    counts = {"a": 3}
    c = ExplainConfig(features=["age", "job", "income"], categorical_features=["job"], training_stats={
        "base_values": {"age": 40, "income": None},
        "stds": {0: 2.0, "2": 0.5, "unknown": 9},
        "mins": {},
        "categorical_counts": {"job": counts},
        "flag": False,
    })
    stats = c.get_stats(["base_values", "stds", "maxs", "mins", "categorical_counts"])
    assert list(stats) == ["base_values", "stds", "maxs", "mins", "categorical_counts"]
    assert stats["base_values"] == {0: 40, 2: None}
    assert stats["stds"] == {0: 2.0, 2: 0.5}
    assert stats["maxs"] is None and stats["mins"] == {}
    assert stats["categorical_counts"] == {1: {"a": 3}} and stats["categorical_counts"][1] is counts
    assert c.get_stats()["flag"] is False


# ---------------------------------------------------------------------------
# explainer base


class RecordingExplainer(BaseExplainer):
    def __init__(self, explain_config, fail=False):
        super().__init__(explain_config)
        self.fail = fail
        self.calls = []

    def is_supported(self):
        return True

    def initialize(self):
        self.calls.append("initialize")
        if self.fail:
            raise RuntimeError("bad settings")

    def explain_data(self, data, scoring_fn=None):
        self.calls.append(("explain_data", data, scoring_fn))
        return {"data": data}


def test_explain_runs_initialize_then_explain_data():
    config = ExplainConfig(metric_types=["shap"])
    e = RecordingExplainer(config)
    assert e.config is config
    response = e.explain(data=[1], scoring_fn=len)
    assert response == {"data": [1]}
    assert e.explain([2]) == {"data": [2]}
    assert e.calls == ["initialize", ("explain_data", [1], len), "initialize", ("explain_data", [2], None)]

    failing = RecordingExplainer(config, fail=True)
    with pytest.raises(RuntimeError, match="bad settings"):
        failing.explain(data=[1])
    assert failing.calls == ["initialize"]


def test_explainer_base_is_abstract():
    with pytest.raises(TypeError):
        BaseExplainer(ExplainConfig())

    class NoExplainData(BaseExplainer):
        def is_supported(self):
            return True

        def initialize(self):
            pass

    with pytest.raises(TypeError):
        NoExplainData(ExplainConfig())


def test_explainer_pickles_with_subclass():
    e = RecordingExplainer(ExplainConfig.load(_configuration()))
    e.explain(data=[1])
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is RecordingExplainer and back.calls == e.calls
    assert back.config.problem_type is C.ProblemType.BINARY
    assert back.explain(data=[3]) == {"data": [3]}
