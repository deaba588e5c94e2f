"""Plug-in contracts, discovery, the metric manager and the transformer factory."""
import builtins
import importlib.util
import json
import os
import shutil
import sys
import uuid
from collections import OrderedDict, defaultdict
from types import SimpleNamespace

import pandas as pd
import pytest

import kestrava
from kestrava import _kv_probe
from kestrava.common.utils import module_scout
from kestrava.common.utils.caller_faults import ArgumentsError
from kestrava.core import measure_hub
from kestrava.core.measure_family import MeasureFamily
from kestrava.core.measure_hub import MetricManager
from kestrava.core.metric import Metric
from kestrava.metrics.fairness import transformers as transformers_pkg
from kestrava.metrics.fairness.transformers import transformer as transformer_mod
from kestrava.metrics.fairness.transformers import utils as transformer_utils
from kestrava.metrics.fairness.transformers.transformer import TransformerFactory, ZevTransformer
from tessaly import lookup


class _Derived(dict):
    pass


# ---------------------------------------------------------------------------
# plug-ins defined here


class RecordingMetric(Metric):
    group = "zz_fw_group"
    name = "zz_fw_metric"

    def __init__(self):
        self.calls = []

    def get_measure_family_type(self):
        return self.group

    def get_metric_type(self):
        return self.name

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        self.calls.append((spark, configuration, data_frame, evaluation_request, sources, dict(kwargs)))
        kwargs["added_by_evaluate"] = True
        return self.result(kwargs)

    def result(self, kwargs):
        return {self.name: len(self.calls)}


def metric_class(group, name, log=None, result=None):
    """A registered-style metric class reporting `group` and `name`."""

    class M(RecordingMetric):
        def get_measure_family_type(self):
            if log is not None:
                log.append(("group", name))
            return group

        def get_metric_type(self):
            if log is not None:
                log.append(("name", name))
            return name

        def evaluate(self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs):
            return {name: {"group": group, "kwargs": kwargs}}

    M.__qualname__ = M.__name__ = f"Metric_{group}_{name}"
    return M


def group_class(group, log=None, fail=None):
    """A group evaluator that runs its metrics through discovery and compute_metrics."""

    class Group(MeasureFamily):
        def get_measure_family_type(self):
            return group

        def evaluate(self, spark, configuration, data_frame=None, evaluation_request={}, **kwargs):
            if log is not None:
                log.append((group, data_frame, evaluation_request, dict(kwargs)))
            if fail:
                raise fail
            out = {}
            for metric in module_scout.discover_metrics(configuration, group):
                result = metric.compute_metrics(spark, configuration, data_frame, evaluation_request, [], **kwargs)
                out[metric.get_metric_type()] = result[metric.get_metric_type()]
            out["sources"] = []
            return out

    Group.__qualname__ = Group.__name__ = f"Group_{group}"
    return Group


@pytest.fixture
def registry(monkeypatch):
    """A fresh service locator for this test; plug-in loading replaced by a counter."""
    fresh = lookup.ServiceLookup()
    monkeypatch.setattr(lookup, "global_lookup", fresh)
    monkeypatch.setattr(module_scout, "global_lookup", fresh)
    loads = []
    monkeypatch.setattr(module_scout, "load_modules", lambda: loads.append(1))
    return SimpleNamespace(lookup=fresh, loads=loads,
                           metric=lambda cls: lookup.service_provider(Metric)(cls),
                           group=lambda cls: lookup.service_provider(MeasureFamily)(cls))


# ---------------------------------------------------------------------------
# Metric and MeasureFamily


def test_compute_metrics_calls_evaluate():
    m = RecordingMetric()
    kwargs = {"is_job": True, "scoring_fn": len}
    assert m.compute_metrics("spark", {"c": 1}, "df", {"r": 1}, ["s"], **kwargs) == {"zz_fw_metric": 1}
    assert m.calls[-1] == ("spark", {"c": 1}, "df", {"r": 1}, ["s"], kwargs)
    assert kwargs == {"is_job": True, "scoring_fn": len}  # evaluate changed only its own copy

    m.compute_metrics(spark=None, configuration=None, evaluation_request=None, sources=None)
    assert m.calls[-1] == (None, None, None, None, None, {})

    m.compute_metrics(None, {})
    m.compute_metrics(None, {})
    (*_, er1, src1, _), (*_, er2, src2, _) = m.calls[-2:]
    assert er1 == {} and src1 == [] and er1 is er2 and src1 is src2  # one shared default pair


@pytest.mark.parametrize(
    "result, expected",
    [
        ({}, {}),
        (None, None),
        (OrderedDict(a=1), "Expected dict, got collections.OrderedDict"),
        (defaultdict(list), "Expected dict, got collections.defaultdict"),
        ([1], "Expected dict, got list"),
    ],
)
def test_compute_metrics_result_kind(result, expected):
    class M(RecordingMetric):
        def result(self, kwargs):
            return result

    if isinstance(expected, str):
        with pytest.raises(TypeError) as err:
            M().compute_metrics(None, {})
        assert str(err.value) == expected
    else:
        assert M().compute_metrics(None, {}) is result


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, []), {}, "Argument 'configuration' has incorrect type (expected dict, got list)"),
        ((None, _Derived()), {}, "Argument 'configuration' has incorrect type (expected dict, got _Derived)"),
        ((None, {}, None, OrderedDict()), {},
         "Argument 'evaluation_request' has incorrect type (expected dict, got collections.OrderedDict)"),
        ((None, {}), {"sources": ()}, "Argument 'sources' has incorrect type (expected list, got tuple)"),
        ((None, [], None, [], ()), {}, "Argument 'configuration' has incorrect type (expected dict, got list)"),
        ((None, {}, None, {}, [], "sixth"), {}, None),
        ((None,), {}, None),
        ((None, {}), {"configuration": {}}, None),
    ],
)
@pytest.mark.parametrize("operation", ["compute_metrics", "evaluate"])
def test_metric_argument_errors(operation, args, kwargs, message):
    m = RecordingMetric()
    call = getattr(m, operation) if operation == "compute_metrics" else (
        lambda *a, **k: Metric.evaluate(m, *a, **k))
    with pytest.raises(TypeError) as err:
        call(*args, **kwargs)
    if message:
        assert str(err.value) == message
    assert m.calls == []


def test_group_argument_errors_and_base_bodies():
    class G(MeasureFamily):
        def get_measure_family_type(self):
            return super().get_measure_family_type()

        def evaluate(self, spark, configuration, data_frame=None, evaluation_request={}, **kwargs):
            return super().evaluate(spark, configuration, data_frame, evaluation_request, **kwargs)

    g = G()
    assert g.get_measure_family_type() is None
    assert g.evaluate(None, {}, None, None, extra=1) is None
    with pytest.raises(TypeError, match="Argument 'evaluation_request' has incorrect type"):
        MeasureFamily.evaluate(g, None, {}, None, [])
    with pytest.raises(TypeError):
        MeasureFamily.evaluate(g, None, {}, None, {}, "fifth")

    class M(Metric):
        def get_measure_family_type(self):
            return super().get_measure_family_type()

        def get_metric_type(self):
            return super().get_metric_type()

        def evaluate(self, *args, **kwargs):
            return super().evaluate(*args, **kwargs)

    assert M().get_metric_type() is None and M().get_measure_family_type() is None
    assert M().compute_metrics(None, {}, None, {}, [], k=1) is None


@pytest.mark.parametrize("missing", ["get_measure_family_type", "get_metric_type", "evaluate"])
def test_metric_is_abstract(missing):
    body = {n: (lambda self, *a, **k: None) for n in ("get_measure_family_type", "get_metric_type", "evaluate")}
    del body[missing]
    cls = type("Partial", (Metric,), body)
    with pytest.raises(TypeError, match="abstract"):
        cls()
    with pytest.raises(TypeError, match="abstract"):
        Metric()
    with pytest.raises(TypeError, match="abstract"):
        type("PartialGroup", (MeasureFamily,), {"evaluate": body.get("evaluate", lambda s: 0)})()


def test_evaluate_failure_passes_through():
    class M(RecordingMetric):
        def result(self, kwargs):
            raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        M().compute_metrics(None, {})


# ---------------------------------------------------------------------------
# discovery over a package tree of its own


@pytest.fixture
def scout_tree(tmp_path, monkeypatch):
    """A package tree rooted at tmp/kestrava that discovery walks, with a
    record of the module names it imports below the test package."""
    pkg = "zzscout_" + uuid.uuid4().hex[:10]
    root = tmp_path / "kestrava"
    (root / "common" / "utils").mkdir(parents=True)
    monkeypatch.setattr(module_scout, "__file__", str(root / "common" / "utils" / "module_scout.so"))
    monkeypatch.setattr(kestrava, "__path__", list(kestrava.__path__) + [str(root)])
    imported = []
    real_import = builtins.__import__

    def recording_import(name, *args, **kwargs):
        if name.startswith(f"kestrava.{pkg}"):
            imported.append(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", recording_import)

    def write(rel, text=""):
        path = root / pkg / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    yield SimpleNamespace(root=root, pkg=pkg, write=write, imported=imported)
    for name in [n for n in sys.modules if n.startswith(f"kestrava.{pkg}")]:
        del sys.modules[name]


def test_load_modules_finds_impl_modules(scout_tree):
    t = scout_tree
    compiled = os.path.basename(_kv_probe.__file__)  # _kv_probe + platform tag + ".so"
    for rel in ["impl/b_src.py", "impl/a_src.py", "impl/__init__.py", "impl/_kv_probe.py", "impl/notes.txt",
                "impl/cached.pyc", "impl/deeper/plain.py", "impl/deeper/impl/nested.py", "implx/z.py",
                "my_impl/w.py", "IMPL/v.py", "core/c.py", "elsewhere/impl/q.py"]:
        t.write(rel, "VALUE = 1\n")
    shutil.copy(_kv_probe.__file__, t.root / t.pkg / "impl" / compiled)
    (t.root / "stray.py").write_text("raise RuntimeError('never imported')\n")
    os.symlink(t.root / t.pkg / "elsewhere", t.root / t.pkg / "impl" / "linked")

    assert module_scout.load_modules() is None
    p = f"kestrava.{t.pkg}"
    impl = [n for n in t.imported if n.startswith(f"{p}.impl.") and ".deeper" not in n]
    assert sorted(t.imported) == sorted([
        f"{p}.impl._kv_probe", f"{p}.impl.a_src", f"{p}.impl.b_src", f"{p}.impl._kv_probe",
        f"{p}.impl.deeper.impl.nested", f"{p}.elsewhere.impl.q"])
    assert impl[0] == f"{p}.impl._kv_probe"  # compiled files first within a directory
    assert t.imported.index(f"{p}.impl.deeper.impl.nested") > t.imported.index(f"{p}.impl.b_src")
    assert hasattr(sys.modules[f"{p}.impl._kv_probe"], "take_map")  # the source twin found it loaded

    first = list(t.imported)
    t.imported.clear()
    module_scout.load_modules()  # nothing cached: walked and imported again
    assert t.imported == first


@pytest.mark.parametrize(
    "body, error, printed",
    [
        ("raise ValueError('boom')\n", ValueError, True),
        ("import zz_library_not_installed\n", ModuleNotFoundError, True),
        ("raise KeyboardInterrupt\n", KeyboardInterrupt, False),
    ],
)
def test_load_failure_printed_and_raised(scout_tree, capsys, body, error, printed):
    scout_tree.write("impl/broken.py", body)
    for attempt in range(2):
        with pytest.raises(error):
            module_scout.load_modules()
        err = capsys.readouterr().err
        assert ("Traceback (most recent call last)" in err) is printed
        if printed:
            assert error.__name__ in err and "broken.py" in err


def test_load_failure_keeps_earlier_modules(scout_tree):
    scout_tree.write("a/impl/good.py", "VALUE = 1\n")
    scout_tree.write("a/impl/sub/impl/bad.py", "raise ValueError('bad')\n")
    scout_tree.write("a/impl/sub/impl/zz_later/impl/never.py", "VALUE = 2\n")
    with pytest.raises(ValueError):
        module_scout.load_modules()
    p = f"kestrava.{scout_tree.pkg}.a.impl"
    assert f"{p}.good" in sys.modules and f"{p}.sub.impl.zz_later.impl.never" not in sys.modules


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_unlistable_impl_is_skipped(scout_tree):
    path = scout_tree.write("impl/hidden.py", "VALUE = 1\n")
    path.parent.chmod(0)
    try:
        module_scout.load_modules()
    finally:
        path.parent.chmod(0o755)
    assert scout_tree.imported == []


def test_discovery_runs_through_the_global_registry(monkeypatch):
    """service_provider and discovery meet in the process-wide locator."""
    monkeypatch.setattr(module_scout, "load_modules", lambda: None)
    group = f"zz_fw_global_{uuid.uuid4().hex[:8]}"
    registered = lookup.service_provider(MeasureFamily)(group_class(group))
    lookup.service_provider(Metric)(metric_class(group, "m1"))
    found = module_scout.discover_group_metrics({"configuration": {group: {}}})
    assert [type(g) for g in found] == [registered]
    assert [m.get_metric_type() for m in
            module_scout.discover_metrics({"configuration": {group: {"metrics_configuration": {"m1": {}}}}},
                                          group)] == ["m1"]


def test_discovery_loads_the_installed_plugins():
    """Every module lying directly in an impl folder of the package is loaded."""
    root = os.path.dirname(kestrava.__file__)
    expected = set()
    for dirpath, _, files in os.walk(root):
        if os.path.basename(dirpath) == "impl":
            rel = os.path.relpath(dirpath, root).replace(os.sep, ".")
            expected |= {f"kestrava.{rel}.{f.split('.')[0]}" for f in files
                         if f.endswith(".so") or (f.endswith(".py") and f != "__init__.py")}
    assert module_scout.discover_group_metrics({"configuration": {}}) == []
    assert expected <= set(sys.modules)


# ---------------------------------------------------------------------------
# discovery of registered plug-ins


def test_discover_metrics(registry):
    log = []
    a = registry.metric(metric_class("g", "a", log))
    other = registry.metric(metric_class("other", "b", log))  # same metric name, other group
    b = registry.metric(metric_class("g", "b", log))
    b2 = registry.metric(metric_class("g", "b", log))
    configuration = {"configuration": {"g": {"metrics_configuration": {"b": {}, "a": {}, "nope": {}}}}}

    found = module_scout.discover_metrics(configuration, "g")
    assert [type(m) for m in found] == [a, b, b2]  # locator order, duplicates kept
    assert ("name", "b") in log and log.count(("name", "b")) == 2  # not asked of the other group
    configuration["configuration"]["other"] = {"metrics_configuration": {"b": {}}}
    assert [type(m) for m in module_scout.discover_metrics(configuration, "other")] == [other]
    empty = {"configuration": {"g": {"metrics_configuration": {}}}}
    assert module_scout.discover_metrics(empty, "g") == []
    assert registry.loads == [1, 1, 1]


def test_discover_group_metrics(registry):
    beta = registry.group(group_class("beta"))
    alpha = registry.group(group_class("alpha"))
    registry.group(group_class("alpha"))  # a second evaluator of the same name is never returned
    configuration = {"configuration": {"alpha": {}, "label_column": "y", "beta": {}, "unknown": {}}}
    assert [type(g) for g in module_scout.discover_group_metrics(configuration)] == [alpha, beta]
    assert module_scout.discover_group_metrics({"configuration": {}}) == []
    assert registry.loads == [1, 1]


@pytest.mark.parametrize(
    "call, error, message, loaded",
    [
        (lambda: module_scout.discover_metrics(None, "g"), TypeError, "'NoneType' object is not subscriptable", 1),
        (lambda: module_scout.discover_metrics({}, "g"), KeyError, "'configuration'", 1),
        (lambda: module_scout.discover_metrics({"configuration": {}}, "g"), KeyError, "'g'", 1),
        (lambda: module_scout.discover_metrics({"configuration": {"g": {}}}, "g"), AttributeError,
         "'NoneType' object has no attribute 'keys'", 1),
        (lambda: module_scout.discover_metrics([], "g"), TypeError,
         "Argument 'configuration' has incorrect type (expected dict, got list)", 0),
        (lambda: module_scout.discover_metrics({}, 5), TypeError,
         "Argument 'group_name' has incorrect type (expected str, got int)", 0),
        (lambda: module_scout.discover_group_metrics(None), TypeError, "'NoneType' object is not subscriptable", 1),
        (lambda: module_scout.discover_group_metrics({}), KeyError, "'configuration'", 1),
        (lambda: module_scout.discover_group_metrics(_Derived()), TypeError,
         "Argument 'configuration' has incorrect type (expected dict, got _Derived)", 0),
    ],
)
def test_discovery_errors(registry, call, error, message, loaded):
    with pytest.raises(error) as err:
        call()
    assert str(err.value) == message
    assert len(registry.loads) == loaded


def test_discovery_lookup_failure_propagates(registry):
    class Failing(MeasureFamily):
        def get_measure_family_type(self):
            raise LookupError("no name")

        def evaluate(self, *a, **k):
            return {}

    registry.group(Failing)
    with pytest.raises(LookupError, match="no name"):
        module_scout.discover_group_metrics({"configuration": {"x": {}}})


# ---------------------------------------------------------------------------
# MetricManager.evaluate


class Aggregator:
    def __init__(self):
        self.added = []

    def add(self, value):
        self.added.append(value)
        return "ignored"


def _hub_messages(caplog):
    return [json.loads(r.getMessage())["message_details"] for r in caplog.records
            if r.name == "kestrava.core.measure_hub"]


def test_evaluate_runs_configured_groups(registry, caplog):
    log = []
    registry.group(group_class("zz_beta", log))
    registry.group(group_class("zz_alpha", log))
    registry.metric(metric_class("zz_alpha", "m2"))
    registry.metric(metric_class("zz_alpha", "m1"))
    registry.metric(metric_class("zz_beta", "m1"))
    configuration = {"configuration": {
        "zz_alpha": {"metrics_configuration": {"m1": {}, "m2": {}}},
        "label_column": "y",
        "zz_beta": {"metrics_configuration": {"m1": {}}},
        "zz_unregistered": {"metrics_configuration": {}},
    }}
    frame = pd.DataFrame({"a": [1]})
    aggregator = Aggregator()
    result = MetricManager().evaluate("spark", configuration, frame, metric_aggregator=aggregator,
                                      is_job=True, data_file_path="/data")

    kwargs = {"is_job": True, "data_file_path": "/data"}
    assert result == {"metrics_result": {
        "zz_alpha": {"m2": {"group": "zz_alpha", "kwargs": kwargs}, "m1": {"group": "zz_alpha", "kwargs": kwargs},
                     "sources": []},
        "zz_beta": {"m1": {"group": "zz_beta", "kwargs": kwargs}, "sources": []},
    }}
    assert list(result["metrics_result"]) == ["zz_alpha", "zz_beta"]
    assert [entry[0] for entry in log] == ["zz_alpha", "zz_beta"]
    assert all(entry[1] is frame and entry[3] == kwargs for entry in log)
    assert aggregator.added == [result] and aggregator.added[0] is result
    assert len(_hub_messages(caplog)) == 1 and _hub_messages(caplog)[0].startswith("Discovered groups : [")

    MetricManager().evaluate(None, configuration)
    assert log[0][2] == {} and log[0][2] is log[-1][2]  # one shared default request map


def test_evaluate_without_groups(registry, caplog):
    aggregator = Aggregator()
    result = MetricManager().evaluate(None, {"configuration": {"label_column": "y"}}, None, {}, aggregator)
    assert result == {"metrics_result": {}} and aggregator.added == [result]
    assert _hub_messages(caplog) == ["Discovered groups : []"]


def test_evaluate_files_result_under_name_asked_after_run(registry):
    class Renaming(MeasureFamily):
        def __init__(self):
            self.ran = False

        def get_measure_family_type(self):
            return "zz_renamed" if self.ran else "zz_start"

        def evaluate(self, *args, **kwargs):
            self.ran = True
            return {"ok": 1}

    registry.group(Renaming)
    assert MetricManager().evaluate(None, {"configuration": {"zz_start": {}}}) == {
        "metrics_result": {"zz_renamed": {"ok": 1}}}


def test_evaluate_first_failure_ends_the_call(registry):
    log = []
    registry.group(group_class("zz_one", log))
    registry.group(group_class("zz_two", log, fail=RuntimeError("group failed")))
    registry.group(group_class("zz_three", log))
    aggregator = Aggregator()
    configuration = {"configuration": {n: {"metrics_configuration": {}} for n in ("zz_one", "zz_two", "zz_three")}}
    with pytest.raises(RuntimeError, match="group failed"):
        MetricManager().evaluate(None, configuration, metric_aggregator=aggregator)
    assert [entry[0] for entry in log] == ["zz_one", "zz_two"] and aggregator.added == []


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, []), "Argument 'configuration' has incorrect type (expected dict, got list)"),
        ((None, OrderedDict(configuration={})),
         "Argument 'configuration' has incorrect type (expected dict, got collections.OrderedDict)"),
        ((None, {"configuration": {}}, None, defaultdict(int)),
         "Argument 'evaluation_request' has incorrect type (expected dict, got collections.defaultdict)"),
    ],
)
def test_evaluate_declared_maps(registry, args, message):
    with pytest.raises(TypeError) as err:
        MetricManager().evaluate(*args)
    assert str(err.value) == message and registry.loads == []


# ---------------------------------------------------------------------------
# transformers


class ZzRecordingTransformer(ZevTransformer):
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.fitted = args, kwargs, None

    def fit(self, spark, data_frame, columns=None, **kwargs):
        self.fitted = (spark, data_frame, columns, kwargs)
        return self


class ZzFitOnly(ZevTransformer):
    def __init__(self, **kwargs):
        pass

    def fit(self, spark, data_frame, columns=None, **kwargs):
        return self


@pytest.fixture
def test_transformers(monkeypatch):
    asked = []

    def get_all_classes(base):
        asked.append(base)
        return {"zzrecordingtransformer": ZzRecordingTransformer, "zzfitonly": ZzFitOnly}

    monkeypatch.setattr(transformer_mod, "get_all_classes", get_all_classes)
    return asked


def _definition(name="ZzRecordingTransformer", parameters=None, columns=None, **extra):
    definition = {"name": name, "parameters": {"epsilon": 0.1} if parameters is None else parameters,
                  "columns": {"probabilities": "p", "protected": "g"} if columns is None else columns}
    definition.update(extra)
    return {"configuration": {"transformer": definition}}


def test_fit_transformer_through_test_transformer(spark, test_transformers):
    frame = pd.DataFrame({"p": [0.2, 0.8], "g": [0, 1]})
    fitted = MetricManager().fit_transformer(spark, _definition(), frame, checkpoint_dir="/tmp/zz_ckpt")
    assert type(fitted) is ZzRecordingTransformer
    assert fitted.args == () and fitted.kwargs == {"epsilon": 0.1}
    session, data, columns, kwargs = fitted.fitted
    assert session is spark and columns == {"probabilities": "p", "protected": "g"}
    assert kwargs == {"checkpoint_dir": "/tmp/zz_ckpt"}
    assert type(data).__name__ == "DataFrame" and not isinstance(data, pd.DataFrame)
    assert sorted(map(tuple, data.collect())) == [(0.2, 0), (0.8, 1)]
    assert test_transformers == [ZevTransformer]


def test_fit_transformer_keeps_spark_frames_and_empty_parameters(test_transformers):
    sentinel = object()
    definition = _definition(name="ZZRECORDINGtransformer", parameters={})
    definition["configuration"] = OrderedDict(definition["configuration"])  # a derived map passes here
    fitted = MetricManager().fit_transformer(None, definition, sentinel)
    assert fitted.kwargs == {} and fitted.fitted[1] is sentinel


class StubSpark:
    def __init__(self):
        self.converted = []

    def createDataFrame(self, frame):
        self.converted.append(frame)
        return "spark-frame"


@pytest.mark.parametrize(
    "configuration, message",
    [
        ({}, "There is no valid configuration found"),
        ({"configuration": None}, "There is no valid configuration found"),
        ({"configuration": []}, "There is no valid configuration found"),
        ({"configuration": "text"}, "There is no valid configuration found"),
        ({"configuration": {}}, "There is no valid transformer definition found"),
        ({"configuration": {"transformer": []}}, "There is no valid transformer definition found"),
        ({"configuration": {"transformer": {"name": "ZzFitOnly", "parameters": {}}}},
         "There is no valid transformer definition found"),
        (_definition(name=None), "There is no valid transformer definition found"),
        (_definition(parameters=[("epsilon", 1)]), "There is no valid transformer definition found"),
        (_definition(columns=["p"]), "There is no valid transformer definition found"),
    ],
)
def test_fit_transformer_invalid_configuration(test_transformers, configuration, message):
    spark = StubSpark()
    frame = pd.DataFrame({"a": [1]})
    with pytest.raises(ArgumentsError) as err:
        MetricManager().fit_transformer(spark, configuration, frame)
    assert str(err.value) == message and isinstance(err.value, ValueError)
    assert spark.converted == [frame]  # converted before the configuration is looked at
    assert test_transformers == []


@pytest.mark.parametrize(
    "definition, error, message",
    [
        (("a", {}), ValueError, "not enough values to unpack (expected 3, got 2)"),
        (("a", {}, {}, 1), ValueError, "too many values to unpack (expected 3)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (("nope", {}, {}), NotImplementedError, "Could not find implementation of Transformer nope"),
        (("ZzFitOnly", 5, {}), TypeError, None),
        (("zzfitonly", [("x", 1)], {}), None, None),
    ],
)
def test_fit_transformer_definition_results(monkeypatch, test_transformers, definition, error, message):
    monkeypatch.setattr(measure_hub, "get_transfomer_definition", lambda inner: definition)
    call = lambda: MetricManager().fit_transformer(None, {"configuration": {}}, None)  # noqa: E731
    if error is None:
        assert type(call()) is ZzFitOnly
        return
    with pytest.raises(error) as err:
        call()
    if message:
        assert str(err.value) == message


@pytest.mark.parametrize(
    "configuration, error",
    [(None, AttributeError), ([], TypeError), (OrderedDict(configuration={}), TypeError)],
)
def test_fit_transformer_configuration_kind(configuration, error):
    with pytest.raises(error):
        MetricManager().fit_transformer(None, configuration)


def test_transformer_base_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        ZevTransformer()

    class NoInit(ZevTransformer):
        def fit(self, spark, data_frame, columns=None, **kwargs):
            return self

    with pytest.raises(TypeError, match="abstract"):
        NoInit()


@pytest.mark.parametrize(
    "operation, args, error, message",
    [
        ("predict", (None, None), NotImplementedError, "'predict' is not supported for this class. "),
        ("predict_proba", (None, None, {}), NotImplementedError, "'predict_proba' is not supported for this class. "),
        ("score", (None, None, None), NotImplementedError, "'score' is not supported for this class. "),
        ("score", (None, None), TypeError, None),
        ("predict", (None, None, ["p"]), TypeError,
         "Argument 'columns' has incorrect type (expected dict, got list)"),
        ("score", (None, None, _Derived()), TypeError,
         "Argument 'columns' has incorrect type (expected dict, got _Derived)"),
    ],
)
def test_transformer_default_operations(operation, args, error, message):
    with pytest.raises(error) as err:
        getattr(ZzFitOnly(), operation)(*args, extra=1)
    if message:
        assert str(err.value) == message
    with pytest.raises(NotImplementedError, match="^'fit' is not supported for this class. $"):
        ZevTransformer.fit(ZzFitOnly(), None, None, columns=None)


def test_factory_creates_by_name(test_transformers):
    made = TransformerFactory.create("ZzRecordingTRANSFORMER", 1, "two", epsilon=0.5)
    assert type(made) is ZzRecordingTransformer and made.args == (1, "two") and made.kwargs == {"epsilon": 0.5}
    assert type(TransformerFactory.create("zzfitonly")) is ZzFitOnly
    assert test_transformers == [ZevTransformer, ZevTransformer]  # asked anew on every create


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("NoSuchTransformer", NotImplementedError, "Could not find implementation of Transformer nosuchtransformer"),
        (None, AttributeError, "'NoneType' object has no attribute 'lower'"),
        (5, TypeError, "Argument 'transformer' has incorrect type (expected str, got int)"),
    ],
)
def test_factory_errors(test_transformers, name, error, message):
    with pytest.raises(error) as err:
        TransformerFactory.create(name)
    assert str(err.value) == message


def test_get_all_classes_walks_the_transformers_package(tmp_path, monkeypatch):
    sub = "zz_tr_" + uuid.uuid4().hex[:10]
    base_dir = tmp_path / "transformers"
    (base_dir / sub / "inner").mkdir(parents=True)
    (base_dir / sub / "__init__.py").write_text("")
    (base_dir / sub / "inner" / "algo.py").write_text(
        "from kestrava.metrics.fairness.transformers.transformer import ZevTransformer\n"
        "class ZzConcrete(ZevTransformer):\n"
        "    def __init__(self, **kwargs):\n"
        "        pass\n"
        "class ZzStillAbstract(ZevTransformer):\n"
        "    pass\n"
        "class Unrelated:\n"
        "    pass\n")
    (base_dir / sub / "reexport.py").write_text("from .inner.algo import ZzConcrete as Alias, ZevTransformer\n")
    monkeypatch.setattr(transformer_utils, "__file__", str(base_dir / "utils.so"))
    monkeypatch.setattr(transformers_pkg, "__path__", list(transformers_pkg.__path__) + [str(base_dir)])
    try:
        classes = transformer_utils.get_all_classes(ZevTransformer)
        algo = sys.modules[f"kestrava.metrics.fairness.transformers.{sub}.inner.algo"]
        assert classes == {"zzconcrete": algo.ZzConcrete}
        assert type(TransformerFactory.create("ZZConcrete")) is algo.ZzConcrete
    finally:
        for name in [n for n in sys.modules if f".{sub}" in n]:
            del sys.modules[name]


def test_get_all_classes_reaches_fair_score_transformer():
    name = "kestrava.metrics.fairness.transformers.postprocessing.score_equalizer"
    try:
        spec = importlib.util.find_spec(name)
    except ModuleNotFoundError:
        spec = None
    if spec is None:
        pytest.skip("fair score transformer not built")
    classes = transformer_utils.get_all_classes(ZevTransformer)
    assert classes["zevfairscoretransformer"] is sys.modules[name].ZevFairScoreTransformer


@pytest.mark.parametrize(
    "inner, expected",
    [
        ({"transformer": {"name": "T", "parameters": {"a": 1}, "columns": {"label": "y"}}},
         ("T", {"a": 1}, {"label": "y"})),
        ({"transformer": {"name": "T", "parameters": {}, "columns": {}, "other": 1}}, ("T", {}, {})),
        ({"transformer": {"name": 3, "parameters": [], "columns": "c"}}, (None, None, None)),
        ({"transformer": {"parameters": {}}}, (None, {}, None)),
        ({"transformer": None}, (None, None, None)),
        ({}, (None, None, None)),
        (None, (None, None, None)),
    ],
)
def test_get_transfomer_definition(inner, expected):
    assert transformer_utils.get_transfomer_definition(inner) == expected
