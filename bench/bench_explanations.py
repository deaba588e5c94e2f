"""Explanation rows: encoding and job-mode SHAP throughput.

1. Encoding of 10,000 typical SHAP local explanations (20 features, two
   classes, prediction and probability, as CoalitionReport formats them):
   the engine's native JSON + Base64 against json.dumps + base64.b64encode in
   the same run; the outputs must be byte-identical.
2. Job-mode SHAP throughput (rows/s): the SHAP metric in job mode plus a
   count() on local[1] and local[2], against plain kernel SHAP on the driver
   (shap.KernelExplainer over the same rows, background and model) and the
   metric's driver mode.

usage: PYTHONPATH=BUILD/lib .venv/bin/python bench/bench_explanations.py [rows]
"""
import base64
import gc
import json
import os
import pathlib
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

from kestrava.metrics.explainability.entity.constants import ShapAggregationMethod as M
from kestrava.metrics.explainability.explainers.shap.coalition_report import CoalitionReport
from kestrava.metrics.explainability.impl.rationale_engine import RationaleEngine
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = ROOT / "samples"
MAPS, FEATURES, CLASSES, REPEATS = 10_000, 20, 2, 9


def typical_explanations():
    rng = np.random.default_rng(0)
    names = [f"feature_{j}" for j in range(FEATURES)]
    data = pd.DataFrame(rng.normal(size=(MAPS, FEATURES)) * 100, columns=names)
    data["prediction"] = rng.integers(0, 2, size=MAPS)
    data["probability"] = rng.uniform(size=MAPS)
    config = ExplainConfig(input_data_type="structured", problem_type="binary", features=names, metric_types=["shap"],
                           prediction_column="prediction", probability_column="probability")
    values = [rng.normal(scale=0.05, size=(MAPS, FEATURES)) for _ in range(CLASSES)]
    report = CoalitionReport(data_rows=data, shap_values=values, base_values=np.array([0.31, 0.69]), config=config,
                             algorithm="kernel", aggregation_methods=[M.MEAN_ABS], class_names=["no", "yes"])
    return report.get_response()["explanations"]


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        gc.collect()
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), min(times), out


def bench_encoding():
    maps = typical_explanations()
    encode = RationaleEngine(None, None, [], None)._RationaleEngine__encode_explanation
    native = lambda: [encode(m) for m in maps]
    python = lambda: [base64.b64encode(json.dumps(m).encode("utf-8")) for m in maps]
    t_py, min_py, out_py = best_of(python)
    t_nat, min_nat, out_nat = best_of(native)
    identical = all(bytes(a) == b for a, b in zip(out_nat, out_py)) and len(out_nat) == len(out_py)
    size = sum(len(b) for b in out_py) / len(out_py)
    print(f"Encoding {MAPS:,} SHAP explanation maps ({FEATURES} features x {CLASSES} classes, "
          f"{size:.0f} Base64 bytes each), median of {REPEATS}:")
    print(f"  json.dumps + base64.b64encode : {t_py * 1e3:8.1f} ms  (best {min_py * 1e3:.1f} ms)")
    print(f"  native encoder                : {t_nat * 1e3:8.1f} ms  (best {min_nat * 1e3:.1f} ms)")
    print(f"  speed-up {t_py / t_nat:.2f}x, byte-identical: {identical}")
    return identical


# ---------------------------------------------------------------------------- throughput


def sample_rows(rows):
    """The sample records, repeated with small noise on the features up to `rows` records."""
    base = pd.read_csv(SAMPLES / "scored_records.csv")
    rng = np.random.default_rng(1)
    out = pd.concat([base] * (rows // len(base) + 1), ignore_index=True).iloc[:rows].copy()
    for col in ["income"]:
        out[col] = out[col] * rng.uniform(0.98, 1.02, size=rows)
    out["record_id"] = [f"rec-{i:06d}" for i in range(rows)]
    out["scoring_timestamp"] = out["scoring_timestamp"].astype(str)
    return out


def configuration(chunk):
    settings = json.loads((SAMPLES / "measure_job.json").read_text())["metric_configuration"]
    shap = settings["explainability"]["metrics_configuration"]["shap"]
    shap["data_chunk_size"] = chunk
    settings["explainability"]["metrics_configuration"] = {"shap": shap}
    return {"configuration": settings}


def session(master):
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (SparkSession.builder.master(master).appName("bench-explanations")
             .config("spark.ui.enabled", "false").config("spark.sql.session.timeZone", "UTC").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def job_mode_seconds(spark, frame, cfg, partitions, repeats):
    from kestrava.metrics.explainability.impl.coalition_measure import CoalitionMeasure

    data = spark.createDataFrame(frame).repartition(partitions).cache()
    data.count()
    # warm-up: starts one Python worker per partition and loads the modules there
    small = spark.createDataFrame(frame.head(2 * partitions)).repartition(partitions)
    warm = CoalitionMeasure().evaluate(spark, cfg, small, is_job=True, data_file_path=str(SAMPLES))
    warm["shap"]["explanations"].count()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        entry = CoalitionMeasure().evaluate(spark, cfg, data, is_job=True, data_file_path=str(SAMPLES))["shap"]
        n = entry["explanations"].count()
        times.append(time.perf_counter() - t)
        assert n == len(frame) and entry["global_explanation"].value["total_records"] == len(frame)
    data.unpersist()
    return min(times)


def bench_throughput(rows, repeats=3):
    import shap
    from threadpoolctl import threadpool_limits

    from kestrava.metrics.explainability.impl.coalition_measure import CoalitionMeasure

    sys.path.insert(0, str(SAMPLES))
    from model import Model  # the sample user model module

    warnings.filterwarnings("ignore")
    frame = sample_rows(rows)
    background = pd.read_csv(SAMPLES / "background.csv")
    model = Model(str(SAMPLES / "model.json"))
    cfg = configuration(chunk=250)
    features = cfg["configuration"]["feature_columns"]

    def plain_kernel():
        explainer = shap.KernelExplainer(model=lambda x: model.scoring_fn(pd.DataFrame(x, columns=features))[1],
                                         data=background[features], link="identity")
        return explainer.shap_values(X=frame[features], nsamples="auto", l1_reg="auto", silent=True)

    def driver_mode():
        return CoalitionMeasure().evaluate(None, cfg, frame, scoring_fn=model.scoring_fn, training_data=background)

    # Spark's Python workers run with one BLAS thread per task; the driver runs do the same
    with threadpool_limits(1):
        t_plain = min(best_of(plain_kernel, repeats=1)[0] for _ in range(repeats))
        t_driver = min(best_of(driver_mode, repeats=1)[0] for _ in range(repeats))

    results = {}
    for master in ("local[1]", "local[2]"):
        spark = session(master)
        try:
            results[master] = job_mode_seconds(spark, frame, cfg, partitions=2, repeats=repeats)
        finally:
            spark.stop()

    print(f"\nKernel SHAP throughput over {rows:,} sample records (4 features, {len(background)} background rows, "
          f"chunks of 250, 2 partitions, one BLAS thread per task; best of {repeats}):")
    print(f"  plain shap.KernelExplainer on the driver : {rows / t_plain:8.1f} rows/s  ({t_plain:.2f} s)")
    print(f"  SHAP metric, driver mode                 : {rows / t_driver:8.1f} rows/s  ({t_driver:.2f} s)")
    for master, seconds in results.items():
        print(f"  SHAP metric, job mode + count, {master} : {rows / seconds:8.1f} rows/s  ({seconds:.2f} s)")
    one, two = results["local[1]"], results["local[2]"]
    print(f"  job mode on one core against plain kernel SHAP: {100 * (one - t_plain) / t_plain:+.1f}% time, "
          f"against driver mode: {100 * (one - t_driver) / t_driver:+.1f}%; second core speed-up {one / two:.2f}x")


if __name__ == "__main__":
    ok = bench_encoding()
    bench_throughput(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
    sys.exit(0 if ok else 1)
