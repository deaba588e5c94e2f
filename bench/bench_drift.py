"""check_violations on a 1,000,000-row, 20-column frame against a vectorised
pandas check of the same constraints."""
import json
import time

import numpy as np
import pandas as pd

from kestrava.metrics.drift.impl.constraints.entity import DataConstraintSet
from kestrava.metrics.drift.impl.constraints.manager import DataConstraintMgr

ROWS = 1_000_000
REPEAT = 5


class Counter:
    """Stands in for the accumulator: keeps what is added."""

    def __init__(self):
        self.value = {}

    def add(self, term):
        self.value = term


def make_frame(rng, distinct_strings=False):
    cols, constraints = {}, []
    for i in range(8):
        v = rng.normal(50, 20, ROWS)
        v[rng.random(ROWS) < 0.02] = np.nan
        cols[f"f{i}"] = v
        constraints.append({"name": f"f{i}", "range": {"min": 0, "max": 100}, "not_null": True})
    for i in range(4):
        cols[f"i{i}"] = rng.integers(0, 120, ROWS)
        constraints.append({"name": f"i{i}", "range": {"min": 1, "max": 110}, "allowed_values": list(range(0, 100))})
    words = ["red", "green", "blue", "cyan", "magenta", "yellow", "black", "white"]
    for i in range(6):
        s = rng.choice(np.array(words + [None], dtype=object), ROWS)
        if distinct_strings:  # one string object per cell, as without deduplication
            s = np.array([None if w is None else "".join(w) for w in s], dtype=object)
        cols[f"s{i}"] = s
        constraints.append({"name": f"s{i}", "allowed_values": words[:5], "not_null": True})
    for i in range(2):
        cols[f"c{i}"] = pd.Categorical(rng.choice(words, ROWS))
        constraints.append({"name": f"c{i}", "allowed_values": words[:6]})
    return pd.DataFrame(cols), {"columns": constraints}


def pandas_check(df, spec):
    range_, allowed, not_null = {}, {}, {}
    for c in spec["columns"]:
        s = df[c["name"]]
        if "range" in c:
            r = c["range"]
            range_[c["name"]] = int(((s < r["min"]) | (s > r["max"])).sum())
        if "allowed_values" in c:
            allowed[c["name"]] = int((~s.isin(c["allowed_values"]) & s.notna()).sum())
        if c.get("not_null"):
            not_null[c["name"]] = int(s.isna().sum())
    return {"range": range_, "allowed_values": allowed, "not_null": not_null}


def best(fn):
    times = []
    for _ in range(REPEAT):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def run(label, distinct_strings):
    df, spec = make_frame(np.random.default_rng(7), distinct_strings)
    cs = DataConstraintSet()
    cs.from_json(json.dumps(spec))
    counter = Counter()

    def native():
        DataConstraintMgr.check_violations(cs, payload_df=df, violations_counter=counter,
                                           feature_columns=[], record_id_column="scoring_id",
                                           record_timestamp_column="scoring_timestamp")
        return counter.value

    t_native, got = best(native)
    t_pandas, want = best(lambda: pandas_check(df, spec))
    assert got == want, (got, want)
    print(f"{label}: check_violations {t_native * 1e3:8.1f} ms   pandas {t_pandas * 1e3:8.1f} ms   "
          f"ratio (pandas/native) {t_pandas / t_native:5.2f}x")


if __name__ == "__main__":
    print(f"{ROWS:,} rows x 20 columns, best of {REPEAT}")
    run("shared string objects  ", False)
    run("distinct string objects", True)
