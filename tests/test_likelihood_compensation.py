"""Likelihood compensation (lc, its input checks, gradient estimate and proximal
step), the imputation it relies on and the contrastive anomaly explainer."""
import json
import logging
import math
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from kestrava.metrics.explainability import component_fill
from kestrava.metrics.explainability.explainers.contrastive_anamoly import outlier_foil_reasoner, probe_core
from kestrava.metrics.explainability.explainers.contrastive_anamoly.outlier_foil_reasoner import (
    ContrastiveAnomalyExplainer,
)
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

FEATURES = ["a", "b", "c"]
COEF = np.array([3.0, -0.5, 0.0])  # "c" is ignored by the model
X0 = np.array([[1.0, 2.0, -1.0]])  # model value 2.0
INF = math.inf


def model(X):
    return np.asarray(X, dtype=float) @ COEF


def gapped(X):  # no value where c is above 50
    X = np.asarray(X, dtype=float)
    return np.where(X[:, 2] > 50, np.nan, X @ COEF)


def gapped_finite_only(X):  # the same, refusing non-finite inputs as scikit-learn's models do
    X = np.asarray(X, dtype=float)
    if not np.isfinite(X).all():
        raise ValueError("Input X contains NaN.")
    return gapped(X)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ----------------------------------------------------------------------- lc


@pytest.mark.parametrize("shift", [6.0, -6.0])
def test_outlier_is_attributed_to_the_feature_the_model_is_most_sensitive_to(capsys, shift):
    y = model(X0)[0] + shift
    delta, params = probe_core.lc(X0, y, model, X_scales=np.ones(3), sigma_yf=1.0)
    assert np.argmax(np.abs(delta)) == 0
    assert np.sign(delta[0]) == np.sign(shift) and np.sign(delta[1]) == -np.sign(shift)
    assert abs(delta[2]) < 0.05 * abs(delta[0])  # ignored by the model: sampling noise only
    assert abs(y - model(X0 + delta)[0]) < abs(shift) / 2
    assert list(params) == ["gradients", "obj_values", "itr", "lr_final", "diff_delta", "diff_obs"]
    assert params["gradients"].shape == (3, 1)
    np.testing.assert_allclose(params["gradients"][:, 0], COEF, atol=0.2)
    out = lines(capsys)
    assert len(out) == 1 and out[0].startswith(f"finished:itr={params['itr']},change_del=")
    again, _ = probe_core.lc(X0, y, model, X_scales=np.ones(3), sigma_yf=1.0)
    np.testing.assert_array_equal(again, delta)


@pytest.mark.parametrize(
    "x, y, sigma, expected",
    [
        ([[1.0, 2.0, -1.0]], [8.0], 1.0, [0.8975, -0.1475, 0.0]),  # residual 6
        ([[1.0, 2.0, -1.0], [0.0, 0.0, 0.0]], [8.0, -2.0], 1.0, [0.2975, -0.0475, 0.0]),  # mean residual 2
        ([[1.0, 2.0, -1.0]], 8.0, 2.0, [0.2225, -0.035, 0.0]),  # record weight 1/4
    ],
    ids=["one-record", "two-records", "sigma-2"],
)
def test_first_epoch_by_hand_with_exact_gradients(monkeypatch, capsys, x, y, sigma, expected):
    calls = []

    def exact_gradient(x0, predict_proba, X_scales, N_grad=1000, seed=100):
        calls.append((x0.copy(), X_scales, N_grad, seed))
        return COEF.copy()

    monkeypatch.setattr(probe_core, "estimate_local_gradient_mulicpt", exact_gradient)
    x = np.array(x)
    delta, params = probe_core.lc(x, y, model, sigma_yf=sigma, itr_max=1, delta_init_scale=0.0)
    # phi = lr * lam * mean(residual * gradient), then soft thresholding by lr * l2 * l1_ratio
    np.testing.assert_allclose(delta, expected, rtol=1e-12, atol=1e-15)
    assert [c[0].tolist() for c in calls] == x.tolist()
    assert all(np.array_equal(c[1], np.ones(3)) and c[2:] == (500, 1) for c in calls)
    assert params["itr"] == 1 and params["lr_final"] == pytest.approx(0.045)
    np.testing.assert_array_equal(params["gradients"], np.tile(COEF[:, None], (1, len(x))))
    residual = np.broadcast_to(np.asarray(y, float), (len(x),)) - model(x + delta)
    objective = (residual**2 / sigma**2).sum() / (2 * len(x)) + 0.05 * (delta**2).sum() \
        + 0.05 * np.abs(delta).sum() - 0.5 * math.log(2 * math.pi)
    assert params["obj_values"].tolist() == [pytest.approx(objective, rel=1e-12)]
    assert params["diff_delta"] == [INF] and params["diff_obs"] == [INF]
    assert lines(capsys) == ["finished:itr=1,change_del=    inf"]


@pytest.mark.parametrize(
    "settings, converges",
    [({"err_th": 1e-2}, True), ({"itr_max": 3}, False)],
    ids=["converges", "runs-out"],
)
def test_run_length_histories_and_final_rate(capsys, settings, converges):
    _, params = probe_core.lc(X0, model(X0)[0] + 6.0, model, **settings)
    k = params["itr"]
    itr_max = settings.get("itr_max", 50)
    assert (k < itr_max) == converges
    assert len(params["obj_values"]) == len(params["diff_delta"]) == len(params["diff_obs"]) == k
    assert params["lr_final"] == pytest.approx(0.05 * 0.9 ** (k - 1 if converges else itr_max))
    assert params["diff_delta"][0] == params["diff_obs"][0] == INF
    if converges:
        err_th = settings["err_th"]
        assert params["diff_delta"][-1] <= err_th and params["diff_obs"][-1] <= err_th
    assert lines(capsys)[-1].startswith(f"finished:itr={k},")


@pytest.mark.parametrize(
    "settings, every, digits",
    [
        ({"verbose": True}, 5, 5),  # auto: itr_max / 10
        ({"verbose": True, "reporting_interval": 1, "itr_max": 3}, 1, 5),
        ({"verbose": True, "reporting_interval": 2, "itr_max": 20}, 2, 5),
        ({"verbose": True, "itr_max": 4}, 1, 5),  # auto below 1 reports every epoch
        ({"verbose": True, "err_th": 0.5, "itr_max": 4, "reporting_interval": 1}, 1, 1),
        ({"verbose": 0, "reporting_interval": 1, "itr_max": 3}, None, 5),
    ],
    ids=["auto", "every-epoch", "every-second", "auto-short-run", "coarse-threshold", "quiet"],
)
def test_progress_and_closing_lines(capsys, settings, every, digits):
    _, params = probe_core.lc(X0, model(X0)[0] + 6.0, model, **settings)
    k = params["itr"]
    converged = k < settings.get("itr_max", 50)
    dd = digits + 2
    expected = []
    if every:
        for e in range(1, k + 1):
            if e % every == 0 and not (converged and e == k):
                obs, dl, obj = params["diff_obs"][e - 1], params["diff_delta"][e - 1], float(params["obj_values"][e - 1])
                expected.append(f"{e:4d}: diff_obs={obs:{dd}.{digits}f}, diff_del={dl:{dd}.{digits}f}, obj.value={obj}")
    expected.append(f"finished:itr={k},change_del={params['diff_delta'][-1]:{dd}.{digits}f}")
    assert lines(capsys) == expected


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((X0, 8.0, model), {"err_th": 0}, OverflowError),
        ((X0, 8.0, model), {"err_th": -1.0}, ValueError),
        ((X0, 8.0, model), {"reporting_interval": 0}, ValueError),
        ((X0, 8.0, model), {"itr_max": 0}, ValueError),
        ((X0, 8.0, model), {"learning_rate": 0.1}, TypeError),
        ((X0, 8.0), {}, TypeError),
        ((X0, 8.0, model) + (1,) * 14, {}, TypeError),
        (([[1.0, 2.0, 3.0]], 8.0, model), {}, TypeError),
        ((X0, [8.0, 1.0], model), {}, ValueError),
    ],
    ids=["zero-threshold", "negative-threshold", "zero-interval", "no-epochs", "unknown-keyword", "missing-model",
         "too-many", "list-input", "wrong-target-count"],
)
def test_bad_calls_fail_before_any_work(capsys, args, kwargs, error):
    calls = []

    def counted(X):
        calls.append(X)
        return model(X)

    args = tuple(counted if a is model else a for a in args)
    with pytest.raises(error):
        probe_core.lc(*args, **kwargs)
    assert calls == [] and capsys.readouterr().out == ""


def test_failing_model_ends_the_call_without_a_closing_line(capsys):
    def broken(X):
        raise RuntimeError("model down")

    with pytest.raises(RuntimeError, match="model down"):
        probe_core.lc(X0, 8.0, broken)
    assert capsys.readouterr().out == ""


# ------------------------------------------------------- overshooting steps


def plain_descent(Xtest, ytest, predict_proba, X_scales, sigma_yf, lr=0.05, itr_max=50, err_th=1e-4, seed=1):
    """The descent that takes every step, in NumPy."""
    Ntest, M = Xtest.shape
    lam = 1 / sigma_yf**2
    delta0 = np.random.default_rng(seed).normal(0, 1e-8, M)
    delta, delta_old, objective_old = delta0.copy(), np.full(M, np.inf), -np.inf
    objectives, err_dels = [], []
    for itr in range(itr_max):
        X = Xtest + delta
        ldy = lam * (ytest - predict_proba(X))
        G = np.stack([probe_core.estimate_local_gradient_mulicpt(X[n], predict_proba, X_scales=X_scales, N_grad=500,
                                                                 seed=seed) for n in range(Ntest)], axis=1)
        phi = delta * (1 - lr * 0.1) - lr * (G @ ldy) / -Ntest
        delta = np.sign(phi) * np.maximum(np.abs(phi) - lr * 0.05, 0)
        objective = (lam * (ytest - predict_proba(Xtest + delta)) ** 2).sum() / (2 * Ntest) \
            + 0.05 * (delta**2).sum() + 0.05 * np.abs(delta).sum() - 0.5 * math.log(2 * math.pi)
        err_del = np.sqrt(((delta + delta0 - delta_old) ** 2).sum() / ((delta + delta0) ** 2).sum())
        objectives.append(objective)
        err_dels.append(err_del)
        if err_del <= err_th and abs(objective - objective_old) / abs(objective) <= err_th:
            break
        delta_old, objective_old, lr = delta.copy(), objective, lr * 0.9
    return delta, objectives, err_dels, lr


@pytest.mark.parametrize(
    "x, y, sigma",
    [(X0, 8.0, 1.0), (X0, -4.0, 1.0), (np.array([[1.0, 2.0, -1.0], [0.0, 0.5, 0.0]]), np.array([8.0, -2.0]), 2.0)],
    ids=["above", "below", "two-records"],
)
def test_descent_in_which_every_step_lowers_the_objective_is_kept(capsys, x, y, sigma):
    calls = []

    def counted(X):
        calls.append(len(X))
        return model(X)

    delta, params = probe_core.lc(x, y, counted, X_scales=np.ones(3), sigma_yf=sigma)
    want, objectives, err_dels, lr = plain_descent(x, y, model, np.ones(3), sigma)
    assert all(b <= a for a, b in zip(objectives, objectives[1:]))
    np.testing.assert_allclose(delta, want, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(params["obj_values"], objectives, rtol=1e-12)
    np.testing.assert_allclose(params["diff_delta"], err_dels, rtol=1e-6)
    assert params["lr_final"] == pytest.approx(lr, rel=1e-12)
    assert len(calls) == params["itr"] * (len(x) + 2)  # no model call more
    assert lines(capsys)[-1].startswith(f"finished:itr={len(objectives)},")


def exact_gradient(slope):
    def gradient(x0, predict_proba, X_scales, N_grad=1000, seed=100):
        return np.array(slope, dtype=float)

    return gradient


def recorded_line(slope):
    """The model slope * x0 and the list of the inputs it was called with."""
    calls = []

    def f(X):
        calls.append(X.copy())
        return slope * X[:, 0]

    return f, calls


def objective_1d(delta, y=1.0):  # model 10 x at x = 0, sigma_yf 1, the default penalties
    return 0.5 * (y - 10 * delta) ** 2 + 0.05 * delta**2 + 0.05 * abs(delta) - 0.5 * math.log(2 * math.pi)


def test_overshooting_step_is_retried_with_half_the_rate(monkeypatch, capsys):
    # lr * lam * slope**2 = 5: the steps at rates 0.05 and 0.025 raise the objective, 0.0125 lowers it
    monkeypatch.setattr(probe_core, "estimate_local_gradient_mulicpt", exact_gradient([10.0]))
    f, calls = recorded_line(10)

    delta, params = probe_core.lc(np.zeros((1, 1)), 1.0, f, itr_max=1, delta_init_scale=0.0)
    assert delta.tolist() == [pytest.approx(0.0125 * 9.95)]  # rate * (lam * slope * residual - l1)
    assert [c[0, 0] for c in calls] == [0.0] + [pytest.approx(r * 9.95) for r in (0.05, 0.025, 0.0125)]
    assert params["obj_values"].tolist() == [pytest.approx(objective_1d(delta[0]), rel=1e-12)]
    assert params["lr_final"] == pytest.approx(0.0125 * 0.9)  # the halved rate stays
    assert params["diff_delta"] == params["diff_obs"] == [INF]
    assert lines(capsys) == ["finished:itr=1,change_del=    inf"]

    delta, params = probe_core.lc(np.zeros((1, 1)), 1.0, f, delta_init_scale=0.0)
    objectives = [objective_1d(0.0)] + params["obj_values"].tolist()
    assert all(b <= a for a, b in zip(objectives, objectives[1:]))
    assert 10 * delta[0] == pytest.approx(1.0, rel=0.01)


def test_epoch_that_no_rate_improves_keeps_its_shift_and_ends_the_run(monkeypatch, capsys):
    monkeypatch.setattr(probe_core, "estimate_local_gradient_mulicpt", exact_gradient([-10.0]))  # points uphill
    f, calls = recorded_line(10)

    delta, params = probe_core.lc(np.zeros((1, 1)), 1.0, f, delta_init_scale=0.0)
    assert delta.tolist() == [0.0] and params["itr"] == 1 and params["lr_final"] == 0.05
    assert params["obj_values"].tolist() == [pytest.approx(objective_1d(0.0), rel=1e-12)]
    assert 2 < len(calls) < 100 and all(np.isfinite(c).all() for c in calls)
    assert lines(capsys) == ["finished:itr=1,change_del=    inf"]


def test_halving_goes_on_until_a_step_lowers_the_objective(monkeypatch, capsys):
    # slope 1e10: only a rate below 2 / slope**2, 62 halvings down, lowers the objective
    monkeypatch.setattr(probe_core, "estimate_local_gradient_mulicpt", exact_gradient([1e10]))
    f, calls = recorded_line(1e10)

    delta, params = probe_core.lc(np.zeros((1, 1)), 1.0, f, itr_max=1, delta_init_scale=0.0)
    rate = 0.05 / 2**62
    assert delta.tolist() == [pytest.approx(rate * (1e10 - 0.005), rel=1e-12)]
    assert len(calls) == 1 + 63 and params["lr_final"] == pytest.approx(rate * 0.9, rel=1e-12)
    assert params["obj_values"][0] < 0.5 - 0.5 * math.log(2 * math.pi)  # the objective at the zero start


def test_fit_that_never_leaves_its_random_start_has_no_answer(monkeypatch, capsys):
    monkeypatch.setattr(probe_core, "estimate_local_gradient_mulicpt", exact_gradient([-10.0]))  # points uphill
    f, calls = recorded_line(10)

    with pytest.raises(ArithmeticError, match="^no step lowered the objective") as info:
        probe_core.lc(np.zeros((1, 1)), 1.0, f)
    assert info.type is probe_core.NoDescentError
    assert 2 < len(calls) < 100 and all(np.isfinite(c).all() for c in calls)
    assert lines(capsys) == ["finished:itr=1,change_del=    inf"]


def test_halved_step_that_no_longer_moves_the_shift_ends_the_run(capsys):
    # every step to the right of 0 jumps the prediction up: the rate halves until the step
    # underflows to no step at all
    sizes = []

    def rule(X):
        sizes.append(len(X))
        return 10.0 * (X[:, 0] > 0) - 30.0 * (X[:, 0] > 0.5)

    delta, params = probe_core.lc(np.zeros((1, 1)), -5.0, rule, delta_init_scale=0.0)
    assert delta.tolist() == [0.0] and params["itr"] == 1 and params["lr_final"] == 0.05
    assert sizes.count(500) == 1  # one gradient estimate: no epoch more at a rate of 0
    assert lines(capsys) == ["finished:itr=1,change_del=    inf"]


def test_non_finite_gradient_ends_the_run_before_the_model_sees_the_shift(capsys):
    # c at 49: some of the sampled points around the record get no value
    delta, params = probe_core.lc(np.array([[1.0, 2.0, 49.0]]), 8.0, gapped_finite_only)
    assert np.isnan(delta).all() and params["itr"] == 1 and np.isnan(params["obj_values"]).all()
    assert lines(capsys) == ["finished:itr=1,change_del=    nan"]


UNUSABLE_SIGMAS = {  # refused with the ValueError
    "zero": 0, "zero-real": 0.0, "negative": -1.0, "nan": math.nan, "inf": INF,
    "one-record-zero": np.array([1.0, 0.0]), "integers": np.array([-2, 3]), "float32-negative": np.float32(-1),
    "int64-negative": np.int64(-2), "float32-zero": np.float32(0), "float16-nan": np.float16(math.nan),
    "float32-inf": np.float32(INF), "int32-zero": np.int32(0), "objects": np.array([1.0, 0], dtype=object),
    "decimal-negative": Decimal("-0.5"), "decimal-zero": Decimal("0"), "decimal-inf": Decimal("Infinity"),
    "decimal-snan": Decimal("sNaN"), "fraction-negative": Fraction(-1, 2), "int-past-float64": 10**400,
    "numpy-false": np.False_, "bool-array": np.array([True, False]), "series-negative": pd.Series([1.0, -0.5]),
    "series-zero": pd.Series([0.0, 1.0]), "list-negative": [1.0, -1.0], "tuple-zero": (1.0, 0.0),
    "decimal-objects": np.array([Decimal("1"), Decimal("-1")], dtype=object),
    "square-underflows": 5e-324, "square-underflows-1e-200": 1e-200, "square-subnormal": 1e-160,
    "one-record-square-underflows": np.array([1.0, 1e-200]),
}
NOT_REAL_SIGMAS = {  # refused with the TypeError
    "text": "any", "number-text": "0.5", "bytes": b"1", "none": None, "complex": 1 + 0j,
    "numpy-complex": np.complex128(1), "timedelta": np.timedelta64(1, "s"), "texts": ["a", "b"],
    "text-array": np.array(["1", "2"]), "list-with-none": [1.0, None], "ragged": [[1.0], [1.0, 2.0]],
    "dict": {"a": 1}, "series-of-texts": pd.Series(["1", "2"]),
}


@pytest.mark.parametrize(
    "sigma, error, message",
    [(v, ValueError, "sigma_yf must be a finite number above 0 for every record") for v in UNUSABLE_SIGMAS.values()]
    + [(v, TypeError, "sigma_yf must be a real number or real numbers, one per record")
       for v in NOT_REAL_SIGMAS.values()],
    ids=list(UNUSABLE_SIGMAS) + list(NOT_REAL_SIGMAS),
)
def test_unusable_sigma_is_refused_before_the_model_is_called(capsys, sigma, error, message):
    calls = []

    def counted(X):
        calls.append(X)
        return model(X)

    with pytest.raises(error, match=f"^{re.escape(message)}"):
        probe_core.lc(np.zeros((2, 3)), 1.0, counted, sigma_yf=sigma)
    assert calls == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "sigma, value",
    [(np.float32(0.3), float(np.float32(0.3))), (np.float16(0.7), float(np.float16(0.7))), (np.int64(2), 2.0),
     (np.uint8(3), 3.0), (Decimal("0.3"), 0.3), (Fraction(3, 10), 0.3), (np.True_, 1.0), (pd.Series([0.3]), 0.3),
     ([0.3], 0.3), ((Decimal("0.3"),), 0.3), (np.array([0.3], dtype=np.float32), float(np.float32(0.3))),
     (np.array([[2]], dtype=np.int8), 2.0)],
    ids=["float32", "float16", "int64", "uint8", "decimal", "fraction", "numpy-true", "series", "list",
         "tuple-of-decimals", "float32-array", "int8-column"],
)
def test_sigma_of_any_number_kind_works_as_its_float64(capsys, sigma, value):
    y = model(X0)[0] + 6.0
    delta, params = probe_core.lc(X0, y, model, sigma_yf=sigma)
    want, want_params = probe_core.lc(X0, y, model, sigma_yf=value)
    np.testing.assert_array_equal(delta, want)
    np.testing.assert_array_equal(params["obj_values"], want_params["obj_values"])


# ------------------------------------------------- units of the features

UNIT_MODELS = {  # on features at unit scales; a record's residual is 5 sigma_yf
    "2a": lambda Z: 2 * Z[:, 0],
    "2a+b": lambda Z: 2 * Z[:, 0] + Z[:, 1],
    "tanh": lambda Z: np.tanh(Z).sum(axis=1),
}


@pytest.mark.parametrize(
    "name, units",
    [("2a", [1, 0.1, 1]), ("2a", [1, 0.01, 1]), ("2a", [1, 1e-6, 1]), ("2a+b", [1e-12, 1, 1e6]),
     ("tanh", [1e-12, 1, 1e6]), ("2a+b", [1e8, 1e8, 1e8]), ("2a+b", [1e-8, 1e-8, 1e-8])],
    ids=["b-tenths", "b-hundredths", "b-millionths", "mixed", "tanh-mixed", "all-1e8", "all-1e-8"],
)
def test_scores_follow_the_units_each_feature_is_stored_in(capsys, name, units):
    # the same record with its features stored in other units, X_scales with them: each score
    # scales with its feature's unit and nothing else changes
    units = np.array(units, dtype=float)
    z0 = np.array([[0.3, -0.2, 0.7]])
    at_unit = UNIT_MODELS[name]
    y = at_unit(z0)[0] + 5.0
    want, want_params = probe_core.lc(z0, y, at_unit, X_scales=np.ones(3))
    delta, params = probe_core.lc(z0 * units, y, lambda X: at_unit(X / units), X_scales=units)
    np.testing.assert_allclose(delta / units, want, rtol=1e-6, atol=1e-9)
    assert params["itr"] == want_params["itr"]
    np.testing.assert_allclose(params["obj_values"], want_params["obj_values"], rtol=1e-9)
    np.testing.assert_allclose(params["diff_delta"], want_params["diff_delta"], rtol=1e-6)


def test_feature_of_scale_zero_stays_where_it_is(capsys):
    y = model(X0)[0] + 6.0
    delta, params = probe_core.lc(X0, y, model, X_scales=np.array([1.0, 0.0, 1.0]))
    assert delta[1] == 0 and np.isfinite(delta).all()
    assert abs(y - model(X0 + delta)[0]) < 6.0 / 2  # a alone moves the prediction
    assert np.isfinite(params["obj_values"]).all()


UNUSABLE_SCALES = {
    "nan": math.nan, "inf": INF, "negative": -1.0, "array-nan": np.array([1.0, math.nan, 1.0]),
    "array-negative": np.array([1.0, -0.5, 1.0]), "float32-inf": np.array([1, INF, 1], dtype=np.float32),
    "integers-negative": np.array([1, -2, 1]), "list-nan": [1.0, math.nan, 1.0], "series-negative": pd.Series([1, 1, -1]),
    "one-row-frame-std": pd.DataFrame([[1.0, 2.0, 3.0]]).std().to_numpy(),
}


@pytest.mark.parametrize("scales", list(UNUSABLE_SCALES.values()), ids=list(UNUSABLE_SCALES))
def test_unusable_scales_are_refused_before_the_model_is_called(capsys, scales):
    calls = []

    def counted(X):
        calls.append(X)
        return model(X)

    with pytest.raises(ValueError, match=r"^X_scales must be a finite number of at least 0 for every feature"):
        probe_core.lc(X0, 8.0, counted, X_scales=scales)
    assert calls == [] and capsys.readouterr().out == ""


def step_rule(X):  # flat around 0: a step to the right first moves the prediction past 0.5
    return 10.0 * (np.asarray(X, dtype=float)[:, 0] > 0.5)


def test_shift_that_moves_no_prediction_has_no_answer(capsys):
    # no shift to the left lowers the prediction: the halvings end on start-sized shifts that
    # only lower the penalty
    calls = []

    def counted(X):
        calls.append(X.copy())
        return step_rule(X)

    with pytest.raises(probe_core.NoDescentError, match="^the shift moved no prediction from where its random start"):
        probe_core.lc(np.zeros((1, 3)), -5.0, counted)
    assert {float(step_rule(c[:1])[0]) for c in calls if len(c) == 1} == {0.0}
    assert lines(capsys)[-1].startswith("finished:itr=")
    delta, _ = probe_core.lc(np.zeros((1, 3)), 0.0, step_rule)  # fitted exactly: no shift
    assert delta.tolist() == [0.0, 0.0, 0.0]


# ------------------------------------------------------------ input checks


@pytest.mark.parametrize(
    "args, shapes",
    [
        ((np.zeros(4), 1.0, 1, 1), [(1, 4), (1,), (4,), (1,)]),
        ((np.zeros((3, 4)), 2, 2.5, True), [(3, 4), (1,), (4,), (3,)]),
        ((np.zeros((3, 4)), np.zeros((3, 1)), np.ones((2, 2)), np.ones(3)), [(3, 4), (3,), (4,), (3,)]),
        ((np.zeros((1, 2)), np.array(5.0), np.ones(2), np.array([2.0])), [(1, 2), (1,), (2,), (1,)]),
        ((np.zeros((3, 4)), 2, 2.5, np.float32(0.5)), [(3, 4), (1,), (4,), (3,)]),
    ],
    ids=["vector-record", "numbers", "arrays-flattened", "zero-dim-target", "numpy-sigma"],
)
def test_inputs_are_normalised(args, shapes):
    out = probe_core.verify_input_lc(*args)
    assert [o.shape for o in out] == shapes
    for given, got in zip(args[1:], out[1:]):
        if not isinstance(given, np.ndarray):  # numbers become float64 arrays of that value
            assert got.dtype == np.float64 and (got == float(given)).all()


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([[1.0]], 1, 1, 1), TypeError, "Xtest must be a numpy array"),
        ((np.zeros((2, 2, 2)), 1, 1, 1), ValueError, "too many values to unpack"),
        ((np.zeros((3, 4)), np.zeros(2), 1, 1), ValueError, "Xtest and ytest have inconsistent sizes"),
        ((np.zeros((3, 4)), np.zeros(3), np.ones(3), 1), ValueError, "Xtest and X_scales have inconsistent sizes"),
        ((np.zeros((3, 4)), np.zeros(3), 1, np.ones(2)), ValueError, "Xtest and sigma_yf have inconsistent sizes"),
        ((np.zeros((3, 4)), np.zeros(2), np.ones(3), np.ones(2)), ValueError, "Xtest and ytest"),  # first check wins
    ],
)
def test_input_check_failures(args, error, message):
    with pytest.raises(error, match=re.escape(message)):
        probe_core.verify_input_lc(*args)


def test_other_scales_pass_unchecked_and_sigma_sequences_are_read_as_numbers():
    scales = [1, 2]
    X, y, s, sig = probe_core.verify_input_lc(np.zeros((3, 4)), np.zeros(3), scales, (1, Decimal("2.5"), np.int8(3)))
    assert s is scales and y.shape == (3,)
    assert sig.dtype == np.float64 and sig.tolist() == [1.0, 2.5, 3.0]


# ---------------------------------------------------------- gradient estimate


@pytest.mark.parametrize(
    "predict, expected, atol",
    [(model, COEF, 0.03), (lambda X: np.full(len(X), 7.0), np.zeros(3), 1e-12), (lambda X: np.array([7.0]), np.zeros(3), 0)],
    ids=["linear", "constant", "single-value"],
)
def test_gradient_estimate(predict, expected, atol):
    x0 = np.array([1.0, -2.0, 0.5])
    g = probe_core.estimate_local_gradient_mulicpt(x0, predict, np.array([0.5, 1.0, 2.0]), N_grad=40000, seed=3)
    assert g.shape == (3,)
    np.testing.assert_allclose(g, expected, atol=atol)


def test_gradient_estimate_is_seeded_per_call():
    x0, scales = np.array([1.0, 2.0, 3.0]), np.ones(3)
    one = probe_core.estimate_local_gradient_mulicpt(x0, model, scales, N_grad=50, seed=7)
    np.testing.assert_array_equal(one, probe_core.estimate_local_gradient_mulicpt(x0, model, scales, N_grad=50, seed=7))
    assert not np.array_equal(one, probe_core.estimate_local_gradient_mulicpt(x0, model, scales, N_grad=50, seed=8))


def test_gradient_estimate_calls_the_model_once_with_all_points():
    seen = []

    def predict(X):
        seen.append(X.shape)
        return model(X)

    probe_core.estimate_local_gradient_mulicpt(np.zeros(3), predict, np.ones(3), N_grad=64)
    assert seen == [(64, 3)]


@pytest.mark.parametrize(
    "scales, predict, error",
    [(1.0, model, AttributeError), (np.array([1.0, -1.0, 1.0]), model, ValueError),
     (np.ones(3), lambda X: np.zeros(5), ValueError)],
    ids=["plain-number", "negative-scale", "wrong-prediction-count"],
)
def test_gradient_estimate_failures(scales, predict, error):
    with pytest.raises(error):
        probe_core.estimate_local_gradient_mulicpt(np.zeros(3), predict, scales, N_grad=10)


# ------------------------------------------------------------ proximal step


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["float64", "float32"])
@pytest.mark.parametrize(
    "values, mu, expected",
    [
        ([-2, -0.5, 0, 0.3, 0.5, 1.5], 0.5, [-1.5, 0, 0, 0, 0, 1.0]),
        ([-2, -0.5, 0, 0.3, 0.5, 1.5], 0, [-2, -0.5, 0, 0.3, 0.5, 1.5]),
        ([math.nan, 2.0], 1.0, [math.nan, 1.0]),
    ],
    ids=["mu-half", "mu-zero", "nan-untouched"],
)
def test_soft_thresholding_in_place(dtype, values, mu, expected):
    phi = np.array(values, dtype=dtype)
    out = probe_core.prox_l1(phi, mu)
    assert out is phi
    np.testing.assert_array_equal(phi, np.array(expected, dtype=dtype))


def test_soft_thresholding_needs_an_array():
    with pytest.raises(TypeError):
        probe_core.prox_l1([1.0, 2.0], 0.5)


# ---------------------------------------------------------------- imputation


def test_imputation_reads_missing_cells_back_from_the_loadings():
    w = np.array([[1.0], [2.0], [-1.0]])
    mu = np.array([0.5, 0.0, 1.0])
    latent = np.array([1.5, -2.0, 0.3])
    full = w @ latent[None, :] + mu[:, None]
    X = full.copy()
    X[1, 0] = X[0, 1] = np.nan
    X[:, 2] = np.nan  # nothing observed: the means
    done, z = component_fill.impute_transfer(X, w, mu=mu)
    np.testing.assert_allclose(done[:, :2], full[:, :2], rtol=1e-6)
    np.testing.assert_allclose(done[:, 2], mu)
    np.testing.assert_allclose(z[0, :2], latent[:2], rtol=1e-6)
    assert np.isnan(X[1, 0])  # input untouched


# ------------------------------------------------------------------ explainer

LABEL, PREDICTION = "y", "p"
PARAMS = {"sigma_yf": 1.0, "x_scales": [1.0, 1.0, 1.0]}


def make_config(params=PARAMS, features=FEATURES, label=LABEL, prediction=PREDICTION, **extra):
    values = dict(input_data_type="structured", problem_type="regression", features=features,
                  label_column=label, prediction_column=prediction, metric_types=["contrastive_anamoly"],
                  parameters={} if params is None else {"contrastive_anamoly": params})
    values.update(extra)
    return ExplainConfig(**values)


def scoring_fn(X):
    return model(X)


def records(outlier_shift=6.0, rows=4, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, 3)), columns=FEATURES)
    frame[LABEL] = model(frame[FEATURES])
    frame.loc[1, LABEL] += outlier_shift
    frame[PREDICTION] = model(frame[FEATURES])
    return frame


def info_messages(caplog):
    return [json.loads(r.getMessage())["message_details"] for r in caplog.records
            if r.name == outlier_foil_reasoner.__name__]


def test_module_binds_its_logger_and_class():
    assert outlier_foil_reasoner.logger.logger.name == outlier_foil_reasoner.__name__
    assert outlier_foil_reasoner.lc is probe_core and outlier_foil_reasoner.bpca is component_fill
    cls = ContrastiveAnomalyExplainer
    assert cls.__doc__ == "Contrastive Anomaly Explainer"
    assert cls.explain_row.__doc__ == "Explain one or more input instances."
    assert hasattr(cls, "_ContrastiveAnomalyExplainer__format_ohe_explanation")


def test_records_are_explained_one_by_one(capsys):
    explainer = ContrastiveAnomalyExplainer(make_config())
    result = explainer.explain(data=records(), scoring_fn=scoring_fn)
    assert isinstance(result, list) and len(result) == 4
    assert result[0] == result[2] == result[3] == {}  # explained exactly: every score thresholded to zero
    assert list(result[1])[:2] == ["a", "b"] and result[1]["a"] > 0 > result[1]["b"]
    assert abs(result[1]["a"]) > abs(result[1]["b"]) > abs(result[1].get("c", 0.0))
    assert sum(line.startswith("finished:") for line in lines(capsys)) == 4


class FiniteOnly:
    """A linear model that refuses non-finite inputs, as scikit-learn's do."""

    def __init__(self, coef, intercept=0.0):
        self.coef, self.intercept = np.asarray(coef, dtype=float), intercept

    def __call__(self, X):
        X = np.asarray(X, dtype=float)
        if not np.isfinite(X).all():
            raise ValueError("Input X contains infinity or a value too large for dtype('float64').")
        return X @ self.coef + self.intercept


def well_fitted(b_unit=1.0, y_unit=1.0, unit=1.0, rows=1000):
    # y = 2a + b + N(0, 0.1) on two unit-scale features, fitted by least squares;
    # record 0 lies 20 residual deviations above its prediction
    rng = np.random.default_rng(3)
    a, b = rng.normal(size=rows), rng.normal(size=rows)
    X = np.c_[a, b * b_unit] * unit
    y = (2 * a + b + rng.normal(0, 0.1, rows)) * y_unit * unit
    coef, *_ = np.linalg.lstsq(np.c_[X, np.ones(rows)], y, rcond=None)
    fitted = FiniteOnly(coef[:2], coef[2])
    sigma = float((y - fitted(X)).std())
    frame = pd.DataFrame(X[:3], columns=["a", "b"])
    frame[LABEL] = fitted(X[:3])
    frame.loc[0, LABEL] += 20 * sigma
    frame[PREDICTION] = fitted(X[:3])
    return frame, ["a", "b"], fitted, {"sigma_yf": sigma, "x_scales": X.std(axis=0).tolist()}


def suite_case(unit):
    frame = records() * unit
    return frame, FEATURES, FiniteOnly(COEF), {"sigma_yf": unit, "x_scales": [unit] * 3}


@pytest.mark.parametrize(
    "case",
    [lambda: well_fitted(), lambda: well_fitted(b_unit=100), lambda: well_fitted(b_unit=0.01),
     lambda: well_fitted(y_unit=100), lambda: well_fitted(unit=1e-3), lambda: suite_case(1e-3)],
    ids=["unit-scales", "b-hundredths", "b-hundredfold", "y-hundredfold", "thousandths", "suite-case-thousandths"],
)
def test_small_residual_spread_gives_a_shift_that_explains_the_outlier(capsys, case):
    frame, features, fitted, params = case()
    outlier = int(np.argmax(np.abs(frame[LABEL] - frame[PREDICTION])))
    result = ContrastiveAnomalyExplainer(make_config(params=params, features=features)).explain(
        data=frame, scoring_fn=fitted)
    assert len(result) == len(frame) and all(np.isfinite(list(r.values())).all() for r in result)
    delta = np.array([result[outlier].get(f, 0.0) for f in features])
    residual = frame.loc[outlier, LABEL] - frame.loc[outlier, PREDICTION]
    assert fitted.coef @ delta == pytest.approx(residual, rel=0.1)


@pytest.mark.parametrize("unit", [1.0, 1e-6, 1e-12, 1e6, 1e8, 1e12],
                         ids=["unit", "millionths", "trillionths", "millions", "1e8", "trillions"])
def test_random_start_is_tiny_relative_to_each_feature(capsys, unit):
    # y = 2a / unit, b unread; record 1 lies 20 residual deviations (one spread of a) above
    def fitted(X):
        return 2 * np.asarray(X, dtype=float)[:, 0] / unit

    frame = pd.DataFrame({"a": [0.3 * unit, -0.2 * unit], "b": [0.5 * unit, 1.1 * unit]})
    frame[PREDICTION] = fitted(frame[["a", "b"]])
    frame[LABEL] = frame[PREDICTION] + [0.0, 2.0]
    params = {"sigma_yf": 0.1, "x_scales": [unit, unit]}
    exact, outlier = ContrastiveAnomalyExplainer(make_config(params=params, features=["a", "b"])).explain(
        data=frame, scoring_fn=fitted)
    assert exact == {}  # fitted exactly: the start is thresholded away at every unit
    assert outlier["a"] / unit == pytest.approx(1.0, abs=0.1) and abs(outlier.get("b", 0.0)) / unit < 0.1


@pytest.mark.parametrize("scoring", [gapped, gapped_finite_only], ids=["model-takes-nan", "model-refuses-nan"])
def test_record_without_a_finite_shift_gets_an_error_entry(caplog, capsys, scoring):
    caplog.set_level(logging.INFO)
    frame = records()
    frame.loc[2, "c"] = 100.0
    result = ContrastiveAnomalyExplainer(make_config()).explain(data=frame, scoring_fn=scoring)
    message = "Unable to get the likelihood-compensation scores for index:2.Reason:the shift is not finite: "
    assert list(result[2]) == ["error_msg"] and result[2]["error_msg"].startswith(message)
    assert result[:2] + result[3:] == ContrastiveAnomalyExplainer(make_config()).explain(
        data=records().drop(index=2), scoring_fn=scoring_fn)
    assert info_messages(caplog) == [result[2]["error_msg"]]


def test_record_whose_fit_finds_no_step_gets_an_error_entry(monkeypatch, caplog, capsys):
    caplog.set_level(logging.INFO)
    monkeypatch.setattr(probe_core, "estimate_local_gradient_mulicpt", exact_gradient(-COEF))  # points uphill
    result = ContrastiveAnomalyExplainer(make_config()).explain(data=records(), scoring_fn=scoring_fn)
    message = "Unable to get the likelihood-compensation scores for index:1.Reason:no step lowered the objective"
    assert result[0] == result[2] == result[3] == {}  # explained exactly: the start is thresholded away
    assert list(result[1]) == ["error_msg"] and result[1]["error_msg"].startswith(message)
    assert info_messages(caplog) == [result[1]["error_msg"]]
    assert [r.levelname for r in caplog.records if r.name == outlier_foil_reasoner.__name__] == ["WARNING"]


def test_steep_model_never_reports_its_random_start(capsys):
    # features in units of 1e-8 (slopes of 1e8): record 0 lies 20 residual deviations above its
    # prediction, record 1 as far below; the fit works in each feature's scale, so the scores are
    # those of the same table at unit scales, in units of 1e-8
    def explained(unit):
        frame, features, fitted, params = well_fitted(y_unit=1 / unit, unit=unit)
        frame.loc[1, LABEL] = frame.loc[1, PREDICTION] - 20 * params["sigma_yf"]
        result = ContrastiveAnomalyExplainer(make_config(params=params, features=features)).explain(
            data=frame, scoring_fn=fitted)
        return frame, fitted, result

    frame, fitted, result = explained(1e-8)
    scores = np.array([[result[i][f] for f in ("a", "b")] for i in range(2)])  # no error entry
    for i in (0, 1):  # each moves the prediction by its whole residual, less the penalty's share
        moved = fitted.coef @ scores[i]
        assert moved / (frame.loc[i, LABEL] - frame.loc[i, PREDICTION]) == pytest.approx(1.0, abs=1e-3)
    np.testing.assert_allclose(scores[1], -scores[0], rtol=1e-6)
    assert result[2] == {}  # fitted exactly: no shift
    _, _, at_unit = explained(1.0)
    np.testing.assert_allclose(scores / 1e-8, [[at_unit[i][f] for f in ("a", "b")] for i in range(2)], rtol=1e-6)
    assert at_unit[2] == {}


@pytest.mark.parametrize(
    "sigma",
    [0, -0.5, math.nan, np.float32(0), np.float32(-1), np.int64(-2), np.int32(0), np.float16(math.nan),
     np.float32(INF), Decimal("-0.5"), Decimal("Infinity"), Decimal("0"), pd.Series([-0.5]), pd.Series([0.0]),
     np.False_, 5e-324, 1e-200],
    ids=["zero", "negative", "nan", "float32-zero", "float32-negative", "int64-negative", "int32-zero", "float16-nan",
         "float32-inf", "decimal-negative", "decimal-inf", "decimal-zero", "series-negative", "series-zero",
         "numpy-false", "square-underflows", "square-underflows-1e-200"],
)
def test_explaining_with_an_unusable_sigma_is_refused(capsys, sigma):
    calls = []

    def counted(X):
        calls.append(X)
        return model(X)

    explainer = ContrastiveAnomalyExplainer(make_config(params={"sigma_yf": sigma, "x_scales": [1.0] * 3}))
    with pytest.raises(ValueError, match=r"^sigma_yf must be a finite number above 0"):
        explainer.explain(data=records(), scoring_fn=counted)
    assert calls == []


@pytest.mark.parametrize(
    "scales",
    [pd.DataFrame([[1.0, 2.0, 3.0]]).std().tolist(), [1.0, INF, 1.0], [1.0, -0.5, 1.0], -1.0, math.nan,
     np.array([1, -2, 0])],
    ids=["one-row-frame-std", "inf", "negative", "one-negative-number", "one-nan", "integers-negative"],
)
def test_explaining_with_unusable_scales_is_refused(capsys, scales):
    calls = []

    def counted(X):
        calls.append(X)
        return model(X)

    explainer = ContrastiveAnomalyExplainer(make_config(params={"sigma_yf": 1.0, "x_scales": scales}))
    with pytest.raises(ValueError, match=r"^x_scales must be a finite number of at least 0 for every feature"):
        explainer.explain(data=records(), scoring_fn=counted)
    assert calls == []


def test_record_whose_shift_moves_no_prediction_gets_an_error_entry(caplog, capsys):
    caplog.set_level(logging.INFO)
    frame = pd.DataFrame({"a": [0.0, 0.1, -0.3], "b": [1.0, 2.0, 0.5], "c": [0.0, 0.0, 0.0]})
    frame[PREDICTION] = step_rule(frame[FEATURES])
    frame[LABEL] = frame[PREDICTION] - [0.0, 5.0, 0.0]  # record 1 lies below what any shift can reach
    result = ContrastiveAnomalyExplainer(make_config()).explain(data=frame, scoring_fn=step_rule)
    message = ("Unable to get the likelihood-compensation scores for index:1.Reason:the shift moved no prediction "
               "from where its random start had it")
    assert result == [{}, {"error_msg": message}, {}]  # fitted exactly: no shift
    assert info_messages(caplog) == [message]


def diabetes_case(kind):
    # the diabetes table in its own units, with a column "ratio" (mean 0.05, std 0.01) that the
    # model never reads; its 8 largest residuals
    from sklearn.datasets import load_diabetes
    from sklearn.ensemble import GradientBoostingRegressor
    from sklearn.linear_model import LinearRegression

    data = load_diabetes(scaled=False)
    X = np.c_[data.data, np.random.default_rng(0).normal(0.05, 0.01, len(data.data))]
    fitted = (LinearRegression() if kind == "linear" else GradientBoostingRegressor(random_state=0)).fit(
        X[:, :10], data.target)
    residuals = data.target - fitted.predict(X[:, :10])
    worst = np.argsort(-np.abs(residuals))[:8]
    features = list(data.feature_names) + ["ratio"]
    return X, data.target, fitted, float(residuals.std()), worst, features


def explained_in_spreads(X, y, predict, sigma, rows, features, scales):
    frame = pd.DataFrame(X[rows], columns=features)
    frame[LABEL], frame[PREDICTION] = y[rows], predict(X[rows])
    params = {"sigma_yf": sigma, "x_scales": scales.tolist()}
    result = ContrastiveAnomalyExplainer(make_config(params=params, features=features)).explain(
        data=frame, scoring_fn=predict)
    return [r if "error_msg" in r else {f: r.get(f, 0.0) / s for f, s in zip(features, scales)} for r in result]


@pytest.mark.parametrize("kind", ["linear", "boosting"])
def test_scores_do_not_change_with_the_units_of_the_table(capsys, kind):
    X, y, fitted, sigma, worst, features = diabetes_case(kind)
    mean, std = X.mean(axis=0), X.std(axis=0, ddof=1)
    powers = 10.0 ** (np.arange(X.shape[1]) % 7 - 3)  # each column times a power of ten
    raw = explained_in_spreads(X, y, lambda A: fitted.predict(A[:, :10]), sigma, worst, features, std)
    other = explained_in_spreads(X * powers, y, lambda A: fitted.predict(A[:, :10] / powers[:10]), sigma, worst,
                                 features, std * powers)
    standard = explained_in_spreads((X - mean) / std, y, lambda A: fitted.predict((mean + A * std)[:, :10]), sigma,
                                    worst, features, np.ones(len(features)))
    for table in (other, standard):
        for got, want in zip(table, raw):
            if "error_msg" in want:
                assert got == want
            else:
                np.testing.assert_allclose(list(got.values()), list(want.values()), rtol=1e-6, atol=1e-9)
    if kind == "linear":  # "ratio" is never read: it is never the top feature and its blame is near 0
        assert all("error_msg" not in r for r in raw)
        assert all(max(r, key=lambda f: abs(r[f])) != "ratio" and abs(r["ratio"]) < 1e-3 for r in raw)


def test_empty_frame_gives_an_empty_list(caplog):
    caplog.set_level(logging.INFO)
    explainer = ContrastiveAnomalyExplainer(make_config())
    assert explainer.explain(data=records().iloc[:0], scoring_fn=scoring_fn) == []
    assert info_messages(caplog) == []


@pytest.mark.parametrize(
    "config, message",
    [
        (make_config(label=None), "Missing inputs .Details :['label_column']"),
        (make_config(label=None, prediction=None, features=[]),
         "Missing inputs .Details :['label_column', 'prediction_column', 'feature_columns']"),
        (make_config(params=None), "sigma_yf is a mandatory parameter for LC to give accurate results. "
                                   "It can be computed as (y_test - model.predict(X_test)).std())"),
        (make_config(params={"x_scales": [1.0], "sigma_yf": None}), "sigma_yf is a mandatory parameter"),
        (make_config(params={"sigma_yf": 0}), "x_scales is a mandatory parameter for LC to give accurate results. "
                                              "It can be computed as X_test.std(axis=0))"),
    ],
    ids=["no-label", "no-columns", "no-parameters", "null-sigma", "no-scales"],
)
def test_construction_validates_the_settings(config, message):
    with pytest.raises(AttributeError, match=f"^{re.escape(message)}"):
        ContrastiveAnomalyExplainer(config)


@pytest.mark.parametrize(
    "params, expected",
    [
        ({"sigma_yf": 0, "x_scales": [0, 2.5, 0]},
         {"x_scales": [1, 2.5, 1], "sigma_yf": 0, "std": None, "mean": None, "w": None, "lc_stats": None}),
        ({"sigma_yf": 1, "x_scales": 0, "one_hot_encoded_columns": ["a"],
          "lc_stats": {"std": [[2.0]], "w": [[1.0]], "mu": [0.0], "mean": 0}},
         {"x_scales": [1, 1, 1], "ohe_columns": ["a"], "std": [[2.0]], "mean": 0, "w": [[1.0]], "mu": [0.0]}),
        ({"sigma_yf": 1, "x_scales": 2.5}, {"x_scales": [2.5, 2.5, 2.5]}),
        ({"sigma_yf": 1, "x_scales": [1, 1, 1], "lc_stats": {}}, {"std": None, "w": None, "lc_stats": {}}),
    ],
    ids=["zero-scales", "stats", "one-scale", "empty-stats"],
)
def test_settings_are_read(params, expected):
    explainer = ContrastiveAnomalyExplainer(make_config(params=params))
    for name, value in expected.items():
        got = getattr(explainer, name)
        if isinstance(got, np.ndarray):
            assert got.tolist() == value
        else:
            assert got == value


@pytest.mark.parametrize(
    "config, supported",
    [
        (make_config(), True),
        (make_config(problem_type="binary"), False),
        (make_config(input_data_type="unstructured_text"), False),
        (make_config(metric_types=["shap"]), False),
    ],
    ids=["regression", "binary", "text", "other-metric"],
)
def test_is_supported(config, supported):
    assert ContrastiveAnomalyExplainer(config).is_supported() is supported


@pytest.mark.parametrize(
    "call",
    [lambda: ContrastiveAnomalyExplainer(),
     lambda: ContrastiveAnomalyExplainer(make_config()).explain_data(records()),
     lambda: ContrastiveAnomalyExplainer(make_config()).explain_row(records().iloc[0].to_dict())],
    ids=["no-config", "no-scoring-fn", "row-before-data"],
)
def test_required_arguments_and_state(call):
    with pytest.raises((TypeError, AttributeError)) as info:
        call()
    assert (info.type is AttributeError) == ("predict_proba" in str(info.value))


# missing values: training data in which b = 2a and y = model = 2a, c independent
def low_rank_stats(rows=200):
    rng = np.random.default_rng(5)
    a, c = rng.normal(1.0, 2.0, rows), rng.normal(-1.0, 0.5, rows)
    train = np.vstack([a, 2 * a, c, model(np.c_[a, 2 * a, c])])  # selected columns by records
    mean, std = train.mean(axis=1, keepdims=True), train.std(axis=1, keepdims=True)
    z = (train - mean) / std
    u, s, _ = np.linalg.svd(z / np.sqrt(rows), full_matrices=False)
    return {"std": std.tolist(), "mean": mean.tolist(), "w": (u[:, :2] * s[:2]).tolist(), "mu": [0.0] * 4}


def missing_frame():
    frame = pd.DataFrame({"a": [1.0, 0.5, -1.0], "c": [0.2, -1.5, -1.0]})
    frame.insert(1, "b", 2 * frame["a"])
    frame[LABEL] = model(frame[FEATURES])
    frame.loc[2, LABEL] += 6.0  # the outlier
    frame[PREDICTION] = 0.0
    frame.loc[0, "b"] = frame.loc[2, "b"] = np.nan
    return frame


def test_missing_values_are_imputed_and_marked(caplog):
    caplog.set_level(logging.INFO)
    explainer = ContrastiveAnomalyExplainer(make_config(params=dict(PARAMS, lc_stats=low_rank_stats())))
    frame = missing_frame()
    prepared = explainer._ContrastiveAnomalyExplainer__prepare_data(data_rows=frame)
    assert list(prepared.columns) == FEATURES + [LABEL] and list(prepared.index) == [0, 1, 2]
    assert prepared.loc[0, "b"] == pytest.approx(2 * frame.loc[0, "a"], rel=1e-6)
    pd.testing.assert_frame_equal(prepared.loc[[1]], frame.loc[[1], FEATURES + [LABEL]])
    result = explainer.explain(data=frame, scoring_fn=scoring_fn)
    assert result[0] == result[1] == {}  # imputed value right: nothing to compensate
    assert list(result[2])[:2] == ["a", "b"] and result[2]["a"] > 0 and math.isnan(result[2]["b"])
    assert explainer.mask_array.shape == frame.shape
    assert info_messages(caplog).count("Input data frame contains NaNs. Replacing the NaN values for computation.") == 2


def zero_mean_stats(rows=200):
    # the same data standardised by scale alone: mean 0, flat per-column std
    rng = np.random.default_rng(5)
    a, c = rng.normal(1.0, 2.0, rows), rng.normal(-1.0, 0.5, rows)
    train = np.vstack([a, 2 * a, c, model(np.c_[a, 2 * a, c])])
    std = train.std(axis=1)
    z = train / std[:, None]
    mu = z.mean(axis=1)
    u, s, _ = np.linalg.svd((z - mu[:, None]) / np.sqrt(rows), full_matrices=False)
    return {"std": std.tolist(), "mean": 0, "w": (u[:, :2] * s[:2]).tolist(), "mu": mu.tolist()}


def flat(stats):
    return dict(stats, std=np.ravel(stats["std"]).tolist(), mean=np.ravel(stats["mean"]).tolist())


@pytest.mark.parametrize("stats", [low_rank_stats(), flat(low_rank_stats()), zero_mean_stats()],
                         ids=["per-column", "flat-lists", "zero-mean"])
def test_statistics_forms_complete_the_same_values(stats):
    # four records: as many as selected columns, where a flat list would broadcast across records
    frame = pd.DataFrame({"a": [1.0, 0.5, -1.0, 2.0], "c": [0.2, -1.5, -1.0, -0.7]})
    frame.insert(1, "b", 2 * frame["a"])
    frame[LABEL] = model(frame[FEATURES])
    frame.loc[[0, 3], "b"] = np.nan
    explainer = ContrastiveAnomalyExplainer(make_config(params=dict(PARAMS, lc_stats=stats)))
    prepared = explainer._ContrastiveAnomalyExplainer__prepare_data(data_rows=frame)
    np.testing.assert_allclose(prepared["b"], 2 * frame["a"], rtol=1e-6)
    np.testing.assert_allclose(prepared.drop(columns="b"), frame[["a", "c", LABEL]], rtol=1e-9)


def test_one_scale_serves_every_feature(capsys):
    one = ContrastiveAnomalyExplainer(make_config(params={"sigma_yf": 1.0, "x_scales": 2.0}))
    each = ContrastiveAnomalyExplainer(make_config(params={"sigma_yf": 1.0, "x_scales": [2.0, 2.0, 2.0]}))
    result = one.explain(data=records(), scoring_fn=scoring_fn)
    assert result == each.explain(data=records(), scoring_fn=scoring_fn) and result[1]


def test_missing_values_need_statistics(caplog):
    caplog.set_level(logging.INFO)
    explainer = ContrastiveAnomalyExplainer(make_config())
    with pytest.raises(AttributeError, match="^lc_stats is a mandatory parameter when the input data contains NaNs. "
                                             r"Please provide lc_stats in parameters and retry.$"):
        explainer.explain(data=missing_frame(), scoring_fn=scoring_fn)
    assert info_messages(caplog) == ["Input data frame contains NaNs. Replacing the NaN values for computation."]


def test_missing_values_outside_the_selection_are_ignored(caplog):
    caplog.set_level(logging.INFO)
    frame = records()
    frame["note"] = [None, "x", None, "y"]
    result = ContrastiveAnomalyExplainer(make_config()).explain(data=frame, scoring_fn=scoring_fn)
    assert len(result) == 4 and info_messages(caplog) == []


# ---------------------------------------------------------------- formatting

NAN = "nan"


def plain(mapping):
    return [(k, NAN if isinstance(v, float) and math.isnan(v) else v) for k, v in mapping.items()]


@pytest.mark.parametrize(
    "features, scores, ohe, missing, expected",
    [
        (["age", "color_red", "color_blue", "size"], [0.2, -0.7, 0.3, 0.1], ["color_red", "color_blue"], [],
         [("color_red", 1), ("age", 0.2), ("size", 0.1)]),
        (["color_red", "color_blue"], [0.5, -0.5], ["color_red", "color_blue"], [],
         [("color_red", 1), ("color_blue", 1)]),
        (["age", "color_red", "color_blue"], [0.3, 0.9, 0.3], ["color_red", "color_blue"], [],
         [("color_red", 1), ("age", 0.3)]),  # equals another run's peak: not set
        (["color_red", "color_blue", "shape_x", "shape_y"], [0.5, 0.1, 0.9, -0.5], ["color_red", "color_blue",
         "shape_x", "shape_y"], [], [("color_red", 1), ("shape_x", 1)]),  # nor for a one-hot run's peak
        (["color_red", "size", "color_blue"], [0.4, 0.9, 0.2], ["color_red", "color_blue"], [],
         [("color_red", 1), ("color_blue", 1), ("size", 0.9)]),  # two runs of one prefix
        (["color_red", "size", "color_blue"], [0.4, 0.0, 0.2], ["color_red", "color_blue"], [],
         [("color_red", 1)]),  # zero scores leave first: one run
        (["color_red", "color_blue"], [0.4, 0.2], ["color_red", "color_blue"], ["color_red"], []),  # NaN peak
        (["color_red", "color_blue", "color_code"], [0.2, 0.3, -0.9], ["color_red", "color_blue"], [],
         [("color_code", -0.9)]),  # a plain column of the run holds the peak
        (["a", "b", "c"], [0.0, -0.0, 0.0], ["a"], [], []),
        (["a", "b", "c"], [0.5, 0.0, -0.25], None, ["a", "b"], [("a", NAN), ("c", -0.25)]),
        (["a", "b", "c"], [0.5, 0.1, -0.25], [], [], [("a", 0.5), ("b", 0.1), ("c", -0.25)]),
    ],
    ids=["groups", "tie", "other-run-peak", "other-group-peak", "split-runs", "zero-gap", "nan-peak", "plain-peak", "all-zero",
         "missing-no-ohe", "empty-ohe"],
)
def test_explanation_format(features, scores, ohe, missing, expected):
    params = dict(PARAMS, one_hot_encoded_columns=ohe)
    explainer = ContrastiveAnomalyExplainer(make_config(params=params, features=features))
    mask_row = {f: f in missing for f in features}
    got = explainer._ContrastiveAnomalyExplainer__format_explanation(np.array(scores), mask_row)
    assert plain(got) == expected


def test_folding_leaves_its_input_unchanged():
    explainer = ContrastiveAnomalyExplainer(make_config(params=dict(PARAMS, one_hot_encoded_columns=["x_1"])))
    lc_exp = {"x_1": 0.5, "x_2": 0.1}
    assert explainer._ContrastiveAnomalyExplainer__format_ohe_explanation(lc_exp) == {"x_1": 1, "x_2": 0.1}
    assert lc_exp == {"x_1": 0.5, "x_2": 0.1}


@pytest.mark.parametrize("name, key", [("color_red_dark", "color"), ("age", "age"), ("_x", "")])
def test_grouping_key(name, key):
    assert ContrastiveAnomalyExplainer(make_config()).grouping_func(name) == key
