"""Contrastive anomaly utilities: similarity weights, anomaly score, predictive
uncertainty, categorical conversion and the time-series plot."""
import math
import os
import subprocess
import sys
import warnings

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from kestrava.metrics.explainability.explainers.contrastive_anamoly import probe_aids as aids  # noqa: E402

HALF_LOG_2PI = 0.9189385332046727
TWO = np.array([[0.0], [1.0]])
G = math.exp(-0.5)


def test_loading_imports_no_library():
    code = ("import sys\n"
            "from kestrava.metrics.explainability.explainers.contrastive_anamoly import probe_aids, probe_core\n"
            "print(sorted(m for m in ('numpy', 'pandas', 'matplotlib', 'seaborn') if m in sys.modules))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ------------------------------------------------------------ similarity weights


@pytest.mark.parametrize(
    "X, Xtrain, options, expected",
    [
        (TWO, None, {"zero_diagonal": False}, [[0.64, 0.36], [0.36, 0.64]]),
        (TWO, None, {}, [[0.0, 1.0], [1.0, 0.0]]),
        (TWO, None, {"kernel": "gauss", "zero_diagonal": False}, [[1 / (1 + G), G / (1 + G)], [G / (1 + G), 1 / (1 + G)]]),
        (np.zeros((3, 2)), None, {"kernel": "uniform"}, [[0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]]),
        (TWO, np.array([[5.0], [6.0], [7.0], [8.0]]), {"kernel": "uniform"}, [[0.25] * 4] * 2),
        (TWO, TWO.copy(), {}, [[0.0, 1.0], [1.0, 0.0]]),  # an equal copy: self-weights go
        (TWO, np.array([[0.0], [1.5]]), {"kernel": "uniform"}, [[0.5, 0.5]] * 2),  # differs: diagonal kept
        (TWO, TWO.copy(), {"kernel": "uniform", "zero_diagonal": False}, [[0.5, 0.5]] * 2),
        (np.array([[2.0, 1.0]]), None, {}, [[math.nan]]),  # single record: 0 / 0
        (np.array([[0.0], [100.0]]), None, {"kernel": "gauss", "zero_diagonal": False}, [[1, 0], [0, 1]]),
    ],
    ids=["t", "t-zero-diagonal", "gauss", "uniform-one", "uniform-two", "equal-copy", "near-copy",
         "copy-keep-diagonal", "single-record", "gauss-underflow"],
)
def test_similarity_weights(X, Xtrain, options, expected):
    W = aids.normalized_similarity_weight(X, Xtrain, **options)
    assert W.dtype == np.float64 and W.shape == np.shape(expected)
    np.testing.assert_allclose(W, expected, rtol=1e-12, atol=1e-300)


def reference_weights(X, Y, eta, kernel, dof, zero_diagonal):
    D2 = -2.0 * X @ Y.T + (X**2).sum(axis=1)[:, None] + (Y**2).sum(axis=1)[None, :]
    G = {"t": lambda: (1 + D2 / (eta**2 * dof)) ** (-0.5 * (dof + 1)),
         "gauss": lambda: np.exp(-0.5 * D2 / (eta * eta)),
         "uniform": lambda: np.ones_like(D2)}[kernel]()
    if zero_diagonal and X.shape == Y.shape and (X == Y).all():
        G[np.arange(len(X)), np.arange(len(X))] = 0.0
    return G / G.sum(axis=1, keepdims=True)


@pytest.mark.parametrize("kernel, dof", [("t", 2.5), ("t", 3), ("t", 4), ("t", 40), ("gauss", 3), ("uniform", 3)])
@pytest.mark.parametrize("same", [False, True], ids=["two", "one"])
def test_similarity_weights_on_random_data(kernel, dof, same):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(7, 3))
    Y = X if same else rng.normal(size=(5, 3))
    got = aids.normalized_similarity_weight(X, None if same else Y, 0.7, kernel, dof, True)
    np.testing.assert_allclose(got, reference_weights(X, Y, 0.7, kernel, dof, True), rtol=1e-10)
    np.testing.assert_allclose(got.sum(axis=1), 1.0)


def test_entry_point_dispatches_by_module_name(monkeypatch):
    calls = []
    monkeypatch.setattr(aids, "normalized_similarity_weight_one", lambda *a: calls.append(("one", a)) or "one")
    monkeypatch.setattr(aids, "normalized_similarity_weight_two", lambda *a: calls.append(("two", a)) or "two")
    assert aids.normalized_similarity_weight(TWO) == "one"
    assert aids.normalized_similarity_weight(TWO, TWO, 2, "gauss", 5, False) == "two"
    assert calls == [("one", (TWO, 1, "t", 3, True)), ("two", (TWO, TWO, 2, "gauss", 5, False))]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: aids.normalized_similarity_weight(TWO, kernel="gaussian"), ValueError, "^gaussian: undefined$"),
        (lambda: aids.normalized_similarity_weight(TWO, TWO, kernel="T"), ValueError, "^T: undefined$"),
        (lambda: aids.normalized_similarity_weight(np.zeros(3), kernel="bad"), ValueError, "not enough values"),
        (lambda: aids.normalized_similarity_weight(np.zeros((2, 2, 2))), ValueError, "too many values"),
        (lambda: aids.normalized_similarity_weight(np.zeros(3), np.zeros((2, 3))), ValueError, "out of bounds"),
        (lambda: aids.normalized_similarity_weight(np.zeros((2, 3)), np.zeros((2, 2)), kernel="bad"), ValueError,
         "not aligned"),
        (lambda: aids.normalized_similarity_weight_two(TWO), TypeError, None),
        (lambda: aids.normalized_similarity_weight(TWO, None, 1, "t", 3, True, 1), TypeError, None),
    ],
    ids=["gaussian", "capital-T", "one-dim", "three-dim", "two-form-one-dim", "columns", "missing-train",
         "too-many"],
)
def test_similarity_weight_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


# -------------------------------------------------------------- anomaly score


class Model:
    """Prediction function that counts its calls."""

    def __init__(self, offset=0.0):
        self.offset, self.calls = offset, []

    def __call__(self, X):
        self.calls.append(X)
        return X[:, 0] + self.offset


X4 = np.arange(8.0).reshape(4, 2)


@pytest.mark.parametrize(
    "y, model, options, expected, calls",
    [
        (X4[:, 0], Model(), {}, HALF_LOG_2PI, 1),
        (X4[:, 0] + [1, -1, 1, -1], Model(), {}, 1.4189385332046727, 1),
        (X4[:, 0] + 1, Model(), {"sigma_yf": 2}, 1.737085713764618, 1),
        (X4[:, 0] + 1, Model(), {"sigma_yf": -2}, 1.737085713764618, 1),
        ((X4[:, 0] + 1)[:, None], Model(), {"sigma_yf": 2}, 1.737085713764618, 1),  # a column of targets
        # refitted sigma: training residuals 1, -1, 1, -1 give 1 whatever sigma_yf says
        (X4[:, 0] + [1, -1, 1, -1], Model(), {"sigma_yf": 5, "Xtrain": X4, "ytrain": X4[:, 0] + [1, -1, 1, -1]},
         1.4189385332046727, 2),
        (X4[:, 0] + 1, Model(), {"sigma_yf": 2, "Xtrain": X4}, 1.737085713764618, 1),
        (X4[:, 0] + 1, Model(), {"sigma_yf": 2, "ytrain": X4[:, 0]}, 1.737085713764618, 1),
    ],
    ids=["exact", "unit-residuals", "sigma-2", "negative-sigma", "column-targets", "refit", "only-Xtrain",
         "only-ytrain"],
)
def test_anomaly_score(y, model, options, expected, calls):
    scores = aids.anomaly_score(X4, y, model, **options)
    assert scores.shape == (4,) and scores.dtype == np.float64
    np.testing.assert_allclose(scores, expected, rtol=1e-14)
    assert len(model.calls) == calls and model.calls[-1] is X4


def test_anomaly_score_zero_sigma_is_not_a_number():
    with np.errstate(all="ignore"):
        assert np.isnan(aids.anomaly_score(X4, X4[:, 0], Model(), sigma_yf=0)).all()


def test_anomaly_score_needs_flat_targets():
    with pytest.raises(AttributeError):
        aids.anomaly_score(X4, [0.0, 2.0, 4.0, 6.0], Model())


# ---------------------------------------------------------- predictive uncertainty

XTRAIN = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 1.0]])
RESIDUALS = np.array([1.0, -2.0, 0.5, 0.0])
YTRAIN = XTRAIN[:, 0] + RESIDUALS
XTEST = np.array([[0.5, 0.5], [2.0, 2.0], [9.0, 9.0]])


@pytest.mark.parametrize(
    "ytrain, options, expected",
    [
        (XTRAIN[:, 0], {}, [math.sqrt(0.2)] * 3),
        (YTRAIN, {"kernel": "uniform"}, [math.sqrt(0.2 + (RESIDUALS**2).mean())] * 3),
        (YTRAIN, {"kernel": "uniform", "bb1": 2}, [math.sqrt((0.1 + 1.5 * (RESIDUALS**2).mean()) / 1.5)] * 3),
        (YTRAIN, {"kernel": "uniform", "a0": 3, "bb0": 0.5}, [math.sqrt((0.5 + 0.5 * (RESIDUALS**2).mean()) / 2.5)] * 3),
    ],
    ids=["exact-model", "uniform", "auto-prior", "numeric-prior"],
)
def test_uncertainty_closed_forms(ytrain, options, expected):
    model = Model()
    got = aids.quantify_uncertainty(model, XTEST, XTRAIN, ytrain, **options)
    assert got.shape == (3,)
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert len(model.calls) == 1 and model.calls[0] is XTRAIN  # never called with the test records


@pytest.mark.parametrize("Xtest", [XTEST, XTRAIN, XTRAIN + [[0, 0], [0, 0], [0, 0], [0, 1e-9]]],
                         ids=["test", "train-itself", "train-but-one-cell"])
def test_uncertainty_weights_residuals_by_similarity(Xtest):
    W = reference_weights(Xtest, XTRAIN, 1.5, "gauss", 3, True)
    got = aids.quantify_uncertainty(Model(), Xtest, XTRAIN, YTRAIN, kernel="gauss", eta=1.5)
    np.testing.assert_allclose(got, np.sqrt(0.2 + W @ RESIDUALS**2), rtol=1e-10)
    if Xtest is XTRAIN:  # no record's own residual counts
        assert got[3] > math.sqrt(0.2 + RESIDUALS[3] ** 2)


@pytest.mark.parametrize(
    "Xtest, Xtrain, ytrain, error, message",
    [
        (XTEST.tolist(), XTRAIN, YTRAIN, TypeError, "Xtest must be a 2D ndarray"),
        (XTEST[0], XTRAIN, YTRAIN, TypeError, "Xtest must be a 2D ndarray"),
        (XTEST, XTRAIN[0], YTRAIN[:, None], TypeError, "Xtrain must be a 2D ndarray"),
        (XTEST, XTRAIN, YTRAIN[:, None], TypeError, "ytrain must be a 1D ndarray"),
        (XTEST, XTRAIN, YTRAIN[:3], ValueError, r"len\(ytrain\) must be Xtrain.shape\[0\]"),
        (XTEST[:, :1], XTRAIN, YTRAIN, ValueError, r"Xtest.shape\[1\] must be Xtrain.shape\[1\]"),
    ],
    ids=["list", "one-dim", "train-one-dim", "column-targets", "target-count", "columns"],
)
def test_uncertainty_input_checks(Xtest, Xtrain, ytrain, error, message):
    model = Model()
    with pytest.raises(error, match=f"^{message}$"):
        aids.quantify_uncertainty(model, Xtest, Xtrain, ytrain)
    with pytest.raises(error, match=f"^{message}$"):
        aids.verify_input_quantify_uncertainty(Xtest, Xtrain, ytrain)
    assert model.calls == []


@pytest.mark.parametrize("options, error", [({"kernel": "gaussian"}, ValueError), ({"a0": "manual"}, TypeError)])
def test_uncertainty_bad_settings_fail_before_the_model_runs(options, error):
    model = Model()
    with pytest.raises(error):
        aids.quantify_uncertainty(model, XTEST, XTRAIN, YTRAIN, **options)
    assert model.calls == []


# ---------------------------------------------------------- categorical conversion


def frame_with(colour, rows=10):
    return pd.DataFrame({"colour": colour, "n": np.arange(rows), "x": np.linspace(0, 1, rows)})


def convert(frame, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = aids.convert_nonnumerical_categoricals(frame, **options)
    return out, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize(
    "colour, columns, warned",
    [
        (list("abcdefgaaa"), ["n", "x"], ["colour dropped: cardinality too large"]),  # 7 + 3 reaches 10
        (list("abcdefaaaa"), ["n", "x"] + [f"colour_{c}" for c in "abcdef"], []),
        ([str(i % 3) for i in range(10)], ["n", "x"], []),  # number texts, nothing missing
        ([str(i % 3) for i in range(9)] + [None], ["n", "x", "colour_0", "colour_1", "colour_2"], []),
    ],
    ids=["dropped", "encoded", "number-texts", "number-texts-missing"],
)
def test_categorical_columns(colour, columns, warned):
    frame = frame_with(colour)
    out, messages = convert(frame)
    assert list(out.columns) == columns and messages == warned
    assert list(out.index) == list(frame.index)
    pd.testing.assert_frame_equal(out[["n", "x"]], frame[["n", "x"]])  # numeric columns first, unchanged
    for name in columns[2:]:
        assert out[name].dtype == np.float64
        value = name.split("_", 1)[1]
        expected = [np.nan if c is None else float(c == value) for c in colour]
        np.testing.assert_array_equal(out[name].to_numpy(), expected)


def test_indicator_type_and_wrapped_arrays():
    out, _ = convert(frame_with(list("ababababab")), dtype="float32")
    assert list(out.dtypes[["colour_a", "colour_b"]]) == [np.float32, np.float32]
    array = np.arange(6.0).reshape(3, 2)
    wrapped, _ = convert(array)
    pd.testing.assert_frame_equal(wrapped, pd.DataFrame(array))
    with pytest.raises(ValueError):
        aids.convert_nonnumerical_categoricals(np.arange(3.0))
    with pytest.raises(AttributeError):
        aids.convert_nonnumerical_categoricals([[1, 2]])


# --------------------------------------------------------------------- plot


def test_plot_observed_series_only(tmp_path):
    ts, yN = np.arange(6), np.array([1.0, 3.0, 2.0, 5.0, 4.0, 6.0])
    fig, ax = aids.plot_timeseries(ts, yN)
    try:
        assert ax.figure is fig and tuple(fig.get_size_inches()) == (12, 4)
        (line,) = ax.get_lines()
        assert (line.get_color(), line.get_linewidth(), line.get_label()) == ("black", 2, "acutual")
        np.testing.assert_array_equal(line.get_ydata(), yN)
        assert [t.get_text() for t in ax.get_legend().get_texts()] == ["acutual"]
        assert ax.get_ylabel() == "y" and ax.yaxis.label.get_size() == 20 and ax.get_title() == ""
        assert len(ax.collections) == 0
        fig.savefig(tmp_path / "series.png")
        assert (tmp_path / "series.png").stat().st_size > 0
    finally:
        matplotlib.pyplot.close(fig)


def test_plot_prediction_band_and_limits():
    ts, yN, ypred, band = np.arange(5), np.arange(5.0), np.arange(5.0) + 0.5, np.full(5, 0.25)
    fig, ax = aids.plot_timeseries(ts, yN, ypred=ypred, band=band, xlim=(1, 3), ylim=[-1, 9], label_title="run",
                                   linewidth_ypred=3)
    try:
        observed, predicted = ax.get_lines()
        assert (predicted.get_color(), predicted.get_linewidth(), predicted.get_label()) == ("red", 3, "prediction")
        (fill,) = ax.collections
        assert fill.get_alpha() == 0.2
        vertices = fill.get_paths()[0].vertices
        assert vertices[:, 1].min() == pytest.approx(0.25) and vertices[:, 1].max() == pytest.approx(4.75)
        assert ax.get_xlim() == (1, 3) and ax.get_ylim() == (-1, 9) and ax.get_title() == "run"
        assert [t.get_text() for t in ax.get_legend().get_texts()] == ["acutual", "prediction"]
    finally:
        matplotlib.pyplot.close(fig)


def test_plot_band_without_prediction_fails():
    before = matplotlib.pyplot.get_fignums()
    with pytest.raises(TypeError):
        aids.plot_timeseries(np.arange(3), np.arange(3.0), band=np.ones(3))
    for num in set(matplotlib.pyplot.get_fignums()) - set(before):
        matplotlib.pyplot.close(num)
