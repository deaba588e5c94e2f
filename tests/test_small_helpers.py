"""ClockTools, QueryTextTools and perturb_data."""
import datetime as dt
import time

import numpy as np
import pytest

from kestrava.common.utils import clock_tools
from kestrava.common.utils.clock_tools import ClockTools
from kestrava.common.utils.jitter_tools import perturb_data
from kestrava.common.utils.query_text_tools import QueryTextTools as Q

# ---------------------------------------------------------------------------
# ClockTools


def test_current_milli_time_is_a_rounded_integer(monkeypatch):
    monkeypatch.setattr(clock_tools, "time", lambda: 1.0005)  # 1000.5 ms: halves go to even
    assert ClockTools.current_milli_time() == 1000
    monkeypatch.setattr(clock_tools, "time", lambda: 1.0015)
    assert ClockTools.current_milli_time() == 1002 and type(ClockTools.current_milli_time()) is int
    monkeypatch.undo()
    now = ClockTools.current_milli_time()
    assert type(now) is int and abs(now - time.time() * 1000) < 60_000


def test_current_datetime_is_naive_utc():
    now = ClockTools.get_current_datetime()
    assert type(now) is dt.datetime and now.tzinfo is None
    utc = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    assert abs((utc - now).total_seconds()) < 60


EAST2 = dt.timezone(dt.timedelta(hours=2))


@pytest.mark.parametrize(
    "value, iso, db",
    [
        (dt.datetime(2024, 1, 2, 3, 4, 5, 89), "2024-01-02T03:04:05.000089Z", "2024-01-02 03:04:05.000089"),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 89, tzinfo=EAST2), "2024-01-02T03:04:05.000089Z", "2024-01-02 03:04:05.000089"),
        (dt.datetime(1999, 12, 31, 23, 59, 59), "1999-12-31T23:59:59.000000Z", "1999-12-31 23:59:59.000000"),
    ],
)
def test_datetime_text_forms(value, iso, db):
    assert ClockTools.date_format == "%Y-%m-%dT%H:%M:%S.%fZ"
    assert ClockTools.get_datetime_iso_format(value) == iso
    assert ClockTools.get_datetime_iso_format(date=value) == iso
    assert ClockTools.get_datetime_db_format(value) == db


def test_iso_format_uses_the_calling_class_pattern():
    class Short(ClockTools):
        date_format = "%Y/%m/%d"

    assert Short.get_datetime_iso_format(dt.datetime(2024, 5, 6)) == "2024/05/06"


@pytest.mark.parametrize("fn", [ClockTools.get_datetime_iso_format, ClockTools.get_datetime_db_format])
def test_datetime_formats_need_strftime(fn):
    with pytest.raises(AttributeError):
        fn("2024-01-01")


# ---------------------------------------------------------------------------
# QueryTextTools


@pytest.mark.parametrize(
    "args, expected",
    [
        (("c", "=", ["a", "b"]), "`c` = 'a' or `c` = 'b'"),
        (("c", "!=", ["a"]), "`c` != 'a'"),
        (("c", "=", [5, None]), "`c` = '5' or `c` = 'None'"),
        (("c", "=", ["a", "b"], "AND"), "`c` = 'a' AND `c` = 'b'"),
        (("c", "=", ["a", "b"], "Or"), "`c` = 'a' Or `c` = 'b'"),
        (("c", "=", []), ""),
        (("we`ird", "=", ["it's", "back\\slash"]), "`we``ird` = 'it\\'s' or `we``ird` = 'back\\\\slash'"),
        ((None, "<>", ["x"]), "`None` <> 'x'"),
        (("c", ">=", ["é"]), "`c` >= 'é'"),
    ],
)
def test_cat_filter_query(args, expected):
    assert Q.get_cat_filter_query(*args) == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        (("c", [[0, 10], [20, 30]]), "(`c` >= 0 and `c` <= 10) or (`c` >= 20 and `c` <= 30)"),
        (("c", [[0, 10], [20, 30]], False), "(`c` < 0 or `c` > 10) or (`c` < 20 or `c` > 30)"),
        (("c", [(0.5, 1e20, "ignored")], True, "AND"), "(`c` >= 0.5 and `c` <= 1e+20)"),
        (("c", [[-1, 2], [3, 4]], 0, "and"), "(`c` < -1 or `c` > 2) and (`c` < 3 or `c` > 4)"),
        (("c", [[np.int64(1), np.float32(2.5)]]), "(`c` >= 1 and `c` <= 2.5)"),
        (("c", []), ""),
        (("a`b", [[1, 2]]), "(`a``b` >= 1 and `a``b` <= 2)"),
    ],
)
def test_num_filter_query(args, expected):
    assert Q.get_num_filter_query(*args) == expected


def test_include_is_tested_for_every_range():
    class Flip:
        state = False

        def __bool__(self):
            Flip.state = not Flip.state
            return Flip.state

    assert Q.get_num_filter_query("c", [[0, 1], [2, 3]], Flip()) == "(`c` >= 0 and `c` <= 1) or (`c` < 2 or `c` > 3)"


@pytest.mark.parametrize(
    "args, expected",
    [
        (("a = 1", "or", "b = 2"), "(a = 1) or (b = 2)"),
        (("a = 1", "AND", "b = 2"), "(a = 1) AND (b = 2)"),
        ((None, "and", ""), "(None) and ()"),
    ],
)
def test_concat_query(args, expected):
    assert Q.concat_query(*args) == expected


class _Text(str):
    pass


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Q.get_cat_filter_query(1, "=", []), TypeError, "Argument 'col_name' has incorrect type (expected str, got int)"),
        (lambda: Q.get_cat_filter_query("c", 1, []), TypeError, "Argument 'operator' has incorrect type (expected str, got int)"),
        (lambda: Q.get_cat_filter_query("c", "=", ("a",)), TypeError, "Argument 'values' has incorrect type (expected list, got tuple)"),
        (lambda: Q.get_cat_filter_query("c", "=", [], _Text("or")), TypeError, "Argument 'concat_operator' has incorrect type (expected str, got _Text)"),
        (lambda: Q.get_cat_filter_query("c", "=", None), TypeError, "'NoneType' object is not iterable"),
        (lambda: Q.get_cat_filter_query("c", "= 1 or 1 =", ["a"]), ValueError, None),
        (lambda: Q.get_cat_filter_query("c", None, ["a"]), ValueError, None),
        (lambda: Q.get_cat_filter_query("c", "=", ["a"], "xor"), ValueError, None),
        (lambda: Q.get_cat_filter_query("c", "=", ["a"], None), ValueError, None),
        (lambda: Q.get_num_filter_query("c", ({},)), TypeError, "Argument 'ranges' has incorrect type (expected list, got tuple)"),
        (lambda: Q.get_num_filter_query("c", None), TypeError, "'NoneType' object is not iterable"),
        (lambda: Q.get_num_filter_query("c", [[1]]), IndexError, "list index out of range"),
        (lambda: Q.get_num_filter_query("c", [(1,)]), IndexError, "tuple index out of range"),
        (lambda: Q.get_num_filter_query("c", [5]), TypeError, None),
        (lambda: Q.get_num_filter_query("c", [["1", 2]]), TypeError, None),
        (lambda: Q.get_num_filter_query("c", [[1, "2) or (1=1"]]), TypeError, None),
        (lambda: Q.get_num_filter_query("c", [[True, 2]]), TypeError, None),
        (lambda: Q.get_num_filter_query("c", [[float("nan"), 2]]), ValueError, None),
        (lambda: Q.get_num_filter_query("c", [[1, float("inf")]]), ValueError, None),
        (lambda: Q.get_num_filter_query("c", [[1, 2]], True, "; drop"), ValueError, None),
        (lambda: Q.concat_query("a", "or", 1), TypeError, "Argument 'query2' has incorrect type (expected str, got int)"),
        (lambda: Q.concat_query("a", "union", "b"), ValueError, None),
    ],
)
def test_query_failures(call, error, message):
    with pytest.raises(error) as err:
        call()
    if message:
        assert str(err.value) == message


def test_expressions_select_the_right_rows(spark):
    rows = [("it's", 5), ("back\\slash", 15), ("plain", 25), ("x' or '1'='1", 35)]
    df = spark.createDataFrame(rows, ["we`ird", "n"])
    col = "we`ird"

    def names(expr):
        return sorted(r[0] for r in df.filter(expr).collect())

    assert names(Q.get_cat_filter_query(col, "=", ["it's", "back\\slash"])) == ["back\\slash", "it's"]
    assert names(Q.get_cat_filter_query(col, "=", ["x' or '1'='1"])) == ["x' or '1'='1"]
    assert names(Q.get_cat_filter_query(col, "!=", ["plain", "it's"], "and")) == ["back\\slash", "x' or '1'='1"]
    assert names(Q.get_num_filter_query("n", [[0, 10], [20, 30]])) == ["it's", "plain"]
    assert names(Q.get_num_filter_query("n", [[5, 15], [15, 35]], False, "and")) == []
    assert names(Q.get_num_filter_query("n", [[0, 20]], False)) == ["plain", "x' or '1'='1"]
    both = Q.concat_query(Q.get_num_filter_query("n", [[0, 20]]), "AND", Q.get_cat_filter_query(col, "=", ["it's"]))
    assert names(both) == ["it's"]


# ---------------------------------------------------------------------------
# perturb_data


def test_perturb_data():
    assert perturb_data(object()) is None
    with pytest.raises(TypeError):
        perturb_data()
    with pytest.raises(TypeError):
        perturb_data(1, 2)
