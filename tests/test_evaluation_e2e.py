"""The evaluation job end to end: MeasureRunTask over the bundled sample data in
job mode, with the real metric manager, fairness and explainability groups,
kernel and tree SHAP, with and without an explanation table (embedded store
and PostgreSQL)."""
import copy
import glob
import importlib.util
import json
import math
import pathlib
import pickle
import shutil
import textwrap
import uuid

import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from _pg_server import jdbc_storage, pg_ready, write_pg_table
from kestrava.common.entity.config import DataSource, DataTable
from kestrava.core import measure_run_task
from kestrava.core.measure_hub import MetricManager
from kestrava.core.measure_run_task import MeasureRunTask
from kestrava.metrics.explainability.impl.coalition_measure import CoalitionMeasure
from kestrava.metrics.explainability.rationale_vault import ExplanationsStore

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning")

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = ROOT / "samples"
DB = "kv_e2e"
TREE_MODULE = "e2e_tree_model"

TREE_SOURCE = textwrap.dedent(
    """
    import pickle


    class Model:
        def __init__(self, path):
            with open(path, "rb") as handle:
                self.model = pickle.load(handle)
    """
)


@pytest.fixture(scope="module")
def sample_job():
    return json.loads((SAMPLES / "measure_job.json").read_text())


@pytest.fixture(scope="module")
def features(sample_job):
    return sample_job["metric_configuration"]["feature_columns"]


@pytest.fixture(scope="module")
def records():
    return pd.read_csv(SAMPLES / "scored_records.csv")


@pytest.fixture(scope="module")
def scored(spark):
    frame = spark.read.csv(str(SAMPLES / "scored_records.csv"), header=True, inferSchema=True)
    spark.sql(f"CREATE DATABASE IF NOT EXISTS {DB}")
    frame.write.mode("overwrite").saveAsTable(f"{DB}.scored")
    return frame


@pytest.fixture(scope="module")
def tree_model(records, features):
    return DecisionTreeClassifier(max_depth=4, random_state=0).fit(records[features].to_numpy(), records["label"])


@pytest.fixture(scope="module")
def tree_folder(tmp_path_factory, tree_model):
    """A data folder for tree SHAP: the sample background and a tree model module with its model file."""
    folder = tmp_path_factory.mktemp("tree_data")
    shutil.copy(SAMPLES / "background.csv", folder / "e2e_background.csv")
    (folder / f"{TREE_MODULE}.py").write_text(TREE_SOURCE)
    (folder / f"{TREE_MODULE}.pkl").write_bytes(pickle.dumps(tree_model))
    return folder


@pytest.fixture(scope="module")
def sample_model():
    spec = importlib.util.spec_from_file_location("e2e_sample_model", SAMPLES / "model.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.Model(str(SAMPLES / "model.json"))


@pytest.fixture(scope="module")
def expected(sample_job, records, tree_model, sample_model):
    """Driver-mode SHAP responses over the same rows, settings and models, by algorithm."""
    background = pd.read_csv(SAMPLES / "background.csv")
    out = {}
    for algorithm in ("kernel", "tree"):
        configuration = {"configuration": shap_configuration(sample_job, algorithm)}
        out[algorithm] = CoalitionMeasure().evaluate(None, configuration, records, scoring_fn=sample_model.scoring_fn,
                                                     model=tree_model, training_data=background)["shap"]
    return out


def shap_configuration(sample_job, algorithm):
    configuration = copy.deepcopy(sample_job["metric_configuration"])
    if algorithm == "tree":
        configuration["explainability"]["metrics_configuration"]["shap"].update(
            algorithm="tree", background_samples="e2e_background.csv", model_class=f"{TREE_MODULE}.py",
            model_file=f"{TREE_MODULE}.pkl")
    return configuration


def job_arguments(sample_job, algorithm, tree_folder, out, training, explain=None, storage=None):
    args = copy.deepcopy(sample_job)
    args["metric_configuration"] = shap_configuration(sample_job, algorithm)
    args["data_file_path"] = str(tree_folder if algorithm == "tree" else SAMPLES)
    args["tables"] = [training] + ([explain] if explain else [])
    args["storage"] = storage or {"type": "embedded"}
    args["output_file_path"] = str(out)
    return args


def run_job(spark, args):
    job = MeasureRunTask(args, spark=spark)
    job.run_job()
    assert job.exception_trace is None, job.exception_trace
    assert job.status_history == ["STARTED", "FINISHED"]
    parts = glob.glob(f"{args['output_file_path']}/output.json/part-*")
    assert len(parts) == 1
    return json.loads(pathlib.Path(parts[0]).read_text())


def assert_close(got, expected):
    # Spark's JSON reader orders the fields of the output by name
    if isinstance(expected, dict):
        assert sorted(got) == sorted(expected)
        for key in expected:
            assert_close(got[key], expected[key])
    elif isinstance(expected, list) and expected and isinstance(expected[0], (list, dict)):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_close(g, e)
    elif isinstance(expected, float) or (isinstance(expected, list) and expected and isinstance(expected[0], float)):
        assert got == pytest.approx(expected, rel=1e-9, abs=1e-12)
    else:
        assert got == expected


def assert_global(summary, expected_global, rows):
    merged = summary["global_explanation"]
    assert sorted(merged) == ["max_abs", "mean_abs", "total_records"]
    assert merged["total_records"] == rows
    assert_close(merged["mean_abs"], expected_global["mean_abs"])
    assert_close(merged["max_abs"], expected_global["max_abs"])


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
def test_job_without_explanation_table(spark, scored, sample_job, tree_folder, expected, tmp_path, algorithm):
    training = {"type": "training", "db": DB, "table": "scored", "partition_column": "seq", "num_partitions": 2}
    output = run_job(spark, job_arguments(sample_job, algorithm, tree_folder, tmp_path, training))

    result = output["metrics_result"]
    assert sorted(result) == ["explainability", "fairness"]
    fairness = result["fairness"]
    assert sorted(fairness) == ["smoothed_empirical_differential_fairness", "sources", "statistical_parity_difference"]
    assert fairness["sources"] == []
    assert list(result["explainability"]) == ["shap"] and list(result["explainability"]["shap"]) == \
        ["global_explanation"]
    assert_global(result["explainability"]["shap"], expected[algorithm]["global_explanation"], scored.count())


@pytest.fixture(scope="module")
def pg_training(spark, scored):
    pg = pg_ready(spark)
    name = "e2e_scored_" + uuid.uuid4().hex[:8]
    write_pg_table(pg, scored, name)
    return pg, name


@pytest.fixture(params=["embedded", "postgres"])
def location(request, scored):
    """(storage argument, training table, explanation table database)."""
    if request.param == "embedded":
        return None, {"type": "training", "db": DB, "table": "scored", "num_partitions": 2}, DB
    pg, name = request.getfixturevalue("pg_training")
    training = {"type": "training", "db": pg["KV_PG_DATABASE"], "schema": "public", "table": name,
                "partition_column": "seq", "num_partitions": 2}
    return jdbc_storage(pg), training, pg["KV_PG_DATABASE"]


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
def test_job_stores_explanation_rows(spark, sample_job, tree_folder, expected, records, tmp_path, location, algorithm):
    storage, training, explain_db = location
    explain = {"type": "explain", "db": explain_db, "table": "e2e_expl_" + uuid.uuid4().hex[:8]}
    args = job_arguments(sample_job, algorithm, tree_folder, tmp_path, training, explain, storage)
    output = run_job(spark, args)

    summary = output["metrics_result"]["explainability"]
    assert list(summary) == ["shap"] and sorted(summary["shap"]) == ["explanations", "global_explanation"]
    assert_global(summary["shap"], expected[algorithm]["global_explanation"], len(records))
    sample_size = sample_job["metric_configuration"]["explainability"]["metrics_configuration"]["shap"][
        "result_sample_size"]
    assert len(summary["shap"]["explanations"]) == sample_size

    # every record's explanation was stored once, as the explainer gave it
    local = dict(zip(expected[algorithm]["record_ids"], expected[algorithm]["explanations"]))
    store = ExplanationsStore(spark=spark, data_source=DataSource(data_source=args["storage"]),
                              data_table=DataTable(tables=args["tables"], table_type="explain"))
    stored = store.get_explanations(count=10 * len(records))
    assert sorted(s["record_id"] for s in stored) == sorted(records["record_id"])
    for item in stored + summary["shap"]["explanations"]:
        assert item["explanation_type"] == "shap"
        assert_close(item["explanation"], local[item["record_id"]])


MIXED_SOURCE = textwrap.dedent(
    """
    import numpy as np


    class Model:
        def __init__(self, path):
            self.path = path

        def scoring_fn(self, frame):
            x = np.nan_to_num(frame["x"].to_numpy(dtype=float), nan=0.0, posinf=3.0, neginf=-3.0)
            p = 1 / (1 + np.exp(-(0.8 * x + np.where(frame["colour"].to_numpy() == "red", 1.0, -1.0))))
            return (p >= 0.5).astype(int), np.column_stack([1 - p, p])
    """
)


class KeepingManager(MetricManager):
    """The real manager, keeping the result it returns (the job then changes it in place)."""
    results = []

    def evaluate(self, *args, **kwargs):
        result = super().evaluate(*args, **kwargs)
        KeepingManager.results.append(result)
        return result


def test_output_is_the_result_as_stored(spark, tmp_path, monkeypatch):
    """A categorical feature, NaN and infinite feature values, a NaN fairness value and an empty-text key
    (differential fairness over no feature) reach the output as the result holds them."""
    xs = [0.64, float("nan"), float("inf"), -1.25, 2.0, float("-inf"), 0.1, 0.3, float("nan"), 1.1, -0.4, 0.9]
    rows = [(i, f"r{i:02d}", ["red", "blue", "green"][i % 3], x, "fm"[i % 2], i % 2, (i // 2) % 2)
            for i, x in enumerate(xs)]
    spark.sql(f"CREATE DATABASE IF NOT EXISTS {DB}")
    spark.createDataFrame(rows, "seq int, record_id string, colour string, x double, gender string, label int, "
                                "prediction int").write.mode("overwrite").saveAsTable(f"{DB}.mixed")
    (tmp_path / "mixed_model.py").write_text(MIXED_SOURCE)
    (tmp_path / "mixed_model.json").write_text("{}")
    (tmp_path / "mixed_background.csv").write_text("colour,x\nred,0.5\nblue,-0.2\nred,1.5\nblue,0.1\n")
    configuration = {
        "problem_type": "binary", "input_data_type": "structured", "label_column": "label",
        "prediction": "prediction", "record_id_column": "record_id", "feature_columns": ["colour", "x"],
        "categorical_columns": ["colour"],
        "fairness": {"metrics_configuration": {"statistical_parity_difference": {"features": [["gender"]]},
                                               "smoothed_empirical_differential_fairness": {"features": [[]]}},
                     "favourable_label": [1],
                     "protected_attributes": [{"feature": "gender", "reference_group": ["absent"]}]},
        "explainability": {"metrics_configuration": {"shap": {
            "algorithm": "kernel", "background_samples": "mixed_background.csv", "model_class": "mixed_model.py",
            "model_file": "mixed_model.json", "aggregation_methods": ["mean_abs"], "result_sample_size": 12}}},
    }
    tables = [{"type": "training", "db": DB, "table": "mixed", "num_partitions": 2},
              {"type": "explain", "db": DB, "table": "e2e_mixed_" + uuid.uuid4().hex[:8]}]
    args = {"metric_configuration": configuration, "tables": tables, "storage": {"type": "embedded"},
            "data_file_path": str(tmp_path), "output_file_path": str(tmp_path / "out")}
    KeepingManager.results = []
    monkeypatch.setattr(measure_run_task, "MetricManager", KeepingManager)
    run_job(spark, args)

    [result] = KeepingManager.results
    fairness = result["metrics_result"]["fairness"]
    assert fairness["smoothed_empirical_differential_fairness"][0].keys() == {""}
    assert math.isnan(fairness["statistical_parity_difference"][0]["gender"])
    [part] = glob.glob(f"{tmp_path}/out/output.json/part-*")
    assert pathlib.Path(part).read_text() == json.dumps(result, sort_keys=True) + "\n"
    assert spark.read.json(f"{tmp_path}/out/output.json").count() == 1

    summary = json.loads(pathlib.Path(part).read_text())["metrics_result"]["explainability"]["shap"]["explanations"]
    store = ExplanationsStore(spark=spark, data_source=DataSource(data_source=args["storage"]),
                              data_table=DataTable(tables=tables, table_type="explain"))
    stored = {row["record_id"]: row for row in store.get_explanations(count=100)}
    assert len(summary) == len(stored) == 12
    for item in summary:  # compared as JSON text, where NaN equals NaN
        assert json.dumps(item, sort_keys=True) == json.dumps(stored[item["record_id"]], sort_keys=True)
    assert {type(v) for item in summary for v in item["explanation"]["feature_values"]} == {str, float}
