"""SHAP metric: driver mode, job mode on local Spark, settings and the shipped files."""
import base64
import json
import logging
import pickle
import textwrap
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from kestrava.common.utils.constants import ExplainabilityMetricType
from kestrava.metrics.explainability.explainers.shap.coalition_forester import CoalitionForester
from kestrava.metrics.explainability.explainers.shap.coalition_sampler import CoalitionSampler
from kestrava.metrics.explainability.impl import coalition_measure
from kestrava.metrics.explainability.impl.coalition_measure import CoalitionMeasure
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning")

FEATURES = ["a", "b", "c"]
METHODS = ["mean_abs", "max_abs"]
MODULE = "metric_model"

# the user model module shipped in job mode
MODEL_SOURCE = textwrap.dedent(
    f"""
    import pickle

    FEATURES = {FEATURES!r}


    class Model:
        def __init__(self, path):
            with open(path, "rb") as handle:
                self.model = pickle.load(handle)

        def scoring_fn(self, frame):
            probabilities = self.model.predict_proba(frame[FEATURES].to_numpy())
            return probabilities.argmax(axis=1), probabilities
    """
)


class LocalModel:
    """The shipped module's Model, for driver-mode calls."""

    def __init__(self, model):
        self.model = model

    def scoring_fn(self, frame):
        probabilities = self.model.predict_proba(frame[FEATURES].to_numpy())
        return probabilities.argmax(axis=1), probabilities


def scored_frame(rows, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, len(FEATURES))), columns=FEATURES)
    frame.insert(0, "id", [f"r{i}" for i in range(rows)])
    frame["label"] = (frame["a"] + frame["b"] > 0).astype(int)
    return frame


@pytest.fixture(scope="module")
def tree_model():
    train = scored_frame(200, seed=1)
    return DecisionTreeClassifier(max_depth=3, random_state=0).fit(train[FEATURES].to_numpy(), train["label"])


@pytest.fixture(scope="module")
def data_folder(tmp_path_factory, tree_model):
    folder = tmp_path_factory.mktemp("shap_data")
    (folder / f"{MODULE}.py").write_text(MODEL_SOURCE)
    (folder / f"{MODULE}.pkl").write_bytes(pickle.dumps(tree_model))
    scored_frame(20, seed=2)[FEATURES].to_csv(folder / "metric_background.csv", index=False)
    return folder


@pytest.fixture(scope="module")
def background(data_folder):
    return pd.read_csv(data_folder / "metric_background.csv")


@pytest.fixture(scope="module")
def records():
    return scored_frame(30, seed=3)


def configuration(shap, record_id_column="id", metrics=None):
    return {
        "configuration": {
            "problem_type": "binary",
            "feature_columns": list(FEATURES),
            "record_id_column": record_id_column,
            "label_column": "label",
            "explainability": {"metrics_configuration": {"shap": shap} if metrics is None else metrics},
        }
    }


def job_settings(algorithm, **extra):
    return {"algorithm": algorithm, "background_samples": "metric_background.csv", "model_class": f"{MODULE}.py",
            "model_file": f"{MODULE}.pkl", "aggregation_methods": METHODS} | extra


def direct_response(algorithm, data, tree_model, background, record_id_column="id"):
    config = ExplainConfig.load(configuration({"algorithm": algorithm, "aggregation_methods": METHODS},
                                              record_id_column))
    config.metric_types = ["shap"]
    if algorithm == "kernel":
        config.training_data = background
        return CoalitionSampler(explain_config=config).explain(data=data, scoring_fn=LocalModel(tree_model).scoring_fn)
    return CoalitionForester(explain_config=config).explain(data=data, model=tree_model)


def decode(row):
    return json.loads(base64.b64decode(bytes(row["explanation"])))


def assert_close(got, expected):
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            assert_close(got[key], expected[key])
    elif isinstance(expected, (list, tuple)) and expected and not isinstance(expected[0], (int, float)):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_close(g, e)
    elif isinstance(expected, (str, type(None))):
        assert got == expected
    else:
        assert got == pytest.approx(expected, rel=1e-9, abs=1e-12)


def messages(caplog):
    return [json.loads(r.getMessage())["message_details"] for r in caplog.records if r.name == coalition_measure.__name__]


# ------------------------------------------------------------------ both modes on Spark


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
@pytest.mark.parametrize("as_spark", [False, True], ids=["pandas", "spark"])
def test_driver_mode_returns_the_explainer_response(spark, algorithm, as_spark, records, tree_model, background):
    frame = spark.createDataFrame(records) if as_spark else records
    got = CoalitionMeasure().evaluate(
        spark, configuration({"algorithm": algorithm, "aggregation_methods": METHODS}), frame,
        scoring_fn=LocalModel(tree_model).scoring_fn, model=tree_model, training_data=background)
    assert list(got) == ["shap"]
    assert got["shap"]["record_ids"] == list(records["id"])
    assert_close(got["shap"], direct_response(algorithm, records, tree_model, background))


def test_driver_mode_leaves_the_callers_frame_as_it_was(spark, records, tree_model):
    frame = records.assign(grade=np.arange(len(records)) % 4)
    before = frame.copy(deep=True)
    settings = configuration({"algorithm": "tree"})
    settings["configuration"]["categorical_columns"] = ["grade"]
    CoalitionMeasure().evaluate(spark, settings, frame, model=tree_model)
    pd.testing.assert_frame_equal(frame, before)
    assert frame["grade"].mean() == before["grade"].mean()


@pytest.mark.parametrize(
    "algorithm, record_id_column, chunk",
    [("kernel", "id", 7), ("kernel", None, None), ("tree", "id", 7), ("tree", "", None)],
    ids=["kernel-chunked", "kernel-whole-partitions", "tree", "tree-empty-id-name"],
)
def test_job_mode_explains_on_executors(spark, algorithm, record_id_column, chunk, records, tree_model, background,
                                        data_folder):
    frame = spark.createDataFrame(records).repartition(3)
    settings = job_settings(algorithm, **({"data_chunk_size": chunk} if chunk else {}))
    got = CoalitionMeasure().evaluate(spark, configuration(settings, record_id_column), frame,
                                      is_job=True, data_file_path=str(data_folder))
    entry = got["shap"]
    assert list(got) == ["shap"] and list(entry) == ["explanations", "global_explanation"]
    accumulator = entry["global_explanation"]
    # lazy: nothing explained before an action runs
    assert accumulator.value == {"total_records": 0, "mean_abs": [], "max_abs": []}
    fields = ["created_at", "explanation", "explanation_type"] + (["record_id"] if record_id_column else [])
    assert entry["explanations"].columns == fields

    assert entry["explanations"].count() == len(records)
    merged = accumulator.value
    assert list(merged) == ["total_records", "mean_abs", "max_abs"]
    assert merged["total_records"] == len(records)
    expected = direct_response(algorithm, records, tree_model, background, record_id_column)
    assert_close(merged["mean_abs"], expected["global_explanation"]["mean_abs"])
    assert merged["max_abs"] == expected["global_explanation"]["max_abs"]

    rows = entry["explanations"].collect()
    assert {r["explanation_type"] for r in rows} == {"shap"}
    if record_id_column:
        by_id = {r["record_id"]: decode(r) for r in rows}
        for rid, local in zip(records["id"], expected["explanations"]):
            assert_close(by_id[rid], local)
    # a second action explains and adds again
    assert accumulator.value["total_records"] == 2 * len(records)


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
@pytest.mark.parametrize("mode", ["pandas", "spark", "job"])
def test_empty_frame_gives_the_empty_result_in_both_modes(spark, algorithm, mode, records, tree_model, background,
                                                          data_folder):
    if mode == "job":
        got = CoalitionMeasure().evaluate(spark, configuration(job_settings(algorithm)),
                                          spark.createDataFrame(records).limit(0),
                                          is_job=True, data_file_path=str(data_folder))
        assert got["shap"]["explanations"].count() == 0
        glob = got["shap"]["global_explanation"].value
    else:
        frame = records.iloc[:0] if mode == "pandas" else spark.createDataFrame(records).limit(0)
        got = CoalitionMeasure().evaluate(
            spark, configuration({"algorithm": algorithm, "aggregation_methods": METHODS}), frame,
            scoring_fn=LocalModel(tree_model).scoring_fn, model=tree_model, training_data=background)
        assert list(got["shap"]) == ["explanations", "global_explanation"]
        assert got["shap"]["explanations"] == []
        glob = got["shap"]["global_explanation"]
        assert (glob["feature_names"], glob["class_names"]) == (FEATURES, None)
    # the value job mode's accumulator holds for no records
    assert {key: glob[key] for key in ["total_records", *METHODS]} == {"total_records": 0, "mean_abs": [],
                                                                       "max_abs": []}


def test_job_mode_scoring_result_error_names_the_pair(spark, records, tree_model, tmp_path):
    # own file and module names: a shipped name cannot be shipped again with other contents
    module = "probabilities_only_model"
    source = MODEL_SOURCE.replace("return probabilities.argmax(axis=1), probabilities", "return probabilities")
    assert source != MODEL_SOURCE
    (tmp_path / f"{module}.py").write_text(source)
    (tmp_path / f"{module}.pkl").write_bytes(pickle.dumps(tree_model))
    scored_frame(20, seed=2)[FEATURES].to_csv(tmp_path / f"{module}.csv", index=False)
    settings = job_settings("kernel", background_samples=f"{module}.csv", model_class=f"{module}.py",
                            model_file=f"{module}.pkl")
    got = CoalitionMeasure().evaluate(spark, configuration(settings), spark.createDataFrame(records),
                                      is_job=True, data_file_path=str(tmp_path))
    with pytest.raises(Exception, match=r"scoring_fn must return \(predictions, probabilities\): too many values"):
        got["shap"]["explanations"].collect()


# ------------------------------------------------------------------ mode, algorithm and argument checks


class Reached(Exception):
    pass


@pytest.fixture
def patched_paths(monkeypatch):
    """Replaces both mode paths by recorders."""
    seen = {}

    def job(self, **kwargs):
        raise Reached("job")

    def driver(self, **kwargs):
        seen.update(kwargs)
        return "response"

    monkeypatch.setattr(CoalitionMeasure, "_CoalitionMeasure__get_training_data_and_model", job)
    monkeypatch.setattr(CoalitionMeasure, "_CoalitionMeasure__get_explanations_response", driver)
    return seen


@pytest.mark.parametrize(
    "kwargs, job",
    [({"is_job": True}, True), ({"is_job": "yes"}, True), ({"is_job": 2}, True),
     ({"is_job": False}, False), ({"is_job": 0}, False), ({"is_job": ""}, False), ({"is_job": None}, False), ({}, False)],
)
def test_is_job_truth_selects_the_mode(patched_paths, kwargs, job):
    call = lambda: CoalitionMeasure().evaluate(None, configuration({"algorithm": "tree"}), pd.DataFrame(), **kwargs)
    if job:
        with pytest.raises(Reached):
            call()
    else:
        assert call() == {"shap": "response"}


def test_driver_mode_hands_on_config_data_and_keywords(patched_paths):
    frame = pd.DataFrame({"a": [1]})
    metrics = {"lime": {}, "shap": {"algorithm": "kernel"}}
    CoalitionMeasure().evaluate(None, configuration(None, metrics=metrics), frame, scoring_fn="fn")
    config = patched_paths["config"]
    assert config.metric_types == [ExplainabilityMetricType.SHAP]
    assert config.training_data is None
    assert patched_paths["data"] is frame
    assert patched_paths["kwargs"] == {"scoring_fn": "fn"}


@pytest.mark.parametrize(
    "metrics, error, text",
    [
        ({"shap": {"algorithm": "Kernel"}}, ValueError,
         "The shap algorithm value Kernel is invalid. Valid values are ['kernel', 'tree']"),
        ({"shap": {"nsamples": 10}}, ValueError,
         "The shap algorithm value None is invalid. Valid values are ['kernel', 'tree']"),
        ({"lime": {}}, AttributeError, "'NoneType' object has no attribute 'get'"),
    ],
    ids=["letter-case", "missing", "no-shap-settings"],
)
def test_algorithm_checks_after_the_log_record(caplog, metrics, error, text):
    caplog.set_level(logging.INFO)
    with pytest.raises(error) as raised:
        CoalitionMeasure().evaluate(None, configuration(None, metrics=metrics), pd.DataFrame())
    assert str(raised.value) == text
    assert messages(caplog) == ["Evaluating coalition measure"]


@pytest.mark.parametrize("args", [{"sources": {}}, {"evaluation_request": []}, {"configuration": [1]}])
def test_declared_kinds_fail_before_logging(caplog, args):
    caplog.set_level(logging.INFO)
    call = {"configuration": configuration({"algorithm": "tree"})} | args
    with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
        CoalitionMeasure().evaluate(None, data_frame=pd.DataFrame(), **call)
    assert messages(caplog) == []


def test_names_and_registration():
    from kestrava.core.metric import Metric
    from tessaly.lookup import global_lookup

    metric = CoalitionMeasure()
    assert (metric.get_measure_family_type(), metric.get_metric_type()) == ("explainability", "shap")
    assert any(type(m) is CoalitionMeasure for m in global_lookup.lookup_all(Metric))


# ------------------------------------------------------------------ job-mode files and engine set-up


class FakeContext:
    def __init__(self):
        self.calls = []

    def addFile(self, path):
        self.calls.append(("addFile", path))

    def addPyFile(self, path):
        self.calls.append(("addPyFile", path))

    def accumulator(self, value, param):
        self.calls.append(("accumulator", type(param).__name__))
        return types.SimpleNamespace(value=value)


@pytest.fixture
def fake_job(monkeypatch, tmp_path):
    """A Spark stand-in whose shipped files resolve into tmp_path and whose imports are recorded."""
    spark = types.SimpleNamespace(sparkContext=FakeContext())
    pd.DataFrame({"a": [1.0, 2.0]}).to_csv(tmp_path / "bg.csv", index=False)
    imported = []

    class Model:
        def __init__(self, path):
            self.path, self.scoring_fn, self.model = path, "score", "tree"

    def fake_import(name, fromlist=()):
        imported.append((name, list(fromlist)))
        return types.SimpleNamespace(Model=Model)

    monkeypatch.setattr(coalition_measure, "SparkFiles", types.SimpleNamespace(get=lambda n: str(tmp_path / n)))
    monkeypatch.setattr(coalition_measure, "__import__", fake_import, raising=False)
    spark.imported = imported
    return spark


def training_data_and_model(spark, parameters, folder="/data"):
    return CoalitionMeasure()._CoalitionMeasure__get_training_data_and_model(
        spark=spark, parameters=parameters, data_file_path=folder)


@pytest.mark.parametrize(
    "model_class, module",
    [("m.py", "m"), ("m", "m"), ("m.py.py", "m.py"), ("my.pyfile.py", "my.pyfile")],
)
def test_model_module_name_strips_a_trailing_py(fake_job, model_class, module):
    training, model = training_data_and_model(fake_job, {"model_class": model_class, "model_file": "m.bin",
                                                         "background_samples": "bg.csv"})
    assert fake_job.imported == [(module, ["Model"])]
    assert fake_job.sparkContext.calls == [("addFile", "/data/bg.csv"), ("addPyFile", f"/data/{model_class}"),
                                           ("addFile", "/data/m.bin")]
    assert model.path.endswith("/m.bin") and training.to_dict("list") == {"a": [1.0, 2.0]}


@pytest.mark.parametrize(
    "parameters",
    [{"model_class": "m.py"}, {"model_file": "m.bin"}, {"model_class": "", "model_file": "m.bin"}, {}],
    ids=["no-file", "no-module", "empty-module", "nothing"],
)
def test_without_both_model_names_nothing_is_shipped(fake_job, parameters):
    assert training_data_and_model(fake_job, parameters) == (None, None)
    assert fake_job.sparkContext.calls == [] and fake_job.imported == []


def test_folder_text_of_null_is_used_as_given(fake_job):
    training_data_and_model(fake_job, {"model_class": "m.py", "model_file": "m.bin"}, folder=None)
    assert fake_job.sparkContext.calls[0] == ("addPyFile", "None/m.py")


@pytest.mark.parametrize("key", ["model_class", "model_file", "background_samples"])
@pytest.mark.parametrize("name", ["../m.py", "sub/m.py", "/abs/m.py", "..", ".", "a\\b.py", 3])
def test_file_settings_must_be_plain_names(fake_job, key, name):
    parameters = {"model_class": "m.py", "model_file": "m.bin", "background_samples": "bg.csv", key: name}
    with pytest.raises(ValueError, match=f"The shap setting '{key}' must be the plain name of a file"):
        training_data_and_model(fake_job, parameters)
    assert fake_job.sparkContext.calls == [] and fake_job.imported == []


def compute_explanation(spark, algorithm, shap, model=None, training_data=None):
    config = ExplainConfig.load(configuration(shap))
    engine = CoalitionMeasure()._CoalitionMeasure__get_compute_explanation(
        spark=spark, shap_algo=coalition_measure.ShapAlgorithm(algorithm), config=config, df_columns=["a"],
        training_data=training_data, model=model or types.SimpleNamespace(scoring_fn="score", model="tree"))
    return config, engine


@pytest.mark.parametrize(
    "methods, initial",
    [
        (None, {"total_records": 0, "mean_abs": []}),
        ([], {"total_records": 0, "mean_abs": []}),
        (["max_abs", "mean_sq"], {"total_records": 0, "max_abs": [], "mean_sq": []}),
        (["mean_sq", "mean_sq"], {"total_records": 0, "mean_sq": []}),
    ],
)
def test_accumulator_initial_value(fake_job, methods, initial):
    _, engine = compute_explanation(fake_job, "kernel", {"algorithm": "kernel", "aggregation_methods": methods})
    assert engine.accumulator.value == initial and list(engine.accumulator.value) == list(initial)
    assert fake_job.sparkContext.calls == [("accumulator", "CoalitionMeasureAccumulator")]


def test_non_text_aggregation_method_fails(fake_job):
    with pytest.raises(TypeError):
        compute_explanation(fake_job, "kernel", {"algorithm": "kernel", "aggregation_methods": ["mean_abs", 1]})


@pytest.mark.parametrize(
    "algorithm, shap, chunk, explainer, kwargs",
    [
        ("kernel", {}, None, CoalitionSampler, {"scoring_fn": "score"}),
        ("kernel", {"data_chunk_size": 5}, 5, CoalitionSampler, {"scoring_fn": "score"}),
        ("tree", {"data_chunk_size": 5}, 10000, CoalitionForester, {"model": "tree"}),
    ],
)
def test_engine_set_up(fake_job, algorithm, shap, chunk, explainer, kwargs):
    training = pd.DataFrame({"a": [1.0]})
    config, engine = compute_explanation(fake_job, algorithm, {"algorithm": algorithm} | shap, training_data=training)
    assert config.training_data is training and engine.config is config
    assert type(engine.explainer) is explainer and engine.explainer.config is config
    assert (engine.columns, engine.data_chunk_size, engine.kwargs) == (["a"], chunk, kwargs)


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
def test_missing_model_object_fails_after_the_accumulator(fake_job, algorithm):
    with pytest.raises(AttributeError):
        CoalitionMeasure()._CoalitionMeasure__get_compute_explanation(
            spark=fake_job, shap_algo=coalition_measure.ShapAlgorithm(algorithm),
            config=ExplainConfig.load(configuration({})), df_columns=["a"], training_data=None, model=None)
    assert fake_job.sparkContext.calls == [("accumulator", "CoalitionMeasureAccumulator")]
