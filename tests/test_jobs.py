"""The evaluation job and the transformer-fitting job: statuses, log lines,
failure handling, the output dataset, the explainability summary (embedded
and PostgreSQL explanation tables), the saved transformer and the runner."""
import datetime
import glob
import io
import json
import logging
import os
import pathlib
import pickle
import shutil
import signal
import subprocess
import sys
import time
import types
import uuid

import pytest

from _pg_server import jdbc_storage, pg_ready
from kestrava.core import measure_run_task, train_adjuster_task
from kestrava.core.measure_run_task import MeasureRunTask
from kestrava.core.train_adjuster_task import TrainAdjusterTask
from telvarin.joblib import runner
from telvarin.joblib.jobs.pruv_spark_job import PruvBaseJob
from telvarin.joblib.store_access import DbUtils

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE_CSV = ROOT / "samples" / "scored_records.csv"
DB = "kv_jobs_test"
MEASURE_START = "#" * 23 + " Measure Run Task - Start " + "#" * 40
MEASURE_END = "#" * 23 + " Measure Run Task - End " + "#" * 40
TRAIN_START = "#" * 23 + " Train Adjuster Task - Start " + "#" * 40
TRAIN_END = "#" * 23 + " Train Adjuster Task - End " + "#" * 40
MISSING_CONFIG = "The metric configuration for computing metrics is missing in the argument"
MISSING_TABLE = "The database and/or table for reading training data is missing."


@pytest.fixture(scope="module")
def tables(spark):
    """The sample in the embedded store, and a copy whose first rows have no prediction."""
    frame = spark.read.csv(str(SAMPLE_CSV), header=True, inferSchema=True)
    spark.sql(f"CREATE DATABASE IF NOT EXISTS {DB}")
    frame.write.mode("overwrite").saveAsTable(f"{DB}.scored")
    frame.selectExpr("*", "CASE WHEN seq <= 10 THEN NULL ELSE prediction END AS pred") \
        .write.mode("overwrite").saveAsTable(f"{DB}.scored_gaps")
    return frame


class FakeManager:
    """Stands in for MetricManager: records the calls and returns (or raises) what it is given."""
    calls = []
    outcome = None

    def evaluate(self, *args, **kwargs):
        FakeManager.calls.append(("evaluate", args, kwargs))
        if isinstance(FakeManager.outcome, BaseException):
            raise FakeManager.outcome
        return FakeManager.outcome(*args) if callable(FakeManager.outcome) else FakeManager.outcome

    def fit_transformer(self, *args, **kwargs):
        FakeManager.calls.append(("fit_transformer", args, kwargs))
        if isinstance(FakeManager.outcome, BaseException):
            raise FakeManager.outcome
        return FakeManager.outcome


class Fitted:
    """A fitted object as the transformer job saves it."""
    def __init__(self, value):
        self.value = value


@pytest.fixture
def manager(monkeypatch):
    FakeManager.calls = []
    FakeManager.outcome = None
    monkeypatch.setattr(measure_run_task, "MetricManager", FakeManager)
    monkeypatch.setattr(train_adjuster_task, "MetricManager", FakeManager)
    return FakeManager


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


@pytest.fixture
def run(spark):
    """run(cls, arguments) -> (job, log lines, raised error or None)."""
    attached = []

    def _run(cls, arguments):
        job = cls(arguments, spark=spark)
        lines = Lines()
        job.logger.addHandler(lines)
        attached.append((job.logger, lines))
        try:
            job.run_job()
        except Exception as exc:  # noqa: BLE001 - the tests look at it
            return job, lines.lines, exc
        return job, lines.lines, None

    yield _run
    for logger, handler in attached:
        logger.removeHandler(handler)


def measure_args(out, **extra):
    args = {
        "metric_configuration": {"prediction": "prediction", "probability": "probability",
                                 "record_timestamp_column": "scoring_timestamp", "label_column": "label"},
        "tables": [{"type": "training", "db": DB, "table": "scored", "num_partitions": 2}],
        "storage": {"type": "embedded"},
        "data_file_path": "/data/folder",
        "output_file_path": str(out),
    }
    args.update(extra)
    return args


def train_args(out, **extra):
    args = {
        "metric_configuration": {"probability": "probability", "record_timestamp_column": "scoring_timestamp",
                                 "transformer": {"name": "ZevFairScoreTransformer",
                                                 "parameters": {"epsilon": 0.05, "criteria": "MSP"},
                                                 "columns": {"probabilities": "probability",
                                                             "protected": "is_female", "label": "label"}}},
        "tables": [{"type": "training", "db": DB, "table": "scored", "num_partitions": 2,
                    "partition_column": "seq", "lower_bound": 1, "upper_bound": 240}],
        "output_file_path": str(out),
    }
    args.update(extra)
    return args


def read_output(spark, out):
    path = f"{out}/output.json"
    parts = glob.glob(f"{path}/part-*")
    assert len(parts) == 1
    return spark.read.json(path), pathlib.Path(parts[0]).read_text().strip()


def shap_entry(spark, n, failing=False):
    """The SHAP metric's job-mode entry: a lazy frame of explanation rows and its accumulator."""
    from kestrava.common.utils.mapping_summer import DictParam
    from test_stores import explanation_frame

    acc = spark.sparkContext.accumulator({"total_records": 0}, DictParam())
    return {"explanations": explanation_frame(spark, n, acc, failing=failing), "global_explanation": acc}


def earlier_output(out):
    """An earlier run's output at the job's output path."""
    (out / "output.json").mkdir(parents=True)
    (out / "output.json" / "part-00000-earlier.txt").write_text('{"earlier": true}\n')


# ---------------------------------------------------------------- evaluation job

def test_measure_success(spark, tables, manager, run, tmp_path):
    result = {"metrics_result": {"fairness": {"statistical_parity_difference": [{"feature": "gender",
                                                                                  "value": -0.125}],
                                              "sources": []}}}
    manager.outcome = result
    out = tmp_path / "run"
    (out / "output.json").mkdir(parents=True)
    (out / "output.json" / "stale.json").write_text("{}")  # an earlier output is replaced
    args = measure_args(out)
    job, lines, error = run(MeasureRunTask, args)

    assert error is None
    assert job.status_history == ["STARTED", "FINISHED"] and job.exception_trace is None
    assert lines == [
        "Start Executing Metric Evaluator Job for computing metrics",
        MEASURE_START,
        "Found Training data connection info for computing metrics",
        f"DB {DB} - Table.schema None.scored",
        "Finished Executing Metric Evaluator Job for computing metrics.",
        f"Saving metrics output data to file {out}/output.json",
        MEASURE_END,
    ]
    [(name, call_args, kwargs)] = manager.calls
    session, configuration, frame = call_args
    assert session is spark
    assert list(configuration) == ["configuration", "storage", "jdbc_connection_properties", "tables"]
    assert configuration["configuration"] is args["metric_configuration"]
    assert configuration["tables"] is args["tables"] and configuration["storage"] is args["storage"]
    assert kwargs == {"metric_aggregator": None, "is_job": True, "data_file_path": "/data/folder"}
    assert frame.count() == 240 and frame.rdd.getNumPartitions() == 2

    written, text = read_output(spark, out)
    assert json.loads(text) == result and written.count() == 1
    assert not (out / "output.json" / "stale.json").exists()
    assert os.listdir(out) == ["output.json"]  # nothing left beside it


@pytest.mark.parametrize("change, message, logged", [
    ({"metric_configuration": None}, MISSING_CONFIG, 1),
    ({"metric_configuration": {}}, MISSING_CONFIG, 1),
    ({"metric_configuration": "__drop__"}, MISSING_CONFIG, 1),
    ({"tables": None}, MISSING_TABLE, 2),
    ({"tables": [{"type": "training", "db": DB}]}, MISSING_TABLE, 2),
    ({"tables": [{"type": "training", "db": "", "table": "scored"}]}, MISSING_TABLE, 2),
    ({"tables": [{"type": "explain", "db": DB, "table": "scored"}]}, MISSING_TABLE, 2),
])
@pytest.mark.parametrize("cls", [MeasureRunTask, TrainAdjusterTask])
def test_failures_before_reading(tables, manager, run, tmp_path, cls, change, message, logged):
    args = (measure_args if cls is MeasureRunTask else train_args)(tmp_path)
    for key, value in change.items():
        if value == "__drop__":
            del args[key]
        else:
            args[key] = value
    job, lines, error = run(cls, args)
    assert type(error) is Exception and str(error) == message
    assert manager.calls == []
    if cls is MeasureRunTask:  # the run ends FAILED, with its error as the trace
        assert len(lines) == logged + 1 and lines[-1] == f"Exception {message} "
        assert job.status_history == ["STARTED", "FAILED"] and job.exception_trace == message
    else:
        assert len(lines) == logged and job.status_history == [] and job.exception_trace is None


@pytest.mark.parametrize("num_partitions, spark_settings, expected", [
    (0, None, 1),
    (None, {"max_num_executors": "2", "executor_cores": 3}, 6),
    (0, {"max_num_executors": "4", "executor_cores": 2.9}, 8),
    (6, {"max_num_executors": "2", "executor_cores": 3}, 6),
    ("3", None, 3),
])
@pytest.mark.parametrize("cls", [MeasureRunTask, TrainAdjusterTask])
def test_partition_count(tables, manager, run, tmp_path, cls, num_partitions, spark_settings, expected):
    manager.outcome = {"metrics_result": {}} if cls is MeasureRunTask else None
    args = (measure_args if cls is MeasureRunTask else train_args)(tmp_path, spark_settings=spark_settings)
    args["tables"][0]["num_partitions"] = num_partitions
    job, lines, error = run(cls, args)
    assert error is None
    frame = manager.calls[0][1][2]
    assert frame.rdd.getNumPartitions() == expected


@pytest.mark.parametrize("cls", [MeasureRunTask, TrainAdjusterTask])
def test_spark_settings_without_a_count(tables, manager, run, tmp_path, cls):
    args = (measure_args if cls is MeasureRunTask else train_args)(tmp_path, spark_settings={"executor_cores": 2})
    args["tables"][0]["num_partitions"] = 0
    job, lines, error = run(cls, args)
    assert isinstance(error, TypeError) and "NoneType" in str(error)
    assert manager.calls == []
    if cls is MeasureRunTask:
        assert job.status_history == ["STARTED", "FAILED"] and job.exception_trace == str(error)
    else:
        assert job.status_history == [] and job.exception_trace is None


class RecordingDbUtils:
    calls = []

    @staticmethod
    def get_table_as_dataframe(*args, **kwargs):
        RecordingDbUtils.calls.append((args, kwargs))
        return DbUtils.get_table_as_dataframe(*args, **kwargs)


@pytest.mark.parametrize("cls, prediction, expected_filter, rows", [
    (MeasureRunTask, "pred", ["pred"], 230),
    (MeasureRunTask, "", [], 240),
    (MeasureRunTask, None, [], 240),
    (TrainAdjusterTask, "pred", [], 240),
])
def test_reader_keywords(tables, manager, run, tmp_path, monkeypatch, cls, prediction, expected_filter, rows):
    RecordingDbUtils.calls = []
    monkeypatch.setattr(measure_run_task, "DbUtils", RecordingDbUtils)
    monkeypatch.setattr(train_adjuster_task, "DbUtils", RecordingDbUtils)
    manager.outcome = {"metrics_result": {}} if cls is MeasureRunTask else None
    args = (measure_args if cls is MeasureRunTask else train_args)(tmp_path)
    args["metric_configuration"]["prediction"] = prediction
    args["tables"] = [{"type": "training", "db": DB, "table": "scored_gaps", "schema": None, "num_partitions": 3,
                       "partition_column": "seq", "lower_bound": 5, "upper_bound": 50}]
    job, lines, error = run(cls, args)
    assert error is None
    [(positional, keywords)] = RecordingDbUtils.calls
    assert positional == (job.spark, "embedded", DB, "scored_gaps")
    expected = {"schema_name": None, "connection_properties": None, "columns_to_map": [],
                "columns_to_filter": expected_filter, "probability_column": "probability", "num_partitions": 3,
                "partition_column": "seq"}
    if cls is TrainAdjusterTask:
        expected.update(lower_bound=5, upper_bound=50)
    expected["record_timestamp_column"] = "scoring_timestamp"
    assert keywords == expected and list(keywords) == list(expected)
    assert manager.calls[0][1][2].count() == rows


def test_measure_evaluation_failure(spark, tables, manager, run, tmp_path):
    manager.outcome = ValueError("bad setting 'x'")
    job, lines, error = run(MeasureRunTask, measure_args(tmp_path))
    assert error is None
    assert job.status_history == ["STARTED", "FAILED", "FINISHED"]
    assert job.exception_trace == "bad setting 'x'"
    assert "Exception bad setting 'x' " in lines
    assert "Finished Executing Metric Evaluator Job for computing metrics." not in lines
    assert lines[-2:] == [f"Saving metrics output data to file {tmp_path}/output.json", MEASURE_END]
    assert read_output(spark, tmp_path)[1] == "null"


@pytest.mark.parametrize("result", [
    {"metrics_result": {}},
    {"metrics_result": {"explainability": {}}},
    {"metrics_result": {"fairness": {"sources": []}, "explainability": None}},
])
def test_measure_results_without_explanations_are_written_unchanged(spark, tables, manager, run, tmp_path, result):
    manager.outcome = result
    job, lines, error = run(MeasureRunTask, measure_args(tmp_path))
    assert error is None and job.status_history == ["STARTED", "FINISHED"]
    written, text = read_output(spark, tmp_path)
    assert text == json.dumps(result, sort_keys=True) and written.count() == 1


def test_shap_summary_without_explanation_table(spark, tables, manager, run, tmp_path):
    entry = shap_entry(spark, 6)
    manager.outcome = {"metrics_result": {"fairness": {"sources": []},
                                          "explainability": {"protodash": [{"prototypes": []}], "shap": entry}}}
    job, lines, error = run(MeasureRunTask, measure_args(tmp_path))
    assert error is None and job.status_history == ["STARTED", "FINISHED"]
    assert entry["global_explanation"].value == {"total_records": 6}  # computed once, by count()
    written, text = read_output(spark, tmp_path)
    assert json.loads(text)["metrics_result"]["explainability"] == {"shap": {"global_explanation":
                                                                             {"total_records": 6}}}


@pytest.fixture(scope="module")
def pg_training(spark, tables):
    """The sample as a PostgreSQL table; (settings, table name)."""
    from _pg_server import write_pg_table

    pg = pg_ready(spark)
    name = "scored_" + uuid.uuid4().hex[:8]
    write_pg_table(pg, tables, name)
    return pg, name


@pytest.fixture(params=["embedded", "postgres"])
def location(request, tables):
    """(storage argument, training table description, explanation table database, password or None)."""
    if request.param == "embedded":
        return {"type": "embedded"}, {"type": "training", "db": DB, "table": "scored", "num_partitions": 2}, DB, None
    pg, name = request.getfixturevalue("pg_training")
    training = {"type": "training", "db": pg["KV_PG_DATABASE"], "schema": "public", "table": name,
                "partition_column": "seq", "num_partitions": 2}
    return jdbc_storage(pg), training, pg["KV_PG_DATABASE"], pg["KV_PG_PASSWORD"]


@pytest.mark.parametrize("shap_settings, expected_count", [
    (None, 1000), ({}, 1000), ({"result_sample_size": 2}, 2),
    ({"result_sample_size": 2**31}, 2**31),  # beyond Spark's limit: all rows
    ({"result_sample_size": 2**64}, 2**64),
])
def test_shap_summary_with_explanation_table(spark, manager, run, tmp_path, location, shap_settings,
                                             expected_count):
    storage, training, explain_db, password = location
    entry = shap_entry(spark, 5)
    manager.outcome = {"metrics_result": {"explainability": {"shap": entry}}}
    args = measure_args(tmp_path, storage=storage)
    args["tables"] = [training, {"type": "explain", "db": explain_db, "table": "expl_" + uuid.uuid4().hex[:8]}]
    args["metric_configuration"]["explainability"] = {"metrics_configuration": {"shap": shap_settings}}
    job, lines, error = run(MeasureRunTask, args)
    assert error is None, job.exception_trace
    assert job.status_history == ["STARTED", "FINISHED"]
    assert manager.calls[0][1][2].count() == 240
    assert entry["global_explanation"].value == {"total_records": 5}  # the store's write computed the rows once

    summary = manager.outcome["metrics_result"]["explainability"]  # replaced in place
    assert list(summary) == ["shap"] and list(summary["shap"]) == ["global_explanation", "explanations"]
    written, text = read_output(spark, tmp_path)
    assert json.loads(text)["metrics_result"]["explainability"] == json.loads(json.dumps(summary))
    assert summary["shap"]["global_explanation"] == {"total_records": 5}
    stored = summary["shap"]["explanations"]
    assert len(stored) == min(expected_count, 5)
    assert stored[0]["explanation"] == {"record": 4, "weights": [0.5, -1.25], "name": "caf\u00e9"}
    assert stored[0]["record_id"] == "rec-0004" and stored[0]["explanation_type"] == "shap"
    if password:
        assert password not in text and not any(password in line for line in lines)


@pytest.mark.parametrize("entries, trace", [
    # with an explanation table the step fails on a list-valued entry before the SHAP entry
    pytest.param(lambda spark: {"protodash": [{"x": 1}], "shap": shap_entry(spark, 3)},
                 "'list' object has no attribute 'get'", id="list entry"),
    pytest.param(lambda spark: {"shap": shap_entry(spark, 3, failing=True)}, "model failed on record",
                 id="model fails on the executors"),
])
def test_failed_explanation_step_writes_what_json_holds(spark, tables, manager, run, tmp_path, entries, trace):
    explainability = entries(spark)
    manager.outcome = {"metrics_result": {"fairness": {"spd": [{"gender": 0.25}]}, "explainability": explainability}}
    earlier_output(tmp_path)
    args = measure_args(tmp_path)
    args["tables"].append({"type": "explain", "db": DB, "table": "expl_" + uuid.uuid4().hex[:8]})
    job, lines, error = run(MeasureRunTask, args)

    assert job.status_history == ["STARTED", "FAILED"] and trace in job.exception_trace
    assert error is not None and str(error) == job.exception_trace  # the storing error ends the run
    assert MEASURE_END not in lines
    explainability["shap"] = {"explanations": None, "global_explanation": None}
    written, text = read_output(spark, tmp_path)
    assert text == json.dumps(manager.outcome, sort_keys=True) and written.count() == 1


@pytest.mark.parametrize("result, written", [
    ({"metrics_result": {"fairness": {("gender",): 0.5}}}, None),
    ({"metrics_result": {"fairness": {"spd": Fitted(1)}}}, '{"metrics_result": {"fairness": {"spd": null}}}'),
])
def test_result_json_cannot_hold(spark, tables, manager, run, tmp_path, result, written):
    """A result JSON cannot hold at all leaves the earlier output whole; one it holds with nulls replaces it."""
    manager.outcome = result
    earlier_output(tmp_path)
    job, lines, error = run(MeasureRunTask, measure_args(tmp_path))
    assert isinstance(error, TypeError)
    assert job.status_history == ["STARTED", "FAILED"] and job.exception_trace == str(error)
    if written is None:
        assert read_output(spark, tmp_path)[1] == '{"earlier": true}'
    else:
        assert read_output(spark, tmp_path)[1] == written
        assert str(error) == "Object of type Fitted is not JSON serializable"


@pytest.mark.parametrize("change, error_type, message", [
    ({"result_sample_size": -1}, ValueError, "count must be a whole number of at least 0, got -1"),
    ({"result_sample_size": "2"}, ValueError, "count must be a whole number of at least 0, got '2'"),
    ({"table": "1expl"}, ValueError, "Invalid table name '1expl'"),
    ({"output_file_path": None}, TypeError, "unsupported operand type(s) for +: 'NoneType' and 'str'"),
])
def test_arguments_read_after_evaluation_are_checked_first(spark, tables, manager, run, tmp_path, change,
                                                           error_type, message):
    manager.outcome = {"metrics_result": {"explainability": {"shap": shap_entry(spark, 3)}}}
    table = change.get("table", "expl_" + uuid.uuid4().hex[:8])
    args = measure_args(tmp_path)
    args["tables"].append({"type": "explain", "db": DB, "table": table})
    if "result_sample_size" in change:
        args["metric_configuration"]["explainability"] = {
            "metrics_configuration": {"shap": {"result_sample_size": change["result_sample_size"]}}}
    if "output_file_path" in change:
        del args["output_file_path"]
    job, lines, error = run(MeasureRunTask, args)
    assert type(error) is error_type and str(error).startswith(message)
    assert job.status_history == ["STARTED", "FAILED"] and job.exception_trace == str(error)
    assert manager.calls == []  # nothing evaluated or stored
    assert not spark.catalog.tableExists(f"`{DB}`.`{table}`") and not (tmp_path / "output.json").exists()


@pytest.mark.parametrize("output", ["{tmp}/taken", "{tmp}/taken/out", "file://{tmp}/taken/out"])
def test_output_folder_that_cannot_be_made_is_refused_first(spark, tables, manager, run, tmp_path, output):
    """A file where the output folder (or one above it) should be: nothing is evaluated or stored."""
    (tmp_path / "taken").write_text("not a folder")
    output = output.format(tmp=tmp_path)
    manager.outcome = {"metrics_result": {"explainability": {"shap": shap_entry(spark, 3)}}}
    table = "expl_" + uuid.uuid4().hex[:8]
    args = measure_args(output)
    args["tables"].append({"type": "explain", "db": DB, "table": table})
    job, lines, error = run(MeasureRunTask, args)
    assert type(error) is ValueError
    assert str(error).startswith(f"The output folder of output_file_path {output!r} cannot be made: ")
    assert str(error).endswith(f"{tmp_path}/taken is a file")
    assert job.status_history == ["STARTED", "FAILED"] and job.exception_trace == str(error)
    assert manager.calls == []
    assert not spark.catalog.tableExists(f"`{DB}`.`{table}`")
    assert (tmp_path / "taken").read_text() == "not a folder" and os.listdir(tmp_path) == ["taken"]


@pytest.mark.parametrize("uri", [False, True])
def test_output_folder_made_where_spark_reads_the_path(spark, tables, manager, run, tmp_path, monkeypatch, uri):
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "new" / "deep"
    manager.outcome = {"metrics_result": {}}
    job, lines, error = run(MeasureRunTask, measure_args(f"file://{folder}" if uri else str(folder)))
    assert error is None and job.status_history == ["STARTED", "FINISHED"]
    assert read_output(spark, folder)[1] == '{"metrics_result": {}}'
    assert os.listdir(tmp_path) == ["new"]


@pytest.fixture(params=["local", "viewfs"])
def output_root(request, tmp_path):
    """(root of the job's output path, the local folder it is): tmp_path as a local path, or mounted in
    Hadoop's viewfs as viewfs://<table>/mnt, which Spark reaches through a file system other than the local one."""
    if request.param == "local":
        return str(tmp_path), tmp_path
    return request.getfixturevalue("viewfs_folder")


def put_file(*parts):
    return lambda local: local.joinpath(*parts).write_text("kept")


@pytest.mark.parametrize("there, during_run, kept", [
    ([], None, []),
    (["new"], None, ["new"]),
    (["new", "new/deep"], None, ["new", "new/deep"]),
    ([], put_file("new", "note"), ["new", "new/note"]),
    ([], put_file("new", "deep", "note"), ["new", "new/deep", "new/deep/note"]),
    ([], lambda local: (local / "new" / "deep").rmdir(), []),
], ids=["made", "outer there", "both there", "file in outer", "file in inner", "inner gone"])
def test_run_without_output_removes_only_the_empty_folders_it_made(spark, tables, manager, run, output_root,
                                                                   there, during_run, kept):
    """The output folders a run made are removed again when it writes no output: innermost first, each only
    while it is an empty folder; a folder holding a file stays, and with it those above; a folder gone
    meanwhile does not stop the removal."""
    root, local = output_root
    for name in there:
        (local / name).mkdir()

    def evaluate(*args):
        assert (local / "new" / "deep").is_dir()  # made before the evaluation
        if during_run:
            during_run(local)
        return {"metrics_result": {"fairness": {("gender",): 0.5}}}  # JSON cannot hold it: no output

    manager.outcome = evaluate
    job, lines, error = run(MeasureRunTask, measure_args(f"{root}/new/deep"))
    assert isinstance(error, TypeError) and len(manager.calls) == 1
    assert sorted(p.relative_to(local).as_posix() for p in local.rglob("*")) == kept
    assert all(local.joinpath(name).read_text() == "kept" for name in kept if name.endswith("note"))


@pytest.mark.parametrize("evaluation_fails", [False, True])
def test_failed_output_write_is_saved_as_failed(spark, tables, manager, run, tmp_path, evaluation_fails):
    """The output folder checked before the run is replaced by a file while it runs."""
    out = tmp_path / "out"

    def evaluate(*args):
        shutil.rmtree(out, ignore_errors=True)
        out.write_text("in the way")
        if evaluation_fails:
            raise ValueError("bad setting 'x'")
        return {"metrics_result": {}}

    manager.outcome = evaluate
    job, lines, error = run(MeasureRunTask, measure_args(out))
    assert error is not None and f"Parent path is not a directory: file:{out}" in str(error)
    assert job.status_history == ["STARTED", "FAILED"]
    assert lines[-1] == f"Exception {error} "
    assert ("Exception bad setting 'x' " in lines) == evaluation_fails
    # the evaluation's failure stays the first cause, the write's follows it
    assert job.exception_trace == (f"bad setting 'x'\nThen: {error}" if evaluation_fails else str(error))
    assert out.read_text() == "in the way"


@pytest.mark.parametrize("change, raised, trace", [
    (lambda args, manager: args["tables"][0].update(table="absent"), Exception, "TABLE_OR_VIEW_NOT_FOUND"),
    (lambda args, manager: args["metric_configuration"].update(prediction="no_such_column"), ValueError,
     "Column 'no_such_column' (columns_to_filter) is not in table kv_jobs_test.scored"),
    (lambda args, manager: setattr(manager, "outcome", KeyboardInterrupt()), KeyboardInterrupt, "KeyboardInterrupt"),
], ids=["missing table", "missing prediction column", "interrupt"])
def test_every_failing_run_ends_failed(spark, tables, manager, tmp_path, change, raised, trace):
    """Failures the guarded block does not catch end the run with the status FAILED and the error as the
    exception trace."""
    args = measure_args(tmp_path)
    change(args, manager)
    job = MeasureRunTask(args, spark=spark)
    with pytest.raises(raised) as info:
        job.run_job()
    assert job.status_history == ["STARTED", "FAILED"]
    assert job.exception_trace == (str(info.value) or type(info.value).__name__) and trace in job.exception_trace


STOPPED_JOB = r"""
import os, signal, sys, threading, time
import py4j.java_gateway as gateway
from pyspark.sql import SparkSession

job, out, stop_at, signal_name, marker = sys.argv[1:6]
spark = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
         .config("spark.sql.shuffle.partitions", "1").getOrCreate())
with open(marker + ".jvm", "w") as f:
    f.write(str(spark.sparkContext._gateway.proc.pid))


def stop(where):
    try:
        with open(marker, "x") as f:
            f.write(where)
    except FileExistsError:
        pass
    os.kill(os.getpid(), getattr(signal, signal_name))
    time.sleep(60)


class Reader:
    @staticmethod
    def get_table_as_dataframe(spark, *args, **kwargs):
        return spark.range(3)


class Stop:
    def __reduce__(self):
        stop("pickling")


class Manager:
    def evaluate(self, *args, **kwargs):
        return {"metrics_result": {"run": "stopped", "rows": [1, 2, 3]}}

    def fit_transformer(self, *args, **kwargs):
        return {"big": b"x" * 2000000, "then": Stop()}  # the file holds 2 MB when pickling stops


def stop_when_temporary():
    while True:
        for entry in os.listdir(out):
            if os.path.isdir(os.path.join(out, entry, "_temporary")):
                stop("writing")


renames = []
call = gateway.JavaMember.__call__


def watched(self, *args):
    if self.name == "text" and stop_at == "writing":
        threading.Thread(target=stop_when_temporary, daemon=True).start()
    result = call(self, *args)
    if self.name == "text" and stop_at in ("writing", "written"):
        stop("written")
    if self.name == "rename":
        renames.append(args)
        if (stop_at, len(renames)) in (("moved-aside", 1), ("switched", 2)):
            stop(stop_at)
    return result


gateway.JavaMember.__call__ = watched
if job == "measure":
    from kestrava.core import measure_run_task as module
    cls = module.MeasureRunTask
else:
    from kestrava.core import train_adjuster_task as module
    cls = module.TrainAdjusterTask
module.MetricManager, module.DbUtils = Manager, Reader
cls({"metric_configuration": {"prediction": "p"}, "tables": [{"type": "training", "db": "d", "table": "t"}],
     "output_file_path": out}, spark=spark).run_job()
"""

# Names beside an output that look like the job's own and are not: the next run keeps them.
DECOYS = [".output.json.kestrava-old-notours", ".output.json.kestrava-new-" + "0" * 31,
          ".output.json.kestrava-new-" + "A" * 32, ".other.json.kestrava-old-" + "0" * 32, "output.json.bak",
          ".transformer.pkl.kestrava-new-" + "0" * 33, "transformer.pkl.kestrava-new-" + "0" * 32]


def run_stopped(tmp_path, job, out, stop_at, signal_name):
    """Runs the job in a process of its own that is stopped with the signal at `stop_at`; returns where it
    stopped, once its Spark JVM has ended too."""
    path = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), SPARK_LOCAL_IP="127.0.0.1")
    marker = tmp_path / "stopped-at"
    done = subprocess.run([sys.executable, "-c", STOPPED_JOB, job, str(out), stop_at, signal_name, str(marker)],
                          env=env, capture_output=True, text=True, timeout=240)
    jvm = int((tmp_path / "stopped-at.jvm").read_text())
    for _ in range(600):
        if not os.path.exists(f"/proc/{jvm}"):
            break
        time.sleep(0.1)
    else:
        os.kill(jvm, signal.SIGKILL)
    assert done.returncode == -getattr(signal, signal_name), done.stdout + done.stderr[-3000:]
    return marker.read_text()


def write_dataset(spark, path, line):
    spark.createDataFrame([(line,)], "value string").coalesce(1).write.text(str(path))


def dataset(spark, path):
    """The dataset's rows and part file texts, when it is whole (written to its end)."""
    assert (path / "_SUCCESS").exists() and not (path / "_temporary").exists()
    return ([row.asDict(True) for row in spark.read.json(str(path)).collect()],
            [part.read_text() for part in sorted(path.glob("part-*"))])


def own_names(out, name):
    return sorted(p.name for p in out.iterdir() if p.name.startswith(f".{name}.kestrava-") and p.name not in DECOYS)


@pytest.mark.parametrize("stop_at, signal_name, after", [
    ("writing", "SIGTERM", "earlier"),
    ("written", "SIGKILL", "earlier"),
    ("moved-aside", "SIGTERM", None),
    ("switched", "SIGKILL", "stopped"),
])
def test_stopped_evaluation_leaves_an_output_whole(spark, tables, manager, run, tmp_path, stop_at, signal_name,
                                                   after):
    """A run stopped at any point of its write leaves the earlier output or its own, whole, at the output path;
    stopped between its two renames, it leaves the earlier one beside the path, which the next run moves back.
    The next run removes what stopped runs left, and only that."""
    out = tmp_path / "out"
    path = out / "output.json"
    write_dataset(spark, path, '{"earlier": true, "rows": [4, 5]}')
    for name in DECOYS:
        (out / name).write_text("kept")
    outputs = {"earlier": dataset(spark, path), "stopped": ([{"metrics_result": {"rows": [1, 2, 3], "run": "stopped"}}],
                                                            ['{"metrics_result": {"rows": [1, 2, 3], "run": "stopped"}}\n'])}

    assert run_stopped(tmp_path, "measure", out, stop_at, signal_name) == stop_at
    if after is None:
        assert not path.exists()
        [aside] = [name for name in own_names(out, "output.json") if "-old-" in name]
        assert dataset(spark, out / aside) == outputs["earlier"]
        after = "earlier"
    else:
        assert dataset(spark, path) == outputs[after]
    assert own_names(out, "output.json")  # what the stopped run left beside the output

    manager.outcome = {"metrics_result": {"fairness": {("gender",): 0.5}}}  # a next run that writes nothing
    job, lines, error = run(MeasureRunTask, measure_args(out))
    assert isinstance(error, TypeError)
    assert dataset(spark, path) == outputs[after] and own_names(out, "output.json") == []
    assert all((out / name).read_text() == "kept" for name in DECOYS)


def test_stopped_transformer_save_leaves_the_earlier_file(spark, tables, manager, run, tmp_path):
    """Stopped while it pickles, the transformer job leaves the earlier file whole; the next run replaces it
    and removes the file the stopped run left, and nothing else."""
    out = tmp_path / "out"
    out.mkdir()
    (out / "transformer.pkl").write_bytes(pickle.dumps({"earlier": True}))
    for name in DECOYS:
        (out / name).write_text("kept")
    assert run_stopped(tmp_path, "train", out, "pickling", "SIGTERM") == "pickling"
    assert pickle.loads((out / "transformer.pkl").read_bytes()) == {"earlier": True}
    [left] = own_names(out, "transformer.pkl")
    assert (out / left).stat().st_size > 2000000

    manager.outcome = Fitted(5)
    job, lines, error = run(TrainAdjusterTask, train_args(out))
    assert error is None
    assert pickle.loads((out / "transformer.pkl").read_bytes()).value == 5 and own_names(out, "transformer.pkl") == []
    assert all((out / name).read_text() == "kept" for name in DECOYS)


class Unpicklable:
    def __reduce__(self):
        raise RuntimeError("cannot pickle the fitted transformer")


def test_failed_transformer_save_keeps_the_earlier_file(tables, manager, run, tmp_path):
    (tmp_path / "transformer.pkl").write_bytes(pickle.dumps({"earlier": True}))
    manager.outcome = Fitted([b"x" * 2000000, Unpicklable()])  # the file holds 2 MB when pickling fails
    job, lines, error = run(TrainAdjusterTask, train_args(tmp_path))
    assert isinstance(error, RuntimeError) and str(error) == "cannot pickle the fitted transformer"
    assert pickle.loads((tmp_path / "transformer.pkl").read_bytes()) == {"earlier": True}
    assert os.listdir(tmp_path) == ["transformer.pkl"]  # the new file is removed


def test_measure_sample_job_end_to_end(spark, tables, run, tmp_path):
    """The bundled sample job arguments with the real metric groups (fairness and SHAP in job mode)."""
    args = json.loads((ROOT / "samples" / "measure_job.json").read_text())
    args["tables"] = [{"type": "training", "db": DB, "table": "scored", "partition_column": "seq", "num_partitions": 2},
                      {"type": "explain", "db": DB, "table": "expl_" + uuid.uuid4().hex[:8]}]
    args["data_file_path"] = str(ROOT / "samples")
    args["output_file_path"] = str(tmp_path)
    job, lines, error = run(MeasureRunTask, args)
    assert error is None and job.exception_trace is None, job.exception_trace
    assert job.status_history == ["STARTED", "FINISHED"]
    metrics = json.loads(read_output(spark, tmp_path)[1])["metrics_result"]
    assert set(metrics["fairness"]) >= {"statistical_parity_difference", "smoothed_empirical_differential_fairness"}
    shap = metrics["explainability"]["shap"]
    assert shap["global_explanation"]["total_records"] == 240
    assert len(shap["explanations"]) == 2
    assert shap["explanations"][0]["explanation"]["feature_names"] == ["age", "income", "credit_score",
                                                                      "years_employed"]


# ---------------------------------------------------------------- transformer-fitting job

@pytest.mark.parametrize("suffix", ["", "/"])
def test_train_success(spark, tables, manager, run, tmp_path, suffix):
    manager.outcome = Fitted({"epsilon": 0.05})
    (tmp_path / "transformer.pkl").write_bytes(b"earlier")
    args = train_args(str(tmp_path) + suffix)
    job, lines, error = run(TrainAdjusterTask, args)
    assert error is None
    pkl = f"{tmp_path}{suffix}/transformer.pkl"
    assert lines == [
        "Start running train adjuster task",
        TRAIN_START,
        "Found Training data connection info to fit transformer",
        f"DB {DB} - Table.schema None.scored",
        f"Saving fitted transformer as {pkl}",
        TRAIN_END,
    ]
    [(name, call_args, kwargs)] = manager.calls
    assert name == "fit_transformer" and call_args[0] is spark
    assert call_args[1] == {"configuration": args["metric_configuration"]}
    assert call_args[1]["configuration"] is args["metric_configuration"]
    assert kwargs == {"checkpoint_dir": f"{tmp_path}{suffix}/sparkCheckpoints"}
    with open(pkl, "rb") as f:
        assert pickle.load(f).value == {"epsilon": 0.05}
    assert job.status_history == [] and job.exception_trace is None


def test_train_none_result(tables, manager, run, tmp_path):
    job, lines, error = run(TrainAdjusterTask, train_args(tmp_path))
    assert error is None
    assert lines[-2:] == ["Fail to fit transformer", TRAIN_END]
    assert not (tmp_path / "transformer.pkl").exists()


@pytest.mark.parametrize("failure, drop_output, text", [
    (ValueError("\nColumn is_female not found in DataFrame.\n"), False, "\nColumn is_female not found in DataFrame.\n"),
    (None, True, "unsupported operand type(s) for +: 'NoneType' and 'str'"),
])
def test_train_failure(tables, manager, run, tmp_path, failure, drop_output, text):
    manager.outcome = failure if failure is not None else Fitted(1)
    args = train_args(tmp_path)
    if drop_output:
        del args["output_file_path"]
    job, lines, error = run(TrainAdjusterTask, args)
    if failure is not None:
        assert error is failure
    else:
        assert isinstance(error, TypeError) and manager.calls == []
    assert lines[-1] == f"Exception {text} " and job.exception_trace == text
    assert TRAIN_END not in lines and "Fail to fit transformer" not in lines


@pytest.mark.parametrize("output, fits", [
    ("out/x/../fitted", True),  # out/x missing: made from the path as given
    ("taken", False),  # a file stands there
    ("taken/fitted", False),  # below a file
])
def test_train_output_folder_made_before_fit(tables, manager, run, tmp_path, output, fits):
    (tmp_path / "taken").write_text("not a folder")
    manager.outcome = Fitted(2)
    job, lines, error = run(TrainAdjusterTask, train_args(f"{tmp_path}/{output}"))
    if fits:
        assert error is None and len(manager.calls) == 1
        with open(tmp_path / "out" / "fitted" / "transformer.pkl", "rb") as f:
            assert pickle.load(f).value == 2
    else:
        assert isinstance(error, OSError) and manager.calls == []
        assert lines[-1] == f"Exception {error} " and job.exception_trace == str(error)


@pytest.mark.parametrize("scheme, suffix", [("file://", ""), ("file:", "/")])
def test_train_file_uri_is_its_local_path(tables, manager, run, tmp_path, monkeypatch, scheme, suffix):
    monkeypatch.chdir(tmp_path)
    manager.outcome = Fitted(3)
    output = f"{scheme}{tmp_path}/out{suffix}"
    job, lines, error = run(TrainAdjusterTask, train_args(output))
    assert error is None
    assert manager.calls[0][2] == {"checkpoint_dir": f"{output}/sparkCheckpoints"}
    assert lines[-2] == f"Saving fitted transformer as {output}/transformer.pkl"
    with open(tmp_path / "out" / "transformer.pkl", "rb") as f:
        assert pickle.load(f).value == 3
    assert os.listdir(tmp_path) == ["out"]  # no folder named after the scheme


@pytest.mark.parametrize("output, reason", [
    ("hdfs://namenode:8020/data/out", "is not on the local file system: "),
    ("s3a://bucket/out", "is not on the local file system: "),
    ("file://elsewhere/data/out", "is not a path Spark can read: "),
])
def test_train_output_off_the_local_file_system_is_refused_before_fit(tables, manager, run, tmp_path, monkeypatch,
                                                                      output, reason):
    monkeypatch.chdir(tmp_path)
    manager.outcome = Fitted(4)
    job, lines, error = run(TrainAdjusterTask, train_args(output))
    assert type(error) is ValueError and str(error).startswith(f"output_file_path {output!r} {reason}")
    assert manager.calls == [] and os.listdir(tmp_path) == []
    assert lines[-1] == f"Exception {error} " and job.exception_trace == str(error)


@pytest.mark.parametrize("as_uri", [False, True])
def test_train_fair_score_transformer_saved_and_loaded(spark, tables, run, tmp_path, monkeypatch, as_uri):
    monkeypatch.chdir(tmp_path)
    pytest.importorskip("kestrava.metrics.fairness.transformers.postprocessing.score_equalizer",
                        reason="the fair score transformer is not built")
    job, lines, error = run(TrainAdjusterTask, train_args(f"file://{tmp_path}" if as_uri else tmp_path))
    assert error is None, job.exception_trace
    with open(tmp_path / "transformer.pkl", "rb") as f:
        fitted = pickle.load(f)
    assert type(fitted).__name__ == "ZevFairScoreTransformer"
    assert list(vars(fitted)) == ["score_equalizer"]
    scored = fitted.predict(spark, tables, {"probabilities": "probability", "protected": "is_female"})
    assert scored.count() == 240
    assert not any((tmp_path / "sparkCheckpoints").rglob("*"))  # no checkpoint data left behind


# ---------------------------------------------------------------- runner

class ReportingJob(PruvBaseJob):
    """A job whose behaviour its arguments pick."""

    def run_job(self):
        mode = self.arguments.get("mode")
        self.logger.info("running %s", mode)
        self.save_status("STARTED")
        if mode == "raise":
            raise RuntimeError("stopped")
        if mode == "trace":
            self.save_exception_trace("recorded failure")
        if mode == "write":
            self.spark.sql(f"CREATE DATABASE IF NOT EXISTS {self.arguments['db']}")
            self.spark.range(7).withColumnRenamed("id", "seq") \
                .write.mode("overwrite").saveAsTable(f"{self.arguments['db']}.numbers")
        if mode == "read":
            frame = DbUtils.get_table_as_dataframe(self.spark, self.location_type, self.arguments["db"], "numbers",
                                                   num_partitions=3, partition_column="seq")
            self.logger.info("read %d rows in %d partitions", frame.count(), frame.rdd.getNumPartitions())
        self.save_status("FINISHED")


@pytest.mark.parametrize("mode, code, reported", [
    ("ok", 0, ["Statuses: STARTED -> FINISHED", "Final status: FINISHED", "Result: succeeded"]),
    ("trace", 1, ["Final status: FINISHED", "Exception trace: recorded failure", "Result: failed"]),
    ("raise", 1, ["Final status: STARTED", "The job raised:", "RuntimeError: stopped", "Result: failed"]),
])
def test_runner_reports(spark, capsys, mode, code, reported):
    assert runner.run_job_class(f"{__name__}.ReportingJob", {"mode": mode}, spark) == code
    out = capsys.readouterr().out
    assert out.startswith(f"Job: {__name__}.ReportingJob\n")
    for text in reported:
        assert text in out


@pytest.mark.parametrize("job_class, error", [
    ("ReportingJob", ValueError),
    (f"{__name__}.NoSuchJob", ValueError),
    ("json.JSONDecoder", TypeError),
])
def test_runner_rejects_other_classes(spark, job_class, error):
    with pytest.raises(error):
        runner.run_job_class(job_class, {}, spark)


class TextJob(PruvBaseJob):
    """A job that fails with the text of its arguments: when created, as its saved trace, or raised."""

    def __init__(self, arguments, spark=None):
        if arguments["mode"] == "create":
            raise ValueError(arguments["text"])
        super().__init__(arguments, spark)

    def run_job(self):
        self.save_status("STARTED")
        if self.arguments["mode"] == "raise":
            raise OSError(self.arguments["text"])
        self.save_status("FAILED")
        self.save_exception_trace(self.arguments["text"])


NO_SPARK = types.SimpleNamespace(sparkContext=None)  # TextJob never touches Spark
JOB_TEXT_LINES = {"create": ["The job could not be created:", "ValueError: "],
                  "trace": ["Final status: FAILED", "Exception trace: "],
                  "raise": ["Final status: STARTED", "The job raised:", "OSError: "]}


@pytest.fixture
def stdout_of(monkeypatch):
    """Puts a strict stream of the given encoding (None: io.StringIO) in sys.stdout; returns its reader."""
    def swap(encoding):
        if encoding is None:
            stream = io.StringIO()
            monkeypatch.setattr(sys, "stdout", stream)
            return stream.getvalue
        raw = io.BytesIO()
        monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(raw, encoding=encoding, errors="strict",
                                                            write_through=True))
        return lambda: raw.getvalue().decode(encoding)
    return swap


def check_text_report(stdout_of, mode, encoding, text, printed):
    read = stdout_of(encoding)
    assert runner.run_job_class(TextJob, {"mode": mode, "text": text}, NO_SPARK) == 1
    out = read()
    assert out.startswith(f"Job: {__name__}.TextJob\n") and out.endswith("\nResult: failed\n")
    *lines, last = JOB_TEXT_LINES[mode]
    assert all(line in out for line in lines) and last + printed in out


@pytest.mark.parametrize("mode", ["create", "trace", "raise"])
@pytest.mark.parametrize("encoding, text, printed", [
    ("utf-8", "no file /data/caf\udce9.csv", "no file /data/caf\\udce9.csv"),
    ("ascii", "no column 年龄", "no column \\u5e74\\u9f84"),
    (None, "no file /data/caf\udce9.csv", "no file /data/caf\udce9.csv"),
], ids=["lone-surrogate", "ascii-stream", "stream-of-text"])
def test_runner_prints_text_as_the_stream_can_write_it(stdout_of, mode, encoding, text, printed):
    check_text_report(stdout_of, mode, encoding, text, printed)


@pytest.mark.parametrize("mode", ["create", "trace", "raise"])
def test_runner_prints_text_the_stream_encodes_unchanged(stdout_of, mode):
    """Guard of accepted input: a UTF-8 stream gets non-ASCII text as it is."""
    check_text_report(stdout_of, mode, "utf-8", "no column 年龄", "no column 年龄")


@pytest.mark.parametrize("job_class, named", [
    (f"{__name__}.Caf\udce9Job", f"Module {__name__} has no class Caf\\udce9Job"),
    ("caf\udce9.Job", "No module named 'caf\\udce9'"),
], ids=["class", "module"])
def test_runner_usage_error_names_a_class_name_that_is_not_utf8(tmp_path, monkeypatch, job_class, named):
    """A name from the command line holding a byte that is not UTF-8 (a lone surrogate in Python) gets the
    usage error naming it, printed with backslash escapes on a stream that cannot encode it, and exit code 2."""
    arguments = tmp_path / "job.json"
    arguments.write_text("{}")
    raw = io.BytesIO()
    monkeypatch.setattr(sys, "stderr", io.TextIOWrapper(raw, encoding="utf-8", errors="strict", write_through=True))
    with pytest.raises(SystemExit) as exited:
        runner.main([job_class, str(arguments)])
    assert exited.value.code == 2
    assert raw.getvalue().decode().endswith(f"telvarin-run: error: {named}\n")


def test_runner_command_line(tmp_path):
    """Two deployments in turn: the embedded store keeps the first one's table for the second."""
    path = [str(ROOT / "tests")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), SPARK_LOCAL_IP="127.0.0.1")
    warehouse = tmp_path / "warehouse"
    code = ("import sys; from telvarin.joblib.runner import main; sys.exit(main())")
    results = []
    for mode in ("write", "read"):
        arguments = tmp_path / f"{mode}.json"
        arguments.write_text(json.dumps({"mode": mode, "db": "kv_runner_test", "storage": {"type": "embedded"}}))
        done = subprocess.run([sys.executable, "-c", code, "--master", "local[1]", "--warehouse", str(warehouse),
                               "--conf", "spark.ui.enabled=false", "test_jobs.ReportingJob", str(arguments)],
                              env=env, capture_output=True, text=True, timeout=240, cwd=tmp_path)
        results.append(done)
        assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert "Result: succeeded" in results[1].stdout
    assert "test_jobs.ReportingJob - read 7 rows in 3 partitions" in results[1].stderr
    bad = subprocess.run([sys.executable, "-c", code, "test_jobs.ReportingJob", str(tmp_path / "absent.json")],
                         env=env, capture_output=True, text=True, timeout=60)
    assert bad.returncode == 2 and "cannot read the job arguments" in bad.stderr
    not_utf8 = subprocess.run([sys.executable, "-c", code, b"test_jobs.Caf\xe9Job", str(tmp_path / "read.json")],
                              env=env, capture_output=True, text=True, timeout=60)
    assert not_utf8.returncode == 2, not_utf8.stderr
    assert not_utf8.stderr.endswith("telvarin-run: error: Module test_jobs has no class Caf\\udce9Job\n")
