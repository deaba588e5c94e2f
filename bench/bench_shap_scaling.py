"""Kernel SHAP job mode and driver mode against plain shap.KernelExplainer.

The ceiling for explaining many records is plain `shap.KernelExplainer` run in
N worker processes over an even split of the same rows (BLAS loaded with one
thread, as in Spark's Python workers; workers started, imports done and one
small explanation run before the clock starts). The metric's Spark workers
set glibc's malloc thresholds (32 MiB for blocks mapped afresh, 64 MiB for
trimming the heap) where the default, starting at 128 KiB, costs kernel SHAP
over a thousand page faults per record; so the same plain processes with those
thresholds are measured too (the same-malloc ceiling). Against both, in the
same run:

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

Plain, same-malloc plain and metric runs alternate (--repeats rounds, default 6; driver mode
--driver-repeats, default 8, and three times as many for the sample model,
whose call takes a fraction of a second), each side going first in turn;
driver mode runs both sides on one core. Printed: the best
run of each side and their ratio (rows/s of the metric over rows/s of the
plain run at the same N), the median of the per-round ratios (a round is one
run of each side, back to back), and for job mode how much of the
best run's wall time the Python workers spent on the CPU (their user and
system time over N times the wall time; Linux only). On a shared virtual
machine the same work can take 20% more or less from one half-minute to the
next, and one core can stay 25% slower than another for tens of seconds: where the
machine has more than N cores, both sides' workers run on the same N cores
(the driver and the JVM on the others), and the busy share tells slow cores
apart from time the job spends waiting.

usage: PYTHONPATH=BUILD/lib .venv/bin/python bench/bench_shap_scaling.py [--cores 1,2,4,8] [--repeats 6]
       [--driver-repeats 8] [--rows 1600] [--skip-driver] [--skip-job]
"""
import argparse
import contextlib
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


ONE_THREAD = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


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


def same_malloc_thresholds():
    """glibc's malloc thresholds as the metric's Spark workers set them (32 MiB
    mapped-block threshold, 64 MiB trim threshold)."""
    import ctypes

    libc = ctypes.CDLL(None)
    libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD
    libc.mallopt(-1, 64 << 20)  # M_TRIM_THRESHOLD


def _ceiling_worker(folder, rows, pipe, malloc_settled):
    # warnings keep their default filters, as in Spark's Python workers
    if malloc_settled:
        same_malloc_thresholds()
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
    """N warmed processes, each holding an even share of the rows (with
    `malloc_settled`, with the metric's workers' malloc thresholds)."""

    def __init__(self, folder, records, n, cpus=None, malloc_settled=False):
        ctx = mp.get_context("spawn")
        self.rows = len(records)
        self.pipes, self.procs = [], []
        # BLAS loads with one thread, as in Spark's Python workers (no idle
        # thread pool beside the one that works)
        saved = {k: os.environ.get(k) for k in ONE_THREAD}
        os.environ.update(ONE_THREAD)
        try:
            for part in np.array_split(np.arange(len(records)), n):
                mine, theirs = ctx.Pipe()
                p = ctx.Process(target=_ceiling_worker, args=(str(folder), records.iloc[part], theirs, malloc_settled),
                                daemon=True)
                p.start()
                if cpus:
                    os.sched_setaffinity(p.pid, cpus)
                self.pipes.append(mine)
                self.procs.append(p)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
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


def descendant_stats(marker=b"pyspark.daemon"):
    """pid -> /proc stat fields of the processes below this one whose command
    line holds `marker` (by default Spark's Python daemon and workers); None
    where /proc is missing."""
    proc = pathlib.Path("/proc")
    if not (proc / "self" / "stat").exists():
        return None
    parents, stats, commands = {}, {}, {}
    for entry in proc.iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            commands[entry.name] = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        parents[entry.name], stats[entry.name] = fields[1], fields
    mine, workers = str(os.getpid()), {}
    for pid, fields in stats.items():
        if marker not in commands[pid]:
            continue
        up = parents.get(pid)
        while up is not None and up != mine:
            up = parents.get(up)
        if up == mine:
            workers[int(pid)] = fields
    return workers


def python_worker_cpu_seconds():
    """User and system seconds of this process's Spark Python workers."""
    workers = descendant_stats()
    if workers is None:
        return None
    return sum(int(f[11]) + int(f[12]) for f in workers.values()) / os.sysconf("SC_CLK_TCK")


@contextlib.contextmanager
def on_cpus(cpus):
    """Runs this process on `cpus` (nothing when None), then on what it had."""
    if not cpus:
        yield
        return
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


def pin(cpus, marker=b"pyspark.daemon"):
    """Puts the processes below this one whose command line holds `marker` (and
    their threads) on `cpus`; processes they fork later inherit them."""
    for pid in descendant_stats(marker) or {}:
        for task in pathlib.Path(f"/proc/{pid}/task").glob("*"):
            try:
                os.sched_setaffinity(int(task.name), cpus)
            except (ProcessLookupError, PermissionError):
                pass


class JobMode:
    """The SHAP metric in job mode plus count() over the cached rows."""

    def __init__(self, spark, folder, records, cfg):
        self.spark, self.folder, self.cfg = spark, folder, cfg
        self.data = spark.createDataFrame(records).repartition(PARTITIONS).cache()
        assert self.data.count() == len(records)
        self.run()  # warm-up: every Python worker started, modules imported

    def run(self):
        """Wall time (evaluate and count), the Python workers' CPU seconds in it,
        the row count and the accumulated value."""
        from kestrava.metrics.explainability.impl.coalition_measure import CoalitionMeasure

        cpu = python_worker_cpu_seconds()
        t = time.perf_counter()
        entry = CoalitionMeasure().evaluate(self.spark, self.cfg, self.data, is_job=True,
                                            data_file_path=str(self.folder))["shap"]
        count = entry["explanations"].count()
        seconds = time.perf_counter() - t
        if cpu is not None:
            cpu = python_worker_cpu_seconds() - cpu
        return seconds, cpu, count, entry["global_explanation"].value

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

    times = {plain: [], metric: []}
    with one_blas_thread():
        metric(), plain()  # warm-up
        for i in range(repeats):  # interleaved, each going first in turn
            for fn in (plain, metric) if i % 2 == 0 else (metric, plain):
                t = time.perf_counter()
                fn()
                times[fn].append(time.perf_counter() - t)
    return times[plain], times[metric]


def paired_median(plain_times, metric_times):
    """Median over rounds of plain time / metric time (the metric's speed ratio)."""
    return float(np.median(np.asarray(plain_times) / np.asarray(metric_times)))


# ---------------------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cores", default="1,2,4,8")
    parser.add_argument("--repeats", type=int, default=6)  # each of three sides first twice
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
    allowed = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    ok = True
    print(f"load average {os.getloadavg()[0]:.1f} / {os.getloadavg()[1]:.1f} / {os.getloadavg()[2]:.1f}, "
          f"{os.cpu_count()} cores; {args.repeats} rounds (job mode), {args.driver_repeats} (driver mode, "
          f"{3 * args.driver_repeats} for the sample model)")

    if not args.skip_driver:
        print("\nDriver mode against one plain KernelExplainer call (one BLAS thread):")
        sample_cfg = sample_configuration()
        sample_features = sample_cfg["configuration"]["feature_columns"]
        sample_records = pd.read_csv(SAMPLES / "scored_records.csv")
        sample_background = pd.read_csv(SAMPLES / "background.csv")
        sample_model = load_model(SAMPLES, "model")
        # both sides on one core (the last this process may use): cores differ
        # in speed for tens of seconds at a time
        with on_cpus({allowed[-1]} if len(allowed) > 1 else None):
            # the sample model's call takes a fraction of a second: three times
            # the rounds for the same confidence
            for name, c, recs, bg, model, feats, ns, rounds in [
                ("sample model (4 features, 240 rows, nsamples auto)", sample_cfg, sample_records,
                 sample_background, sample_model, sample_features, "auto", 3 * args.driver_repeats),
                (f"perceptron ({FEATURES} features, 400 rows, nsamples {NSAMPLES})", cfg, records.head(400),
                 background, perceptron, FEATURE_NAMES, NSAMPLES, args.driver_repeats),
            ]:
                plain_times, metric_times = driver_mode(c, recs, bg, model, feats, ns, rounds)
                t_plain, t_metric = min(plain_times), min(metric_times)
                print(f"  {name:52s}: plain {len(recs) / t_plain:7.1f} rows/s, metric {len(recs) / t_metric:7.1f} "
                      f"rows/s, ratio of the best {t_plain / t_metric:.3f}, median of {rounds} rounds "
                      f"{paired_median(plain_times, metric_times):.3f}", flush=True)

    if args.skip_job:
        return 0
    print(f"\nJob mode + count() against N plain processes ({len(records)} rows, {PARTITIONS} partitions, "
          f"chunks of {CHUNK}, nsamples {NSAMPLES}):")
    print("  N | ceiling rows/s | job mode rows/s | ratio of the best | median of rounds | same-malloc ceiling "
          "rows/s | ratio of the best | median of rounds | workers busy | worker BLAS threads")
    for n in cores:
        # Both sides' workers share the same N cores (the last N this process
        # may use), the driver and the JVM run on the others: on a shared
        # virtual machine one core can run the same code 25% slower than
        # another for tens of seconds, which would otherwise favour
        # whichever side happened to land on the faster cores.
        cpus = set(allowed[-n:]) if len(allowed) > n else None
        with on_cpus(cpus and set(allowed) - cpus):
            spark = session(f"local[{n}]")
            pool = settled = None
            try:
                blas = worker_blas_threads(spark)
                if cpus:
                    pin(set(allowed) - cpus, b"org.apache.spark.deploy.SparkSubmit")  # the JVM
                    pin(cpus)
                job = JobMode(spark, folder, records, cfg)
                pool = PlainPool(folder, records, n, cpus)
                settled = PlainPool(folder, records, n, cpus, malloc_settled=True)
                plain_times, settled_times, job_runs, checks, plain_means = [], [], [], [], []
                # interleaved, each going first in turn: under sustained load the
                # later of the runs is often the slower one (clock, neighbours)
                sides = ["plain", "settled", "job"]
                for i in range(args.repeats):
                    for side in sides[i % 3:] + sides[:i % 3]:
                        if side == "plain":
                            seconds, plain_mean = pool.run()
                            plain_means.append(plain_mean)
                            plain_times.append(seconds)
                        elif side == "settled":
                            settled_times.append(settled.run()[0])
                        else:
                            seconds, cpu, count, value = job.run()
                            job_runs.append((seconds, cpu))
                            checks.append((count, value))
                job.close()
            finally:
                for p in (pool, settled):
                    if p is not None:
                        p.close()
                spark.stop()
        job_times = [r[0] for r in job_runs]
        t_ceiling, t_settled, (t_job, cpu) = min(plain_times), min(settled_times), min(job_runs)
        busy = "n/a" if cpu is None else f"{100 * cpu / (n * t_job):.1f}%"
        print(f"  {n} | {len(records) / t_ceiling:14.1f} | {len(records) / t_job:15.1f} | {t_ceiling / t_job:17.3f} "
              f"| {paired_median(plain_times, job_times):16.3f} | {len(records) / t_settled:26.1f} "
              f"| {t_settled / t_job:17.3f} | {paired_median(settled_times, job_times):16.3f} | {busy:>12s} | {blas}",
              flush=True)
        print("    seconds per round (plain, same-malloc plain, job): "
              + ", ".join(f"{p:.1f}/{q:.1f}/{j:.1f}" for p, q, j in zip(plain_times, settled_times, job_times)),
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
