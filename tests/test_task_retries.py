"""A SHAP job-mode task that fails once after it has explained and merged a
chunk is run again by Spark, and the retry does not count twice: with an
explanation table and on the count path, in a process of its own whose master
(local[2,3]) allows task retries."""
import glob
import json
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = ROOT / "samples"
DB = "kv_retry"
FAILURE = "planned failure at the start of a task's second chunk"

# The sample model, failing once: at the start of a task's second chunk (the
# explainer scores the background first for each chunk), the first task to get
# there creates the flag file and raises; every later attempt finds the flag.
MODEL_SOURCE = (SAMPLES / "model.py").read_text() + textwrap.dedent(
    f'''

    class Model(Model):
        def __init__(self, path):
            super().__init__(path)
            with open(path, encoding="utf-8") as f:
                spec = json.load(f)
            self.flag = spec["fail_flag"]
            self.background = np.asarray(spec["background"], dtype=float)
            self.chunks = 0

        def scoring_fn(self, frame):
            x = frame[self.features].to_numpy(dtype=float)
            if x.shape == self.background.shape and np.array_equal(x, self.background):
                self.chunks += 1
                if self.chunks == 2:
                    try:
                        open(self.flag, "x").close()
                    except FileExistsError:
                        pass
                    else:
                        raise RuntimeError("{FAILURE}")
            return super().scoring_fn(frame)
    '''
)

# Both jobs in one Spark session of their own.
DRIVER = textwrap.dedent(
    '''
    import json, sys
    from telvarin.joblib import runner

    warehouse, csv, db, *jobs = sys.argv[1:]
    spark = runner.build_session("local[2,3]", warehouse, "kestrava-retries",
                                 ["spark.ui.enabled=false", "spark.sql.session.timeZone=UTC"])
    spark.sql(f"CREATE DATABASE IF NOT EXISTS {db}")
    spark.read.csv(csv, header=True, inferSchema=True).write.mode("overwrite").saveAsTable(f"{db}.scored")
    codes = [runner.run_job_class("kestrava.core.measure_run_task.MeasureRunTask", json.load(open(job)), spark)
             for job in jobs]
    spark.stop()
    sys.exit(max(codes))
    '''
)


@pytest.fixture(scope="module")
def records():
    return pd.read_csv(SAMPLES / "scored_records.csv")


@pytest.fixture(scope="module")
def runs(tmp_path_factory, records):
    """Runs the evaluation job with and without an explanation table; returns
    {case: (output, flag file)} and the driver's log."""
    folder = tmp_path_factory.mktemp("retries")
    data = folder / "data"
    data.mkdir()
    shutil.copy(SAMPLES / "background.csv", data / "background.csv")
    (data / "retry_model.py").write_text(MODEL_SOURCE)
    sample = json.loads((SAMPLES / "measure_job.json").read_text())
    features = sample["metric_configuration"]["feature_columns"]
    background = pd.read_csv(SAMPLES / "background.csv")[features].to_numpy(dtype=float).tolist()
    spec = json.loads((SAMPLES / "model.json").read_text())

    cases = {}
    jobs = []
    for case in ("table", "count"):
        flag = folder / f"{case}.failed"
        (data / f"retry_model_{case}.json").write_text(json.dumps(dict(spec, fail_flag=str(flag),
                                                                       background=background)))
        args = json.loads(json.dumps(sample))
        shap = args["metric_configuration"]["explainability"]["metrics_configuration"]["shap"]
        shap.update(model_class="retry_model.py", model_file=f"retry_model_{case}.json", data_chunk_size=40,
                    result_sample_size=10 * len(records))
        args["metric_configuration"].pop("fairness")
        args["tables"] = [{"type": "training", "db": DB, "table": "scored", "partition_column": "seq",
                           "num_partitions": 2}]
        if case == "table":
            args["tables"].append({"type": "explain", "db": DB, "table": "explanations"})
        args["data_file_path"] = str(data)
        args["output_file_path"] = str(folder / case)
        job = folder / f"{case}.json"
        job.write_text(json.dumps(args))
        jobs.append(str(job))
        cases[case] = flag

    done = subprocess.run([sys.executable, "-c", DRIVER, str(folder / "warehouse"),
                           str(SAMPLES / "scored_records.csv"), DB, *jobs],
                          cwd=folder, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr[-5000:]
    outputs = {}
    for case, flag in cases.items():
        [part] = glob.glob(f"{folder / case}/output.json/part-*")
        outputs[case] = (json.loads(pathlib.Path(part).read_text()), flag)
    return outputs, done.stdout + done.stderr


def mean_abs(explanations):
    return np.abs(np.asarray([e["shap_values"] for e in explanations], dtype=float)).mean(axis=0)


def test_failed_task_was_run_again(runs):
    outputs, log = runs
    assert all(flag.exists() for _, flag in outputs.values())
    assert log.count(FAILURE) >= 2 and "Lost task" in log  # one failed attempt per job, then a retry
    assert log.count("Result: succeeded") == 2


@pytest.mark.parametrize("case", ["table", "count"])
def test_retry_counts_each_record_once(runs, records, case):
    output, _ = runs[0][case]
    shap = output["metrics_result"]["explainability"]["shap"]
    merged = shap["global_explanation"]
    assert merged["total_records"] == len(records)
    if case == "table":
        stored = shap["explanations"]
        assert sorted(s["record_id"] for s in stored) == sorted(records["record_id"])
        np.testing.assert_allclose(merged["mean_abs"], mean_abs([s["explanation"] for s in stored]), rtol=1e-9)
    else:
        table, _ = runs[0]["table"]
        np.testing.assert_allclose(
            merged["mean_abs"],
            table["metrics_result"]["explainability"]["shap"]["global_explanation"]["mean_abs"], rtol=1e-9)
