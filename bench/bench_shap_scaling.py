"""Kernel SHAP job mode and driver mode against plain shap.KernelExplainer.

The ceiling for explaining many records is plain `shap.KernelExplainer` run in
N worker processes, one BLAS thread each, over an even split of the same rows
(workers started, imports done and one small explanation run before the clock
starts). Against it, in the same run:

- the SHAP metric in job mode plus `count()` on local[N] (16 partitions,
  chunks of 100 rows; the full job is run once first so that every Python
  worker is started and has imported the modules);
- the SHAP metric in driver mode against one plain `KernelExplainer` call in
  this process (one BLAS thread), on the sample model and on the perceptron;
- a check that job mode explained every row once ("total_records" and the row
  count equal the input) and that its mean |SHAP| per feature agrees with the
  plain runs within kernel SHAP's sampling noise.

The perceptron: 12 standardised features, 64 tanh hidden units, a logistic
output, in NumPy; 50 background rows; nsamples 300; 1,600 rows. Both sides get
the same settings (nsamples 300, l1_reg "auto", link "identity") and call the
model through the same scoring function on a pandas frame.

Each figure is the best of --repeats interleaved runs (default 3; driver mode
--driver-repeats, default 8); ratios are rows/s of the metric over rows/s of the
plain run at the same N.

usage: PYTHONPATH=BUILD/lib .venv/bin/python bench/bench_shap_scaling.py [--cores 1,2,4,8] [--repeats 3]
       [--driver-repeats 8] [--rows 1600] [--skip-driver] [--skip-job]
"""
import argparse
import json
import logging
import multiprocessing as mp
import os
import pathlib
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = ROOT / "samples"

ROWS, FEATURES, HIDDEN, BACKGROUND = 1600, 12, 64, 50
NSAMPLES, CHUNK, PARTITIONS = 300, 100, 16
FEATURE_NAMES = [f"f{j:02d}" for j in range(FEATURES)]

MODEL_MODULE = '''"""Two-layer perceptron over standardised features (bench model)."""
import json

import numpy as np


class Model:
    def __init__(self, model_path):
        with open(model_path, encoding="utf-8") as f:
            spec = json.load(f)
        self.features = list(spec["features"])
        self.means = np.asarray(spec["means"], dtype=float)
        self.scales = np.asarray(spec["scales"], dtype=float)
        self.w1 = np.asarray(spec["w1"], dtype=float)
        self.b1 = np.asarray(spec["b1"], dtype=float)
        self.w2 = np.asarray(spec["w2"], dtype=float)
        self.b2 = float(spec["b2"])

    def scoring_fn(self, frame):
        x = (frame[self.features].to_numpy(dtype=float) - self.means) / self.scales
        z = np.tanh(x @ self.w1 + self.b1) @ self.w2 + self.b2
        p = 1.0 / (1.0 + np.exp(-z))
        return (p >= 0.5).astype(int), np.column_stack([1.0 - p, p])
'''


def write_perceptron(folder):
    """Writes the model module, its weights and the background samples into
    `folder`; returns the records to explain."""
    rng = np.random.default_rng(7)
    means = rng.uniform(-50, 50, FEATURES)
    scales = rng.uniform(0.5, 20, FEATURES)
    spec = {"features": FEATURE_NAMES, "means": means.tolist(), "scales": scales.tolist(),
            "w1": (rng.normal(size=(FEATURES, HIDDEN)) / np.sqrt(FEATURES)).tolist(),
            "b1": rng.normal(scale=0.1, size=HIDDEN).tolist(),
            "w2": (rng.normal(size=HIDDEN) / np.sqrt(HIDDEN) * 2).tolist(), "b2": 0.1}
    (folder / "perceptron.py").write_text(MODEL_MODULE)
    (folder / "perceptron.json").write_text(json.dumps(spec))

    def draw(n):
        return pd.DataFrame(means + scales * rng.normal(size=(n, FEATURES)), columns=FEATURE_NAMES)

    draw(BACKGROUND).to_csv(folder / "background.csv", index=False)
    records = draw(ROWS)
    records.insert(0, "record_id", [f"rec-{i:05d}" for i in range(ROWS)])
    return records


def perceptron_configuration():
    shap = {"algorithm": "kernel", "background_samples": "background.csv", "model_class": "perceptron.py",
            "model_file": "perceptron.json", "aggregation_methods": ["mean_abs"], "data_chunk_size": CHUNK,
            "nsamples": NSAMPLES}
    return {"configuration": {
        "problem_type": "binary", "input_data_type": "structured", "record_id_column": "record_id",
        "feature_columns": FEATURE_NAMES, "categorical_columns": [],
        "explainability": {"metrics_configuration": {"shap": shap}}}}


def sample_configuration():
    settings = json.loads((SAMPLES / "measure_job.json").read_text())["metric_configuration"]
    settings["explainability"]["metrics_configuration"]["shap"].pop("data_chunk_size")
    return {"configuration": {k: v for k, v in settings.items() if k != "fairness"}}


def load_model(folder, module):
    sys.path.insert(0, str(folder))
    try:
        return __import__(module).Model(str(folder / f"{module}.json"))
    finally:
        sys.path.remove(str(folder))


def one_blas_thread():
    from threadpoolctl import threadpool_limits

    return threadpool_limits(1)


def plain_shap_values(model, features, background, rows, nsamples):
    """What a user writes by hand: one kernel explainer over all the rows."""
    import shap

    explainer = shap.KernelExplainer(model=lambda x: model.scoring_fn(pd.DataFrame(x, columns=features))[1],
                                     data=background[features], link="identity")
    return explainer.shap_values(X=rows[features], nsamples=nsamples, l1_reg="auto", silent=True)


# ---------------------------------------------------------------------------- ceiling: N plain processes


def _ceiling_worker(folder, rows, pipe):
    # warnings keep their default filters, as in Spark's Python workers
    limits = one_blas_thread()
    folder = pathlib.Path(folder)
    model = load_model(folder, "perceptron")
    background = pd.read_csv(folder / "background.csv")
    plain_shap_values(model, FEATURE_NAMES, background, rows.head(2), NSAMPLES)  # warm-up
    pipe.send("ready")
    while pipe.recv() == "go":
        t = time.perf_counter()
        values = plain_shap_values(model, FEATURE_NAMES, background, rows, NSAMPLES)
        pipe.send((time.perf_counter() - t, np.abs(values).sum(axis=0)))
    del limits


class PlainPool:
    """N warmed processes, each holding an even share of the rows."""

    def __init__(self, folder, records, n):
        ctx = mp.get_context("spawn")
        self.rows = len(records)
        self.pipes, self.procs = [], []
        for part in np.array_split(np.arange(len(records)), n):
            mine, theirs = ctx.Pipe()
            p = ctx.Process(target=_ceiling_worker, args=(str(folder), records.iloc[part], theirs), daemon=True)
            p.start()
            self.pipes.append(mine)
            self.procs.append(p)
        for pipe in self.pipes:
            assert pipe.recv() == "ready"

    def run(self):
        """Wall time of one pass and the mean |SHAP| per class and feature."""
        t = time.perf_counter()
        for pipe in self.pipes:
            pipe.send("go")
        results = [pipe.recv() for pipe in self.pipes]
        seconds = time.perf_counter() - t
        # rows x features x classes summed over rows -> classes x features
        return seconds, (sum(r[1] for r in results) / self.rows).T

    def close(self):
        for pipe in self.pipes:
            pipe.send("stop")
        for p in self.procs:
            p.join()


# ---------------------------------------------------------------------------- job mode on local[N]


def session(master):
    from pyspark.sql import SparkSession

    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (SparkSession.builder.master(master).appName("bench-shap-scaling")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.session.timeZone", "UTC").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


class JobMode:
    """The SHAP metric in job mode plus count() over the cached rows."""

    def __init__(self, spark, folder, records, cfg):
        self.spark, self.folder, self.cfg = spark, folder, cfg
        self.data = spark.createDataFrame(records).repartition(PARTITIONS).cache()
        assert self.data.count() == len(records)
        self.run()  # warm-up: every Python worker started, modules imported

    def run(self):
        """Wall time (evaluate and count), the row count and the accumulated value."""
        from kestrava.metrics.explainability.impl.coalition_measure import CoalitionMeasure

        t = time.perf_counter()
        entry = CoalitionMeasure().evaluate(self.spark, self.cfg, self.data, is_job=True,
                                            data_file_path=str(self.folder))["shap"]
        count = entry["explanations"].count()
        return time.perf_counter() - t, count, entry["global_explanation"].value

    def close(self):
        self.data.unpersist()


def worker_blas_threads(spark):
    def threads(_):
        import numpy  # noqa: F401  (loads the BLAS library)
        from threadpoolctl import threadpool_info

        yield [i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"]

    return spark.sparkContext.parallelize([0], 1).mapPartitions(threads).collect()[0]


# ---------------------------------------------------------------------------- driver mode


def driver_mode(cfg, records, background, model, features, nsamples, repeats):
    from kestrava.metrics.explainability.impl.coalition_measure import CoalitionMeasure

    def metric():
        return CoalitionMeasure().evaluate(None, cfg, records, scoring_fn=model.scoring_fn,
                                           training_data=background)

    def plain():
        return plain_shap_values(model, features, background, records, nsamples)

    best = {plain: float("inf"), metric: float("inf")}
    with one_blas_thread():
        metric(), plain()  # warm-up
        for i in range(repeats):  # interleaved, each going first in turn
            for fn in (plain, metric) if i % 2 == 0 else (metric, plain):
                t = time.perf_counter()
                fn()
                best[fn] = min(best[fn], time.perf_counter() - t)
    return best[plain], best[metric]


# ---------------------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cores", default="1,2,4,8")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--driver-repeats", type=int, default=8)
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--skip-driver", action="store_true")
    parser.add_argument("--skip-job", action="store_true")
    args = parser.parse_args()
    cores = [n for n in (int(c) for c in args.cores.split(",")) if n <= os.cpu_count()]
    warnings.filterwarnings("ignore")
    logging.disable(logging.INFO)  # the metric's "Evaluating coalition measure" records

    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-shap-"))
    records = write_perceptron(folder).head(args.rows)
    perceptron = load_model(folder, "perceptron")
    background = pd.read_csv(folder / "background.csv")
    cfg = perceptron_configuration()
    ok = True
    print(f"load average {os.getloadavg()[0]:.1f} / {os.getloadavg()[1]:.1f} / {os.getloadavg()[2]:.1f}, "
          f"{os.cpu_count()} cores; best of {args.repeats} (job mode), {args.driver_repeats} (driver mode)")

    if not args.skip_driver:
        print("\nDriver mode against one plain KernelExplainer call (one BLAS thread):")
        sample_cfg = sample_configuration()
        sample_features = sample_cfg["configuration"]["feature_columns"]
        sample_records = pd.read_csv(SAMPLES / "scored_records.csv")
        sample_background = pd.read_csv(SAMPLES / "background.csv")
        sample_model = load_model(SAMPLES, "model")
        for name, c, recs, bg, model, feats, ns in [
            ("sample model (4 features, 240 rows, nsamples auto)", sample_cfg, sample_records, sample_background,
             sample_model, sample_features, "auto"),
            (f"perceptron ({FEATURES} features, 400 rows, nsamples {NSAMPLES})", cfg, records.head(400), background,
             perceptron, FEATURE_NAMES, NSAMPLES),
        ]:
            t_plain, t_metric = driver_mode(c, recs, bg, model, feats, ns, args.driver_repeats)
            print(f"  {name:52s}: plain {len(recs) / t_plain:7.1f} rows/s, metric {len(recs) / t_metric:7.1f} "
                  f"rows/s, ratio {t_plain / t_metric:.3f}")

    if args.skip_job:
        return 0
    print(f"\nJob mode + count() against N plain processes ({len(records)} rows, {PARTITIONS} partitions, "
          f"chunks of {CHUNK}, nsamples {NSAMPLES}):")
    print("  N | ceiling rows/s | job mode rows/s | ratio | worker BLAS threads")
    for n in cores:
        spark = session(f"local[{n}]")
        pool = None
        try:
            blas = worker_blas_threads(spark)
            job = JobMode(spark, folder, records, cfg)
            pool = PlainPool(folder, records, n)
            t_ceiling = t_job = float("inf")
            checks, plain_means = [], []
            # interleaved, each going first in turn: under sustained load the
            # second of two runs is often the slower one (clock, neighbours)
            for i in range(args.repeats):
                for side in ("plain", "job") if i % 2 == 0 else ("job", "plain"):
                    if side == "plain":
                        seconds, plain_mean = pool.run()
                        plain_means.append(plain_mean)
                        t_ceiling = min(t_ceiling, seconds)
                    else:
                        seconds, count, value = job.run()
                        t_job = min(t_job, seconds)
                        checks.append((count, value))
            job.close()
        finally:
            if pool is not None:
                pool.close()
            spark.stop()
        print(f"  {n} | {len(records) / t_ceiling:14.1f} | {len(records) / t_job:15.1f} | {t_ceiling / t_job:5.3f} | {blas}",
              flush=True)
        for count, value in checks:
            if count != len(records) or value["total_records"] != len(records):
                print(f"    CHECK FAILED: rows {count}, total_records {value['total_records']}")
                ok = False
        # the plain runs draw other coalitions on every pass: the spread of their
        # per-feature means is kernel SHAP's sampling noise at these settings
        scale = np.abs(plain_means[-1]).max()
        noise = max(np.abs(m - plain_means[0]).max() for m in plain_means) / scale
        diff = np.abs(np.asarray(checks[-1][1]["mean_abs"]) - plain_means[-1]).max() / scale
        good = diff <= max(3 * noise, 0.01)
        ok &= bool(good)
        print(f"    check: {checks[-1][0]} rows, total_records {checks[-1][1]['total_records']}; mean |SHAP| per "
              f"feature: largest difference to the plain run {100 * diff:.2f}% of the largest feature, between "
              f"plain runs {100 * noise:.2f}% ({'ok' if good else 'FAILED'})", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
