"""Fairness metrics and the fair score transformer on a 1,000,000-row frame.

Times statistical parity difference and smoothed empirical differential
fairness against Spark's own floor on the same cached frame: one bare Spark
group-by per attribute (reference-group flag, average of the favourable flag)
or per combination (records and favourable records per group), the same number
of queries as the metric runs. Metric and floor calls alternate, ROUNDS times;
the report gives the medians and the median of the per-round ratios. It also
compares against a pandas group-by that computes the same numbers from the same
rows, counts the Spark jobs of each call through the job group of the calling
thread, times the toolkit calls on their own and the transformer fit.

    PYTHONPATH=/tmp/kvb-<you>/lib .venv/bin/python bench/bench_fairness.py [rows]
"""
import logging
import math
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

from pyspark.sql import SparkSession, functions as F  # noqa: E402

from kestrava.common.utils.constants import FairnessMetricType, MeasureFamilyType  # noqa: E402
from kestrava.metrics.fairness.impl.damped_observed_measure import SmoothedEmpiricalEvaluator  # noqa: E402
from kestrava.metrics.fairness.impl.equal_rate_measure import StatisticalParityEvaluator  # noqa: E402
from kestrava.metrics.fairness.transformers.postprocessing.score_equalizer import ZevFairScoreTransformer  # noqa: E402
from solvane.fairness.metrics import metrics as toolkit  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEAT = 3
ROUNDS = int(os.environ.get("KV_BENCH_ROUNDS", "9"))
FAIR, SPD, SED = MeasureFamilyType.FAIRNESS.value, FairnessMetricType.SPD.value, FairnessMetricType.SED.value
SPD_FEATURES = [["Sex"], ["Age"], ["Region"]]
SED_FEATURES = [["Sex"], ["Sex", "Region"], ["Age"]]
PROTECTED = [{"feature": "Sex", "reference_group": ["male"]},
             {"feature": "Age", "reference_group": [[18, 30], 65]},
             {"feature": "Region", "reference_group": ["north", "east"]}]


def session():
    spark = (SparkSession.builder.master(os.environ.get("KV_BENCH_MASTER", "local[2]"))
             .appName("bench-fairness").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", "4").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.execution.arrow.pyspark.enabled", "true").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def synthetic(spark):
    male = F.rand(1) < 0.5
    score = 1 / (1 + F.exp(-(F.randn(4) + F.when(male, 0.6).otherwise(-0.3))))
    frame = spark.range(ROWS).select(
        F.when(male, "male").otherwise("female").alias("Sex"),
        (F.lit(18) + F.floor(F.rand(2) * 60)).cast("int").alias("Age"),
        F.element_at(F.array(*map(F.lit, ["north", "south", "east", "west"])),
                     (F.floor(F.rand(3) * 4) + 1).cast("int")).alias("Region"),
        score.alias("r"))
    # probabilities of the two groups, as a model of the protected attribute would give them
    q = F.when(F.col("Sex") == "male", 0.85).otherwise(0.15) + (F.rand(6) - 0.5) * 0.1
    frame = frame.select("*", F.when(F.rand(5) < F.col("r"), "yes").otherwise("no").alias("label"),
                         F.array(F.lit(1.0) - q, q).alias("p"))
    return frame.cache()


def configuration(metric, features):
    return {"configuration": {"problem_type": "binary", "label_column": "label",
                              FAIR: {"metrics_configuration": {metric: {"features": features}},
                                     "favourable_label": ["yes"], "protected_attributes": PROTECTED}}}


def timed(spark, fn):
    """(result, best seconds, Spark jobs of one call)."""
    best, jobs, result = math.inf, None, None
    for _ in range(REPEAT):
        result, seconds, jobs = jobs_of(spark, fn)
        best = min(best, seconds)
    return result, best, jobs


def jobs_of(spark, fn):
    """(result, seconds, Spark jobs) of one call."""
    sc, tracker = spark.sparkContext, spark.sparkContext.statusTracker()
    group = f"bench-{time.monotonic_ns()}"
    sc.setJobGroup(group, group)
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    jobs = len(tracker.getJobIdsForGroup(group))
    sc.setLocalProperty("spark.jobGroup.id", None)
    return result, seconds, jobs


def paired(spark, metric, floor):
    """Metric and floor calls alternating: (metric result, floor result,
    median metric s, median floor s, median ratio, metric jobs, floor jobs)."""
    ms, fs, ratios = [], [], []
    for _ in range(ROUNDS):
        m_result, m, m_jobs = jobs_of(spark, metric)
        f_result, f, f_jobs = jobs_of(spark, floor)
        ms.append(m)
        fs.append(f)
        ratios.append(m / f)
    return (m_result, f_result, statistics.median(ms), statistics.median(fs), statistics.median(ratios),
            m_jobs, f_jobs)


def reference_flag(name):
    """The reference-group membership of PROTECTED as a native 0/1 column."""
    col = F.col(name)
    member = {"Sex": lambda: col == "male", "Age": lambda: col.between(18, 30) | (col == 65),
              "Region": lambda: col.isin("north", "east")}[name]()
    return F.when(member, 1).otherwise(0)


def floor_spd(frame):
    """One bare group-by per attribute: favourable rate per reference-group flag."""
    out = []
    for (name,) in SPD_FEATURES:
        favourable = F.when(F.col("label") == "yes", 1).otherwise(0)
        rows = frame.groupBy(reference_flag(name).alias("g")).agg(F.avg(favourable).alias("rate")).collect()
        rates = {r["g"]: r["rate"] for r in rows}
        out.append({name: rates[0] - rates[1]})
    return out


def epsilon(counts):
    """Smoothed differential fairness epsilon (concentration 1) of (records, favourable) pairs."""
    p = [(f + 0.5) / (n + 1.0) for n, f in counts]
    return max(math.log(max(p)) - math.log(min(p)), math.log(1 - min(p)) - math.log(1 - max(p)))


def floor_sed(frame):
    """One bare group-by per combination: records and favourable records per group."""
    out = []
    for combo in SED_FEATURES:
        favourable = F.when(F.col("label") == "yes", 1).otherwise(0)
        rows = frame.groupBy(*combo).agg(F.count(F.lit(1)), F.sum(favourable)).collect()
        out.append({",".join(combo): math.exp(-epsilon([(r[-2], r[-1]) for r in rows]))})
    return out


def pandas_spd(pdf):
    fav = pdf["label"] == "yes"
    age = pdf["Age"]
    indicators = {"Sex": pdf["Sex"] == "male", "Age": age.between(18, 30) | (age == 65),
                  "Region": pdf["Region"].isin(["north", "east"])}
    out = []
    for (name,) in SPD_FEATURES:
        rates = fav.groupby(indicators[name]).mean()
        out.append({name: float(rates[False] - rates[True])})
    return out


def pandas_sed(pdf):
    fav = (pdf["label"] == "yes").astype(int)
    out = []
    for combo in SED_FEATURES:
        counts = fav.groupby([pdf[c] for c in combo]).agg(["sum", "count"])
        p = (counts["sum"] + 0.5) / (counts["count"] + 1.0)
        eps = max(math.log(p.max()) - math.log(p.min()), math.log(1 - p.min()) - math.log(1 - p.max()))
        out.append({",".join(combo): math.exp(-eps)})
    return out


def same(a, b):
    return all(list(x) == list(y) and all(abs(x[k] - y[k]) < 1e-9 for k in x) for x, y in zip(a, b)) and len(a) == len(b)


def main():
    logging.getLogger().addHandler(logging.NullHandler())  # keeps the metrics' log records off the report
    spark = session()
    frame = synthetic(spark)
    start = time.perf_counter()
    frame.count()
    print(f"rows: {ROWS:,}  (frame generated and cached in {time.perf_counter() - start:.2f} s)")
    pdf = frame.select("Sex", "Age", "Region", "label").toPandas()

    print(f"\nmetric against Spark's floor, medians of {ROUNDS} alternating rounds")
    print("                                  metric s  jobs   floor s  jobs   ratio   pandas s   same")
    cases = [("statistical parity, 3 attributes",
              lambda: StatisticalParityEvaluator().evaluate(spark, configuration(SPD, SPD_FEATURES), frame)[SPD],
              lambda: floor_spd(frame), lambda: pandas_spd(pdf)),
             ("smoothed differential, 3 combos",
              lambda: SmoothedEmpiricalEvaluator().evaluate(spark, configuration(SED, SED_FEATURES), frame)[SED],
              lambda: floor_sed(frame), lambda: pandas_sed(pdf))]
    for name, metric, floor, pandas in cases:
        got, bare, m, f, ratio, m_jobs, f_jobs = paired(spark, metric, floor)
        expected, p, _ = timed(spark, pandas)
        print(f"{name:<33}{m:9.3f} {m_jobs:5d} {f:9.3f} {f_jobs:5d} {ratio:7.2f} {p:10.3f}   "
              f"{same(got, expected) and same(bare, expected)}")

    print("\ntoolkit call (one attribute)            Spark s   jobs")
    prepared = frame.select("Sex", F.when(F.col("label") == "yes", 1).otherwise(0).alias("label"))
    prepared = prepared.withColumn("Sex", F.when(F.col("Sex") == "male", 1).otherwise(0))
    _, t, jobs = timed(spark, lambda: toolkit.statistical_parity_difference(
        prepared, ["Sex"], "label", 1, [{"Sex": "0"}], [{"Sex": "1"}], sample_weights_name=None))
    print(f"statistical_parity_difference        {t:9.3f} {jobs:6d}   (group-by: adaptive execution runs its "
          "shuffle map stage as a job of its own)")
    _, t, jobs = timed(spark, lambda: toolkit.smoothed_empirical_differential_fairness(
        prepared, ["Sex"], "label", 1, concentration=1.0))
    print(f"smoothed_empirical_differential_fairness {t:5.3f} {jobs:6d}")

    print("\ntransformer fit (epsilon 0.05)          Spark s   jobs   iterations")
    for criteria, protected, probabilistic in [("MSP", "Sex", False), ("MEO", "Sex", False), ("MSP", "p", True)]:
        transformer = ZevFairScoreTransformer(0.05, criteria, Aprobabilistic=probabilistic)
        columns = {"probabilities": "r", "protected": protected}
        _, t, jobs = timed(spark, lambda: transformer.fit(spark, frame, columns, "/tmp/kv-bench-checkpoints"))
        kind = "group probabilities" if probabilistic else "known groups"
        print(f"{criteria} on {kind:<24}{t:9.3f} {jobs:6d} {transformer.score_equalizer.n_iter_:12d}")
    columns = {"probabilities": "r", "protected": "Sex"}
    transformer = ZevFairScoreTransformer(0.05, "MSP").fit(spark, frame, columns, "/tmp/kv-bench-checkpoints")
    out = transformer.predict_proba(spark, frame, columns)
    means = {r["Sex"]: r["m"] for r in out.groupBy("Sex").agg(F.avg("r_transformed").alias("m")).collect()}
    overall = out.agg(F.avg("r_transformed")).first()[0]
    print(f"MSP disparity after the transform: {max(abs(m - overall) for m in means.values()):.6f}")
    spark.stop()


if __name__ == "__main__":
    main()
