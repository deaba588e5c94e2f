import numpy as np
import pytest

from kestrava.metrics.explainability.explainers.lime import trait_expression_reader as ter
from kestrava.metrics.explainability.explainers.lime.trait_expression_reader import (
    RelationalExpr, TraitExpressionReader as T)

FIELDS = ("left_operand", "left_operator", "feature_name", "right_operator", "right_operand")
PARSE_ERROR = "An error occurred while computing feature importance for {0}"
OPERATOR_ERROR = "An invalid operator was found in the feature importance expression for {0}"


def _range(obj):
    return dict(vars(obj))


@pytest.mark.parametrize("expression, fields, expected_range", [
    ("age <= 30", (None, None, "age", "<=", "30"), {"max": "30", "max_inclusive": True}),
    ("25.50 < income <= 100.00", ("25.50", "<", "income", "<=", "100.00"),
     {"min": "25.50", "min_inclusive": False, "max": "100.00", "max_inclusive": True}),
    ("10 < x < 20", ("10", "<", "x", "<", "20"),
     {"min": "10", "min_inclusive": False, "max": "20", "max_inclusive": False}),
    ("x > -1.5e-3", (None, None, "x", ">", "-1.5e-3"), {"min": "-1.5e-3", "min_inclusive": False}),
    ("x >= 5e3", (None, None, "x", ">=", "5"), {"min": "5", "min_inclusive": True}),
    ("x > 5 and more", (None, None, "x", ">", "5"), {"min": "5", "min_inclusive": False}),
    ("12 > 0.5", (None, None, "12", ">", "0.5"), {"min": "0.5", "min_inclusive": False}),
    ("1 < x > 3", ("1", "<", "x", ">", "3"), {"min": "3", "min_inclusive": False}),
    ("0 <= y >= 2", ("0", "<=", "y", ">=", "2"), {"min": "2", "min_inclusive": True}),
    ("   spaced name   > 7", (None, None, "spaced name", ">", "7"), {"min": "7", "min_inclusive": False}),
    ("x>3", (None, None, "x", ">", "3"), {"min": "3", "min_inclusive": False}),
    ("x\t> 3", (None, None, "x", ">", "3"), {"min": "3", "min_inclusive": False}),
    ("x > 1.", (None, None, "x", ">", "1"), {"min": "1", "min_inclusive": False}),
    ("x < +-", (None, None, "x", "<", "+-"), {"max": "+-", "max_inclusive": False}),
])
def test_parse_and_translate(expression, fields, expected_range):
    expr = T.parse_feature_expr(expression)
    assert isinstance(expr, RelationalExpr)
    assert tuple(getattr(expr, f) for f in FIELDS) == fields
    name, rng = expr.translate()
    assert name == fields[2]
    assert _range(rng) == expected_range


@pytest.mark.parametrize("expression, operator", [
    ("x = 3", "="), ("1 => x <= 2", "=>"), ("x <> 3", "<>"), ("1 > x < 4", ">"),
])
def test_translate_rejects_operators(expression, operator):
    expr = T.parse_feature_expr(expression)
    with pytest.raises(Exception, match="^" + OPERATOR_ERROR.format(operator) + "$") as info:
        expr.translate()
    assert type(info.value) is Exception


@pytest.mark.parametrize("expression", ["income", "x > abc", "5 < x", "a=b <= 5", "x < = 5", ""])
def test_unparseable_texts(expression):
    with pytest.raises(Exception) as info:
        T.parse_feature_expr(value=expression)
    assert type(info.value) is Exception
    assert str(info.value) == PARSE_ERROR.format(expression)


def test_str_and_constructor_from_a_map():
    assert str(T.parse_feature_expr("age <= 30")) == (
        "{'left_operand': None, 'left_operator': None, 'feature_name': 'age', "
        "'right_operand': '30', 'right_operator': '<='}")
    expr = RelationalExpr({"feature_name": "  f ", "right_operator": "<", "right_operand": "4"})
    assert (expr.left_operand, expr.feature_name, expr.right_operand) == (None, "f", "4")
    assert (RelationalExpr.LT, RelationalExpr.LTE, RelationalExpr.GT, RelationalExpr.GTE) == ("<", "<=", ">", ">=")
    with pytest.raises(AttributeError):
        RelationalExpr({})


@pytest.mark.parametrize("weighted, categorical, discretize, expected", [
    (["color=red", 0.25], True, False, {"weight": 0.25, "feature_name": "color", "feature_value": "red"}),
    (["color = red", 0.25], True, True, {"weight": 0.25, "feature_name": "color", "feature_value": " red"}),
    (["a=b=c", "w"], 1, 0, {"weight": "w", "feature_name": "a", "feature_value": "b"}),
    ([12, 0.5, "extra"], True, False, None),  # element 0 converted to text: no "=" -> index error
    (["  age  ", 3], False, False, {"weight": 3, "feature_name": "age"}),
    (["  age <= 3 ", 3], 0, "", {"weight": 3, "feature_name": "age <= 3"}),
])
def test_get_feature_object_categorical_and_plain(weighted, categorical, discretize, expected):
    if expected is None:
        with pytest.raises(IndexError):
            T.get_feature_object(weighted, categorical, discretize)
        return
    obj = T.get_feature_object(weighted_feature=weighted, is_categorical=categorical,
                               discretize_continuous=discretize)
    assert type(obj) is ter.Object
    assert vars(obj) == expected


def test_get_feature_object_discretised():
    obj = T.get_feature_object(["25.50 < income <= 100.00", 0.3], False, True)
    assert list(vars(obj)) == ["weight", "feature_name", "feature_range"]
    assert (obj.weight, obj.feature_name) == (0.3, "income")
    assert _range(obj.feature_range) == {"min": "25.50", "min_inclusive": False,
                                         "max": "100.00", "max_inclusive": True}
    with pytest.raises(Exception, match=OPERATOR_ERROR.format("=")):
        T.get_feature_object(["x = 3", 1.0], False, True)


def test_get_feature_object_reaches_parser_through_its_class():
    class Reader(T):
        @classmethod
        def parse_feature_expr(cls, value):
            return RelationalExpr({"feature_name": "own", "right_operator": "<", "right_operand": "1"})

    assert Reader.get_feature_object(["whatever", 1], False, True).feature_name == "own"


@pytest.mark.parametrize("call, error, message", [
    (lambda: T.get_feature_object(("a", 1), False, False), TypeError,
     "Argument 'weighted_feature' has incorrect type (expected list, got tuple)"),
    (lambda: T.get_feature_object(None, False, False), TypeError, "'NoneType' object is not subscriptable"),
    (lambda: T.get_feature_object(["a"], False, False), IndexError, None),
    (lambda: T.get_feature_object([5, 1], False, False), AttributeError, None),
    (lambda: T.get_feature_object([5, 1], False, True), TypeError,
     "Argument 'value' has incorrect type (expected str, got int)"),
    (lambda: T.parse_feature_expr(b"x < 1"), TypeError,
     "Argument 'value' has incorrect type (expected str, got bytes)"),
    (lambda: T.normalize_feature_weights(None), TypeError, "'NoneType' object is not iterable"),
    (lambda: T.normalize_feature_weights((("a", 1.0),)), TypeError,
     "Argument 'weighted_features' has incorrect type (expected list, got tuple)"),
    (lambda: T.normalize_feature_weights([("a",)]), IndexError, None),
])
def test_argument_failures(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("weighted, expected", [
    ([("good", 3.0), ("bad", -1.0)], [("good", 0.75), ("bad", -0.25)]),
    ([["x", 0.5, "ignored"], ("y", -1.5)], [("x", 0.25), ("y", -0.75)]),
    ([("only", -2)], [("only", -1.0)]),
    ([], []),
])
def test_normalize_feature_weights(weighted, expected):
    out = T.normalize_feature_weights(weighted_features=weighted)
    assert [(f, pytest.approx(w)) for f, w in expected] == out
    assert all(isinstance(w, np.floating) for _, w in out)
    if out:
        assert sum(abs(w) for _, w in out) == pytest.approx(1.0)
