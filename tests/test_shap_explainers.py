"""SHAP explainers, the response formatting and the stored-result conversion."""
import gc
import json
import pickle

import cloudpickle
import numpy as np
import pandas as pd
import pytest
import shap
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kestrava.common.utils.constants import ProblemType
from kestrava.metrics.explainability.entity.constants import ShapAggregationMethod as M
from kestrava.metrics.explainability.explainers.shap.coalition_forester import CoalitionForester
from kestrava.metrics.explainability.explainers.shap.coalition_report import CoalitionReport
from kestrava.metrics.explainability.explainers.shap.coalition_sampler import CoalitionSampler
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning")

FEATURES = ["a", "b", "c"]
WEIGHTS = np.array([1.5, -2.0, 0.5])
ALL_METHODS = ["mean_abs", "max_abs", "mean_sq"]


def make_config(problem="regression", shap=None, **extra):
    values = dict(
        input_data_type="structured",
        problem_type=problem,
        features=list(FEATURES),
        categorical_features=[],
        metric_types=["shap"],
        parameters={} if shap is None else {"shap": shap},
    )
    values.update(extra)
    return ExplainConfig(**values)


def frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(size=(rows, len(FEATURES))), columns=FEATURES)


def linear_scoring(df):
    assert list(df.columns) == FEATURES
    return df.to_numpy() @ WEIGHTS, None


def logistic_scoring(df):
    p = 1 / (1 + np.exp(-(df.to_numpy() @ WEIGHTS)))
    return p > 0.5, np.c_[1 - p, p]


def plain_tree(value):
    """Asserts the value holds only plain JSON values."""
    assert json.loads(json.dumps(value)) == value


# ---------------------------------------------------------------- kernel SHAP


def test_kernel_linear_regression_gives_exact_values():
    background = frame(20, seed=1)
    data = frame(5, seed=2)
    data["pred"] = np.arange(5)
    data["rid"] = [f"r{i}" for i in range(5)]
    config = make_config(training_data=background, prediction_column="pred", record_id_column="rid",
                         shap={"algorithm": "kernel", "aggregation_methods": ALL_METHODS})
    response = CoalitionSampler(explain_config=config).explain(data=data, scoring_fn=linear_scoring)

    expected = (data[FEATURES].to_numpy() - background.mean().to_numpy()) * WEIGHTS
    base = float(np.mean(background.to_numpy() @ WEIGHTS))
    assert list(response) == ["explanations", "global_explanation", "record_ids"]
    assert response["record_ids"] == list(data["rid"])
    for i, local in enumerate(response["explanations"]):
        assert list(local) == ["explanation_type", "algorithm", "feature_names", "feature_values",
                               "base_values", "prediction", "shap_values"]
        assert local["explanation_type"] == "shap" and local["algorithm"] == "kernel"
        assert local["shap_values"] == pytest.approx(expected[i], abs=1e-9)
        assert local["base_values"] == pytest.approx(base, abs=1e-12)
        assert local["feature_values"] == data[FEATURES].iloc[i].tolist()
        assert local["prediction"] == i
    glob = response["global_explanation"]
    assert glob["total_records"] == 5
    assert glob["mean_abs"] == pytest.approx(np.abs(expected).mean(axis=0), abs=1e-9)
    plain_tree(response)


def test_kernel_classification_gives_one_list_per_class():
    background = frame(30, seed=3)
    data = frame(4, seed=4)
    probabilities = logistic_scoring(data)[1]
    data["prob"] = list(probabilities)
    config = make_config(problem="binary", training_data=background, probability_column="prob",
                         shap={"class_names": ["no", "yes"], "aggregation_methods": ["max_abs"]})
    response = CoalitionSampler(config).explain(data=data, scoring_fn=logistic_scoring)

    for i, local in enumerate(response["explanations"]):
        assert len(local["base_values"]) == 2 and len(local["shap_values"]) == 2
        assert all(len(v) == len(FEATURES) for v in local["shap_values"])
        # local accuracy: base + sum of SHAP values is the explained output
        totals = np.add(local["base_values"], np.sum(local["shap_values"], axis=1))
        assert totals == pytest.approx(probabilities[i], abs=1e-6)
        assert local["probability"] == pytest.approx(list(probabilities[i]))
    glob = response["global_explanation"]
    assert glob["class_names"] == ["no", "yes"]
    assert np.shape(glob["max_abs"]) == (2, len(FEATURES))
    plain_tree(response)


@pytest.mark.parametrize("rows", [8, 150])
def test_kernel_background_keeps_feature_columns_only(rows):
    background = frame(rows, seed=5)
    background.insert(0, "label", 1)  # an extra column ahead of the features
    explainer = CoalitionSampler(make_config(training_data=background))
    explainer.initialize()
    assert list(explainer.training_data.columns) == FEATURES
    assert len(explainer.training_data) == min(rows, 100)
    response = explainer.explain(data=frame(2), scoring_fn=linear_scoring)
    assert len(response["explanations"]) == 2


def test_kernel_training_value_other_than_frame_is_kept():
    array = np.zeros((200, 3))
    explainer = CoalitionSampler(make_config(training_data=array))
    explainer.initialize()
    assert explainer.training_data is array


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({}, dict(algorithm=None, class_names=None, link="identity", nsamples="auto", l1_reg="auto", silent=True)),
        ({"link": "logit", "nsamples": 500, "l1_reg": "num_features(2)", "silent": None},
         dict(link="logit", nsamples=500, l1_reg="num_features(2)", silent=None)),
        ({"link": "LOGIT", "nsamples": 0, "l1_reg": False}, dict(link="identity", nsamples="auto", l1_reg="auto")),
        ({"link": "", "algorithm": "kernel", "class_names": ["x"]},
         dict(link="identity", algorithm="kernel", class_names=["x"])),
    ],
)
def test_kernel_settings(settings, expected):
    explainer = CoalitionSampler(make_config(shap=settings))
    explainer.initialize()
    for name, value in expected.items():
        assert getattr(explainer, name) == value, name
    assert explainer.aggregation_methods == [M.MEAN_ABS]


@pytest.mark.parametrize("cls", [CoalitionSampler, CoalitionForester])
@pytest.mark.parametrize(
    "given, members",
    [(None, [M.MEAN_ABS]), ([], [M.MEAN_ABS]), (["max_abs", "mean_abs", "max_abs"], [M.MAX_ABS, M.MEAN_ABS, M.MAX_ABS])],
)
def test_aggregation_methods_setting(cls, given, members):
    explainer = cls(make_config(shap={"aggregation_methods": given}))
    explainer.initialize()
    assert explainer.aggregation_methods == members


@pytest.mark.parametrize("cls", [CoalitionSampler, CoalitionForester])
def test_invalid_aggregation_method_fails_before_shap_work(cls):
    explainer = cls(make_config(shap={"algorithm": "x", "aggregation_methods": ["mean_abs", "median"]}))
    with pytest.raises(ValueError) as err:
        explainer.explain(data=frame(2), **({"scoring_fn": linear_scoring} if cls is CoalitionSampler else {"model": None}))
    assert str(err.value) == ("The metric types ['mean_abs', 'median'] are invalid. "
                              "Valid types are ['mean_abs', 'max_abs', 'mean_sq']")
    assert explainer.algorithm == "x" and not hasattr(explainer, "class_names")


@pytest.mark.parametrize("problem", ["regression", "binary"])
@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
def test_empty_frame_gives_the_empty_response(algorithm, problem):
    # the response of no records: no explanations, and the aggregates empty as
    # a job-mode accumulator holds them before any record was added
    background = frame(20, seed=8)
    if algorithm == "kernel":
        explain = {"scoring_fn": linear_scoring if problem == "regression" else logistic_scoring}
    else:
        tree = DecisionTreeRegressor if problem == "regression" else DecisionTreeClassifier
        explain = {"model": tree(max_depth=2, random_state=0).fit(background, background["a"] > 0)}
    data = frame(0)
    data["rid"] = []
    shap = {"algorithm": algorithm, "class_names": ["no", "yes"], "aggregation_methods": ALL_METHODS}
    config = make_config(problem=problem, training_data=background, record_id_column="rid", shap=shap)
    cls = CoalitionSampler if algorithm == "kernel" else CoalitionForester
    response = cls(config).explain(data=data, **explain)
    assert response == {"explanations": [], "global_explanation": {
        "feature_names": FEATURES, "class_names": ["no", "yes"], "total_records": 0,
        "mean_abs": [], "max_abs": [], "mean_sq": []}}


@pytest.mark.parametrize("cls", [CoalitionSampler, CoalitionForester])
@pytest.mark.parametrize(
    "input_type, metric_types, supported",
    [("structured", ["shap"], True), ("structured", ["lime", "shap"], True), ("structured", ["lime"], False),
     ("unstructured_text", ["shap"], False), ("unstructured_image", ["shap"], False)],
)
def test_is_supported(cls, input_type, metric_types, supported):
    config = make_config(input_data_type=input_type, metric_types=metric_types)
    assert cls(config).is_supported() is supported


@pytest.mark.parametrize("cls", [CoalitionSampler, CoalitionForester])
def test_accumulation_hook_and_uninitialised_use(cls):
    explainer = cls(make_config())
    assert explainer.get_data_to_accumulate({"global_explanation": {"x": 1}}) == {"x": 1}
    assert explainer.get_data_to_accumulate({}) is None
    with pytest.raises(AttributeError):
        explainer.aggregation_methods


def test_scoring_function_must_return_a_pair():
    explainer = CoalitionSampler(make_config(training_data=frame(5)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        explainer.explain(data=frame(1), scoring_fn=lambda df: (1, 2, 3))


@pytest.mark.parametrize(
    "scoring_fn, error",
    [(lambda df: logistic_scoring(df)[1], ValueError), (lambda df: 0.5, TypeError)],
    ids=["probabilities-only", "not-iterable"],
)
def test_scoring_result_error_names_the_pair(scoring_fn, error):
    explainer = CoalitionSampler(make_config("binary", training_data=frame(5)))
    with pytest.raises(error, match=r"^scoring_fn must return \(predictions, probabilities\): "):
        explainer.explain(data=frame(1), scoring_fn=scoring_fn)


# ------------------------------------------------------------------ tree SHAP


def test_tree_classifier_is_additive():
    data = frame(60, seed=6)
    data["code"] = np.arange(60) % 3
    target = (data["a"] + data["b"] > 0).astype(int)
    model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(data[FEATURES], target)
    data["pred"] = model.predict(data[FEATURES])
    config = make_config(problem="binary", prediction_column="pred", categorical_features=["code"],
                         shap={"algorithm": "tree", "aggregation_methods": ALL_METHODS})
    response = CoalitionForester(config).explain(data=data, model=model)

    probabilities = model.predict_proba(data[FEATURES])
    for i, local in enumerate(response["explanations"]):
        totals = np.add(local["base_values"], np.sum(local["shap_values"], axis=1))
        assert totals == pytest.approx(probabilities[i], abs=1e-9)
    assert list(response["global_explanation"])[3:] == ALL_METHODS
    plain_tree(response)


def test_tree_regressor_is_additive():
    data = frame(50, seed=7)
    model = DecisionTreeRegressor(max_depth=4, random_state=0).fit(data, data.to_numpy() @ WEIGHTS)
    response = CoalitionForester(make_config()).explain(data=data, model=model)
    predictions = model.predict(data)
    for i, local in enumerate(response["explanations"]):
        assert isinstance(local["base_values"], float)
        assert local["base_values"] + sum(local["shap_values"]) == pytest.approx(predictions[i], abs=1e-9)
    plain_tree(response)


GRADED = FEATURES + ["grade"]


@pytest.fixture
def graded():
    """Records whose integer feature "grade" is declared categorical, a tree over them and the configuration."""
    data = frame(40, seed=16).set_index(np.arange(100, 140))
    data["grade"] = np.arange(40) % 4
    model = DecisionTreeRegressor(max_depth=3, random_state=0).fit(data[GRADED], data[GRADED].to_numpy() @ [1.5, -2, 0.5, 1])
    data["pred"] = model.predict(data[GRADED])
    config = make_config(features=GRADED, categorical_features=["grade"], prediction_column="pred",
                         training_data=data[GRADED].iloc[:10].copy())
    return data, model, config


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
def test_explainers_leave_the_callers_frame_as_it_was(algorithm, graded):
    data, model, config = graded
    before = data.copy(deep=True)
    if algorithm == "kernel":
        CoalitionSampler(config).explain(data=data, scoring_fn=lambda df: (model.predict(df), None))
    else:
        CoalitionForester(config).explain(data=data, model=model)
    pd.testing.assert_frame_equal(data, before)
    assert data["grade"].mean() == 1.5


def test_tree_values_over_categorical_columns_are_shaps(graded):
    data, model, config = graded
    response = CoalitionForester(config).explain(data=data, model=model)
    converted = data.astype({"grade": "category"})
    expected = shap.TreeExplainer(model).shap_values(converted[GRADED])
    assert np.array_equal([local["shap_values"] for local in response["explanations"]], expected)
    # the records read as converted, as for a frame the caller converted
    assert response["explanations"][0]["feature_values"] == converted[GRADED].iloc[0].tolist()
    assert response == CoalitionForester(config).explain(data=converted, model=model)


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({}, dict(model_output="raw", feature_perturbation="interventional", tree_limit=None, approximate=False,
                  check_additivity=True, algorithm=None, class_names=None)),
        ({"model_output": "", "approximate": "false", "check_additivity": 0, "tree_limit": 3},
         dict(model_output="raw", approximate=True, check_additivity=False, tree_limit=3)),
        ({"model_output": "probability", "feature_perturbation": "tree_path_dependent", "approximate": 0,
          "check_additivity": None},
         dict(model_output="probability", feature_perturbation="tree_path_dependent", approximate=False,
              check_additivity=True)),
    ],
)
def test_tree_settings(settings, expected):
    explainer = CoalitionForester(make_config(shap=settings))
    explainer.initialize()
    for name, value in expected.items():
        assert getattr(explainer, name) == value, name


# -------------------------------------------------------- pickling round trip


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_explainers_work_after_pickle_round_trip(dumps):
    data = frame(3, seed=8)
    config = make_config(training_data=frame(20, seed=9), shap={"aggregation_methods": ["mean_sq"]})
    kernel = CoalitionSampler(config)
    first = kernel.explain(data=data, scoring_fn=linear_scoring)
    back = pickle.loads(dumps(kernel))
    assert type(back) is CoalitionSampler and back.aggregation_methods == [M.MEAN_SQ]
    assert back.explain(data=data, scoring_fn=linear_scoring) == first

    model = DecisionTreeRegressor(max_depth=2, random_state=0).fit(data, [1.0, 2.0, 3.0])
    tree = pickle.loads(dumps(CoalitionForester(config)))
    assert tree.explain(data=data, model=model)["global_explanation"]["total_records"] == 3


# --------------------------------------------------------------- formatting


def report(data, values, base, problem="binary", methods=(M.MEAN_ABS,), class_names=None, **columns):
    return CoalitionReport(data_rows=data, shap_values=values, base_values=base, config=make_config(problem, **columns),
                           algorithm="kernel", aggregation_methods=list(methods), class_names=class_names)


@pytest.mark.parametrize(
    "shape, problem",
    [((10000, 20), "regression"), ((2, 37, 5), "binary"), ((3, 50, 1), "binary"), ((130, 1), "regression"),
     ((1, 1, 3), "binary")],
)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_global_aggregates_match_numpy_exactly(shape, problem, dtype):
    rng = np.random.default_rng(11)
    values = (rng.normal(size=shape) * rng.uniform(0, 100, size=shape)).astype(dtype)
    rows = shape[0] if problem == "regression" else shape[1]
    names = [f"f{j}" for j in range(shape[-1])]
    data = pd.DataFrame(np.zeros((rows, shape[-1])), columns=names)
    methods = [M.MEAN_SQ, M.MEAN_ABS, M.MAX_ABS, M.MEAN_SQ]
    glob = report(data, values, [0.0] * shape[0], problem, methods, features=names).get_response()["global_explanation"]
    assert list(glob) == ["feature_names", "class_names", "total_records", "mean_sq", "mean_abs", "max_abs"]
    ops = {"mean_abs": lambda a: np.mean(np.abs(a), axis=0), "max_abs": lambda a: np.max(np.abs(a), axis=0),
           "mean_sq": lambda a: np.mean(np.square(a), axis=0)}
    for key, op in ops.items():
        expected = op(values).tolist() if problem == "regression" else [op(c).tolist() for c in values]
        assert glob[key] == expected, key  # exact, not approximate


def test_aggregates_of_opposite_values_and_nan():
    data = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0], "c": [5.0, 6.0]})
    values = np.array([[-2.0, 1.0, np.nan], [2.0, -3.0, 1.0]])
    glob = report(data, values, 0.5, "regression", [M.MEAN_ABS, M.MAX_ABS, M.MEAN_SQ]).get_response()["global_explanation"]
    assert glob["mean_abs"][:2] == [2.0, 2.0] and glob["max_abs"][:2] == [2.0, 3.0] and glob["mean_sq"][:2] == [4.0, 5.0]
    assert all(np.isnan(glob[k][2]) for k in ("mean_abs", "max_abs", "mean_sq"))


def test_local_layout_by_position_and_optional_keys():
    data = pd.DataFrame({"c": [3, 30], "b": [2.0, 20.0], "a": [1.0, 10.0], "prob": [0.25, 0.75],
                         "rid": ["x", "y"]}, index=[10, 20])
    values = np.arange(12, dtype=float).reshape(2, 2, 3)  # classes x rows x features
    response = report(data, values, np.array([0.4, 0.6]), probability_column="prob", prediction_column="missing",
                      record_id_column="rid").get_response()
    first = response["explanations"][0]
    assert list(first) == ["explanation_type", "algorithm", "feature_names", "feature_values", "base_values",
                           "probability", "shap_values"]
    assert first["feature_values"] == [1.0, 2.0, 3] and first["probability"] == 0.25
    assert first["shap_values"] == [[0.0, 1.0, 2.0], [6.0, 7.0, 8.0]]
    assert response["explanations"][1]["shap_values"] == [[3.0, 4.0, 5.0], [9.0, 10.0, 11.0]]
    assert first["base_values"] == [0.4, 0.6] and first["base_values"] is not response["explanations"][1]["base_values"]
    assert response["record_ids"] == ["x", "y"]
    plain_tree(response)


@pytest.mark.parametrize(
    "columns, expected_values",
    [
        # a row taken by position holds the frame's common dtype
        ({"a": [1, 2], "b": [0.5, 1.5], "c": [3, 4]}, [1.0, 0.5, 3.0]),
        ({"a": [1, 2], "b": [5, 6], "c": [3, 4]}, [1, 5, 3]),
        ({"a": [1, 2], "b": [0.5, 1.5], "c": [3, 4], "rid": ["x", "y"]}, [1, 0.5, 3]),
        ({"a": [True, False], "b": [0.5, 1.5], "c": [3, 4]}, [True, 0.5, 3]),
    ],
)
def test_feature_values_follow_row_semantics(columns, expected_values):
    data = pd.DataFrame(columns)
    local = report(data, np.zeros((2, 3)), 0.0, "regression").get_response()["explanations"][0]
    assert local["feature_values"] == expected_values
    assert [type(v) for v in local["feature_values"]] == [type(v) for v in expected_values]


def test_response_without_record_ids_and_empty_methods():
    data = pd.DataFrame({"a": [1.0], "b": [2.0], "c": [3.0]})
    response = report(data, np.zeros((1, 3)), np.float64(0.5), "regression", methods=[],
                      record_id_column="absent").get_response()
    assert list(response) == ["explanations", "global_explanation"]
    assert list(response["global_explanation"]) == ["feature_names", "class_names", "total_records"]
    assert type(response["explanations"][0]["base_values"]) is float


@pytest.mark.parametrize(
    "values, data_columns, error",
    [
        (np.zeros((2, 3)), FEATURES, ValueError),  # classification values must be 3-D
        (np.zeros((2, 1, 3)), FEATURES, IndexError),  # fewer value rows than data rows
        (np.zeros((2, 2, 3)), ["a", "b"], KeyError),  # missing feature column
    ],
)
def test_formatting_failures(values, data_columns, error):
    data = pd.DataFrame(np.ones((2, len(data_columns))), columns=data_columns)
    with pytest.raises(error):
        report(data, values, [0.0, 1.0]).get_response()


def test_collector_state_is_restored():
    data = pd.DataFrame(np.ones((2, 3)), columns=FEATURES)
    assert gc.isenabled()
    with pytest.raises(IndexError):
        report(data, np.zeros((2, 1, 3)), [0.0, 1.0]).get_response()
    assert gc.isenabled()
    gc.disable()
    try:
        report(data, np.zeros((2, 2, 3)), [0.0, 1.0]).get_response()
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_report_requires_all_arguments():
    with pytest.raises(TypeError):
        CoalitionReport(pd.DataFrame(), [], 0.0, make_config(), None, [])


# --------------------------------------------------- stored-result conversion


def stored(response):
    return json.loads(json.dumps(response))


def test_stored_classification_round_trip():
    data = frame(3, seed=12)
    values = np.random.default_rng(13).normal(size=(2, 3, 3))
    response = report(data, values, [0.3, 0.7], methods=[M.MAX_ABS, M.MEAN_ABS], class_names=["n", "y"]).get_response()
    result = CoalitionReport.get_coalition_report(stored(response))

    assert list(result) == ["local", "global"]
    local = result["local"]
    assert len(local) == 2
    for k, explanation in enumerate(local):
        assert np.array_equal(explanation.values, values[k])
        assert explanation.base_values.tolist() == [[0.3, 0.7][k]] * 3
        assert np.array_equal(explanation.data, data.to_numpy()) and explanation.feature_names == FEATURES
    glob = result["global"]
    assert list(glob) == ["mean_abs", "max_abs", "class_names"] and glob["class_names"] == ["n", "y"]
    assert np.shape(glob["mean_abs"].values) == (2, 1, 3)
    assert np.array_equal(np.asarray(glob["max_abs"].values)[:, 0, :], np.max(np.abs(values), axis=1))


def test_stored_regression_round_trip():
    data = frame(3, seed=14)
    values = np.random.default_rng(15).normal(size=(3, 3))
    response = report(data, values, 0.25, "regression").get_response()
    result = CoalitionReport.get_coalition_report(stored(response))
    (local,) = result["local"]
    assert np.array_equal(local.values, values) and local.base_values.tolist() == [0.25] * 3
    mean_abs = result["global"]["mean_abs"]
    assert mean_abs.values.shape == (1, 3) and mean_abs.feature_names == FEATURES  # one row over the features
    assert np.array_equal(mean_abs.values[0], np.mean(np.abs(values), axis=0))


@pytest.mark.parametrize("problem", ["regression", "binary"])
@pytest.mark.parametrize(
    "columns, dtype",
    [
        ({"a": [17.99, 20.5], "b": [3, 4], "c": [0.5, 1.5]}, np.float64),  # numbers: NumPy's array, as ever
        ({"a": ["x", "y"], "b": ["p", "q"], "c": ["u", "w"]}, np.dtype("<U1")),
        ({"a": [17.99, 20.5], "b": ["low", "high"], "c": [3, 4]}, object),  # each value of its own type
        ({"a": [True, False], "b": ["low", "high"], "c": [3, 4]}, object),
    ],
    ids=["numbers", "texts", "mixed", "mixed-bool"],
)
def test_stored_feature_values_keep_their_kind(problem, columns, dtype):
    data = pd.DataFrame(columns)
    values = np.zeros((2, 3)) if problem == "regression" else np.zeros((2, 2, 3))
    result = stored(report(data, values, 0.5 if problem == "regression" else [0.5, 0.5], problem).get_response())
    rows = [local["feature_values"] for local in result["explanations"]]
    local = CoalitionReport.get_coalition_report(result)["local"]
    assert len(local) == (1 if problem == "regression" else 2)
    for explanation in local:
        assert explanation.data.dtype == dtype and explanation.data.shape == (2, 3)
        assert explanation.data.tolist() == rows
        assert [[type(v) for v in row] for row in explanation.data.tolist()] == [[type(v) for v in row] for row in rows]
    assert local[0].data[0, 0] == rows[0][0]


@pytest.mark.parametrize(
    "result, keys",
    [
        ({"global_explanation": {"total_records": 4, "mean_abs": [[1.0, 2.0]], "max_abs": []}}, ["mean_abs", "class_names"]),
        ({"explanations": [], "global_explanation": {"mean_sq": [1.0, 2.0], "mean_abs": None}}, ["mean_sq", "class_names"]),
    ],
)
def test_stored_global_only(result, keys):
    converted = CoalitionReport.get_coalition_report(result)
    assert converted["local"] == []
    assert list(converted["global"]) == keys and converted["global"]["class_names"] is None
    assert converted["global"][keys[0]].feature_names is None


def test_stored_result_without_global_fails():
    with pytest.raises(AttributeError):
        CoalitionReport.get_coalition_report({"explanations": []})
