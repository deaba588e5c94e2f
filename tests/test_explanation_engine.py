"""Explanation engine: chunked, lazy partition explanation and the stored row format."""
import base64
import datetime
import gc
import json
import math
import os
import platform
import socket
import stat
import subprocess
import sys
import textwrap
import types
import uuid
import weakref
from collections import OrderedDict

import numpy as np
import pytest
from pyspark import cloudpickle
from pyspark.sql import Row

from kestrava.metrics.explainability.impl import rationale_engine
from kestrava.metrics.explainability.impl.rationale_engine import DEFAULT_CHUNK_SIZE, RationaleEngine
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

COLUMNS = ["id", "x", "y"]


class FakeExplainer:
    """Explains each record as {"id": ..., "sum": x + y}; logs its calls."""

    def __init__(self, log=None):
        self.log = [] if log is None else log

    def explain(self, data, **kwargs):
        self.log.append(("explain", len(data), kwargs))
        explanations = [{"id": i, "sum": x + y} for i, x, y in zip(data["id"], data["x"], data["y"])]
        return {"explanations": explanations, "global_explanation": {"total_records": len(data)}}

    def get_data_to_accumulate(self, response):
        self.log.append(("accumulate", response["global_explanation"].get("total_records")))
        return response["global_explanation"]


class ListAccumulator:
    def __init__(self):
        self.added = []

    def add(self, value):
        self.added.append(value)


def records(n):
    return [Row(id=f"r{i}", x=i, y=2 * i) for i in range(n)]


def config(record_id_column="id", metric_types=("shap",)):
    return ExplainConfig(metric_types=list(metric_types), record_id_column=record_id_column)


def decode(row):
    return json.loads(base64.b64decode(bytes(row["explanation"])))


def engine(chunk=DEFAULT_CHUNK_SIZE, accumulator=None, explainer=None, cfg=None, **kwargs):
    return RationaleEngine(cfg or config(), explainer or FakeExplainer(), COLUMNS,
                           ListAccumulator() if accumulator is None else accumulator, chunk, **kwargs)


# ------------------------------------------------------------------ chunking


@pytest.mark.parametrize(
    "n, chunk, sizes",
    [
        (0, DEFAULT_CHUNK_SIZE, []),
        (25000, DEFAULT_CHUNK_SIZE, [10000, 10000, 5000]),
        (7, None, [7]),
        (5, 2, [2, 2, 1]),
        (4, 2, [2, 2]),
    ],
    ids=["empty", "default-25000", "null-size", "remainder", "exact"],
)
def test_chunks_calls_and_rows(n, chunk, sizes):
    explainer, acc = FakeExplainer(), ListAccumulator()
    eng = engine(chunk, acc, explainer, scoring_fn="fn")
    rows = list(eng.compute(iter(records(n))))
    assert [c[1] for c in explainer.log if c[0] == "explain"] == sizes
    assert all(c[2] == {"scoring_fn": "fn"} for c in explainer.log if c[0] == "explain")
    assert [a["total_records"] for a in acc.added] == sizes
    assert [r["record_id"] for r in rows] == [f"r{i}" for i in range(n)]
    assert [decode(r)["sum"] for r in rows] == [3 * i for i in range(n)]


def test_default_chunk_size_and_stored_attributes():
    eng = RationaleEngine("c", "e", ["a"], None, model="m")
    assert DEFAULT_CHUNK_SIZE == 10000
    assert (eng.config, eng.explainer, eng.columns, eng.accumulator, eng.data_chunk_size, eng.kwargs) == \
        ("c", "e", ["a"], None, 10000, {"model": "m"})


def test_lazy_reading_and_early_stop():
    read = []

    def source():
        for r in records(10):
            read.append(r["id"])
            yield r

    explainer, acc = FakeExplainer(), ListAccumulator()
    it = engine(3, acc, explainer).compute(source())
    assert read == [] and explainer.log == []
    first = next(it)
    assert first["record_id"] == "r0"
    # the whole first chunk is explained and accumulated before its first row
    assert read == ["r0", "r1", "r2"]
    assert explainer.log == [("explain", 3, {}), ("accumulate", 3)]
    assert len(acc.added) == 1


@pytest.mark.parametrize("accumulator", [None, 0, ""], ids=["null", "zero", "empty-text"])
def test_falsy_accumulator_switches_accumulation_off(accumulator):
    explainer = FakeExplainer()
    eng = RationaleEngine(config(), explainer, COLUMNS, accumulator, 2)
    assert len(list(eng.compute(records(5)))) == 5
    assert all(c[0] == "explain" for c in explainer.log)


# ------------------------------------------------------------------ row fields


@pytest.mark.parametrize(
    "record_id_column, fields",
    [
        ("id", ["created_at", "explanation", "explanation_type", "record_id"]),
        ("x", ["created_at", "explanation", "explanation_type", "record_id"]),
        (None, ["created_at", "explanation", "explanation_type"]),
        ("", ["created_at", "explanation", "explanation_type"]),
    ],
)
def test_row_fields(record_id_column, fields):
    rows = list(engine(cfg=config(record_id_column)).compute(records(3)))
    for i, row in enumerate(rows):
        assert row.__fields__ == fields
        assert row["explanation_type"] == "shap"
        assert isinstance(row["explanation"], bytearray)
        assert isinstance(row["created_at"], datetime.datetime) and row["created_at"].tzinfo is None
        if record_id_column:
            # ids are stored as text: integer ids come out as their digits
            assert row["record_id"] == str(records(3)[i][record_id_column])


def test_integer_record_ids_fit_the_store_schema(spark):
    from kestrava.metrics.explainability.rationale_vault import ExplanationsStore

    rows = list(engine(cfg=config("x")).compute(records(3)))
    frame = spark.createDataFrame(rows, ExplanationsStore.get_explanations_schema(include_record_id=True))
    assert [r["record_id"] for r in frame.collect()] == ["0", "1", "2"]


def test_each_row_takes_its_own_time_after_the_chunk_was_explained(monkeypatch):
    log = []

    class Clock:
        @classmethod
        def get_current_datetime(cls):
            log.append("clock")
            return len(log)

    monkeypatch.setattr(rationale_engine, "ClockTools", Clock)
    explainer = FakeExplainer(log)
    rows = list(engine(2, explainer=explainer).compute(records(3)))
    assert [r["created_at"] for r in rows] == [3, 4, 7]
    assert [e if isinstance(e, str) else e[0] for e in log] == \
        ["explain", "accumulate", "clock", "clock", "explain", "accumulate", "clock"]


def test_column_named_explanation_is_replaced():
    class Explainer(FakeExplainer):
        def explain(self, data, **kwargs):
            return {"explanations": [{"n": i} for i in range(len(data))], "global_explanation": {}}

    eng = RationaleEngine(config("id"), Explainer(), ["id", "explanation"], None)
    rows = list(eng.compute([("a", "old"), ("b", "old")]))
    assert [decode(r) for r in rows] == [{"n": 0}, {"n": 1}]


# ------------------------------------------------------------------ encoding

ENCODED = [
    {"text": "é"},
    {"nan": float("nan"), "inf": float("inf"), "ninf": float("-inf")},
    {"floats": [1.0, 1e-05, 1e16, 1e15, 0.1, -0.0, 5e-324, 1.7976931348623157e308, 123456.789]},
    {"ints": [0, -7, 2 ** 63, -(2 ** 70), True, False, None]},
    {"escapes": "q\"b\\s/\n\r\t\b\f\x00\x1f\x7f", "astral": "😀", "cjk": "日本", "lone": "\ud800"},
    {1: "int key", 2.5: "float key", True: "bool key", None: "null key"},
    {"nested": {"a": [[], {}, (1, 2), [[0.5]]]}, "np": np.float64(0.25)},
    OrderedDict([("b", 1), ("a", 2)]),
    {"shap_values": [[0.012, -0.3], [0.5, 1e-7]], "feature_names": ["a", "b"], "base_values": [0.4, 0.6]},
]


@pytest.mark.parametrize("explanation", ENCODED, ids=range(len(ENCODED)))
def test_encoding_is_base64_of_default_json(explanation):
    got = engine()._RationaleEngine__encode_explanation(explanation)
    assert isinstance(got, bytearray)
    assert got == bytearray(base64.b64encode(json.dumps(explanation).encode("utf-8")))


def test_encoding_of_accent_and_nan_in_stored_text():
    text = base64.b64decode(bytes(engine()._RationaleEngine__encode_explanation({"a": "é", "b": math.nan})))
    assert text == b'{"a": "\\u00e9", "b": NaN}'


@pytest.mark.parametrize(
    "value, error",
    [({"v": np.int64(3)}, TypeError), ({"v": object()}, TypeError), ({(1, 2): 1}, TypeError)],
    ids=["array-scalar", "object", "tuple-key"],
)
def test_encoding_rejects_what_json_rejects(value, error):
    with pytest.raises(error) as native:
        engine()._RationaleEngine__encode_explanation(value)
    with pytest.raises(error) as reference:
        json.dumps(value)
    assert str(native.value) == str(reference.value)


def test_encoding_rejects_cycles():
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(ValueError, match="Circular reference detected"):
        engine()._RationaleEngine__encode_explanation({"c": cyclic})


def test_decoded_rows_equal_the_explanations():
    class Explainer(FakeExplainer):
        def explain(self, data, **kwargs):
            return {"explanations": [ENCODED[2] | {"row": r} for r in data["id"]], "global_explanation": {}}

    rows = list(engine(explainer=Explainer()).compute(records(4)))
    assert [decode(r) for r in rows] == [ENCODED[2] | {"row": f"r{i}"} for i in range(4)]


# ------------------------------------------------------------------ failures


class BadExplainer(FakeExplainer):
    def __init__(self, response):
        super().__init__()
        self.response = response

    def explain(self, data, **kwargs):
        return self.response(len(data))


@pytest.mark.parametrize(
    "make, kwargs, error",
    [
        (lambda: engine(explainer=BadExplainer(lambda n: {"global_explanation": {}})), {}, KeyError),
        (lambda: engine(explainer=BadExplainer(lambda n: {"explanations": [{}] * (n + 1)})), {}, ValueError),
        (lambda: engine(explainer=FakeExplainer(), cfg=config("missing")), {}, KeyError),
        (lambda: engine(cfg=config(metric_types=())), {}, IndexError),
        (lambda: engine(chunk=0), {}, ValueError),
        (lambda: engine(explainer=BadExplainer(lambda n: {"explanations": [{"v": np.int32(1)}] * n,
                                                         "global_explanation": {}})), {}, TypeError),
    ],
    ids=["no-explanations", "length-mismatch", "missing-record-id-column", "no-metric-type", "zero-chunk",
         "unencodable"],
)
def test_failures_surface_when_rows_are_pulled(make, kwargs, error):
    it = make().compute(records(3))
    with pytest.raises(error):
        next(it)


def test_unencodable_explanation_fails_after_its_chunk_was_accumulated():
    acc = ListAccumulator()

    class Explainer(FakeExplainer):
        def explain(self, data, **kwargs):
            return {"explanations": [{"v": np.int64(1)}] * len(data), "global_explanation": {"total_records": 1}}

    with pytest.raises(TypeError, match="not JSON serializable"):
        list(engine(accumulator=acc, explainer=Explainer()).compute(records(2)))
    assert acc.added == [{"total_records": 1}]


# ------------------------------------------------------------------ on Spark


def test_partitions_explained_on_executors(spark):
    # the fake explainer lives in this test module, which executors cannot import
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        frame = spark.createDataFrame(records(9), "id string, x long, y long").repartition(3)
        acc = spark.sparkContext.accumulator(0)

        class CountingAccumulator:
            def __init__(self, acc):
                self.acc = acc

            def add(self, value):
                self.acc.add(value["total_records"])

        eng = RationaleEngine(config(), FakeExplainer(), frame.columns, CountingAccumulator(acc), 2)
        rows = frame.rdd.mapPartitions(eng.compute).collect()
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    assert sorted(r["record_id"] for r in rows) == [f"r{i}" for i in range(9)]
    assert {r["record_id"]: decode(r)["sum"] for r in rows} == {f"r{i}": 3 * i for i in range(9)}
    assert acc.value == 9


def explain_on_executors(spark, probe):
    """probe() in each of two tasks, after the engine explained the task's
    partition (6 records in all)."""
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        eng = RationaleEngine(config(), FakeExplainer(), COLUMNS, None, 2)

        def explain_then_probe(it):
            n = len(list(eng.compute(it)))
            yield n, probe()

        frame = spark.createDataFrame(records(6), "id string, x long, y long").repartition(2)
        results = frame.rdd.mapPartitions(explain_then_probe).collect()
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    assert sum(n for n, _ in results) == 6
    return [p for _, p in results]


def test_executor_heap_frozen_once_modules_are_loaded_driver_untouched(spark):
    # Spark collects every reused worker after each task; the explained
    # partition leaves the worker's loaded modules out of those scans.
    import gc

    before = gc.get_freeze_count()
    frozen = explain_on_executors(spark, lambda: __import__("gc").get_freeze_count())
    assert len(list(RationaleEngine(config(), FakeExplainer(), COLUMNS, None, 2).compute(records(3)))) == 3
    assert all(n > 10000 for n in frozen)
    assert gc.get_freeze_count() == before


# A block of 16 MiB: above glibc's starting threshold for mapping blocks afresh
# (128 KiB), below the 32 MiB the engine sets inside a task.
HEAP_PROBE = """
import ctypes

class _Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                "fsmblks", "uordblks", "fordblks", "keepcost")]

def heap_serves_16_mib():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Info
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    before = libc.mallinfo2().hblks
    block = libc.malloc(16 << 20)
    mapped = libc.mallinfo2().hblks - before
    libc.free(block)
    return mapped == 0
"""


def heap_serves_16_mib():
    probe = {}  # ctypes structures do not pickle: made where it runs
    exec(HEAP_PROBE, probe)
    return probe["heap_serves_16_mib"]()


glibc_only = pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="glibc's malloc thresholds")


@glibc_only
def test_executor_allocator_keeps_large_blocks_on_the_heap(spark):
    assert all(explain_on_executors(spark, heap_serves_16_mib))


def engine_in_fresh_process(in_task, env):
    """Explains two records in a fresh process (so that no earlier free has
    raised glibc's own threshold), inside a stand-in Spark task or not; returns
    (whether the heap then serves a 16 MiB block, the gc freeze count)."""
    script = HEAP_PROBE + textwrap.dedent(f"""
        import gc
        from pyspark.sql import Row
        from kestrava.metrics.explainability.impl import rationale_engine
        from kestrava.metrics.explainability.rationale_settings import ExplainConfig

        class Task:
            @staticmethod
            def get():
                return object()

        class Explainer:
            def explain(self, data, **kwargs):
                return {{"explanations": [{{"n": 1}}] * len(data)}}

        if {in_task!r}:
            rationale_engine.TaskContext = Task
        eng = rationale_engine.RationaleEngine(ExplainConfig(metric_types=["shap"], record_id_column="id"),
                                               Explainer(), ["id"], None, 2)
        assert len(list(eng.compute(iter([Row(id="a"), Row(id="b")])))) == 2
        print(heap_serves_16_mib(), gc.get_freeze_count())
    """)
    environ = {k: v for k, v in os.environ.items()
               if not k.startswith("MALLOC_") and k not in ("GLIBC_TUNABLES", KEEP_DEFAULTS)}
    done = subprocess.run([sys.executable, "-c", script], env={**environ, **env}, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    heap, frozen = done.stdout.split()[-2:]
    return heap == "True", int(frozen)


@glibc_only
@pytest.mark.parametrize(
    "in_task, env, heap",
    [
        (False, {}, False),
        (True, {}, True),
        (True, {"MALLOC_MMAP_THRESHOLD_": "1048576"}, False),
        (True, {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=1048576"}, False),
    ],
    ids=["outside-a-task", "in-a-task", "caller-env", "caller-tunables"],
)
def test_allocator_thresholds_set_in_tasks_only_and_never_over_the_callers(in_task, env, heap):
    assert engine_in_fresh_process(in_task, env)[0] == heap


# ------------------------------------------------------------------ worker settings

KEEP_DEFAULTS = "KESTRAVA_KEEP_WORKER_DEFAULTS"


@glibc_only
def test_keep_defaults_variable_turns_freeze_and_malloc_thresholds_off():
    heap, frozen = engine_in_fresh_process(True, {KEEP_DEFAULTS: "1"})
    assert (heap, frozen) == (False, 0)


def pinned_models():
    """Weak references to every CyclicModel this process has unpickled."""
    registry = sys.modules.setdefault("kv_test_pinned_models", types.ModuleType("kv_test_pinned_models"))
    if not hasattr(registry, "refs"):
        registry.refs = []
    return registry.refs


class CyclicModel:
    """A user model that loads a module of its own in every task and holds a
    large block in a reference cycle, so only the cycle collector frees it."""

    def __getstate__(self):
        return {}

    def __setstate__(self, state):
        name = f"kv_task_module_{uuid.uuid4().hex}"
        sys.modules[name] = types.ModuleType(name)
        self.block = bytearray(4 << 20)
        self.me = self
        pinned_models().append(weakref.ref(self))


def test_heap_freeze_pins_no_later_tasks_objects(spark):
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        eng = RationaleEngine(config(), FakeExplainer(), COLUMNS, None, 2, model=CyclicModel())

        def explain_then_count(it):
            before = gc.get_freeze_count()
            n = len(list(eng.compute(it)))
            froze = gc.get_freeze_count() > before
            gc.collect()
            # earlier tasks' models still alive (this task's is in use)
            yield os.getpid(), n, froze, sum(ref() is not None for ref in pinned_models()) - 1

        frame = spark.createDataFrame(records(24), "id string, x long, y long").repartition(12)
        results = frame.rdd.mapPartitions(explain_then_count).collect()
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    assert sum(n for _, n, _, _ in results) == 24
    workers = {}
    for pid, _, froze, alive in results:
        workers.setdefault(pid, []).append((froze, alive))
    assert max(len(tasks) for tasks in workers.values()) >= 3  # a worker reused by several tasks
    for tasks in workers.values():
        assert sum(froze for froze, _ in tasks) <= 1
        assert max(alive for _, alive in tasks) <= 1  # at most the model of the task that froze


def tcp_connections():
    """One socket object (on a duplicate descriptor) per TCP connection of this process."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            st = os.fstat(int(name))
        except OSError:
            continue
        if not stat.S_ISSOCK(st.st_mode) or st.st_ino in found:
            continue
        sock = socket.socket(fileno=os.dup(int(name)))
        if sock.family in (socket.AF_INET, socket.AF_INET6) and sock.type == socket.SOCK_STREAM:
            found[st.st_ino] = sock
        else:
            sock.close()
    return list(found.values())


def quick_acknowledgement_probe(spark, keep_defaults):
    """Explains three records inside a one-task job, after setting every TCP
    connection of the worker to delay its acknowledgements (TCP_QUICKACK then
    reads 0); returns (records explained, TCP_QUICKACK of the worker's
    connections with the JVM, of the model's own two connections, the file the
    worker process runs as __main__: pyspark's daemon.py or worker.py)."""
    option = (socket.IPPROTO_TCP, socket.TCP_QUICKACK)
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        eng = RationaleEngine(config(), FakeExplainer(), COLUMNS, None, 2)

        def probe(it):
            list(it)  # the whole partition read: the JVM sends nothing more during the probe
            with_jvm = tcp_connections()  # before the model's own: only the worker's with the JVM
            listener = socket.create_server(("127.0.0.1", 0))
            own = [socket.create_connection(listener.getsockname()), listener.accept()[0]]
            try:
                for sock in with_jvm + own:
                    sock.setsockopt(*option, 1)  # sends any acknowledgement still pending
                    sock.setsockopt(*option, 0)  # then delays them
                if keep_defaults:
                    os.environ[KEEP_DEFAULTS] = "1"
                try:
                    n = len(list(eng.compute(records(3))))
                finally:
                    os.environ.pop(KEEP_DEFAULTS, None)
                yield (n, [s.getsockopt(*option) for s in with_jvm], [s.getsockopt(*option) for s in own],
                       os.path.basename(sys.modules["__main__"].__file__))
            finally:
                for sock in with_jvm + own + [listener]:
                    sock.close()

        [result] = spark.sparkContext.parallelize([0], 1).mapPartitions(probe).collect()
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    return tuple(result)


@pytest.fixture(scope="module")
def probes_without_daemon():
    """quick_acknowledgement_probe without and with the keep-defaults variable,
    in a Spark session of its own whose workers start without the daemon (they
    run pyspark's worker file as __main__)."""
    script = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from pyspark.sql import SparkSession
        import {__name__} as engine_tests

        spark = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
                 .config("spark.python.use.daemon", "false").getOrCreate())
        try:
            print(json.dumps([engine_tests.quick_acknowledgement_probe(spark, keep) for keep in (False, True)]))
        finally:
            spark.stop()
    """)
    environ = {k: v for k, v in os.environ.items() if k != KEEP_DEFAULTS}
    environ.update(PYSPARK_PYTHON=sys.executable, PYSPARK_DRIVER_PYTHON=sys.executable)
    environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    done = subprocess.run([sys.executable, "-c", script], env=environ, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    quick, kept = json.loads(done.stdout.splitlines()[-1])
    return {False: tuple(quick), True: tuple(kept)}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="TCP_QUICKACK")
@pytest.mark.parametrize("keep_defaults, jvm", [(False, 1), (True, 0)], ids=["quick", "keep-defaults"])
@pytest.mark.parametrize("daemon", [True, False], ids=["daemon-worker", "worker-without-daemon"])
def test_quick_acknowledgements_on_the_jvm_connection_only(request, daemon, keep_defaults, jvm):
    if daemon:
        result = quick_acknowledgement_probe(request.getfixturevalue("spark"), keep_defaults)
    else:
        result = request.getfixturevalue("probes_without_daemon")[keep_defaults]
    n, with_jvm, own, main_file = result
    assert main_file == ("daemon.py" if daemon else "worker.py")
    assert n == 3
    assert with_jvm == [jvm]
    assert own == [0, 0]
