"""ProtoDash metric: through the explainability group on pandas and Spark
frames, error entries for failed runs, names and registration."""
import json
import logging

import pandas as pd
import pytest

from kestrava.core.metric import Metric
from kestrava.metrics.explainability.impl import exemplar_measure
from kestrava.metrics.explainability.impl.exemplar_measure import ExemplarMeasure
from kestrava.metrics.explainability.impl.rationale_measures_judge import RationaleMeasuresJudge
from tessaly.lookup import global_lookup

UNSUPPORTED = "Exemplar reasoner support is available only for structured classification type"

TRAINING = pd.DataFrame({"age": [20, 21, 22, 50, 51, 52, 35, 36],
                         "color": ["r", "r", "g", "b", "b", "g", "r", "b"],
                         "label": ["yes"] * 6 + ["no"] * 2})
RECORDS = pd.DataFrame({"id": ["a", "b", "c"], "age": [21, 50, 36], "color": ["r", "b", "b"],
                        "label": ["yes", "no", "no"], "pred": ["yes", "yes", "no"], "probability": [0.9, 0.6, 0.2]})


def configuration(metrics=None, **settings):
    inner = {"problem_type": "binary", "feature_columns": ["age", "color"], "label_column": "label",
             "prediction_column": "pred", "record_id_column": "id",
             "explainability": {"metrics_configuration": metrics or {"protodash": {"prototype_count": 2}}}}
    return {"configuration": inner | settings}


def messages(caplog):
    return [(r.levelno, json.loads(r.getMessage())["message_details"]) for r in caplog.records
            if r.name == exemplar_measure.__name__]


@pytest.mark.parametrize("kind", ["pandas", "spark"])
def test_group_runs_the_metric_and_files_the_explanations(spark, caplog, kind):
    caplog.set_level(logging.INFO)
    convert = spark.createDataFrame if kind == "spark" else (lambda frame: frame)
    result = RationaleMeasuresJudge().evaluate(spark, configuration(), convert(RECORDS),
                                               training_data=convert(TRAINING), scoring_fn=None, is_job=False)
    assert list(result) == ["protodash"]
    entries = result["protodash"]
    assert isinstance(entries, list) and len(entries) == 3
    for entry, (pred, first_age) in zip(entries, [("yes", 21.0), ("yes", 50.0), ("no", 36.0)]):
        prototypes = entry["prototypes"]
        assert prototypes["fields"] == ["age", "color", "label", "Weights"]
        assert prototypes["values"][0, 0] == first_age and set(prototypes["values"][:, 2]) == {pred}
        assert entry["feature_weights"]["fields"] == ["age", "color"]
    assert messages(caplog) == [(logging.INFO, "Evaluating exemplar reasoner")]


def test_filled_spark_records_equal_the_records_filled_by_hand(spark):
    # nulls of a Spark frame arrive as NaN (age) and None (color); the training data fill them
    config = configuration(metrics={"protodash": {"prototype_count": 2, "drop_na": False}})
    gaps = RECORDS.assign(age=[None, 50, 36], color=["r", None, "b"])
    by_hand = RECORDS.assign(age=[TRAINING["age"].mean(), 50, 36], color=["r", TRAINING["color"].mode()[0], "b"])
    got, want = (RationaleMeasuresJudge().evaluate(spark, config, spark.createDataFrame(frame),
                                                   training_data=spark.createDataFrame(TRAINING))["protodash"]
                 for frame in (gaps, by_hand))
    assert len(got) == len(want) == 3
    for entry, expected in zip(got, want):
        assert list(entry) == ["prototypes", "feature_weights"]
        for part in entry:
            assert entry[part]["fields"] == expected[part]["fields"]
            assert entry[part]["values"].tolist() == expected[part]["values"].tolist()


@pytest.mark.parametrize("settings, kwargs, reason", [
    ({}, {}, "Training data cannot be empty"),
    ({"problem_type": "regression"}, {"training_data": TRAINING}, UNSUPPORTED),
    ({"feature_columns": "age"}, {"training_data": TRAINING},
     "Setting 'feature_columns' must be a list of column names, got str"),
    ({"label_column": None}, {"training_data": TRAINING}, "Missing inputs .Details :['label_column']"),
])
def test_failed_run_becomes_the_error_entry(caplog, capsys, settings, kwargs, reason):
    caplog.set_level(logging.INFO)
    result = ExemplarMeasure().compute_metrics(None, configuration(**settings), RECORDS, **kwargs)
    message = "Unable to run exemplar reasoner.Reason:" + reason
    assert result == {"protodash": {"error_msg": message}}
    assert messages(caplog) == [(logging.INFO, "Evaluating exemplar reasoner"), (logging.WARNING, message)]
    assert capsys.readouterr().err.strip().endswith(reason)  # the stack trace of the failure


def test_runs_as_protodash_whatever_metrics_the_configuration_names():
    config = configuration(metrics={"shap": {"algorithm": "kernel"}})
    result = ExemplarMeasure().evaluate(None, config, RECORDS.iloc[:1], training_data=TRAINING)
    assert len(result["protodash"]) == 1 and "prototypes" in result["protodash"][0]


@pytest.mark.parametrize("arguments, name", [
    ({"sources": {}}, "sources"), ({"evaluation_request": []}, "evaluation_request"),
])
def test_declared_argument_kinds_fail_before_anything_is_logged(caplog, arguments, name):
    caplog.set_level(logging.INFO)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ExemplarMeasure().evaluate(None, configuration(), RECORDS, **arguments)
    assert messages(caplog) == []


def test_names_and_registration():
    metric = ExemplarMeasure()
    assert (metric.get_measure_family_type(), metric.get_metric_type(), metric.get_explanation_type()) == (
        "explainability", "protodash", "local")
    assert any(type(m) is ExemplarMeasure for m in global_lookup.lookup_all(Metric))
