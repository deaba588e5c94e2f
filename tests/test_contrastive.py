"""Contrastive tabular explanations: training statistics, row preparation, the
model wrapper, the optimiser, the single-feature counterfactual search and the
explainer that ties them together."""
import json
import logging
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from kestrava.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from kestrava.metrics.explainability.explainers.contrastive import foil_grid_reasoner as fgr
from kestrava.metrics.explainability.explainers.contrastive.cem import Cem
from kestrava.metrics.explainability.explainers.contrastive.foil_grid_reasoner import (
    CemModel,
    FoilGridReasoner,
    Transaction,
)
from kestrava.metrics.explainability.explainers.contrastive.lone_trait_flip import LoneTraitFlip
from kestrava.metrics.explainability.explainers.root_predictor import BaseModel
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

FEATURES = ["a", "b", "color"]
ERROR_PREFIX = "There was an error while computing the contrasive explanation. "


def training_stats(**changes):
    stats = {
        "base_values": {"a": 5.0, "b": 5.0, "color": "red"},
        "stds": {"a": 2.0, "b": 2.0},
        "mins": {"a": 0.0, "b": 0.0},
        "maxs": {"a": 10.0, "b": 10.0},
        "categorical_counts": {"color": {"red": 5, "blue": 3}},
    }
    stats.update(changes)
    return stats


def make_config(parameters=None, stats=None, features=FEATURES, categorical=("color",), schema=None, meta=None):
    return ExplainConfig(
        input_data_type="structured",
        problem_type="binary",
        features=list(features),
        categorical_features=list(categorical),
        training_stats=training_stats() if stats is None else stats,
        metric_types=["contrastive"],
        prediction_column="pred",
        probability_column="prob",
        meta_fields=meta,
        parameters=parameters,
        features_schema={"a": "double", "b": "double", "color": "string"} if schema is None else schema,
    )


def threshold_scoring(df, meta):
    """'yes' exactly when a + 0.3 b (+ 2 for blue) exceeds 8."""
    z = df["a"].astype(float) + 0.3 * df["b"].astype(float) + 2.0 * (df["color"] == "blue") - 8.0
    p = 1 / (1 + np.exp(-3 * z.to_numpy()))
    return np.where(p > 0.5, "yes", "no"), np.c_[1 - p, p]


def scored_frame(rows, scoring=threshold_scoring, **extra):
    df = pd.DataFrame(rows, columns=FEATURES)
    for name, values in extra.items():
        df[name] = values
    df["pred"], probs = scoring(df, None)
    df["prob"] = probs.max(axis=1)
    return df


def explainer(**kw):
    e = FoilGridReasoner(make_config(**kw))
    e.initialize()
    return e


@pytest.fixture(autouse=True)
def quick_optimiser(monkeypatch):
    monkeypatch.setattr(Cem, "MAX_ITERATIONS", 20)
    monkeypatch.setattr(Cem, "SEARCH_STEPS", 2)


# ---------------------------------------------------------------- statistics


@pytest.mark.parametrize(
    "stats, message",
    [
        (
            {"base_values": {}, "maxs": {}, "categorical_counts": {}},
            "The training statistics does not have the mandatory attributes. Missing attributes are ['stds', 'mins']. "
            "Provided attributes: ['base_values', 'maxs', 'categorical_counts']",
        ),
        (
            training_stats(base_values=None, categorical_counts=None),
            "The value of attribute base_values in training stats is invalid.",
        ),
        (
            training_stats(categorical_counts={"color": {"red": 1, "blue": 1.0}}),
            "Categorical column color contains all unique values. Contrastive Explanation can not be computed.",
        ),
    ],
)
def test_statistics_errors(stats, message):
    config = make_config(stats=stats)
    calls = []
    if "stds" not in stats:
        config.get_stats = lambda keys: calls.append(keys)
    with pytest.raises(ValueError) as err:
        FoilGridReasoner(config).initialize()
    assert str(err.value) == message
    assert calls == []


def test_statistics_arrays_defaults_and_extra_keys():
    stats = training_stats(
        base_values={"a": 1.5, "b": None, "color": "red"},
        stds={"a": 2.0},
        mins={"a": 0, "b": -1.0},
        maxs={"a": 0.0, "b": None, 3: 99.0},
        extra={"ignored": True},
        categorical_counts={"color": {"red": 2, "blue": 1}},
    )
    cem_stats = explainer(stats=stats).cem_stats
    assert list(cem_stats) == ["base_values", "stds", "mins", "maxs", "categorical_counts"]
    assert cem_stats["base_values"].dtype == object and cem_stats["base_values"].tolist() == [1.5, None, "red"]
    assert cem_stats["stds"].tolist() == [2.0, 0.0, 0.0]
    assert cem_stats["mins"].shape == (1, 3) and cem_stats["mins"].tolist() == [[0.0, -1.0, 0.0]]
    assert cem_stats["maxs"].tolist() == [[0.0, 1.0, 1.0]]  # a true 0 stays; null or missing gives 1
    assert cem_stats["categorical_counts"] == {2: {"red": 2, "blue": 1}}


def test_empty_counts_skip_the_unique_check():
    e = explainer(stats=training_stats(base_values={}, categorical_counts={}))
    assert e.cem_stats["categorical_counts"] == {}
    assert e.cem_stats["mins"].shape == (1, 0)


@pytest.mark.parametrize(
    "kind, counts, expected",
    [
        ("int", {"0": 2, "1": 3, " 2 ": 4}, {0: 2, 1: 3, 2: 4}),
        ("int", {2.0: 2, 3: 1}, {2: 2, 3: 1}),
        ("bigint", {"1": 2, "2.5": 3}, {1.0: 2, 2.5: 3}),
        ("double", {2.5: 2, 1.0: 3}, {2.5: 2, 1.0: 3}),  # a fraction is never cut off
        ("int", {"1": 2, " 1": 3, "2": 4}, {1: 5, 2: 4}),  # keys that meet add their counts
        ("int", {"Yes": 2, "No": 3}, {"Yes": 2, "No": 3}),
        ("boolean", {"TRUE": 2, "false": 3}, {True: 2, False: 3}),
        ("boolean", {"True": 2, "TRUE": 1, "false": 3}, {True: 3, False: 3}),
        ("String", {"red": 2, "true": 3}, {"red": 2, "true": 3}),
        ("string", {"1": 2, "2": 3}, {"1": 2, "2": 3}),
        ("str", {"1": 2, "2": 3}, {"1": 2, "2": 3}),
        (None, {"1": 2, "2": 3}, {"1": 2, "2": 3}),
        ("int", {None: 2, "1": 3}, {None: 2, "1": 3}),
        # a key of any numeric kind that int() would change is never truncated
        ("int", {Decimal("2.5"): 2, Decimal("2.7"): 1}, {2.5: 2, 2.7: 1}),
        ("int", {Fraction(1, 2): 2, Fraction(3, 2): 1}, {0.5: 2, 1.5: 1}),
        ("int", {Decimal("2.5"): 2, "3": 1}, {2.5: 2, 3.0: 1}),
        ("int", {np.float32(2.5): 2, np.int64(1): 3}, {2.5: 2, 1.0: 3}),
        ("int", {Decimal("2.0"): 2, Fraction(6, 2): 1, np.int64(4): 5, np.float64(5.0): 6}, {2: 2, 3: 1, 4: 5, 5: 6}),
    ],
)
def test_categorical_key_conversion(kind, counts, expected):
    schema = {"a": "double", "b": "double"}
    if kind is not None:
        schema["color"] = kind
    config = make_config(schema=schema)
    returned = {2: counts}
    original = {2: dict(counts)}
    config.get_stats = lambda keys: {"base_values": {}, "stds": {}, "mins": {}, "maxs": {}, "categorical_counts": returned}
    e = FoilGridReasoner(config)
    for _ in range(2):  # every run converts afresh from the statistics handed in
        e.initialize()
        assert e.cem_stats["categorical_counts"] == {2: expected}
        assert [type(k) for k in e.cem_stats["categorical_counts"][2]] == [type(k) for k in expected]
        assert returned == original and [list(m) for m in returned.values()] == [list(m) for m in original.values()]
        assert e.cem_stats["categorical_counts"][2] is not counts


# ------------------------------------------------------ parameters and support


@pytest.mark.parametrize(
    "parameters, expected",
    [
        (None, (True, True)),
        ({"contrastive": None}, (True, True)),
        ({"contrastive": {}}, (True, True)),
        ({"contrastive": {"single_feature_pn_default": False, "enable_single_feature_pn": 0}}, (False, False)),
        ({"contrastive": {"single_feature_pn_default": "false", "enable_single_feature_pn": ""}}, (True, False)),
        ({"contrastive": {"single_feature_pn_default": None, "enable_single_feature_pn": 1}}, (True, True)),
    ],
)
def test_parameters(parameters, expected):
    e = explainer(parameters=parameters)
    assert (e.single_feature_pn_default, e.enable_single_feature_pn) == expected
    assert type(e.single_feature_pn_default) is bool


def test_properties_need_initialize():
    e = FoilGridReasoner(make_config())
    with pytest.raises(AttributeError):
        e.single_feature_pn_default
    assert FoilGridReasoner.single_feature_pn_default.__doc__ == "Getter for single_feature_pn_default"


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({}, True),
        ({"problem_type": "multiclass"}, True),
        ({"problem_type": ProblemType.REGRESSION}, False),
        ({"input_data_type": InputDataType.TEXT}, False),
        ({"input_data_type": InputDataType.IMAGE}, False),
        ({"metric_types": [ExplainabilityMetricType.SHAP]}, False),
    ],
)
def test_is_supported(changes, expected):
    config = make_config()
    for name, value in changes.items():
        setattr(config, name, value)
    assert FoilGridReasoner(config).is_supported() is expected


# ------------------------------------------------------------ row preparation


def test_prepare_data_selects_fills_and_extends_counts():
    e = explainer(meta=["m2", "m1"])
    data = pd.DataFrame(
        {
            "x": [1, 2, 3],
            "m1": ["p", "q", "r"],
            "color": ["red", "blue", "green"],
            "b": [1.0, np.nan, np.nan],
            "a": [np.nan, 2.0, 3.0],
            "pred": ["no"] * 3,
            "prob": [0.9] * 3,
            "m2": [7, 8, 9],
            "controllable_features": [None, ["a"], []],
        }
    )
    original = data.copy()
    validated = e.cem_stats
    df = e._FoilGridReasoner__prepare_data(data=data)
    assert list(df.columns) == ["a", "b", "color", "pred", "prob", "m2", "m1", "controllable_features"]
    assert df["a"].tolist() == [5.0, 2.0, 3.0] and df["b"].tolist() == [1.0, 5.0, 5.0]
    assert e.cem_stats["categorical_counts"][2] == {"red": 5, "blue": 3, "green": 1}
    assert validated["categorical_counts"][2] == {"red": 5, "blue": 3}
    assert e.config.training_stats["categorical_counts"] == {"color": {"red": 5, "blue": 3}}
    pd.testing.assert_frame_equal(data, original)
    meta = e._FoilGridReasoner__get_meta_values(data_row={"m1": "p", "m2": 7, "a": 1})
    assert meta.columns.tolist() == ["m2", "m1"] and meta.values.tolist() == [[7, "p"]]
    assert explainer()._FoilGridReasoner__get_meta_values(data_row={}) is None


def test_unseen_categories_are_known_to_every_record_of_the_call_only():
    seen = []

    def scoring(df, meta):
        seen.append(set(e.cem_stats["categorical_counts"][2]))
        return threshold_scoring(df, meta)

    e = explainer(parameters={"contrastive": {"enable_single_feature_pn": False}})
    validated = e.cem_stats
    data = scored_frame([[4.0, 3.0, "red"], [5.0, 5.0, None], [6.0, 6.0, np.nan], [9.0, 6.0, "green"]])
    e.explain_data(data=data, scoring_fn=scoring)
    assert seen[0] == {"red", "blue", "green"}  # the last row's colour, and no missing colour
    assert e.cem_stats is validated and validated["categorical_counts"][2] == {"red": 5, "blue": 3}
    assert e.config.training_stats["categorical_counts"] == {"color": {"red": 5, "blue": 3}}
    seen.clear()
    e.explain_data(data=data.iloc[:1], scoring_fn=scoring)
    assert seen[0] == {"red", "blue"}


STATS3 = training_stats(
    base_values={"a": 1.0, "b": "x", "c": "p"},
    stds={"a": 0.5},
    categorical_counts={"b": {"x": 2, "y": 2}, "c": {"p": 3, "q": 1}},
)


@pytest.mark.parametrize(
    "controllable, constant, names, counts_keys",
    [
        (None, {}, ["a", "b", "c"], [1, 2]),
        ([], {}, ["a", "b", "c"], [1, 2]),
        (["c", "a", "zzz"], {"b": 1}, ["a", "c"], [1]),
        (["zzz"], {"a": 0, "b": 1, "c": 2}, [], []),
    ],
)
def test_transaction_view(controllable, constant, names, counts_keys):
    config = make_config(stats=STATS3, features=["a", "b", "c"], categorical=["b", "c"], schema={})
    e = FoilGridReasoner(config)
    e.initialize()
    stats = e.cem_stats
    row = {"a": 1.0, "b": "x", "c": "q", "controllable_features": controllable}
    t = Transaction(config=config, cem_stats=stats, data_row=row)
    assert t.const_features_indexes_dict == constant
    assert t.controllable_features.tolist() == names and t.data_size == len(names)
    keep = [i for i in range(3) if i not in constant.values()]
    assert t.base_values.tolist() == stats["base_values"][keep].tolist()
    assert t.lb.shape == (1, len(names)) and t.ub[0].tolist() == stats["maxs"][0][keep].tolist()
    assert t.stds is not stats["stds"] and t.data_row is row and t.config is config
    assert list(t.categorical_counts) == counts_keys
    if not constant:
        assert t.categorical_counts is stats["categorical_counts"]
    for key in counts_keys:
        assert t.categorical_counts[key] is stats["categorical_counts"][config.features_indexes[names[key]]]


# ------------------------------------------------------------ model wrapper


@pytest.mark.parametrize(
    "kind, cast",
    [("BIGINT", True), ("Long", True), ("integer", True), ("point", True), ("double", False), ("string", False), (None, False)],
)
def test_wrapper_integer_casts(kind, cast):
    schema = {} if kind is None else {"a": kind, "b": kind}
    config = make_config(schema=schema)
    e = FoilGridReasoner(config)
    e.initialize()
    frames = []

    def scoring(df, meta):
        frames.append((df.copy(), meta))
        return threshold_scoring(df, meta)

    row = {"a": 1.0, "b": 2.5, "color": "red", "controllable_features": ["color", "a"]}
    model = CemModel(transaction=Transaction(config=config, cem_stats=e.cem_stats, data_row=row), scoring_fn=scoring,
                     meta_values="META")
    assert isinstance(model, BaseModel) and model.label_map == {}
    probs, preds = model.predict(np.array([[1.7, "blue"], [9.2, "red"]], dtype=object))
    frame, meta = frames[0]
    assert meta == "META" and list(frame.columns) == FEATURES
    assert frame["a"].tolist() == ([1, 9] if cast else [1.7, 9.2])
    assert frame["b"].tolist() == [2.5, 2.5]  # constant: the record's value, never cast
    assert isinstance(probs, np.ndarray) and preds.tolist() == threshold_scoring(frame, None)[0].tolist()
    model.predict(np.empty((0, 2), dtype=object))
    assert len(frames) == 2 and len(frames[1][0]) == 0


@pytest.mark.parametrize(
    "predictions, probabilities, expected",
    [
        (["n", "y", "Y2"], [[0.9, 0.1], [0.2, 0.8], [0.3, 0.7]], {0: "n", 1: "Y2"}),
        (["n", "tie"], [[0.9, 0.1], [0.5, 0.5]], {0: "n"}),
        (None, [[0.9, 0.1]], {}),
        (["n"], [[0.9, 0.1], [0.2, 0.8]], {}),
        (["n", "skip"], np.array([[0.9, 0.1], None], dtype=object), {0: "n"}),
    ],
)
def test_label_map(predictions, probabilities, expected):
    model = CemModel(transaction=None, scoring_fn=None)
    model.label_map[5] = "kept"
    model._CemModel__update_label_map(predictions, probabilities)
    assert model.label_map == {5: "kept", **expected}


def test_wrapper_null_predictions():
    config = make_config()
    e = FoilGridReasoner(config)
    e.initialize()
    t = Transaction(config=config, cem_stats=e.cem_stats, data_row={"a": 1.0, "b": 2.0, "color": "red"})
    model = CemModel(transaction=t, scoring_fn=lambda df, meta: (None, [[0.4, 0.6]]))
    probs, preds = model.predict(np.array([[1.0, 2.0, "red"]], dtype=object))
    assert preds is None and probs.tolist() == [[0.4, 0.6]] and model.label_map == {}


# ----------------------------------------------------------------- optimiser


class LinearModel(BaseModel):
    """Class 1 exactly when a + 0.3 b > 8 (steep logistic); counts calls."""

    def __init__(self):
        self.calls = 0

    def predict(self, data):
        self.calls += 1
        d = np.asarray(data, dtype=float)
        p = 1 / (1 + np.exp(-3 * (d[:, 0] + 0.3 * d[:, 1] - 8)))
        return np.c_[1 - p, p], (p > 0.5).astype(int)


def make_cem(model, size=2, base=(5.0, 5.0), counts=None):
    return Cem(model=model, base_value=np.array(base[:size], dtype=object), categorical_counts=counts or {},
               sd=np.array([2.0] * size), lb=np.zeros((1, size)), ub=np.full((1, size), 10.0), data_size=size,
               debug=False)


def test_cem_pertinent_negative_crosses_the_threshold_mostly_on_the_heavier_feature():
    model = LinearModel()
    result = make_cem(model).explain(test_data=np.array([4.0, 3.0], dtype=object), mode="pn")
    a, b = result["pn"]
    assert result["pn-class"] == 1 and 0.5 < result["pn-probability"] < 0.9
    assert 8.0 < a + 0.3 * b < 8.5  # just across the boundary
    assert a - 4.0 > 3 * abs(b - 3.0) and 0 <= b <= 10
    assert sum(result["pn-feature-importance"]) == pytest.approx(1.0)
    assert result["pn-feature-importance"][0] > result["pn-feature-importance"][1]


def test_cem_pertinent_positive_and_closest_point():
    result = make_cem(LinearModel()).explain(test_data=np.array([9, 6.0], dtype=object), mode="pp")
    a, b = result["pp"]
    assert isinstance(a, int) and 5 <= a <= 9 and 5.0 <= b <= 6.0  # between base values and record
    assert a + 0.3 * b > 8
    closest = result["closest-point-to-pp-with-different-class"]
    assert closest[0] + 0.3 * closest[1] < 8 and result["different-class"] == 0
    assert len(result["feature-imp-closest-point"]) == 2


def test_cem_categorical_change_and_edge_cases():
    class ColorModel(BaseModel):
        def predict(self, data):
            p = np.array([0.9 if row[1] == "blue" else 0.2 for row in data])
            return np.c_[1 - p, p], (p > 0.5).astype(int)

    cem = make_cem(ColorModel(), counts={1: {"red": 3, "green": 2, "blue": 1}}, base=(5.0, "red"))
    result = cem.explain(test_data=np.array([4.0, "red"], dtype=object), mode="pn")
    assert result["pn"] == [4.0, "blue"] and result["pn-feature-importance"] == [0.0, 1.0]

    idle = LinearModel()
    empty = make_cem(idle, size=0)
    assert empty.explain(test_data=np.array([], dtype=object), mode="pp") == {"pp": [], "pp-feature-importance": []}
    assert empty.explain(test_data=np.array([], dtype=object), mode="pn")["pn"] is None
    assert idle.calls == 0
    with pytest.raises(ValueError):
        make_cem(idle).explain(test_data=np.array([1.0, 2.0], dtype=object), mode="pq")


# ------------------------------------------------ single-feature counterfactual


class RuleModel:
    """Search model: predictions from `rule(row)`, probabilities from `prob(row)`;
    keeps every table it is given."""

    def __init__(self, features, categorical, rule, prob=lambda row: 0.8):
        config = types.SimpleNamespace(features=features, categorical_features=categorical)
        self.transaction = types.SimpleNamespace(config=config)
        self.rule, self.prob, self.tables = rule, prob, []

    def predict(self, values):
        values = np.asarray(values)
        self.tables.append(values)
        p = np.array([self.prob(r) for r in values])
        return np.c_[1 - p, p], np.array([self.rule(r) for r in values])


def search(model, lows, highs, counts=None):
    return LoneTraitFlip(model=model, base_values=None, categorical_counts=counts or {}, standard_devs=None,
                         lower_bounds=np.array([lows], dtype=float), upper_bounds=np.array([highs], dtype=float))


@pytest.mark.parametrize(
    "low, high, value, order",
    [
        (0, 90, 40, [40, 30, 50, 20, 60, 10, 70, 0, 80, 90]),
        (0, 5, 3, [3, 2, 4, 1, 5, 0]),
        (30, 40, 35, [35, 34, 36, 33, 37, 32, 38, 31, 30, 40]),
        (0, 1, 0.33, [0.333, 0.222, 0.444, 0.111, 0.556, 0.0, 0.667, 0.778, 0.889, 1.0]),
        (2, 2, 2.5, [2.0]),
    ],
)
def test_numeric_candidate_order(low, high, value, order):
    model = RuleModel(["x"], [], rule=lambda row: 0)
    assert search(model, [low], [high]).explain(data=np.array([value], dtype=object), prediction=0,
                                                explanation_features=["x"]) == {}
    assert model.tables[0][:, 0].tolist() == order


@pytest.mark.parametrize(
    "threshold, expected, levels",
    [
        (35, 35, [[40, 38, 37, 36, 35, 34, 33, 32, 31, 30]]),
        (39, 39, [[40, 38, 37, 36, 35, 34, 33, 32, 31, 30], [40, 39, 38]]),
    ],
)
def test_integer_refinement(threshold, expected, levels):
    # the coarse candidate 30 is class 2, the refined points above it class 1
    model = RuleModel(["x", "y"], [], rule=lambda row: 0 if row[0] > threshold else 1 if row[0] > 30 else 2,
                      prob=lambda row: 0.6 + row[0] / 1000)
    result = search(model, [0, 0], [90, 1]).explain(data=np.array([40, 0.5], dtype=object), prediction=0,
                                                    explanation_features=["x"])
    assert result["counterfactual"] == [expected, 0.5]
    assert result["feature_importance"] == [1.0, 0] and type(result["feature_importance"][1]) is int
    # the model's answer for the reported point
    assert result["outcome"] == 1 and result["probability"] == pytest.approx(0.6 + expected / 1000)
    assert [t[:, 0].tolist() for t in model.tables[1:]] == levels


def test_float_refinement_intervals():
    model = RuleModel(["x"], [], rule=lambda row: int(row[0] >= 0.5))
    result = search(model, [0], [1]).explain(data=np.array([0.33], dtype=object), prediction=0,
                                             explanation_features=["x"])
    assert model.tables[1][:, 0].tolist() == [0.444, 0.456, 0.469, 0.481, 0.494, 0.506, 0.519, 0.531, 0.544, 0.556]
    assert result["counterfactual"] == [0.5]

    down = RuleModel(["x"], [], rule=lambda row: int(row[0] < 0.45))
    search(down, [0], [1]).explain(data=np.array([0.48], dtype=object), prediction=0, explanation_features=["x"])
    assert down.tables[1][:, 0].tolist()[0] == 0.48 and down.tables[1][:, 0].tolist()[-1] == 0.444


@pytest.mark.parametrize(
    "record, low, high, expected",
    [
        ([40, 0.5], 0, 90, [41, 0.5]),
        ([0.5, 0.5], 0, 0.9, [0.501, 0.5]),
        ([40, np.nan], 0, 90, [41, np.nan]),  # a missing value equals itself
    ],
)
def test_the_record_itself_is_never_a_change(record, low, high, expected):
    # the model answers 1 for the record although its recorded prediction is 0
    model = RuleModel(["x", "y"], [], rule=lambda row: int(row[0] >= record[0]))
    result = search(model, [low, 0], [high, 1]).explain(data=np.array(record, dtype=object), prediction=0,
                                                        explanation_features=["x"])
    assert result["counterfactual"][0] == pytest.approx(expected[0])
    assert result["counterfactual"][1] == expected[1] or np.isnan(expected[1]) and np.isnan(result["counterfactual"][1])
    assert result["feature_importance"] == [1.0, 0] and result["outcome"] == 1


def test_recursion_limit_line(capsys):
    model = RuleModel(["x"], [], rule=lambda row: int(row[0] >= 0.75))
    result = search(model, [0], [1e13]).explain(data=np.array([0.5], dtype=object), prediction=0,
                                                explanation_features=["x"])
    assert capsys.readouterr().out == "Exiting optimization as max recursion limit reached.\n"
    assert len(model.tables) == 1 + 16
    assert result["counterfactual"] == [0.75] and result["outcome"] == 1


def test_categorical_counterfactual_and_trial_order():
    counts = {1: {"red": 1, "green": 1, "blue": 2, "pink": 1}}
    model = RuleModel(["x", "color"], ["color"], rule=lambda row: int(row[1] in ("blue", "pink") or row[0] > 5))
    result = search(model, [0, 0], [10, 1], counts).explain(
        data=np.array([1.0, "red"], dtype=object), prediction=0, explanation_features=["color", "x"])
    assert result == {"counterfactual": [1.0, "blue"], "feature_importance": [0, 1.0], "outcome": 1,
                      "probability": 0.8}
    assert len(model.tables) == 1  # no refinement of a categorical change
    assert model.tables[0][:3, 1].tolist() == ["green", "blue", "pink"]


@pytest.mark.parametrize(
    "features, counts, error",
    [([], {}, None), (["color"], {1: {"red": 2}}, None), (["nope"], {}, ValueError)],
)
def test_search_without_candidates(features, counts, error):
    model = RuleModel(["x", "color"], ["color"], rule=lambda row: 1)
    flip = search(model, [0, 0], [1, 1], counts)
    if error:
        with pytest.raises(error):
            flip.explain(data=np.array([0.5, "red"], dtype=object), prediction=0, explanation_features=features)
    else:
        assert flip.explain(data=np.array([0.5, "red"], dtype=object), prediction=0, explanation_features=features) == {}
        assert model.tables == []


# ---------------------------------------------------------------- explainer


def test_explanations_with_the_real_optimiser_and_search():
    e = FoilGridReasoner(make_config())
    data = scored_frame([[4.0, 3.0, "red"], [9.0, 6.0, "red"]])
    first, second = e.explain(data=data, scoring_fn=threshold_scoring)
    pn = first["pertinent_negative"]
    assert pn["prediction"] == "yes" and pn["is_pn_closest_point_to_pp"] is False
    a = pn["features"][0]
    assert a["feature_name"] == "a" and 7.1 <= a["feature_value"] <= 7.102 and a["importance"] == 1.0
    assert [f["feature_value"] for f in pn["features"][1:]] == [3.0, "red"]
    pp = {f["feature_name"]: f["feature_value"] for f in second["pertinent_positive"]["features"]}
    assert list(pp) == FEATURES and pp["a"] + 0.3 * pp["b"] > 8 and pp["a"] <= 9.0
    assert second["pertinent_negative"]["prediction"] == "no"


def test_search_follows_the_records_feature_order():
    def scoring(df, meta):
        p = 1 / (1 + np.exp(-3 * (df["a"].astype(float) + df["b"].astype(float) - 8)))
        return np.where(p > 0.5, "yes", "no"), np.c_[1 - p, p]

    data = scored_frame([[4.0, 3.0, "red"]], scoring=scoring, controllable_features=[["b", "a"]])
    e = explainer()
    (result,) = e.explain_data(data, scoring)
    changed = [f["feature_value"] for f in result["pertinent_negative"]["features"]]
    assert changed[0] == 4.0 and changed[1] > 4.0


class StubFlip:
    """Single-feature search stand-in: finds the record with `a` + 100, or nothing."""

    finds = True
    log = []

    def __init__(self, model, base_values, categorical_counts, standard_devs, lower_bounds, upper_bounds):
        self.model = model

    def explain(self, data, prediction, explanation_features):
        StubFlip.log.append(("flip", list(explanation_features), prediction, self.model.transaction.data_size))
        if not self.finds:
            return {}
        return {"counterfactual": [data[0] + 100, *data[1:]], "feature_importance": [1.0, 0, 0], "outcome": "S",
                "probability": 0.9}


class StubCem:
    """Optimiser stand-in with preset answers; scores the test point once so the
    label map is filled through the wrapper."""

    pp = {"pp": None, "pp-feature-importance": None}
    pn = {"pn": None}

    def __init__(self, model, base_value, categorical_counts, sd, lb, ub, data_size, debug):
        self.model = model
        StubFlip.log.append(("cem", data_size, debug))

    def explain(self, test_data, mode):
        StubFlip.log.append((mode, list(test_data)))
        self.model.label_map.update({0: "L0", 1: "L1"})
        return dict(self.pp if mode == "pp" else self.pn)


@pytest.fixture
def stubs(monkeypatch):
    StubFlip.log = []
    monkeypatch.setattr(fgr, "Cem", StubCem)
    monkeypatch.setattr(fgr, "LoneTraitFlip", StubFlip)
    monkeypatch.setattr(StubCem, "pp", {"pp": [1.0, 2.0, "red"], "pp-feature-importance": [0.2, 0.8, 0.0]})
    return StubFlip


@pytest.mark.parametrize(
    "default, enable, flip_finds, cem_finds, steps, prediction",
    [
        (True, True, True, True, ["flip"], "S"),
        (True, True, False, True, ["flip", "pn"], "L1"),
        (False, True, True, True, ["pn"], "L1"),
        (False, True, True, False, ["pn", "flip"], "S"),
        (True, False, True, True, ["pn"], "L1"),
        (False, False, True, False, ["pn"], None),
    ],
)
def test_pertinent_negative_search_order(stubs, monkeypatch, default, enable, flip_finds, cem_finds, steps, prediction):
    monkeypatch.setattr(StubFlip, "finds", flip_finds)
    monkeypatch.setattr(StubCem, "pn", {"pn": [7.0, 8.0, "blue"], "pn-feature-importance": [0.5, 0.5, 0.0],
                                        "pn-class": 1, "pn-probability": 0.7} if cem_finds else {"pn": []})
    e = explainer(parameters={"contrastive": {"single_feature_pn_default": default, "enable_single_feature_pn": enable}})
    (result,) = e.explain_data(data=scored_frame([[4.0, 3.0, "red"]]), scoring_fn=threshold_scoring)
    assert stubs.log[:2] == [("cem", 3, False), ("pp", [4.0, 3.0, "red"])]
    assert [entry[0] for entry in stubs.log[2:]] == steps
    pn = result["pertinent_negative"]
    assert pn["prediction"] == prediction
    if "flip" in steps:
        assert ("flip", FEATURES, "no", 3) in stubs.log  # every feature, the record's own prediction
    if prediction == "S":
        assert [f["feature_value"] for f in pn["features"]] == [104.0, 3.0, "red"] and pn["probability"] == 0.9
    if prediction is None:
        assert pn == {"features": [], "prediction": None, "probability": None, "is_pn_closest_point_to_pp": None}


@pytest.mark.parametrize(
    "default, cem_finds, prediction",
    [(True, True, "L1"), (False, False, None)],
)
def test_failed_search_is_no_pertinent_negative(stubs, monkeypatch, caplog, default, cem_finds, prediction):
    monkeypatch.setattr(fgr, "LoneTraitFlip", LoneTraitFlip)
    monkeypatch.setattr(StubCem, "pn", {"pn": [7.0, 8.0, "blue"], "pn-feature-importance": [0.5, 0.5, 0.0],
                                        "pn-class": 1, "pn-probability": 0.7} if cem_finds else {"pn": []})
    caplog.set_level(logging.WARNING)
    e = explainer(parameters={"contrastive": {"single_feature_pn_default": default}})
    data = scored_frame([[4.0, 3.0, "red"], [4.5, 3.0, "red"]], controllable_features=[[*FEATURES, "zzz"], None])
    failing, plain = e.explain_data(data, threshold_scoring)
    assert "error" not in failing and failing["pertinent_negative"]["prediction"] == prediction
    assert "error" not in plain
    warnings = [json.loads(r.getMessage()) for r in caplog.records if r.name == fgr.__name__]
    assert [(w["loglevel"], w["message_details"]) for w in warnings] == [
        ("WARNING", "The single feature counterfactual search failed: 'zzz' is not in list")]


def test_constant_features_are_put_back(stubs, monkeypatch):
    monkeypatch.setattr(StubCem, "pp", {"pp": [1.5, "blue"], "pp-feature-importance": [0.3, 0.7]})
    monkeypatch.setattr(StubCem, "pn", {"pn": [6.0, "green"], "pn-feature-importance": np.array([0.4, 0.6]),
                                        "pn-class": 7, "pn-probability": 0.55})
    e = explainer(parameters={"contrastive": {"single_feature_pn_default": False}})
    data = scored_frame([[4.0, 3.0, "red"]], controllable_features=[["color", "a"]])
    (result,) = e.explain_data(data, threshold_scoring)
    assert ("pp", [4.0, "red"]) in stubs.log
    pp = result["pertinent_positive"]["features"]
    assert [(f["feature_value"], f["importance"]) for f in pp] == [(1.5, 0.3), (3.0, 0.0), ("blue", 0.7)]
    pn = result["pertinent_negative"]
    assert [(f["feature_value"], f["importance"]) for f in pn["features"]] == [(6.0, 0.4), (3.0, 0.0), ("green", 0.6)]
    assert pn["prediction"] is None and pn["probability"] == 0.55  # class 7 has no label
    assert data["controllable_features"][0] == ["color", "a"]


def test_closest_point_stands_in_for_a_missing_pertinent_negative(stubs, monkeypatch):
    features = [" a ", "b", "color"]
    monkeypatch.setattr(StubCem, "pp", {
        "pp": [], "pp-feature-importance": [], "closest-point-to-pp-with-different-class": [1.0, 2.0, "blue"],
        "feature-imp-closest-point": [0.1, 0.2, 0.7], "different-class": 0, "different-class-probability": 0.6})
    config = make_config(features=features, parameters={"contrastive": {"enable_single_feature_pn": False}})
    data = scored_frame([[4.0, 3.0, "red"]]).rename(columns={"a": " a "})
    (result,) = FoilGridReasoner(config).explain(data=data, scoring_fn=lambda df, m: threshold_scoring(
        df.rename(columns={" a ": "a"}), m))
    assert result["pertinent_positive"] == {"features": []}
    pn = result["pertinent_negative"]
    assert [f["feature_name"] for f in pn["features"]] == features
    assert pn["prediction"] == "L0" and pn["probability"] == 0.6 and pn["is_pn_closest_point_to_pp"] is True


def test_failed_record_becomes_its_error_entity():
    data = scored_frame([[4.0, 3.0, "red"], [9.0, 6.0, "red"], [4.5, 3.0, "red"]],
                        controllable_features=[FEATURES, np.nan, None])
    e = explainer(parameters={"contrastive": {"single_feature_pn_default": False, "enable_single_feature_pn": False}})
    out = e.explain_data(data=data, scoring_fn=threshold_scoring)
    assert len(out) == 3 and "pertinent_positive" in out[0] and "pertinent_positive" in out[2]
    text = "argument of type 'float' is not iterable"
    assert out[1] == {"error": {"code": "TORVE1001E", "message": ERROR_PREFIX + text,
                                "target": {"type": "field", "name": "contrastive"}, "vals": [text]}}


def test_explainer_edges():
    fresh = FoilGridReasoner(make_config())
    error = fresh.explain_row({"a": 1.0})["error"]
    assert error["code"] == "TORVE1001E" and "cem_stats" in error["message"]
    with pytest.raises(AttributeError):
        fresh.explain_data(scored_frame([[4.0, 3.0, "red"]]), threshold_scoring)
    with pytest.raises(TypeError):
        explainer().explain_data(scored_frame([[4.0, 3.0, "red"]]))
    assert explainer().explain_data(scored_frame([]), threshold_scoring) == []
    with pytest.raises(KeyError):
        explainer().explain_data(scored_frame([[4.0, 3.0, "red"]]).drop(columns="prob"), threshold_scoring)


def test_second_call_uses_its_own_scoring_function():
    used = []

    def tagged(tag):
        def scoring(df, meta):
            used.append(tag)
            return threshold_scoring(df, meta)
        return scoring

    e = FoilGridReasoner(make_config())
    data = scored_frame([[4.0, 3.0, "red"]])
    e.explain(data=data, scoring_fn=tagged("first"))
    used.clear()
    e.explain(data=data, scoring_fn=tagged("second"))
    assert used and set(used) == {"second"}
