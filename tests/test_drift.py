"""Drift group: data constraints, violation counting, data-drift metric and group evaluator."""
import json
import logging

import numpy as np
import pandas as pd
import pytest

from kestrava.common.utils.module_scout import discover_group_metrics
from kestrava.core.measure_family import MeasureFamily
from kestrava.metrics.drift.impl import shift_measures_judge
from kestrava.metrics.drift.impl.constraints.entity import DataConstraintSet
from kestrava.metrics.drift.impl.constraints.manager import DataConstraintMgr
from kestrava.metrics.drift.impl.record_shift_measure import DataDriftEvaluator
from kestrava.metrics.drift.impl.shift_measures_judge import DriftEvaluator
from tessaly.lookup import global_lookup

JUDGE_LOG = "kestrava.metrics.drift.impl.shift_measures_judge"
METRIC_LOG = "kestrava.metrics.drift.impl.record_shift_measure"


class Counter:
    """Accumulator stand-in: merges nothing, keeps every added term."""

    def __init__(self):
        self.terms = []

    def add(self, term):
        self.terms.append(term)


def constraint_set(columns):
    cs = DataConstraintSet()
    cs.from_json(json.dumps({"columns": columns}))
    return cs


def check(columns, frame, **kw):
    counter = Counter()
    DataConstraintMgr.check_violations(constraint_set(columns), payload_df=frame, violations_counter=counter, **kw)
    (term,) = counter.terms
    return term


# ---------------------------------------------------------------------------
# Constraint format


def test_from_json_normalises_entries():
    cs = DataConstraintSet()
    assert cs.columns == []
    cs.from_json(b'{"columns": [{"name": "a", "range": {"min": 1}, "not_null": true},'
                 b' {"name": "b", "allowed_values": ["x", 2, true]}]}')
    assert cs.columns == [
        {"name": "a", "range": {"min": 1.0, "max": None}, "allowed_values": None, "not_null": True},
        {"name": "b", "range": None, "allowed_values": ["x", 2, True], "not_null": False},
    ]


@pytest.mark.parametrize(
    "text, error, fragment",
    [
        (None, TypeError, "JSON text"),
        ({"columns": []}, TypeError, "JSON text"),
        ("{not json", ValueError, "not valid JSON"),
        ("[]", ValueError, "must be an object"),
        ('{"columns": [], "extra": 1}', ValueError, "unknown key 'extra'"),
        ('{"columns": {}}', ValueError, "'columns' must be a list"),
        ('{"columns": [{"range": {"min": 1}}]}', ValueError, "'name' must be a text"),
        ('{"columns": [{"name": "a", "rnage": {}}]}', ValueError, "unknown key 'rnage'"),
        ('{"columns": [{"name": "a"}, {"name": "a"}]}', ValueError, "constrained twice"),
        ('{"columns": [{"name": "a", "range": {"min": 5, "max": 1}}]}', ValueError, "greater than"),
        ('{"columns": [{"name": "a", "range": {}}]}', ValueError, "needs 'min' or 'max'"),
        ('{"columns": [{"name": "a", "range": {"min": "1"}}]}', ValueError, "must be a number"),
        ('{"columns": [{"name": "a", "range": {"min": true}}]}', ValueError, "must be a number"),
        ('{"columns": [{"name": "a", "range": {"max": NaN}}]}', ValueError, "must be finite"),
        ('{"columns": [{"name": "a", "allowed_values": [[1]]}]}', ValueError, "may hold only"),
        ('{"columns": [{"name": "a", "allowed_values": [null]}]}', ValueError, "may hold only"),
        ('{"columns": [{"name": "a", "not_null": 1}]}', ValueError, "must be a boolean"),
    ],
)
def test_from_json_rejects(text, error, fragment):
    cs = DataConstraintSet()
    with pytest.raises(error, match=fragment):
        cs.from_json(text)
    assert cs.columns == []


# ---------------------------------------------------------------------------
# Violation counts


@pytest.fixture
def frame():
    return pd.DataFrame({
        "age": [10.0, 20.0, np.nan, 70.0, 30.0, 65.0],          # range 18..65: 10, 70; one null
        "count": np.array([0, 5, 9, 3, 12, 7], dtype=np.int32),  # range 1..10: 0, 12
        "colour": ["red", "blue", None, "green", np.nan, "red"],  # allowed red/green: blue; two nulls
        "code": pd.array([1, 2, None, 3, 1, 4], dtype="Int64"),   # allowed 1/2: 3, 4; one null
        "grade": pd.Categorical(["a", "b", None, "a", "c", "a"]),  # allowed a/b: c; one null
        "seen": pd.to_datetime(["2024-01-01", None, "2024-01-02", None, "2024-01-03", "2024-01-04"]),
        "mixed": [1, "x", 11.5, None, pd.NA, 4],                  # range max 10: "x", 11.5; two nulls
        "scoring_id": [None] * 6,
    })


CONSTRAINTS = [
    {"name": "age", "range": {"min": 18, "max": 65}, "not_null": True},
    {"name": "count", "range": {"min": 1, "max": 10}},
    {"name": "colour", "allowed_values": ["red", "green"], "not_null": True},
    {"name": "code", "allowed_values": [1, 2], "not_null": True},
    {"name": "grade", "allowed_values": ["a", "b"], "not_null": True},
    {"name": "seen", "not_null": True},
    {"name": "mixed", "range": {"max": 10}, "not_null": True},
    {"name": "scoring_id", "not_null": True},
]


def test_counts_per_constraint_and_column(frame):
    got = check(CONSTRAINTS, frame, feature_columns=[], record_id_column="scoring_id",
                record_timestamp_column="scoring_timestamp")
    assert got == {
        "range": {"age": 2, "count": 2, "mixed": 2},
        "allowed_values": {"colour": 1, "code": 2, "grade": 1},
        "not_null": {"age": 1, "colour": 2, "code": 1, "grade": 1, "seen": 2, "mixed": 2},
    }
    assert all(type(n) is int for kind in got.values() for n in kind.values())


@pytest.mark.parametrize(
    "kw, expected",
    [
        ({"feature_columns": ["count", "scoring_id"]},
         {"range": {"count": 2}, "not_null": {"scoring_id": 6}}),
        ({"feature_columns": None, "record_id_column": None},
         {"range": {"count": 2}, "not_null": {"scoring_id": 6}}),
        ({"feature_columns": [], "record_id_column": "scoring_id"}, {"range": {"count": 2}}),
        ({"feature_columns": ["age"]}, {}),
    ],
)
def test_checked_columns(frame, kw, expected):
    cols = [c for c in CONSTRAINTS if c["name"] in ("count", "scoring_id")]
    assert check(cols, frame, **kw) == expected


def test_empty_constraints_add_an_empty_map(frame):
    assert check([], frame) == {}


def reference(frame, columns):
    """The same check with vectorised pandas operations."""
    out = {"range": {}, "allowed_values": {}, "not_null": {}}
    for c in columns:
        s = frame[c["name"]]
        if "range" in c:
            v = pd.to_numeric(s.astype(object), errors="coerce")
            lo, hi = c["range"].get("min", -np.inf), c["range"].get("max", np.inf)
            out["range"][c["name"]] = int(((v < lo) | (v > hi)).sum())
        if "allowed_values" in c:
            out["allowed_values"][c["name"]] = int((~s.isin(c["allowed_values"]) & s.notna()).sum())
        if c.get("not_null"):
            out["not_null"][c["name"]] = int(s.isna().sum())
    return {k: v for k, v in out.items() if v}


def whole(a):
    return np.where(np.isnan(a), 0, a)


@pytest.mark.parametrize(
    "convert, text",
    [
        (None, False),  # one float64 block: strided column buffers
        (lambda a: a, False),
        (lambda a: whole(a).astype(np.int64), False),
        (lambda a: whole(a).astype(np.uint8), False),
        (lambda a: a.astype(np.float32), False),
        (lambda a: pd.array(np.where(np.isnan(a), None, a), dtype="Int64"), False),
        (lambda a: pd.Categorical(a), False),
        (lambda a: np.array([None if np.isnan(v) else int(v) for v in a], dtype=object), False),
        (lambda a: np.array([None if np.isnan(v) else str(int(v)) for v in a], dtype=object), True),
    ],
    ids=["block", "float64", "int64", "uint8", "float32", "Int64", "categorical", "object-int", "object-str"],
)
def test_matches_pandas_on_random_frames(convert, text):
    rng = np.random.default_rng(3)
    raw = rng.integers(0, 9000, (20000, 3)).astype(float)  # many distinct values: identity cache evicts
    raw[rng.random(raw.shape) < 0.05] = np.nan
    names = ["a", "b", "c"]
    if convert is None:
        frame = pd.DataFrame(raw, columns=names)
    else:
        frame = pd.DataFrame({k: convert(raw[:, i]) for i, k in enumerate(names)})
    allowed = [str(v) for v in range(0, 9000, 3)] if text else list(range(0, 9000, 3)) + [0.5]
    columns = [
        {"name": "a", "allowed_values": allowed, "not_null": True},
        {"name": "b", "allowed_values": allowed[:4]},
        {"name": "c", "not_null": True},
    ]
    if not text:
        columns[1]["range"] = {"min": 100, "max": 8000.5}
    got = check(columns, frame)
    assert got == reference(frame, columns)
    assert all(n > 0 for k in ("range", "allowed_values") for n in got.get(k, {}).values())  # not vacuous


# 2**53 + 1 and 2**62 + 1 have no float64 of their own: as doubles they read 2**53 and 2**62
BIG = [2**53 + 1, 2**62 + 1]
BIG_CONSTRAINTS = [
    {"name": "max", "range": {"max": 2**53}},                              # both above
    {"name": "min", "range": {"min": 2**53 + 2, "max": 2**62 + 1}},        # 2**53 + 1 below
    {"name": "out", "allowed_values": [2**53, 2**62]},                     # neither allowed
    {"name": "in", "allowed_values": [2**62 + 1, 2**53 + 1, "x", 0.5], "not_null": True},  # both allowed
]


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.array(BIG, dtype=np.int64),
        lambda: np.array(BIG, dtype=np.uint64),
        lambda: pd.array(BIG + [None], dtype="Int64"),
        lambda: np.array(BIG + [None], dtype=object),
        lambda: pd.Categorical(BIG + [None]),
    ],
    ids=["int64", "uint64", "Int64-null", "object-null", "categorical-null"],
)
def test_integers_compare_exactly(make):
    frame = pd.DataFrame({c["name"]: make() for c in BIG_CONSTRAINTS})
    assert check(BIG_CONSTRAINTS, frame) == {
        "range": {"max": 2, "min": 1},
        "allowed_values": {"out": 2, "in": 0},
        "not_null": {"in": int(frame["in"].isna().sum())},
    }


def test_uint64_compares_exactly_beyond_int64():
    frame = pd.DataFrame({"v": np.array([2**64 - 1, 2**63 + 1, 5], dtype=np.uint64)})
    got = check([{"name": "v", "range": {"min": 6, "max": 2**64 - 2}, "allowed_values": [2**64 - 1, 2**63]}], frame)
    assert got == {"range": {"v": 2}, "allowed_values": {"v": 2}}


@pytest.mark.parametrize(
    "columns, frame, fragment",
    [
        ([{"name": "gone", "not_null": True}], pd.DataFrame({"a": [1]}), "'gone' of the data constraints is not in"),
        ([{"name": "t", "range": {"min": 0}}], pd.DataFrame({"t": pd.to_datetime(["2024-01-01"])}),
         "supports only the 'not_null'"),
        ([{"name": "a", "not_null": True}], pd.DataFrame([[1, 2]], columns=["a", "a"]), "more than once"),
    ],
)
def test_unusable_payload_columns(columns, frame, fragment):
    with pytest.raises(ValueError, match=fragment):
        check(columns, frame)


def test_payload_must_be_pandas(spark):
    with pytest.raises(TypeError, match="pandas DataFrame"):
        check([], spark.createDataFrame([(1,)], ["a"]))


# ---------------------------------------------------------------------------
# Data-drift metric and drift group through Spark

DRIFT_CONSTRAINTS = json.dumps({"columns": [
    {"name": "age", "range": {"min": 18, "max": 65}, "not_null": True},
    {"name": "colour", "allowed_values": ["red", "green"]},
]})


@pytest.fixture
def drift_config():
    return {"configuration": {"drift": {"metrics_configuration": {"data_drift": {}}}}}


@pytest.fixture
def scored(spark):
    rows = [(10.0, "red", "r1"), (30.0, "blue", "r2"), (None, "green", "r3"), (99.0, "blue", "r4")]
    return spark.createDataFrame(rows, "age double, colour string, scoring_id string")


def test_drift_group_result(spark, scored, drift_config, caplog):
    caplog.set_level(logging.INFO)
    evaluator = DriftEvaluator()
    got = evaluator.evaluate(spark, drift_config, scored, data_drift_constraints=DRIFT_CONSTRAINTS)
    assert got == {"drift": {"metrics": {"range": {"age": 2}, "allowed_values": {"colour": 2},
                                         "not_null": {"age": 1}}, "sources": []}}
    messages = [(r.name, json.loads(r.getMessage())["message_details"]) for r in caplog.records
                if r.name in (JUDGE_LOG, METRIC_LOG)]
    assert messages == [
        (JUDGE_LOG, "Drift Measure Family - Initializing"),
        (JUDGE_LOG, "Drift Metric - Evaluating individual drift metrics"),
        (METRIC_LOG, "Data Drift evaluated: " + str(got["drift"]["metrics"])),
    ]
    # a second call builds a new accumulator: counts are not carried over
    assert evaluator.evaluate(spark, drift_config, scored, data_drift_constraints=DRIFT_CONSTRAINTS) == got


def test_column_settings_come_from_the_top_level(spark, scored, drift_config):
    drift_config["feature_columns"] = ["colour"]
    drift_config["configuration"]["feature_columns"] = ["age"]  # not read
    got = DataDriftEvaluator().compute_metrics(spark, drift_config, scored, data_drift_constraints=DRIFT_CONSTRAINTS)
    assert got == {"allowed_values": {"colour": 2}}


@pytest.mark.parametrize("call", ["group", "metric"])
def test_missing_constraints_keyword(spark, scored, drift_config, call):
    run = DriftEvaluator().evaluate if call == "group" else DataDriftEvaluator().compute_metrics
    with pytest.raises(Exception, match="^data_drift_constraints not found in kwargs$") as info:
        run(spark, drift_config, scored, is_job=False)
    assert type(info.value) is Exception


@pytest.mark.parametrize("arrow", ["false", "true"])
def test_long_columns_with_nulls_are_collected_exactly(spark, drift_config, arrow):
    # a long column holding a null reaches pandas as float64 unless collected with care
    frame = spark.createDataFrame([(2**53 + 1, "a", "b"), (2**62 + 1, "c", "d"), (None, None, None)],
                                  "v long, w string, w string")
    constraints = json.dumps({"columns": [
        {"name": "v", "range": {"max": 2**53}, "allowed_values": [2**53 + 1, 2**62], "not_null": True}]})
    before = spark.conf.get("spark.sql.execution.arrow.pyspark.enabled")
    spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", arrow)
    try:
        got = DataDriftEvaluator().compute_metrics(spark, drift_config, frame, data_drift_constraints=constraints)
    finally:
        spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", before)
    assert got == {"range": {"v": 2}, "allowed_values": {"v": 1}, "not_null": {"v": 1}}


@pytest.mark.parametrize("frame", [pd.DataFrame({"age": [1.0]}), None], ids=["pandas", "null"])
def test_only_a_spark_frame_is_taken(spark, drift_config, frame):
    with pytest.raises(AttributeError, match="must be a Spark DataFrame"):
        DataDriftEvaluator().evaluate(spark, drift_config, frame, data_drift_constraints=DRIFT_CONSTRAINTS)


def test_pandas_frame_is_not_collected(spark, drift_config):
    with pytest.raises(AttributeError, match="toPandas"):
        DataDriftEvaluator().evaluate(spark, drift_config, pd.DataFrame({"age": [1.0]}),
                                      data_drift_constraints=DRIFT_CONSTRAINTS)


class FakeMetric:
    def __init__(self, result):
        self.result, self.calls = result, []

    def compute_metrics(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_group_merges_whole_maps_and_passes_arguments(monkeypatch):
    metrics = [FakeMetric({"a": 1, "b": {"x": 1}}), FakeMetric(None), FakeMetric({}), FakeMetric({"c": 3, "a": 9})]
    seen = []
    monkeypatch.setattr(shift_measures_judge, "discover_metrics", lambda cfg, name: seen.append(name) or metrics)
    cfg, request, frame = {"configuration": {}}, {"r": 1}, object()
    got = DriftEvaluator().evaluate("spark", cfg, frame, request, data_drift_constraints="c")
    assert seen == ["drift"]
    assert got == {"drift": {"metrics": {"a": 9, "b": {"x": 1}, "c": 3}, "sources": []}}
    assert list(got["drift"]["metrics"]) == ["a", "b", "c"]
    sources = got["drift"]["sources"]
    for m in metrics:
        ((spark, c, f, r, s), kw), = m.calls
        assert (spark, c, f, r, kw) == ("spark", cfg, frame, request, {"data_drift_constraints": "c"})
        assert s is sources


@pytest.mark.parametrize("bad", [{"configuration": []}, {"evaluation_request": "x"}])
def test_group_argument_kinds(bad):
    args = {"configuration": {}, "evaluation_request": {}} | bad
    with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
        DriftEvaluator().evaluate(None, **args)


def test_drift_group_without_section_fails_in_discovery():
    with pytest.raises(KeyError, match="drift"):
        DriftEvaluator().evaluate(None, {"configuration": {}})


def test_discovery_never_returns_the_drift_group(drift_config):
    assert discover_group_metrics(drift_config) == []
    assert not any(isinstance(g, DriftEvaluator) for g in global_lookup.lookup_all(MeasureFamily))
