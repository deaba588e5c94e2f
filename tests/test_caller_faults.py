"""Client error classes: texts, bases, argument tuples and their DEBUG records."""
import json
import logging

import pytest

from kestrava.common.utils.caller_faults import ArgumentsError, AuthorizationError, ClientError
from kestrava.common.utils.measure_journal import MetricLogger

LOGGER = "kestrava.common.utils.caller_faults"


@pytest.fixture
def debug_messages(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def messages():
        out = []
        for r in caplog.records:
            if r.name == LOGGER:
                record = json.loads(r.getMessage())
                assert r.levelno == logging.DEBUG and record["loglevel"] == "DEBUG"
                out.append(record["message_details"])
        return out

    return messages


@pytest.mark.parametrize("cls", [ClientError, ArgumentsError, AuthorizationError])
@pytest.mark.parametrize(
    "args, text",
    [
        (("bad input",), "bad input"),
        (("bad input", "r"), "bad input\nReason: r"),
        (("bad input", ""), "bad input\nReason: "),
        (("bad input", 0), "bad input\nReason: 0"),
        (("bad input", False), "bad input\nReason: False"),
        ((12,), "12"),
        ((None, ["x"]), "None\nReason: ['x']"),
    ],
)
def test_text(cls, args, text):
    err = cls(*args)
    assert str(err) == text
    assert err.error_msg is args[0] and err.reason is (args[1] if len(args) > 1 else None)
    assert err.args == args
    assert isinstance(err.logger, MetricLogger) and err.logger.logger.name == LOGGER


@pytest.mark.parametrize(
    "cls, is_value_error",
    [(ClientError, False), (ArgumentsError, True), (AuthorizationError, True)],
)
def test_bases(cls, is_value_error):
    assert issubclass(cls, ClientError) and issubclass(cls, Exception)
    assert issubclass(cls, ValueError) is is_value_error
    if is_value_error:
        assert cls.__bases__ == (ClientError, ValueError)
        with pytest.raises(ValueError):
            raise cls("m")
    else:
        assert ClientError.__bases__ == (Exception,)


@pytest.mark.parametrize(
    "cls, kwargs",
    [
        (ArgumentsError, {"msg": "m", "reason": "r"}),
        (AuthorizationError, {"msg": "m", "reason": "r"}),
        (ClientError, {"error_msg": "m", "reason": "r"}),
    ],
)
def test_keyword_arguments(cls, kwargs):
    err = cls(**kwargs)
    assert str(err) == "m\nReason: r" and err.args == ()
    assert str(cls("m", reason="r")) == str(err) and cls("m", reason="r").args == ("m",)


@pytest.mark.parametrize(
    "cls, args, kwargs",
    [
        (ClientError, (), {}),
        (ClientError, ("a", "b", "c"), {}),
        (ArgumentsError, ("a",), {"error_msg": "x"}),
        (ArgumentsError, (), {"message": "x"}),
    ],
)
def test_bad_calls_fail_before_logging(debug_messages, cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)
    assert debug_messages() == []


def test_debug_record_depends_on_the_handled_exception(debug_messages):
    ArgumentsError("outside")
    ClientError("with reason", "r")
    try:
        raise KeyError("k")
    except KeyError:
        ArgumentsError("inside")
        ClientError("inside too", "r")
    assert debug_messages() == ["outside", "with reason", "inside\nReason: None", "inside too\nReason: r"]


def test_conversion_failures_propagate(debug_messages):
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        ArgumentsError(Unprintable())
    err = ClientError("m", Unprintable())  # the reason is only converted inside a handler or by str()
    with pytest.raises(RuntimeError, match="no text"):
        str(err)
    assert debug_messages() == ["m"]


def test_subclassing_from_python():
    class Custom(ArgumentsError):
        pass

    err = Custom("m", "r")
    assert str(err) == "m\nReason: r" and isinstance(err, ValueError)
