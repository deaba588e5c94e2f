"""Prototype explanations: data helpers, the ProtoDash solver, explainer set-up,
missing values, prototype selection, explanation format and error entries."""
import json
import logging
from collections import defaultdict

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from kestrava.metrics.explainability.explainers.exemplar_solver import HeuristicSetSelection
from kestrava.metrics.explainability.explainers.protodash import exemplar_reasoner
from kestrava.metrics.explainability.explainers.protodash.exemplar_reasoner import ExemplarReasoner
from kestrava.metrics.explainability.explainers.protodash.exemplar_toolbox import (
    ProtodashResponseType, convert_to_pandas, get_decoded_df, get_encoded_df, get_tranformed_df, replace_nans,
    transform_protdash_output)
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

FEATURES = ["age", "color"]
UNSUPPORTED = "Exemplar reasoner support is available only for structured classification type"
EMPTY_INPUT = "input_df after dropping NaN is empty , please retry by updating NaNs with valid values"


def training_frame():
    # two groups of "yes" records (young and red or green, older and blue or green) and two "no" records
    return pd.DataFrame({"age": [20, 21, 22, 50, 51, 52, 35, 36],
                         "color": ["r", "r", "g", "b", "b", "g", "r", "b"],
                         "label": ["yes"] * 6 + ["no"] * 2})


def make_config(training=None, params=None, metric_types=("protodash",), **settings):
    inner = {"problem_type": "binary", "feature_columns": list(FEATURES), "label_column": "label",
             "prediction_column": "pred", "explainability": {"metrics_configuration": {"protodash": params}}}
    inner.update(settings)
    config = ExplainConfig.load({"configuration": {k: v for k, v in inner.items() if v is not None}})
    config.training_data = training_frame() if training is None else training
    config.metric_types = list(metric_types)
    return config


def explainer(params=None, training=None, **settings):
    return ExemplarReasoner(explain_config=make_config(training, params, **settings))


def records(ages, colors, preds, **extra):
    return pd.DataFrame({"age": ages, "color": colors, "pred": preds, **extra})


def log_messages(caplog, level):
    return [json.loads(r.getMessage())["message_details"] for r in caplog.records
            if r.name == exemplar_reasoner.__name__ and r.levelno == level]


class StubSolver:
    """Stands in for the solver: records its inputs and returns fixed picks."""

    def __init__(self, weights, indexes):
        self.result, self.calls = (np.asarray(weights, float), np.asarray(indexes), np.zeros(len(indexes))), []

    def __call__(self, X, Y, m):
        self.calls.append((X.copy(), Y.copy(), m))
        return self.result


# ---------------------------------------------------------------------------
# Data helpers


def test_convert_to_pandas(spark):
    frame = training_frame()
    assert convert_to_pandas(frame) is frame
    converted = convert_to_pandas(spark.createDataFrame(frame))
    pd.testing.assert_frame_equal(converted, frame)
    with pytest.raises(TypeError):
        convert_to_pandas(df=frame)
    with pytest.raises(AttributeError):
        convert_to_pandas(None)


def test_encode_then_decode_round_trip():
    frame = pd.DataFrame({"c": ["red", "blue", "red"], "n": [1, 2, 3]})
    encoded, encoders = get_encoded_df(["c"], frame)
    assert encoded is frame and frame["c"].tolist() == [1, 0, 1] and frame["n"].tolist() == [1, 2, 3]
    assert isinstance(encoders, defaultdict) and isinstance(encoders["c"], LabelEncoder)
    codes = pd.DataFrame({"c": [1.0, 0.0], "n": [5.0, 6.0]})
    decoded = get_decoded_df(codes, encoders, ["c", "absent"])
    assert decoded is codes and codes["c"].tolist() == ["red", "blue"] and codes["n"].tolist() == [5.0, 6.0]
    back = get_tranformed_df(pd.DataFrame({"c": ["blue", "red"]}), encoders, ["c"])
    assert back["c"].tolist() == [0, 1]


@pytest.mark.parametrize("empty", [None, []])
def test_empty_column_lists_change_nothing(empty):
    frame = pd.DataFrame({"c": ["x", "y"]})
    encoded, encoders = get_encoded_df(empty, frame)
    assert encoded is frame and dict(encoders) == {} and frame["c"].tolist() == ["x", "y"]
    assert get_tranformed_df(frame, encoders, empty) is frame and frame["c"].tolist() == ["x", "y"]


def test_transform_failures():
    frame = pd.DataFrame({"c": ["x", "y"]})
    _, encoders = get_encoded_df(["c"], frame.copy())
    with pytest.raises(TypeError, match=r"Argument 'cat_cols' has incorrect type \(expected list, got tuple\)"):
        get_tranformed_df(frame, encoders, ("c",))
    assert frame["c"].tolist() == ["x", "y"]
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        get_decoded_df(frame, encoders, None)
    with pytest.raises(ValueError, match="unseen labels"):
        get_tranformed_df(pd.DataFrame({"c": ["z"]}), encoders, ["c"])
    with pytest.raises(KeyError):
        get_tranformed_df(frame, encoders, ["absent"])
    assert "absent" in encoders  # the failed lookup left its encoder behind


def test_replace_nans_fills_features_by_mean_and_categories_by_mode():
    frame = pd.DataFrame({"num": [1.0, np.nan, 3.0, np.nan], "cat": ["a", None, "b", "a"],
                          "other": [np.nan, 1.0, 2.0, 3.0], "empty": [np.nan] * 4})
    out = replace_nans(frame, ["num", "cat", "empty"], ["cat"])
    assert out is frame
    assert frame["num"].tolist() == [1.0, 2.0, 3.0, 2.0]
    assert frame["cat"].tolist() == ["a", "a", "b", "a"]
    assert np.isnan(frame["other"][0]) and frame["empty"].isna().all()


def test_replace_nans_without_missing_values_reads_no_lists():
    frame = pd.DataFrame({"num": [1.0, 2.0]})
    assert replace_nans(frame, None, None) is frame


@pytest.mark.parametrize("response_type", [None, "array", "other", ProtodashResponseType.DATAFRAME])
def test_array_form(response_type):
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})
    out = transform_protdash_output(frame) if response_type is None else transform_protdash_output(frame, response_type)
    assert list(out) == ["fields", "values"] and out["fields"] == ["a", "b"]
    assert isinstance(out["values"], np.ndarray) and out["values"].tolist() == [[1.0, "x"], [2.0, "y"]]


def test_frame_form_and_empty_frame():
    frame = pd.DataFrame({"a": [1.0]})
    assert transform_protdash_output(frame, "dataframe") is frame
    empty = transform_protdash_output(pd.DataFrame({"a": [], "b": []}))
    assert empty["fields"] == ["a", "b"] and empty["values"].shape == (0, 2)
    assert ProtodashResponseType.__doc__ == "Supported explanation types"
    assert [(m.name, m.value) for m in ProtodashResponseType] == [("DATAFRAME", "dataframe"), ("ARRAY", "array")]


# ---------------------------------------------------------------------------
# Solver


CANDIDATES = np.array([[0, 0], [1, 0], [0, 1], [10, 10], [11, 10], [10, 11]], float)


@pytest.mark.parametrize("target, m, expected", [
    ([[0.1, 0.0]], 1, [0]),                    # the nearest candidate
    ([[10.0, 10.9]], 1, [5]),
    ([[0.1, 0.0], [10.0, 10.2]], 2, [3, 0]),   # one centre per group
])
def test_solver_picks_the_representative_candidates(target, m, expected):
    weights, indexes, values = HeuristicSetSelection(np.array(target), CANDIDATES, m=m)
    assert indexes.tolist() == expected and len(weights) == len(values) == m
    assert (weights > 0).all()


def test_solver_weights_of_an_exact_match():
    weights, indexes, _ = HeuristicSetSelection(CANDIDATES[[4]], CANDIDATES, m=3)
    assert indexes[0] == 4 and weights.tolist() == [1.0, 0.0, 0.0]


def test_solver_weights_are_the_constrained_optimum():
    rng = np.random.default_rng(7)
    X, Y = rng.normal(size=(12, 3)), rng.normal(size=(40, 3))
    weights, indexes, values = HeuristicSetSelection(X, Y, m=6)
    assert len(set(indexes.tolist())) == 6 and (weights >= 0).all() and (np.diff(values) >= -1e-12).all()
    # the same kernel on the scaled columns: the optimality conditions of max w.mu - w'Kw/2, w >= 0
    sd = Y.std(axis=0)
    Xs, Ys = X / sd, Y / sd
    k = lambda a, b: np.exp(-((a[:, None, :] - b[None, :, :]) ** 2).sum(-1) / 3)
    S = Ys[indexes]
    mu, K = k(S, Xs).mean(axis=1), k(S, S)
    gradient = mu - K @ weights
    assert np.allclose(gradient[weights > 0], 0, atol=1e-9) and (gradient[weights == 0] <= 1e-9).all()
    assert np.isclose(values[-1], weights @ mu - weights @ K @ weights / 2)


def test_solver_takes_every_candidate_when_m_exceeds_them():
    weights, indexes, _ = HeuristicSetSelection(CANDIDATES[:2], CANDIDATES[:3], m=10)
    assert sorted(indexes.tolist()) == [0, 1, 2] and len(weights) == 3


@pytest.mark.parametrize("constant", [7.0, 0.1])  # six times 0.1 has no exact mean
def test_solver_leaves_a_column_without_spread_out_of_the_distances(constant):
    Y = np.column_stack([CANDIDATES, np.full(len(CANDIDATES), constant)])
    on = HeuristicSetSelection(np.array([[0.1, 0.0, constant], [10.0, 10.2, constant]]), Y, m=3)
    far = HeuristicSetSelection(np.array([[0.1, 0.0, 1000.0], [10.0, 10.2, -1000.0]]), Y, m=3)
    for got, want in zip(far, on):
        np.testing.assert_array_equal(got, want)
    # those of the other columns at the same kernel width, 2 sigma^2 = 3 columns
    weights, indexes, _ = HeuristicSetSelection(np.array([[0.1, 0.0], [10.0, 10.2]]), CANDIDATES, m=3,
                                                sigma=np.sqrt(1.5))
    assert far[1].tolist() == indexes.tolist() and np.allclose(far[0], weights, rtol=1e-12) and far[0].sum() > 0.9


@pytest.mark.parametrize("X, Y, m, message", [
    (CANDIDATES, np.zeros((0, 2)), 2, "no candidate rows"),
    ([[np.nan, 0.0]], CANDIDATES, 2, "missing or infinite"),
    (CANDIDATES, [[0.0, np.inf]], 2, "missing or infinite"),
    (CANDIDATES, np.zeros((3, 3)), 2, "same number of columns"),
    (CANDIDATES, CANDIDATES, 0, "at least 1"),
])
def test_solver_rejects_unusable_input(X, Y, m, message):
    with pytest.raises(ValueError, match=message):
        HeuristicSetSelection(np.asarray(X, float), np.asarray(Y, float), m=m)


# ---------------------------------------------------------------------------
# Set-up


@pytest.mark.parametrize("params, expected", [
    (None, (True, 5, True)),
    ({"prototype_count": 0, "explain_row_wise": None, "drop_na": None}, (True, 5, True)),
    ({"prototype_count": 3, "explain_row_wise": False, "drop_na": False, "unknown": 1}, (False, 3, False)),
])
def test_parameters_and_defaults(params, expected):
    reasoner = explainer(params)
    assert reasoner.protodash_inputs == (params or {})
    assert (reasoner.explain_row_wise, reasoner.prototype_count, reasoner.drop_na) == expected


@pytest.mark.parametrize("settings, metric_types, error, message", [
    ({"problem_type": "regression"}, ("protodash",), Exception, UNSUPPORTED),
    ({"input_data_type": "unstructured_text"}, ("protodash",), Exception, UNSUPPORTED),
    ({}, ("shap",), Exception, UNSUPPORTED),
    ({"label_column": None, "prediction_column": None, "feature_columns": None}, ("protodash",), AttributeError,
     "Missing inputs .Details :['label_column', 'prediction_column', 'feature_columns']"),
    ({"feature_columns": []}, ("protodash",), AttributeError, "Missing inputs .Details :['feature_columns']"),
])
def test_refused_configurations(settings, metric_types, error, message):
    with pytest.raises(error) as caught:
        explainer(metric_types=metric_types, **settings)
    assert str(caught.value) == message and (error is AttributeError or type(caught.value) is Exception)


@pytest.mark.parametrize("training", ["null", "no-rows"])
def test_training_data_cannot_be_empty(training):
    config = make_config(label_column=None)  # missing columns do not matter for null training data
    if training == "null":
        config.training_data = None
    else:
        config.label_column = "label"
        config.training_data = training_frame().iloc[:0]
    with pytest.raises(AttributeError, match="^Training data cannot be empty$"):
        ExemplarReasoner(explain_config=config)


def test_training_preparation():
    reasoner = explainer(training=pd.DataFrame({"age": [3, 1, 2, 4], "color": ["x", "y", "x", "z"],
                                                "label": ["b", "a", "b", "c"]}))
    assert reasoner.class_labels == ["b", "a", "c"]
    assert reasoner.categorical_columns == ["color", "label"]
    assert reasoner.training_df_encoded.to_dict("list") == {"age": [3, 1, 2, 4], "color": [0, 1, 0, 2],
                                                             "label": [1, 0, 1, 2]}
    assert reasoner.training_data["color"].tolist() == ["x", "y", "x", "z"]  # only the copy is encoded
    assert list(reasoner.training_data_di["label"].classes_) == ["a", "b", "c"]


def test_numeric_columns_are_not_encoded():
    numeric = explainer(training=pd.DataFrame({"age": [1, 2], "color": [7, 8], "label": [0, 1]}))
    assert numeric.categorical_columns == [] and dict(numeric.training_data_di) == {}
    assert numeric.training_df_encoded.to_dict("list") == {"age": [1, 2], "color": [7, 8], "label": [0, 1]}


@pytest.mark.parametrize("drop_na", [True, False])
def test_missing_training_values(drop_na):
    training = training_frame().astype({"age": float})
    training.loc[0, "age"], training.loc[1, "color"] = np.nan, None
    reasoner = explainer({"drop_na": drop_na}, training=training)
    encoded = reasoner.training_df_encoded
    if drop_na:  # kept missing, also where the column is encoded
        assert np.isnan(encoded["age"][0]) and np.isnan(encoded["color"][1])
        assert training["color"].isna().sum() == 1
    else:  # a filled copy: the caller's frame keeps its missing values
        filled = reasoner.training_data
        assert filled is not training and filled.isna().sum().sum() == 0 and training.isna().sum().sum() == 2
        assert filled["age"][0] == filled["age"][1:].mean() and filled["color"][1] == "b"


def test_explain_reads_the_parameters_again():
    config = make_config(params={"prototype_count": 2})
    reasoner = ExemplarReasoner(explain_config=config)
    config.parameters["protodash"]["explain_row_wise"] = False
    out = reasoner.explain(records([21, 51], ["r", "b"], ["yes", "yes"]))
    assert reasoner.explain_row_wise is False and len(out) == 1


# ---------------------------------------------------------------------------
# Selection, format and flow


@pytest.mark.parametrize("age, color, first", [
    (51, "b", [51.0, "b", "yes"]),    # a training record itself
    (21.2, "r", [21.0, "r", "yes"]),  # its nearest record of the class
    (35.4, "b", [36.0, "b", "no"]),
])
def test_row_explanation_leads_with_the_nearest_record_of_its_class(age, color, first):
    pred = first[2]
    (entry,) = explainer({"prototype_count": 3}).explain(records([age], [color], [pred], label=["ignored"]))
    prototypes, weights = entry["prototypes"], entry["feature_weights"]
    assert prototypes["fields"] == ["age", "color", "label", "Weights"] and weights["fields"] == FEATURES
    assert prototypes["values"][0, :3].tolist() == first
    assert {row[2] for row in prototypes["values"]} == {pred}
    shares = prototypes["values"][:, 3].astype(float)
    assert np.isclose(shares.sum(), 1) and (np.diff(shares) <= 0).all()
    assert weights["values"].shape == (len(shares), 2) and weights["values"][0, 1] == 1.0


def test_class_explanation_weights_follow_the_groups_of_the_records():
    reasoner = explainer({"prototype_count": 3, "explain_row_wise": False})
    (entry,) = reasoner.explain(records([20.5, 51.5, 21], ["r", "b", "r"], ["yes"] * 3))
    values = entry["prototypes"]["values"]
    young = values[values[:, 0].astype(float) < 30, 3].astype(float).sum()
    assert np.isclose(young, 2 / 3, atol=0.01)
    assert entry["feature_weights"]["values"][0].tolist() == [0.97, 1.0]  # compared with the first record


def test_pool_is_the_first_records_class_and_weights_are_shares(monkeypatch):
    stub = StubSolver([0.26, 0.53], [1, 0])
    monkeypatch.setattr(exemplar_reasoner, "HeuristicSetSelection", stub)
    reasoner = explainer({"prototype_count": 1, "explain_row_wise": False})
    (entry,) = reasoner.explain(records([36, 20], ["b", "r"], ["no", "no"]))
    X, Y, m = stub.calls[0]
    assert m == 1 and X.tolist() == [[36, 0, 0], [20, 2, 0]]  # codes, the "no" label is 0
    assert Y.tolist() == [[35, 2, 0], [36, 0, 0]]
    values = entry["prototypes"]["values"]
    assert values[:, :3].tolist() == [[35.0, "r", "no"], [36.0, "b", "no"]]
    assert values[:, 3].astype(float) == pytest.approx([5 / 8, 3 / 8])
    assert reasoner.training_df_encoded.shape == (8, 3)


def test_weights_rounded_to_the_prototype_count(monkeypatch):
    monkeypatch.setattr(exemplar_reasoner, "HeuristicSetSelection", StubSolver([0.06], [0]))
    (entry,) = explainer({"prototype_count": 1}).explain(records([20], ["r"], ["yes"]))
    np.testing.assert_array_equal(entry["prototypes"]["values"][:, 3].astype(float), [1.0])


@pytest.mark.parametrize("count", [309, 400, 10 ** 6])
def test_counts_past_308_round_to_308_decimals(count):
    # the solver takes every record when the count exceeds them, so these
    # counts choose what 308 chooses; 10 ** 309 is no double
    data = records([20.5, 51.5, 36], ["r", "b", "b"], ["yes", "yes", "no"])
    expected = explainer({"prototype_count": 308, "explain_row_wise": False}).explain(data.copy())
    out = explainer({"prototype_count": count, "explain_row_wise": False}).explain(data.copy())
    assert len(out) == 2 and all("prototypes" in entry for entry in out)
    for got, want in zip(out, expected):
        for part in ("prototypes", "feature_weights"):
            assert got[part]["fields"] == want[part]["fields"]
            np.testing.assert_array_equal(got[part]["values"], want[part]["values"])
    shares = out[0]["prototypes"]["values"][:, 3].astype(float)
    assert len(shares) == 6 and np.isclose(shares.sum(), 1) and 0 < shares[1] < shares[0] < 1


@pytest.mark.parametrize("weights, indexes, reason", [
    ([0.04], [0], "The prototype weights sum to 0.0 after rounding to 1 decimal places (prototype_count)"),
    ([0.01, 0.04], [0, 1], "The prototype weights sum to 0.0 after rounding to 1 decimal places (prototype_count)"),
    ([np.nan], [0], "The prototype weights sum to nan after rounding to 1 decimal places (prototype_count)"),
    ([], [], "No prototype was chosen from the training records of the predicted label"),
], ids=["rounded-to-zero", "all-rounded-to-zero", "undefined", "none-chosen"])
def test_unusable_selection_becomes_an_error_entry(monkeypatch, weights, indexes, reason):
    monkeypatch.setattr(exemplar_reasoner, "HeuristicSetSelection", StubSolver(weights, indexes))
    (entry,) = explainer({"prototype_count": 1}).explain(records([20], ["r"], ["yes"]))
    assert entry == {"error_msg": "Unable to get prototype for index:0.Reason:" + reason}


def format_explanation(reasoner, prototypes, input_row, categorical, columns):
    return reasoner._ExemplarReasoner__format_explanation(prototypes, np.array([input_row], float), "label",
                                                          categorical, columns)


def test_feature_weights_and_decoding():
    reasoner = explainer()
    protos = pd.DataFrame({"age": [1.0, 3.0], "color": [1.0, 2.0], "label": [1.0, 1.0], "Weights": [0.6, 0.4]})
    columns = ["age", "color", "label"]
    out = format_explanation(reasoner, protos, [1.0, 0.0, 1.0], ["color", "label"], columns)
    assert out["feature_weights"]["values"].tolist() == [[1.0, 0.14], [0.14, 0.02]]
    assert out["prototypes"]["values"].tolist() == [[1.0, "g", "yes", 0.6], [3.0, "r", "yes", 0.4]]
    assert columns == ["age", "color"] and protos["color"].tolist() == [1.0, 2.0]
    single = format_explanation(reasoner, protos.iloc[:1], [1.0, 2.0, 1.0], [], ["age", "color", "label"])
    assert single["feature_weights"]["values"].tolist() == [[1.0, 0.0]]
    assert single["prototypes"]["values"].dtype == float


@pytest.mark.parametrize("k", [1, 3, 9, 140])
def test_feature_weights_match_the_numpy_formula(k):
    rng = np.random.default_rng(k)
    Z = rng.normal(size=(k, 3)) * [1.0, 50.0, 0.01]
    x = rng.normal(size=4)
    protos = pd.DataFrame(np.column_stack([Z, np.ones(k), np.ones(k) / k]), columns=["a", "b", "c", "label", "Weights"])
    out = format_explanation(explainer(), protos, x, [], ["a", "b", "c", "label"])
    expected = np.zeros((k, 3))
    for i in range(k):
        for j in range(3):
            expected[i, j] = np.exp((-1 * abs(x[j] - Z[i, j])) / (np.std(Z[:, j]) + 1e-10))
    np.testing.assert_array_equal(out["feature_weights"]["values"], np.around(expected.astype("double"), 2))


def test_failed_record_becomes_its_error_entry(caplog, capsys):
    caplog.set_level(logging.INFO)
    out = explainer().explain(records([20, 30, 51], ["r", "purple", "b"], ["yes", "yes", "yes"]))
    assert "prototypes" in out[0] and "prototypes" in out[2]
    message = "Unable to get prototype for index:1.Reason:y contains previously unseen labels: 'purple'"
    assert out[1] == {"error_msg": message}
    assert log_messages(caplog, logging.WARNING) == [message]
    started, completed = "Prototype detection started ....", "Prototype detection completed ...."
    assert log_messages(caplog, logging.INFO) == [started, completed, started, started, completed]
    err = capsys.readouterr().err  # one (chained) stack trace
    assert err.startswith("Traceback") and err.count("ValueError: y contains previously unseen labels") == 1


def test_class_wise_units_and_their_errors():
    reasoner = explainer({"explain_row_wise": False})
    seen = []

    def evaluate(frame):
        seen.append((frame["pred"].tolist(), frame.index.tolist()))
        if frame["pred"].iloc[0] == "no":
            raise KeyError("broken")
        return {"ok": len(frame)}

    reasoner.evaluate_protodash = evaluate
    out = reasoner.explain(records([1, 2, 3, 4], ["r"] * 4, ["yes", "no", "yes", "maybe"]))
    assert seen == [(["yes", "yes"], [0, 2]), (["no"], [1])]
    assert out == [{"ok": 2}, {"error_msg": "Unable to get prototype for index:None.Reason:'broken'"}]


@pytest.mark.parametrize("row_wise", [True, False])
def test_no_records_no_entries(row_wise):
    assert explainer({"explain_row_wise": row_wise}).explain(records([], [], [])) == []


def test_missing_feature_of_a_record_is_left_out_of_its_search(monkeypatch):
    stub = StubSolver([0.5], [0])
    monkeypatch.setattr(exemplar_reasoner, "HeuristicSetSelection", stub)
    training = training_frame().astype({"age": float})
    training.loc[0, "age"] = np.nan  # never a candidate while missing values are dropped
    (entry,) = explainer(training=training).explain(records([21.0], [None], ["yes"]))
    X, Y, _ = stub.calls[0]
    assert X.tolist() == [[21.0, 1.0]] and Y[:, 0].tolist() == [21, 22, 50, 51, 52]
    assert entry["prototypes"]["fields"] == ["age", "label", "Weights"]
    assert entry["feature_weights"]["fields"] == ["age"]


def test_class_without_complete_records_fails_with_the_empty_input_error():
    out = explainer({"explain_row_wise": False}).explain(records([np.nan, 20.0], ["r", None], ["yes", "yes"]))
    assert out == [{"error_msg": "Unable to get prototype for index:None.Reason:" + EMPTY_INPUT}]


def test_filled_record_is_explained(monkeypatch):
    stub = StubSolver([0.5], [0])
    monkeypatch.setattr(exemplar_reasoner, "HeuristicSetSelection", stub)
    reasoner = explainer({"drop_na": False, "explain_row_wise": False})
    frame = records([20.0, np.nan, 22.0], ["r", "g", None], ["yes"] * 3)
    (entry,) = reasoner.explain(frame)
    assert stub.calls[0][0].tolist() == [[20.0, 2.0, 1.0], [21.0, 1.0, 1.0], [22.0, 1.0, 1.0]]
    assert "prototypes" in entry
    before = frame.copy()
    assert "prototypes" in reasoner.evaluate_protodash(frame)  # fills and renames a copy only
    pd.testing.assert_frame_equal(frame, before)


def training_with_gaps():
    # filled by the mean of the other ages, 38.142857142857146, and the most frequent colour, "b"
    training = training_frame().astype({"age": float})
    training.loc[0, "age"], training.loc[1, "color"] = np.nan, None
    return training


MEAN, MODE = "training mean", "training mode"


@pytest.mark.parametrize("training", [training_frame, training_with_gaps], ids=["complete", "with-gaps"])
@pytest.mark.parametrize("row_wise, ages, colors, pred, hand_ages, hand_colors", [
    (True, [np.nan], ["r"], "yes", [MEAN], ["r"]),
    (True, [21.0], [None], "yes", [21.0], [MODE]),
    (True, [np.nan], [None], "no", [MEAN], [MODE]),
    (False, [np.nan], [None], "no", [MEAN], [MODE]),  # a class of one record
    # no age among the class's records; their colours give the gap its own
    (False, [np.nan, np.nan], ["r", None], "yes", [MEAN, MEAN], ["r", "r"]),
])
def test_gap_without_values_to_explain_takes_the_training_fill(training, row_wise, ages, colors, pred, hand_ages,
                                                                hand_colors):
    fill = {MEAN: training()["age"].mean(), MODE: training()["color"].mode()[0]}
    params = {"drop_na": False, "explain_row_wise": row_wise, "prototype_count": 3}
    preds = [pred] * len(ages)
    gaps = explainer(params, training=training()).explain(records(ages, colors, preds))
    by_hand = explainer(params, training=training()).explain(
        records([fill.get(a, a) for a in hand_ages], [fill.get(c, c) for c in hand_colors], preds))
    assert len(gaps) == len(by_hand) == 1 and list(gaps[0]) == list(by_hand[0]) == ["prototypes", "feature_weights"]
    for part in ("prototypes", "feature_weights"):
        assert gaps[0][part]["fields"] == by_hand[0][part]["fields"]
        np.testing.assert_array_equal(gaps[0][part]["values"], by_hand[0][part]["values"])


@pytest.mark.parametrize("drop_na", [True, False])
def test_caller_frames_are_never_changed(drop_na):
    training = training_frame().astype({"age": float})
    training.loc[0, "age"], training.loc[2, "color"] = np.nan, None
    data = records([21.0, np.nan, 50.0], ["r", "b", None], ["yes"] * 3)
    training_before, data_before = training.copy(), data.copy()
    reasoner = explainer({"drop_na": drop_na, "explain_row_wise": False}, training=training)
    (entry,) = reasoner.explain(data)
    assert "prototypes" in entry
    assert "prototypes" in reasoner.evaluate_protodash(data)
    pd.testing.assert_frame_equal(training, training_before)
    pd.testing.assert_frame_equal(data, data_before)


@pytest.mark.parametrize("column, missing", [("color", None), ("color", np.nan), ("label", None)])
def test_records_with_missing_values_are_never_prototypes(column, missing):
    training = training_frame()
    training.loc[1, column] = missing  # the record (21, "r", "yes") itself
    reasoner = explainer({"prototype_count": 10}, training=training)
    (entry,) = reasoner.explain(records([21], ["r"], ["yes"]))
    values = entry["prototypes"]["values"]  # every candidate is taken: the complete "yes" records
    assert values[:, 0].astype(float).tolist().count(21.0) == 0 and len(values) == 5
    assert not pd.isna(values).any()
    assert all(not pd.isna(encoder.classes_).any() for encoder in reasoner.training_data_di.values())
    assert np.isnan(reasoner.training_df_encoded[column][1])


def test_missing_value_outside_the_searched_columns_keeps_the_candidate(monkeypatch):
    stub = StubSolver([0.5], [0])
    monkeypatch.setattr(exemplar_reasoner, "HeuristicSetSelection", stub)
    training = training_frame()
    training.loc[1, "color"] = None
    explainer(training=training).explain(records([21.0], [None], ["yes"]))  # explained on age alone
    assert stub.calls[0][1][:, 0].tolist() == [20, 21, 22, 50, 51, 52]


def test_unknown_predicted_label_gives_an_error_entry():
    (entry,) = explainer().explain(records([20], ["r"], ["maybe"]))
    assert entry["error_msg"].startswith("Unable to get prototype for index:0.Reason:")


@pytest.mark.parametrize("site", [[7] * 8, [7] * 6 + [1, 2]], ids=["constant-in-training", "constant-in-the-class"])
def test_column_without_spread_among_the_candidates_is_left_out_of_the_search(site):
    reasoner = explainer({"prototype_count": 3}, training=training_frame().assign(site=site),
                         feature_columns=["age", "color", "site"])
    (far,), (on,) = (reasoner.explain(records([21.2], ["r"], ["yes"], site=[s])) for s in (1000, 7))
    assert far["prototypes"]["fields"] == on["prototypes"]["fields"] == ["age", "color", "site", "label", "Weights"]
    np.testing.assert_array_equal(far["prototypes"]["values"], on["prototypes"]["values"])
    # the similarity weights still compare the record's value: none of the prototypes holds 1000
    weights_far, weights_on = far["feature_weights"]["values"], on["feature_weights"]["values"]
    np.testing.assert_array_equal(weights_far[:, :2], weights_on[:, :2])
    assert weights_far[:, 2].tolist() == [0.0] * 3 and weights_on[:, 2].tolist() == [1.0] * 3
