"""Fair score transformer: fitting on biased scores, predictions, scoring,
saving, column checks, checkpoint handling and the transformer-fitting job."""
import os
import pickle

import numpy as np
import pytest
from pyspark.ml.linalg import Vectors, VectorUDT
from pyspark.sql.types import ArrayType, DoubleType, IntegerType, LongType, StringType, StructField, StructType

from kestrava.metrics.fairness.transformers.postprocessing import score_equalizer
from kestrava.metrics.fairness.transformers.postprocessing.score_equalizer import ZevFairScoreTransformer
from kestrava.metrics.fairness.transformers.transformer import TransformerFactory

EPS = 0.05
TOL = 1e-4
COLUMNS = {"probabilities": "r", "protected": "a", "label": "y"}
N = 3000


def biased(seed=7):
    """Scores that favour group 1; labels drawn from the scores; a few incomplete rows."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 2, N)
    r = np.where(a == 1, rng.beta(6, 4, N), rng.beta(3, 6, N))
    y = (rng.random(N) < r).astype(int)
    p1 = np.clip(np.where(a == 1, 0.85, 0.15) + rng.normal(0, 0.05, N), 0.01, 0.99).tolist()
    rows = [(i, float(r[i]), int(a[i]), int(y[i]), Vectors.dense([1.0 - a[i], float(a[i])]),
             [1 - p1[i], p1[i]], [[1 - p1[i], p1[i]], [1 - p1[i], p1[i]]], None if i % 10 else "x")
            for i in range(N)]
    rows += [(N, None, 1, 1, Vectors.dense([0.0, 1.0]), [0.5, 0.5], [[0.5, 0.5]] * 2, "x"),
             (N + 1, 0.4, None, 0, None, None, None, "x")]
    return rows


@pytest.fixture(scope="module")
def frame(spark):
    schema = StructType([StructField("id", LongType()), StructField("r", DoubleType()),
                         StructField("a", IntegerType()), StructField("y", IntegerType()),
                         StructField("onehot", VectorUDT()), StructField("prob", ArrayType(DoubleType())),
                         StructField("prob_y", ArrayType(ArrayType(DoubleType()))),
                         StructField("extra", StringType())])
    return spark.createDataFrame(biased(), schema)


def memberships(pdf, column):
    values = pdf[column]
    if column == "a":
        return np.stack([(values == 0).to_numpy(), (values == 1).to_numpy()], axis=1).astype(float)
    def flat(v):
        return v.toArray() if hasattr(v, "toArray") else np.hstack([np.ravel(np.asarray(x, float)) for x in v])
    return np.stack([flat(v) for v in values])


def disparity(criteria, r, q, weights, split=False):
    """Largest gap between a group's (score-weighted for MEO) mean transformed score and the overall one."""
    k = weights.shape[1] // 2 if split else weights.shape[1]
    blocks = [(np.ones_like(r), weights)] if criteria == "MSP" else \
        [(1 - r, weights[:, :k] if split else weights), (r, weights[:, k:] if split else weights)]
    worst = 0.0
    for rho, w in blocks:
        overall = (rho * q).sum() / rho.sum()
        for j in range(w.shape[1]):
            g = rho * w[:, j]
            worst = max(worst, abs((g * q).sum() / g.sum() - overall))
    return worst


@pytest.mark.parametrize("criteria, protected, probabilistic", [
    ("MSP", "a", False), ("MEO", "a", False), ("MSP", "onehot", False),
    ("MSP", "prob", True), ("MEO", "prob", True), ("MEO", "prob_y", True),
])
def test_fit_bounds_the_disparity(spark, frame, tmp_path, criteria, protected, probabilistic):
    columns = {"probabilities": "r", "protected": protected}
    transformer = ZevFairScoreTransformer(EPS, criteria, Aprobabilistic=probabilistic)
    assert transformer.fit(spark, frame, columns, checkpoint_dir=str(tmp_path)) is transformer
    out = transformer.predict_proba(spark, frame, columns).toPandas()
    assert list(out.columns) == ["r", protected, "r_transformed"] and len(out) == N
    r, q, w = out["r"].to_numpy(), out["r_transformed"].to_numpy(), memberships(out, protected)
    split = protected == "prob_y"
    assert disparity(criteria, r, r, w, split) > 1.5 * EPS
    assert disparity(criteria, r, q, w, split) <= EPS + TOL
    assert ((q >= 0) & (q <= 1)).all() and transformer.score_equalizer.converged_


def test_predictions_score_and_pickle(spark, frame, tmp_path):
    transformer = ZevFairScoreTransformer(EPS, "MSP").fit(spark, frame, COLUMNS, str(tmp_path))
    predicted = transformer.predict(spark, frame, COLUMNS, keep_cols=["y", "id"]).toPandas()
    assert list(predicted.columns) == ["r", "a", "y", "id", "r_transformed_predictions"]
    labels = predicted["r_transformed_predictions"]
    assert set(labels) == {0, 1} and labels.dtype.kind == "i"
    scores = transformer.predict_proba(spark, frame, COLUMNS, ["id"]).toPandas().set_index("id")["r_transformed"]
    assert (labels.to_numpy() == (scores.loc[predicted["id"]].to_numpy() >= 0.7)).mean() < 1  # cutoff matters
    assert (labels.to_numpy() == (scores.loc[predicted["id"]].to_numpy() >= 0.5)).all()
    assert transformer.score(spark, frame, COLUMNS) == pytest.approx((labels == predicted["y"]).mean(), abs=1e-12)

    loaded = pickle.loads(pickle.dumps(transformer))
    assert list(vars(loaded)) == ["score_equalizer"]
    assert all(type(v).__module__ == "builtins" for v in vars(loaded.score_equalizer).values())
    again = loaded.predict(spark, frame, COLUMNS, keep_cols=["id"]).toPandas()
    assert again["r_transformed_predictions"].tolist() == labels.tolist()


class Recorder:
    """Stands in for the toolkit object: records what the transformer hands over."""
    def __init__(self):
        self.calls = []

    def _record(self, name, df, *args):
        self.calls.append((name, df.toPandas(), args))
        return name

    def fit(self, df, *args):
        return self._record("fit", df, *args)

    def predict(self, df, *args):
        return self._record("predict", df, *args)

    def predict_proba(self, df, *args):
        return self._record("predict_proba", df, *args)

    def score(self, df, *args):
        return self._record("score", df, *args)


def test_toolkit_receives_validated_frames(spark, frame, tmp_path):
    transformer = ZevFairScoreTransformer(EPS, "MSP")
    recorder = transformer.score_equalizer = Recorder()
    assert transformer.fit(spark, frame, COLUMNS, str(tmp_path)) is transformer
    transformer.predict(spark, frame, COLUMNS)
    transformer.predict(spark, frame, COLUMNS, None, 1)
    transformer.predict_proba(spark, frame, COLUMNS)
    assert transformer.score(spark, frame, COLUMNS, cutoff=1) == "score"
    (_, fitted, fit_args), first, second, proba, (_, scored, score_args) = recorder.calls
    assert fit_args == ("r", "a") and len(fitted) == N and fitted["extra"].isna().sum() == N - N // 10
    assert first[2][:3] == ("r", "a", []) and first[2][3] == 0.5
    assert second[2][2] is None and type(second[2][3]) is float and second[2][3] == 1.0
    assert score_args == ("r", "a", "y", 1.0)
    # shared defaults: one list per operation, handed over as they are
    assert proba[2][2] == [] and proba[2][2] is not first[2][2]
    transformer.predict(spark, frame, COLUMNS)
    assert recorder.calls[-1][2][2] is first[2][2]


def two_groups_rows(seed=3, n=400):
    """Groups m and z with biased scores; one record without a group, one with a NaN score."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        group = "m" if i % 2 else "z"
        r = float(np.clip(rng.beta(6, 4) if group == "m" else rng.beta(3, 6), 0.01, 0.99))
        rows.append((i, r, group, int(rng.random() < r)))
    return rows + [(n, 0.5, None, 1), (n + 1, float("nan"), "m", 0)]


TWO_GROUPS = "id long, r double, a string, y int"


@pytest.fixture(scope="module")
def two_groups(spark):
    return spark.createDataFrame(two_groups_rows(), TWO_GROUPS)


@pytest.fixture(scope="module")
def fitted_mz(spark, two_groups, tmp_path_factory):
    return ZevFairScoreTransformer(EPS, "MSP").fit(spark, two_groups, COLUMNS, str(tmp_path_factory.mktemp("mz")))


@pytest.mark.parametrize("operation", ["predict_proba", "predict", "score"])
def test_unseen_groups_are_refused(spark, fitted_mz, operation):
    rows = [(0.3, "m", 1), (0.3, "z", 0), (0.3, "zz_new", 1), (0.3, "a_new", 0), (0.6, "a_new", 1), (0.3, None, 1)]
    df = spark.createDataFrame(rows, "r double, a string, y int")
    with pytest.raises(ValueError) as info:
        getattr(fitted_mz, operation)(spark, df, COLUMNS)
    assert str(info.value).startswith(
        "The protected column 'a' holds 2 values that the transformer was not fitted on: 'a_new', 'zz_new'.")


def test_unseen_groups_named_up_to_ten(spark, two_groups):
    toolkit = ZevFairScoreTransformer(EPS, "MEO").score_equalizer
    toolkit.fit(two_groups.dropna(), "r", "a")
    df = spark.createDataFrame([(0.3, "m")] + [(0.3, f"n{i:02d}") for i in range(13)], "r double, a string")
    with pytest.raises(ValueError) as info:
        toolkit.predict_proba(df, "r", "a", [])
    named = ", ".join(f"'n{i:02d}'" for i in range(10))
    assert f"holds 13 values that the transformer was not fitted on: {named}, and 3 more." in str(info.value)


@pytest.mark.parametrize("schema, values, unseen", [
    ("a long", [0, 1], None),
    ("a double", [0.0, 1.0], None),   # compared as the transformation compares them: 1.0 is group 1
    ("a int", [0, 1, 5, 2, 5], "2 values that the transformer was not fitted on: 2, 5."),
    ("a double", [1.0, 0.5], "1 value that the transformer was not fitted on: 0.5."),
])
def test_groups_read_as_the_transformation_reads_them(spark, frame, tmp_path, schema, values, unseen):
    transformer = ZevFairScoreTransformer(EPS, "MSP").fit(spark, frame, COLUMNS, str(tmp_path))
    df = spark.createDataFrame([(0.3, v) for v in values], "r double, " + schema)
    if unseen is None:
        assert transformer.predict_proba(spark, df, COLUMNS).count() == len(values)
        return
    with pytest.raises(ValueError, match=unseen.replace(".", r"\.")):
        transformer.predict_proba(spark, df, COLUMNS)


def test_records_left_out_are_not_refused(spark, fitted_mz):
    """Nulls are dropped by the transformer; a score outside [0, 1] gets no transformed score whatever its group."""
    known = [(1, 0.3, "m"), (2, 0.3, "z")]
    expected = fitted_mz.predict_proba(spark, spark.createDataFrame(known, "id long, r double, a string"),
                                       COLUMNS, ["id"]).toPandas()
    df = spark.createDataFrame(known + [(3, 0.3, None), (4, 1.5, "a_new")], "id long, r double, a string")
    out = fitted_mz.predict_proba(spark, df, COLUMNS, ["id"]).toPandas()
    assert out.iloc[:2].equals(expected) and out["id"].tolist() == [1, 2, 4] and np.isnan(out["r_transformed"][2])
    assert fitted_mz.score_equalizer.predict_proba(df, "r", "a", ["id"]).count() == 4  # the toolkit keeps the null


@pytest.mark.parametrize("names", [
    {"r": "p.score", "a": "a"},
    {"r": "r", "a": "grp`x"},
    {"r": "p.s`c", "a": "g.r`p", "y": "y.l", "id": "`id`"},
])
def test_column_names_taken_literally(spark, two_groups, fitted_mz, tmp_path, names):
    renamed = two_groups.toDF(*[names.get(c, c) for c in two_groups.columns])
    columns = {"probabilities": names["r"], "protected": names["a"], "label": names.get("y", "y")}
    keep = [names.get("id", "id")]
    transformer = ZevFairScoreTransformer(EPS, "MSP").fit(spark, renamed, columns, str(tmp_path))
    assert transformer.score_equalizer.lambda_ == fitted_mz.score_equalizer.lambda_
    plain_proba = fitted_mz.predict_proba(spark, two_groups, COLUMNS, ["id"]).toPandas()
    proba = transformer.predict_proba(spark, renamed, columns, keep).toPandas()
    assert proba.to_numpy().tolist() == plain_proba.to_numpy().tolist() and len(proba) == len(two_groups_rows()) - 2
    assert list(proba.columns) == [names["r"], names["a"], keep[0], names["r"] + "_transformed"]
    plain = fitted_mz.predict(spark, two_groups, COLUMNS, ["id"]).toPandas()
    assert transformer.predict(spark, renamed, columns, keep).toPandas().to_numpy().tolist() == \
        plain.to_numpy().tolist()
    assert transformer.score(spark, renamed, columns) == fitted_mz.score(spark, two_groups, COLUMNS)


def derived(mapping):
    return type("Derived", (dict,), {})(mapping)


COLUMNS_MSG = "\nColumns definition for [probabilities, protected] is required.\n"


@pytest.mark.parametrize("operation, args, kwargs, error, message", [
    ("fit", ({"probabilities": "r"},), {}, "ArgumentsError", COLUMNS_MSG),
    ("predict", ({"probabilities": "r", "protected": None},), {}, "ArgumentsError", COLUMNS_MSG),
    ("predict_proba", ({"protected": "a", "label": "y"},), {}, "ArgumentsError", COLUMNS_MSG),
    ("score", ({"probabilities": "r", "protected": "a"},), {}, "ArgumentsError",
     "\nColumns definition for [probabilities, protected, label] is required.\n"),
    ("fit", ({"probabilities": "", "protected": "a"},), {}, "ArgumentsError", "\nColumn  not found in DataFrame.\n"),
    ("predict", ({"probabilities": "R", "protected": "A"},), {}, "ArgumentsError", "\nColumn R not found in DataFrame.\n"),
    ("predict_proba", ({"probabilities": "r", "protected": 5},), {}, "ArgumentsError",
     "\nColumn 5 not found in DataFrame.\n"),
    ("score", ({"probabilities": "r", "protected": "onehot.size", "label": "y"},), {}, "ArgumentsError",
     "\nColumn onehot.size not found in DataFrame.\n"),
    ("fit", (derived(COLUMNS),), {}, "TypeError", "Argument 'columns' has incorrect type (expected dict, got Derived)"),
    ("fit", (COLUMNS, 5), {}, "TypeError", "Argument 'checkpoint_dir' has incorrect type (expected str, got int)"),
    ("predict", (COLUMNS, ("y",)), {}, "TypeError", "Argument 'keep_cols' has incorrect type (expected list, got tuple)"),
    ("score", ([],), {"cutoff": "high"}, "TypeError", "must be real number, not str"),
    ("predict", (None,), {}, "AttributeError", "'NoneType' object has no attribute 'get'"),
    ("predict_proba", (COLUMNS,), {"cutoff": 0.5}, "TypeError", None),
    ("score", (COLUMNS,), {"keep_cols": []}, "TypeError", None),
    ("fit", (COLUMNS,), {"epochs": 3}, "TypeError", None),
])
def test_argument_errors(spark, frame, tmp_path, operation, args, kwargs, error, message):
    transformer = ZevFairScoreTransformer(EPS, "MSP")
    if operation == "fit" and len(args) == 1:
        kwargs = dict(kwargs, checkpoint_dir=str(tmp_path)) if "epochs" not in kwargs else kwargs
    with pytest.raises(Exception) as info:
        getattr(transformer, operation)(spark, frame, *args, **kwargs)
    assert type(info.value).__name__ == error
    if message is not None:
        assert str(info.value) == message
    if error == "ArgumentsError":
        assert isinstance(info.value, ValueError)


def spark_folder(spark):
    return spark.sparkContext.getCheckpointDir().replace("file:", "")


def test_checkpoint_folder_removed_given_directory_kept(spark, frame, tmp_path):
    (tmp_path / "keep.txt").write_text("mine")
    columns = {"probabilities": "r", "protected": "prob"}
    ZevFairScoreTransformer(EPS, "MSP", Aprobabilistic=True).fit(spark, frame, columns, checkpoint_dir=str(tmp_path))
    assert spark_folder(spark).startswith(str(tmp_path) + "/")
    assert sorted(os.listdir(tmp_path)) == ["keep.txt"]


@pytest.mark.parametrize("checkpoint_dir", [None, ""])
def test_default_checkpoint_directory(spark, frame, checkpoint_dir):
    ZevFairScoreTransformer(EPS, "MSP").fit(spark, frame, COLUMNS, checkpoint_dir)
    folder = spark_folder(spark)
    assert os.path.dirname(folder) == "/tmp/sparkCheckpoints" and not os.path.exists(folder)


def test_failed_fit_keeps_checkpoint_folder(spark, frame, tmp_path):
    with pytest.raises(ValueError):
        ZevFairScoreTransformer(EPS, "MSP").fit(spark, frame, {"probabilities": "r", "protected": "b"}, str(tmp_path))
    assert os.path.isdir(spark_folder(spark)) and spark_folder(spark).startswith(str(tmp_path))


@pytest.mark.parametrize("criteria, rows, schema", [
    ("MSP", [(0.2, [[0.5, 0.5], [0.5, 0.5]])], "r double, a array<array<double>>"),   # per-outcome form is for MEO
    ("MEO", [(0.2, [[0.5, 0.5], [0.5]])], "r double, a array<array<double>>"),        # blocks of unequal length
    ("MEO", [(0.2, [0.5, 0.5]), (0.3, [1.0])], "r double, a array<double>"),          # vectors of two lengths
    ("MSP", [(0.2, 1)], "r double, a int"),                                           # values, not probabilities
    ("MSP", [(1.2, [0.5, 0.5])], "r double, a array<double>"),                        # a score above 1
])
def test_group_probability_shapes(spark, criteria, rows, schema):
    transformer = ZevFairScoreTransformer(EPS, criteria, Aprobabilistic=True)
    with pytest.raises(ValueError):
        transformer.score_equalizer.fit(spark.createDataFrame(rows, schema), "r", "a")
    assert transformer.score_equalizer.mode_ is None


@pytest.mark.parametrize("parameters, error", [
    ({"epsilon": 0.1, "criteria": "MSP"}, None),
    ({"epsilon": 0.1}, TypeError),
    ({"epsilon": 0.1, "criteria": "MSP", "seed": 1}, TypeError),
    ({"epsilon": -1, "criteria": "MSP"}, ValueError),
    ({"epsilon": 0.1, "criteria": "parity"}, ValueError),
])
def test_factory_construction(parameters, error):
    if error:
        with pytest.raises(error):
            TransformerFactory.create("ZEVFairScoreTransformer", **parameters)
        return
    transformer = TransformerFactory.create("ZEVFairScoreTransformer", **parameters)
    assert type(transformer) is ZevFairScoreTransformer
    toolkit = transformer.score_equalizer
    assert type(toolkit.iterMax) is float and toolkit.iterMax == 1000.0 and toolkit.Aprobabilistic is False


def test_train_adjuster_task_fits_and_saves(spark, frame, tmp_path):
    tasks = pytest.importorskip("kestrava.core.train_adjuster_task",
                                reason="the transformer-fitting job module is not built yet")
    spark.sql("CREATE DATABASE IF NOT EXISTS kv_fairness_test")
    frame.select("id", "r", "a", "y").write.mode("overwrite").saveAsTable("kv_fairness_test.biased")
    arguments = {
        "metric_configuration": {"transformer": {"name": "ZevFairScoreTransformer",
                                                 "parameters": {"epsilon": EPS, "criteria": "MSP"},
                                                 "columns": {"probabilities": "r", "protected": "a"}}},
        "tables": [{"type": "training", "db": "kv_fairness_test", "table": "biased", "num_partitions": 2}],
        "output_file_path": str(tmp_path),
    }
    tasks.TrainAdjusterTask(arguments, spark=spark).run_job()
    with open(tmp_path / "transformer.pkl", "rb") as f:
        fitted = pickle.load(f)
    assert type(fitted) is ZevFairScoreTransformer
    out = fitted.predict_proba(spark, frame, COLUMNS).toPandas()
    r, q = out["r"].to_numpy(), out["r_transformed"].to_numpy()
    assert disparity("MSP", r, q, memberships(out, "a")) <= EPS + TOL
    # the checkpoint directory given to the transformer stays; Spark's folder in it is gone
    assert os.listdir(tmp_path / "sparkCheckpoints") == []
