"""Fairness metrics: statistical parity difference, smoothed empirical
differential fairness, their label helpers, the fairness group evaluator and
the toolkit functions they call."""
import contextlib
import json
import logging
import math

import pandas as pd
import pytest

from kestrava.common.utils.constants import FairnessMetricType, MeasureFamilyType
from kestrava.core.metric import Metric
from kestrava.metrics.fairness.impl import damped_observed_measure, equal_rate_measure, equity_measures_judge
from kestrava.metrics.fairness.impl.damped_observed_measure import SmoothedEmpiricalEvaluator
from kestrava.metrics.fairness.impl.equal_rate_measure import StatisticalParityEvaluator
from kestrava.metrics.fairness.impl.equity_measures_judge import FairnessMetricsEvaluator
from kestrava.metrics.fairness.impl.equity_tools import FairnessMetricUtils
from solvane.fairness.metrics import metrics as toolkit

FAIR = MeasureFamilyType.FAIRNESS.value
SPD = FairnessMetricType.SPD.value
SED = FairnessMetricType.SED.value

# Rows 11 to 13 hold a null in a protected attribute or the label: every
# metric leaves them out. Among the others, favourable ("yes") rates:
# male 3/5, female 2/5; ages 18..30 3/4, other ages 2/6; north 2/4, south 3/6.
ROWS = [
    ("male", 20, "north", "yes"), ("male", 30, "south", "yes"), ("male", 40, "north", "no"),
    ("male", 65, "south", "yes"), ("female", 22, "north", "no"), ("female", 35, "north", "yes"),
    ("female", 50, "south", "no"), ("female", 70, "south", "no"), ("female", 28, "south", "yes"),
    ("male", 45, "south", "no"),
    (None, 33, "north", "yes"), ("female", None, "north", "yes"), ("male", 25, "south", None),
]
SEX = {"feature": "Sex", "reference_group": ["male"]}
AGE = {"feature": "Age", "reference_group": [[18, 30]]}
REGION = {"feature": "Region", "reference_group": ["north"]}
SED_PROTECTED = [{"feature": "Sex"}, {"feature": "Age"}, {"feature": "Region"}]


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(ROWS, "Sex string, Age int, Region string, label string")


def configuration(metric, features, protected, favourable=("yes",), **body):
    inner = {"problem_type": "binary", "label_column": "label",
             FAIR: {"metrics_configuration": {metric: {"features": features}},
                    "favourable_label": list(favourable), "protected_attributes": protected}}
    inner.update(body)
    return {"configuration": inner}


def records(caplog, module):
    """(loglevel, message) of the JSON records that `module` wrote."""
    return [(json.loads(r.getMessage())["loglevel"], json.loads(r.getMessage())["message_details"])
            for r in caplog.records if r.name == module.__name__]


# ---------------------------------------------------------------- helpers

@pytest.mark.parametrize("columns, rows, favourable, expected_columns, expected_label", [
    (["a", "label", "b"], [(1, "p", 2), (3, "q", 4), (5, "r", 6)], ["p", "r"], ["a", "b", "label"], [1, 0, 1]),
    (["a", "label", "b"], [(1, "p", 2), (3, "q", 4)], [], ["a", "b", "label"], [0, 0]),
    (["a", "label", "b"], [(1, "p", 2), (3, None, 4)], ["p", "zzz"], ["a", "b", "label"], [1, 0]),
    (["_fixed_favorable", "label", "b"], [(9, "p", 2), (9, "q", 4)], ["q"], ["label", "b"], [0, 1]),
    # no favourable value reads the label, so a frame without it just gains the 0 column
    (["a", "b"], [(1, 2), (3, 4)], [], ["a", "b", "label"], [0, 0]),
])
def test_process_favorable(spark, columns, rows, favourable, expected_columns, expected_label):
    df = spark.createDataFrame(rows, ", ".join(f"{c} {'string' if c == 'label' else 'int'}" for c in columns))
    out = FairnessMetricUtils.process_favorable(df, "label", favourable)
    assert out.columns == expected_columns and df.columns == columns
    assert [r["label"] for r in out.collect()] == expected_label


def test_has_column_is_exact(spark):
    df = spark.createDataFrame([(1, (2,))], "label int, s struct<x:int>")
    assert FairnessMetricUtils.has_column(df, "label")
    assert not FairnessMetricUtils.has_column(df, "Label") and not FairnessMetricUtils.has_column(df, "s.x")


# ---------------------------------------------------------------- exact values

@pytest.mark.parametrize("features, protected, favourable, expected", [
    # reference groups as a value, a range and (Region) equal rates: perfect parity stays in the result
    ([["Sex"], ["Age"], ["Region"]], [SEX, AGE, REGION], ["yes"],
     [{"Sex": 0.4 - 0.6}, {"Age": 2 / 6 - 3 / 4}, {"Region": 0.0}]),
    ([["Age"]], [SEX, {"feature": "Age", "reference_group": [[18, 30], 65]}, REGION], ["yes"], [{"Age": 1 / 5 - 4 / 5}]),
    ([["Age"]], [SEX, {"feature": "Age", "reference_group": [20, 22, 28, 30]}, REGION], ["yes"],
     [{"Age": 2 / 6 - 3 / 4}]),
    ([["Sex"], ["Sex"]], [SEX, AGE, REGION], ["no", "maybe"], [{"Sex": 0.6 - 0.4}, {"Sex": 0.6 - 0.4}]),
])
def test_statistical_parity_values(spark, frame, caplog, features, protected, favourable, expected):
    caplog.set_level(logging.DEBUG)
    result = StatisticalParityEvaluator().evaluate(spark, configuration(SPD, features, protected, favourable), frame)
    assert list(result) == [SPD]
    assert [list(e) for e in result[SPD]] == [list(e) for e in expected]
    for got, want in zip(result[SPD], expected):
        (key, value), = got.items()
        assert type(value) is float and value == pytest.approx(want[key], abs=1e-12)
    logged = records(caplog, equal_rate_measure)
    assert logged[0] == ("INFO", "Statistical parity difference evaluation started")
    assert logged[-1] == ("INFO", "Statistical parity differential fairness evaluation finished")


def test_smoothed_empirical_values(spark, frame):
    # Dirichlet smoothing with concentration 1: rate = (favourable + 0.5) / (records + 1)
    result = SmoothedEmpiricalEvaluator().evaluate(
        spark, configuration(SED, [["Sex"], ["Sex", "Region"]], SED_PROTECTED), frame)
    sex = 2.5 / 3.5                      # male 3.5/6 against female 2.5/6
    sex_region = 0.375 / 0.625           # extremes: male-south 2.5/4, female-south 1.5/4
    assert result == {SED: [{"Sex": pytest.approx(sex, abs=1e-12)}, {"Sex,Region": pytest.approx(sex_region, abs=1e-12)}]}


# ---------------------------------------------------------------- validation

def run_metric(session, df, metric_cls, features, protected, favourable=("yes",), body=None, **args):
    metric = SPD if metric_cls is StatisticalParityEvaluator else SED
    call = {"spark": session, "configuration": configuration(metric, features, protected, favourable, **(body or {})),
            "data_frame": df}
    call.update(args)
    if isinstance(call["data_frame"], str):
        call["data_frame"] = pd.DataFrame(ROWS, columns=["Sex", "Age", "Region", "label"])
    return metric_cls().evaluate(call["spark"], call["configuration"], call["data_frame"])


NONE_ARGS = "Parameters invalid: spark, configuration or dataframe is None."
S = StatisticalParityEvaluator
E = SmoothedEmpiricalEvaluator


@pytest.mark.parametrize("metric_cls, features, protected, changes, message", [
    (S, [["Sex"]], [SEX], {"spark": None}, NONE_ARGS),
    (E, [["Sex"]], SED_PROTECTED, {"configuration": None}, NONE_ARGS),
    (S, [["Sex"]], [SEX], {"configuration": {}}, "Parameters configuration is empty."),
    (E, [["Sex"]], SED_PROTECTED, {"data_frame": "pandas"}, "Parameters invalid: dataframe is not a spark dataframe."),
    (S, [["Sex"]], [SEX], {"favourable": [1], "body": {"problem_type": None}},
     "Configuration has empty value: problem_type: None; label_column: label; label_favorable: [1]; "
     "protected_attributes_body: [{'feature': 'Sex', 'reference_group': ['male']}]"),
    (E, [["Age"]], [{"feature": "Age"}], {"favourable": [1], "body": {"problem_type": None}},
     "Configuration has empty value: problem_type: None; label_column: label; label_favorable: [1]; "
     "protected_attributes: [{'feature': 'Age'}]"),
    (S, [["Sex"]], [SEX], {"body": {"label_column": "outcome"}}, "the input dataframe does not has label_column: outcome"),
    (E, [["Sex"]], {"feature": "Sex"}, {}, "Protected attributes should be a list"),
    (S, [], [SEX], {}, "Features for computing metrics is missing in configuration"),
    (E, [], SED_PROTECTED, {}, "Features for computing metrics is missing in configuration "),
    (S, [["Sex", "Age"]], [SEX, AGE], {}, "Feature combination is not supported for SPD"),
    (S, [["Race"]], [SEX, AGE], {}, "Feature Race is not in protected_attributes dict_keys(['Sex', 'Age'])"),
    (S, [["Age"]], [AGE, {"feature": "Sex"}], {}, "reference_group in protected attribute {'feature': 'Sex'} is None."),
    (S, [["Age"]], [AGE, {"feature": "Sex", "reference_group": "male"}], {},
     "reference_group in protected attribute {'feature': 'Sex', 'reference_group': 'male'} is not a list."),
    (S, [["Age"]], [AGE, {"feature": "Sex", "reference_group": []}], {},
     "reference_group in protected attribute {'feature': 'Sex', 'reference_group': []} is empty."),
    (S, [["Age"]], [AGE, {"reference_group": [1]}], {}, "feature in protected attribute {'reference_group': [1]} is None."),
    (S, [["Age"]], [AGE, {"feature": 5, "reference_group": [1]}], {},
     "feature in protected attribute {'feature': 5, 'reference_group': [1]} is not a string."),
    (S, [["Age"]], [AGE, {"feature": "Race", "reference_group": ["x"]}], {},
     "feature in protected attribute {'feature': 'Race', 'reference_group': ['x']} is not exist in dataframe"),
    # a fault of the first entry: the feature walk's own message replaces it
    (S, [["Sex"]], [{"feature": "Sex"}, AGE], {}, "Feature Sex is not in protected_attributes dict_keys([])"),
    (E, [["Sex", "Foo"], ["Bar"]], [{"feature": "Sex"}, {"feature": "Bar"}], {},
     "Attribute Foo in not in available protected attribute list"),
    (E, ["Age"], SED_PROTECTED, {}, "Attribute A in not in available protected attribute list"),
    (E, [["Race"]], [{"feature": "Race"}], {}, "the input dataframe does not has attribute: Race"),
])
def test_validation_messages(spark, frame, caplog, metric_cls, features, protected, changes, message):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError) as info:
        run_metric(spark, frame, metric_cls, features, protected, **changes)
    assert str(info.value) == message
    module = equal_rate_measure if metric_cls is S else damped_observed_measure
    assert ("ERROR", message) in records(caplog, module)


@pytest.mark.parametrize("metric_cls, features, protected, body, error, message", [
    (S, [["Sex"], ["Age"]], [SEX, {"feature": "Age", "reference_group": [[1, 2, 3]]}], None,
     Exception, "attribution in wrong type."),
    (S, [[]], [SEX], None, Exception, "list index out of range"),
    (S, [["Sex"]], [SEX], {FAIR: {"metrics_configuration": {SED: {}}, "favourable_label": ["yes"],
                                  "protected_attributes": [SEX]}}, Exception, repr(SPD)),
    (E, None, SED_PROTECTED, None, Exception, "object of type 'NoneType' has no len()"),
    (E, [["Sex"]], [{"name": "Sex"}], None, Exception, "'feature'"),
    (S, [["Sex"]], [SEX], {FAIR: None}, AttributeError, "'NoneType' object has no attribute 'get'"),
])
def test_other_failures(spark, frame, metric_cls, features, protected, body, error, message):
    with pytest.raises(Exception) as info:
        run_metric(spark, frame, metric_cls, features, protected, body=body)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("metric_cls, protected", [(S, [SEX, AGE]), (E, SED_PROTECTED[:2])])
def test_nan_counts_as_missing(spark, metric_cls, protected):
    # a NaN age, like a null one, leaves its record out of every attribute
    schema = "Sex string, Age double, Region string, label string"
    complete = [(s, float(a), r, y) for s, a, r, y in ROWS[:10]]
    with_nan = spark.createDataFrame(complete + [("male", math.nan, "north", "no")] * 3, schema)
    without = spark.createDataFrame(complete, schema)
    got = run_metric(spark, with_nan, metric_cls, [["Sex"]], protected)
    assert got == run_metric(spark, without, metric_cls, [["Sex"]], protected)


def test_missing_unused_attribute_fails_in_dropping(spark, frame):
    with pytest.raises(Exception) as info:
        run_metric(spark, frame, E, [["Sex"]], [{"feature": "Sex"}, {"feature": "Race"}])
    assert type(info.value) is Exception and "Race" in str(info.value)


def test_declared_argument_kinds(spark, frame):
    with pytest.raises(TypeError, match="Argument 'sources' has incorrect type"):
        StatisticalParityEvaluator().evaluate(spark, {}, frame, {}, ())


# ---------------------------------------------------------------- toolkit failures and inputs

class Toolkit:
    """Stands in for the toolkit module: records calls, fails or answers per item."""
    def __init__(self, outcomes):
        self.outcomes, self.calls = outcomes, []

    def _answer(self, key, real, *args, **kwargs):
        outcome = self.outcomes.get(key, "real")
        if isinstance(outcome, Exception):
            raise outcome
        return real(*args, **kwargs) if outcome == "real" else outcome

    def statistical_parity_difference(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self._answer(args[1][0], toolkit.statistical_parity_difference, *args, **kwargs)

    def smoothed_empirical_differential_fairness(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self._answer(",".join(args[1]), toolkit.smoothed_empirical_differential_fairness, *args, **kwargs)


def test_statistical_parity_toolkit_calls_and_failures(spark, frame, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    stub = Toolkit({"Age": RuntimeError("boom"), "Region": None})
    monkeypatch.setattr(equal_rate_measure, "spd_metric", stub)
    result = run_metric(spark, frame, S, [["Sex"], ["Age"], ["Region"]], [SEX, AGE, REGION])
    assert result[SPD][0] == {"Sex": pytest.approx(-0.2)}
    assert len(result[SPD]) == 2 and math.isnan(result[SPD][1]["Age"])  # no element for the missing value
    (df, names, label, favourable, unprivileged, privileged), kwargs = stub.calls[0]
    assert (names, label, favourable, unprivileged, privileged, kwargs) == \
        (["Sex"], "label", 1, [{"Sex": "0"}], [{"Sex": "1"}], {"sample_weights_name": None})
    assert df.columns[-1] == "Sex" and df.count() == 10
    assert sorted(r["Sex"] for r in df.where("Age = 20 OR Age = 22").collect()) == [0, 1]
    logged = records(caplog, equal_rate_measure)
    assert ("ERROR", "Compute Statistical parity differential fairness for Age failed since boom") in logged
    assert ("INFO", "Statistical parity differential fairness for Age is nan") in logged
    assert ("INFO", "Statistical parity differential fairness for Region is None") in logged
    assert logged[-1] == ("INFO", "Statistical parity differential fairness evaluation finished")


def test_smoothed_empirical_toolkit_failure(spark, frame, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    stub = Toolkit({"Age": RuntimeError("boom"), "Region": 0})
    monkeypatch.setattr(damped_observed_measure, "sed_metric", stub)
    result = run_metric(spark, frame, E, [["Sex"], ["Age"], ["Region"]], SED_PROTECTED)
    values = result[SED]
    assert [list(v) for v in values] == [["Sex"], ["Age"], ["Region"]]
    assert values[0]["Sex"] == pytest.approx(2.5 / 3.5) and math.isnan(values[1]["Age"]) and values[2] == {"Region": 1.0}
    args, kwargs = stub.calls[0]
    assert args[1:] == (["Sex"], "label", 1) and kwargs == {"concentration": 1.0}
    logged = records(caplog, damped_observed_measure)
    assert ("ERROR", "Compute smoothed empirical differential fairness for ['Age'] failed since boom") in logged
    assert ("INFO", "Smoothed empirical differential fairness for ['Age'] is nan") in logged
    assert logged[-1] == ("INFO", "Smoothed empirical differential fairness evaluation finished.")


@pytest.mark.parametrize("call, expected", [
    # weighted: unprivileged 3 of 4 weight favourable, privileged 1 of 2
    (lambda df: toolkit.statistical_parity_difference(df, ["s"], "y", 1, [{"s": 0}], [{"s": 1}],
                                                      sample_weights_name="w"), 0.25),
    (lambda df: toolkit.statistical_parity_difference(df, ["s"], "y", 1, [{"s": 7}], [{"s": 1}]), ValueError),
    (lambda df: toolkit.statistical_parity_difference(df, ["s"], "y", 1, [{"t": 0}], [{"s": 1}]), ValueError),
    (lambda df: toolkit.smoothed_empirical_differential_fairness(df.where("s = 0"), ["s"], "y", 1), 0.0),
    (lambda df: toolkit.smoothed_empirical_differential_fairness(df.where("s = 9"), ["s"], "y", 1), ValueError),
    (lambda df: toolkit.smoothed_empirical_differential_fairness(df, ["s"], "y", 1, concentration=-1.0), ValueError),
    # no smoothing: rates 1/2 and 1/2 -> no disparity
    (lambda df: toolkit.smoothed_empirical_differential_fairness(df, ["s"], "y", 1, concentration=0.0), 0.0),
])
def test_toolkit_functions(spark, call, expected):
    df = spark.createDataFrame([(0, 1, 3.0), (0, 0, 1.0), (1, 1, 1.0), (1, 0, 1.0)], "s int, y int, w double")
    if isinstance(expected, type):
        with pytest.raises(expected):
            call(df)
    else:
        assert call(df) == pytest.approx(expected, abs=1e-12)


def test_toolkit_reads_names_exactly(spark):
    # dots and backticks in column names name top-level columns, not field paths
    df = spark.createDataFrame([(0, 1), (0, 0), (1, 1), (1, 1)], "`g.x` int, `y``z` int")
    assert toolkit.statistical_parity_difference(df, ["g.x"], "y`z", 1, [{"g.x": 0}], [{"g.x": 1}]) == -0.5
    # smoothed rates 1.5/3 and 2.5/3: epsilon = log((1 - 1/2) / (1 - 5/6))
    assert toolkit.smoothed_empirical_differential_fairness(df, ["g.x"], "y`z", 1) == pytest.approx(math.log(3))


# ---------------------------------------------------------------- column names used literally

REGEX_NAMES = "spark.sql.parser.quotedRegexColumnNames"


@contextlib.contextmanager
def parser_setting(spark, value):
    """The session with quoted regex column names set to `value`, restored after."""
    before = spark.conf.get(REGEX_NAMES)
    spark.conf.set(REGEX_NAMES, value)
    try:
        yield
    finally:
        spark.conf.set(REGEX_NAMES, before)


# names with a dot, a backtick or a Spark variable (its value would show up in
# an error), under either parser setting
ODD_NAMES = [(n, regex) for regex in ("false", "true") for n in ("a.b", "x`y", "grp${env:HOME}")]
# plain names too, once quoted regex names are on
LITERAL_NAMES = ODD_NAMES + [("Sex", "true"), ("sp ace", "true")]


@pytest.mark.parametrize("name, regex", LITERAL_NAMES)
@pytest.mark.parametrize("metric_cls", [S, E])
def test_metrics_use_column_names_literally(spark, frame, metric_cls, name, regex):
    # Sex and label renamed: the values of the plain names (rows with a null there still left out)
    label = name + "_label"
    df = frame.toDF(name, "Age", "Region", label)
    if metric_cls is S:
        conf = configuration(SPD, [[name], ["Age"]], [{"feature": name, "reference_group": ["male"]}, AGE],
                             label_column=label)
        expected = {SPD: [{name: pytest.approx(0.4 - 0.6)}, {"Age": pytest.approx(2 / 6 - 3 / 4)}]}
    else:
        conf = configuration(SED, [[name], [name, "Region"]],
                             [{"feature": name}, {"feature": "Age"}, {"feature": "Region"}], label_column=label)
        expected = {SED: [{name: pytest.approx(2.5 / 3.5)}, {name + ",Region": pytest.approx(0.6)}]}
    with parser_setting(spark, regex):
        assert metric_cls().evaluate(spark, conf, df) == expected


@pytest.mark.parametrize("name, regex", ODD_NAMES)
def test_helpers_use_column_names_literally(spark, name, regex):
    df = spark.createDataFrame([(1, "p", 20), (2, "q", 40), (3, None, 65)], "a int, label string, age int")
    df = df.toDF("a", name, "age")
    with parser_setting(spark, regex):
        flagged = FairnessMetricUtils.process_favorable(df, name, ["p"])
        assert flagged.columns == ["a", "age", name]
        assert [tuple(r) for r in flagged.collect()] == [(1, 20, 1), (2, 40, 0), (3, 65, 0)]
        ranged = StatisticalParityEvaluator._process_data(df.toDF("a", "label", name), name, [[18, 30], 65])
        assert ranged.columns == ["a", "label", name] and [r[2] for r in ranged.collect()] == [1, 0, 1]


@pytest.mark.parametrize("group, label", [("s", "y"), ("g.x", "y`z"), ("grp${env:HOME}", "sp ace")])
def test_toolkit_names_under_quoted_regex(spark, group, label):
    df = spark.createDataFrame([(0, 1, 3.0), (0, 0, 1.0), (1, 1, 1.0), (1, 0, 1.0)], "s int, y int, w double")
    df = df.toDF(group, label, "w")
    with parser_setting(spark, "true"):
        assert toolkit.statistical_parity_difference(df, [group], label, 1, [{group: 0}], [{group: 1}],
                                                     sample_weights_name="w") == pytest.approx(0.25)
        assert toolkit.smoothed_empirical_differential_fairness(df, [group], label, 1, concentration=0.0) == 0.0


# ---------------------------------------------------------------- group evaluator

def both_metrics():
    inner = configuration(SPD, [["Sex"], ["Age"]], [SEX, AGE, REGION])["configuration"]
    inner[FAIR]["metrics_configuration"][SED] = {"features": [["Sex", "Region"]]}
    return {"configuration": inner}


def test_group_runs_discovered_metrics_on_pandas_input(spark, caplog):
    caplog.set_level(logging.DEBUG)
    data = pd.DataFrame(ROWS[:10], columns=["Sex", "Age", "Region", "label"])
    result = FairnessMetricsEvaluator().evaluate(spark, both_metrics(), data)
    assert set(result) == {SPD, SED, "sources"} and list(result)[-1] == "sources" and result["sources"] == []
    assert result[SPD] == [{"Sex": pytest.approx(-0.2)}, {"Age": pytest.approx(2 / 6 - 3 / 4)}]
    assert result[SED] == [{"Sex,Region": pytest.approx(0.6)}]
    logged = records(caplog, equity_measures_judge)
    assert logged[0] == ("INFO", "DataFrame is pandas dataframe, convert it to spark dataframe.")
    assert {m for _, m in logged[2:]} == {f"Evaluating Fairness Metric '{SPD}'", f"Evaluating Fairness Metric '{SED}'"}


class StubMetric(Metric):
    seen = []

    def __init__(self, name, result):
        self.name, self.result = name, result

    def get_measure_family_type(self):
        return FAIR

    def get_metric_type(self):
        return self.name

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        StubMetric.seen.append((self.name, sources, kwargs))
        return self.result


def test_group_merges_entries(spark, monkeypatch):
    metrics = [StubMetric("none", None), StubMetric("empty", {}), StubMetric("own", {"own": [1], "other": [2]})]
    monkeypatch.setattr(equity_measures_judge, "discover_metrics", lambda configuration, group: metrics)
    StubMetric.seen = []
    evaluator = FairnessMetricsEvaluator()
    first = evaluator.evaluate(spark, {"configuration": {}}, None, {}, is_job=True)
    second = evaluator.evaluate(spark, {"configuration": {}})
    # a metric without a result counts as an empty one
    assert first == {"own": [1], "sources": []} and second == first
    assert first["sources"] is not second["sources"]
    assert [(n, k) for n, _, k in StubMetric.seen[:3]] == [("none", {"is_job": True}), ("empty", {"is_job": True}),
                                                            ("own", {"is_job": True})]
    assert all(s is StubMetric.seen[0][1] for _, s, _ in StubMetric.seen[:3])
