"""MetricLogger: record format, levels, verbose switch and process-wide set-up."""
import json
import logging
import os
import subprocess
import sys
import textwrap
import time
import types

import pytest

from kestrava.common.utils import measure_journal
from kestrava.common.utils.measure_journal import MetricLogger

NAME = "tests.measure_journal"


@pytest.fixture
def captured(caplog):
    caplog.set_level(logging.DEBUG, logger=NAME)

    def records():
        return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == NAME]

    return records


@pytest.fixture
def fixed_clock(monkeypatch):
    # Tuesday 5 March 2024, 07:08:09: a one-digit day is padded to three characters
    fixed = time.struct_time((2024, 3, 5, 7, 8, 9, 1, 65, 0))
    monkeypatch.setattr(measure_journal, "time", types.SimpleNamespace(localtime=lambda: fixed, asctime=time.asctime))
    return "Tue Mar  5 07:08:09 2024"


@pytest.mark.parametrize(
    "attrs, expected",
    [
        (None, [("appname", "quillfen"), ("loglevel", "INFO"), ("timestamp", None), ("message_details", "m")]),
        (False, [("appname", "quillfen"), ("loglevel", "INFO"), ("timestamp", None), ("message_details", "m")]),
        ({}, [("appname", "quillfen"), ("loglevel", "INFO"), ("timestamp", None), ("message_details", "m")]),
        (
            {"appname": "other", "k": 1},
            [("appname", "other"), ("loglevel", "INFO"), ("timestamp", None), ("k", 1), ("message_details", "m")],
        ),
        (
            {"message_details": "ignored", "k": [1, 2]},
            [("appname", "quillfen"), ("loglevel", "INFO"), ("timestamp", None), ("message_details", "m"), ("k", [1, 2])],
        ),
        (
            {"loglevel": "X", "timestamp": "T"},
            [("appname", "quillfen"), ("loglevel", "X"), ("timestamp", "T"), ("message_details", "m")],
        ),
    ],
)
def test_record_members_and_order(captured, fixed_clock, attrs, expected):
    MetricLogger(NAME).log_info("m", attrs)
    [(level, text)] = captured()
    members = list(json.loads(text).items())
    assert level == logging.INFO
    assert [k for k, _ in members] == [k for k, _ in expected]
    for (key, value), (_, want) in zip(members, expected):
        assert value == (fixed_clock if want is None else want), key


def test_extra_attributes_from_items_of_any_mapping(captured):
    class Pairs:
        def __bool__(self):
            return True

        def items(self):
            return iter([("b", 2), ("a", 1)])

    MetricLogger(NAME).log_info("m", Pairs())
    assert list(json.loads(captured()[0][1]))[3:5] == ["b", "a"]


@pytest.mark.parametrize(
    "method, loglevel, runtime_level",
    [
        ("log_debug", "DEBUG", logging.DEBUG),
        ("log_info", "INFO", logging.INFO),
        ("log_warning", "WARNING", logging.WARNING),
        ("log_error", "ERROR", logging.ERROR),
        ("log_critical", "CRITICAL", logging.CRITICAL),
    ],
)
def test_levels(captured, method, loglevel, runtime_level):
    assert getattr(MetricLogger(NAME), method)("m") is None
    [(level, text)] = captured()
    assert level == runtime_level and json.loads(text)["loglevel"] == loglevel


@pytest.mark.parametrize(
    "msg, fragment",
    [
        ("line1\nline2\tü😀 100%s %d", '"message_details": "line1\\nline2\\t\\u00fc\\ud83d\\ude00 100%s %d"'),
        (42, '"message_details": 42'),
        (1.5, '"message_details": 1.5'),
        ({2: float("nan"), None: (1, float("-inf")), True: "x"}, '"message_details": {"2": NaN, "null": [1, -Infinity], "true": "x"}'),
    ],
)
def test_message_serialisation(captured, msg, fragment):
    MetricLogger(NAME).log_warning(msg)
    [(_, text)] = captured()
    assert "\n" not in text and text.endswith(fragment + "}")


@pytest.mark.parametrize(
    "msg, attrs, error",
    [
        ("m", ["x"], AttributeError),
        ("m", "text", AttributeError),
        (object(), None, TypeError),
        ("m", {"k": {1, 2}}, TypeError),
        ("m", {"k": 1, "bad": ("too", "many", "x")}.items(), AttributeError),
    ],
)
def test_failures_propagate_and_write_nothing(captured, msg, attrs, error):
    with pytest.raises(error):
        MetricLogger(NAME).log_info(msg, attrs)
    assert captured() == []


def test_log_error_carries_the_handled_exception(captured):
    log = MetricLogger(NAME)
    try:
        raise ValueError("boom")
    except ValueError:
        log.log_error("failed", {"exception": "placeholder", "k": 1})
    log.log_error("outside")
    (_, inside), (_, outside) = captured()
    record = json.loads(inside)
    assert list(record) == ["appname", "loglevel", "timestamp", "exception", "k", "message_details"]
    assert record["exception"].startswith("Traceback (most recent call last):\n")
    assert record["exception"].endswith("ValueError: boom\n")
    assert json.loads(outside)["exception"] == "NoneType: None\n"


def test_log_error_includes_chained_causes(captured):
    try:
        try:
            raise KeyError("inner")
        except KeyError as e:
            raise RuntimeError("outer") from e
    except RuntimeError:
        MetricLogger(NAME).log_error("x")
    text = json.loads(captured()[0][1])["exception"]
    assert "KeyError: 'inner'" in text and text.endswith("RuntimeError: outer\n")


@pytest.mark.parametrize("value, written", [(None, False), ("", False), ("0", True), ("false", True), ("yes", True)])
def test_log_verbose_follows_the_environment(captured, monkeypatch, value, written):
    if value is None:
        monkeypatch.delenv("VERBOSE_LOGGING", raising=False)
    else:
        monkeypatch.setenv("VERBOSE_LOGGING", value)
    assert MetricLogger(NAME).log_verbose("v") is None
    got = captured()
    if written:
        [(level, text)] = got
        assert level == logging.INFO and json.loads(text)["loglevel"] == "VERBOSE"
    else:
        assert got == []


def test_log_verbose_reads_the_variable_on_every_call(captured, monkeypatch):
    log = MetricLogger(NAME)
    monkeypatch.delenv("VERBOSE_LOGGING", raising=False)
    log.log_verbose("a")
    monkeypatch.setenv("VERBOSE_LOGGING", "1")
    log.log_verbose("b")
    assert [json.loads(t)["message_details"] for _, t in captured()] == ["b"]


def test_get_json_format_returns_the_map(fixed_clock):
    record = MetricLogger(NAME).get_json_format("LVL", ["m"], {"k": 1})
    assert record == {"appname": "quillfen", "loglevel": "LVL", "timestamp": fixed_clock, "k": 1, "message_details": ["m"]}


def test_unusable_name_leaves_logger_null(monkeypatch):
    log = MetricLogger(5)  # logger names must be texts
    assert log.logger is None
    monkeypatch.delenv("VERBOSE_LOGGING", raising=False)
    assert log.log_verbose("quiet") is None
    with pytest.raises(AttributeError):
        log.log_info("m")


def test_get_logger_levels_and_names():
    log = MetricLogger(NAME)
    assert log.get_logger().name == "__quillfen__"
    assert log.get_logger(NAME, logging.WARNING).level == logging.WARNING
    assert log.get_logger(NAME, "NOT-A-LEVEL").level == logging.WARNING  # refused level is ignored
    assert MetricLogger(NAME).logger.level == logging.DEBUG  # a new facade resets it


def _run(script):
    env = dict(os.environ)
    env.pop("VERBOSE_LOGGING", None)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done


def test_process_set_up_writes_json_lines_to_stderr():
    done = _run(
        """
        import json, logging, sys
        from kestrava.common.utils.measure_journal import MetricLogger
        a = MetricLogger("pkg.mod")
        logging.getLogger("pkg.mod").setLevel(logging.ERROR)
        b = MetricLogger("pkg.mod")
        a.log_debug("d")
        b.log_info("i")
        logging.getLogger("other.lib").debug("dropped")
        logging.getLogger("other.lib").info("plain")
        root = logging.getLogger()
        [h] = root.handlers
        print(json.dumps([root.level, h.stream is sys.stderr, h.formatter._fmt,
                          logging.getLogger("pkg.mod").level,
                          MetricLogger(None).logger.name]))
        MetricLogger("")
        print(root.level)
        """
    )
    lines = done.stderr.splitlines()
    assert [json.loads(x)["message_details"] for x in lines[:2]] == ["d", "i"]
    assert lines[2:] == ["plain"]
    state, root_level = done.stdout.splitlines()
    assert json.loads(state) == [logging.INFO, True, "%(message)s", logging.DEBUG, "__quillfen__"]
    assert int(root_level) == logging.DEBUG


def test_host_configured_logging_is_left_alone():
    done = _run(
        """
        import json, logging
        logging.basicConfig(format="HOST %(levelname)s %(message)s", level=logging.WARNING)
        from kestrava.common.utils.measure_journal import MetricLogger
        MetricLogger("pkg.mod").log_debug("d")
        root = logging.getLogger()
        print(json.dumps([len(root.handlers), root.level, root.handlers[0].formatter._fmt]))
        """
    )
    assert json.loads(done.stdout) == [1, logging.WARNING, "HOST %(levelname)s %(message)s"]
    [line] = done.stderr.splitlines()
    assert line.startswith("HOST DEBUG {") and json.loads(line[len("HOST DEBUG "):])["message_details"] == "d"
