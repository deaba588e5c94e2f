"""Contrastive anomaly numerics against plain NumPy versions of the same formulas.

- lc: likelihood compensation of one record and of a batch of 20 records
  (linear model, 8 features, the default 50 epochs / 500 gradient samples),
  of one record whose residual spread is small enough that the first steps
  are retried at halved rates, and of one record whose features are stored
  in units from 1e-4 to 1e3 (the fit works in each feature's scale);
- similarity weights: 2,000 x 1,500 records of 8 features, each kernel, and
  the one-matrix form on 2,000 records;
- quantify_uncertainty: 2,000 test and 1,500 training records;
- anomaly_score: 1,000,000 records.
Each line prints the best time of several rounds and the NumPy/native ratio,
after checking that both give the same numbers.
"""
import contextlib
import io
import math
import timeit

import numpy as np

from kestrava.metrics.explainability.explainers.contrastive_anamoly import probe_aids, probe_core


# ----------------------------------------------------------- NumPy baselines


def np_gradient(x0, predict_proba, X_scales, N_grad=1000, seed=100):
    rng = np.random.default_rng(seed)
    M = len(x0)
    H = rng.normal(0, X_scales, size=(N_grad, M))
    fN = predict_proba(H + x0.reshape(1, -1))
    t = (fN - fN.mean()).reshape(-1, 1)
    return (H * t / (X_scales**2).reshape(1, -1)).sum(axis=0) / N_grad


def np_prox(phi, mu):
    mask1, mask2, mask3 = np.abs(phi) <= mu, phi < -mu, phi > mu
    phi[mask1] = 0
    phi[mask2] += mu
    phi[mask3] -= mu
    return phi


def np_lc(Xtest, ytest, predict_proba, X_scales, sigma_yf, l2=0.1, l1_ratio=0.5, lr=0.05, lr_shrinkage=0.9,
          itr_max=50, err_th=1e-4, N_grad=500, delta_init_scale=1e-8, seed=1):
    """The fit in units of each feature's scale: u = delta / X_scales."""
    Ntest, M = Xtest.shape
    lam = 1 / sigma_yf**2
    u0 = np.random.default_rng(seed).normal(0, delta_init_scale, M)
    u, u_old, objective_old = u0.copy(), np.full(M, np.inf), -np.inf
    G = np.zeros((M, Ntest))

    def objective_at(u, f):
        return (lam * (ytest - f) ** 2).sum() / (2 * Ntest) + 0.5 * l2 * (u**2).sum() \
            + l2 * l1_ratio * np.abs(u).sum() - 0.5 * math.log(2 * math.pi)

    f_start = f_now = None
    for itr in range(itr_max):
        X = Xtest + u * X_scales
        fN = f_now = predict_proba(X)
        f_start = fN if f_start is None else f_start
        ldy = (lam * (ytest - fN)).reshape(-1, 1)
        for n in range(Ntest):
            G[:, n] = np_gradient(X[n, :], predict_proba, X_scales=X_scales, N_grad=N_grad, seed=seed)
        dPsi = np.where(X_scales == 0, 0.0, (G @ ldy).sum(axis=1) / (-1.0 * Ntest) * X_scales)  # times the scales
        start, objective_start, rate = u.copy(), objective_at(u, fN), lr
        kept, halved = False, False
        while True:  # a step that raises the objective is retried at half the rate
            u = np_prox(start * (1 - rate * l2) - rate * dPsi, rate * l2 * l1_ratio)
            unmoved = (u == start).all()
            f2 = predict_proba(Xtest + u * X_scales) if np.isfinite(u).all() else None
            objective = objective_at(u, f2) if f2 is not None else np.nan
            if np.isfinite(objective) and objective <= objective_start:
                # a halved step must lower the objective; one that does not is below its precision
                kept = not halved or objective < objective_start
                break
            if unmoved or rate == 0 or not np.isfinite(rate):
                break
            rate, halved = rate / 2, True
        if not kept:
            u, objective = start, objective_start
            break
        lr, f_now = rate, f2
        ddd = u + u0
        err_del = np.sqrt(((ddd - u_old) ** 2).sum() / (ddd**2).sum())
        err_obs = abs(objective - objective_old) / abs(objective)
        if err_del <= err_th and err_obs <= err_th:
            break
        u_old[:] = u
        objective_old = objective
        lr *= lr_shrinkage
    delta = u * X_scales
    # neither the random start nor a shift that moved no prediction from there is an answer
    assert not delta.any() or not ((u == u0).all() or (f_now == f_start).all())
    return delta


def np_weights(X, Y, eta=1, kernel="t", dof=3, zero_diagonal=True):
    D2 = -2.0 * (X @ Y.T) + (X**2).sum(axis=1).reshape(-1, 1) + (Y**2).sum(axis=1).reshape(1, -1)
    if kernel == "t":
        G = (1 + D2 / (eta**2 * dof)) ** (-0.5 * (dof + 1))
    elif kernel == "gauss":
        G = np.exp(-0.5 * D2 / (eta * eta))
    else:
        G = np.ones(D2.shape)
    if X.shape == Y.shape and (X == Y).all() and zero_diagonal:
        G[np.arange(len(X)), np.arange(len(X))] = 0.0
    return G / G.sum(axis=1).reshape(-1, 1)


def np_uncertainty(predict_proba, Xtest, Xtrain, ytrain, bb0=0.1, bb1=0, kernel="t", eta=1, dof=3):
    a = 1 + 0.5 * bb1 + 0.5
    W = np_weights(Xtest, Xtrain, eta, kernel, dof, True)
    Dy2 = ((ytrain - predict_proba(Xtrain)) ** 2).reshape(-1, 1)
    b = bb0 + 0.5 * (1 + bb1) * (W @ Dy2)
    return np.sqrt(b / (a - 1)).flatten()


def np_anomaly(X, y, predict_proba, sigma_yf=1):
    a1 = -0.5 * np.log(2 * np.pi) - 0.5 * np.log(sigma_yf**2)
    a2 = -(y.flatten() - predict_proba(X)) ** 2 / (2 * sigma_yf**2)
    return -(a1 + a2)


# ------------------------------------------------------------------ runner


def best(fn, rounds):
    return min(timeit.repeat(fn, number=1, repeat=rounds))


def compare(name, native, baseline, rounds=5, rtol=1e-9):
    a, b = native(), baseline()
    np.testing.assert_allclose(a, b, rtol=rtol, atol=1e-12)
    tn, tb = best(native, rounds), best(baseline, rounds)
    print(f"{name:<44} native {tn * 1e3:9.2f} ms   numpy {tb * 1e3:9.2f} ms   ratio {tb / tn:6.2f}x")


def main():
    rng = np.random.default_rng(0)
    M = 8
    coef = rng.normal(size=M)
    model = lambda X: X @ coef  # noqa: E731

    for ntest in (1, 20):
        X = rng.normal(size=(ntest, M))
        y = model(X) + rng.normal(0, 3, ntest)
        scales, sigma = np.ones(M), np.ones(ntest)
        quiet = contextlib.redirect_stdout(io.StringIO())

        def native():
            with quiet:
                return probe_core.lc(X, y, model, X_scales=scales, sigma_yf=sigma)[0]

        compare(f"lc, {ntest} record(s)", native, lambda: np_lc(X, y, model, scales, sigma), rounds=3, rtol=1e-7)

    X = np.random.default_rng(1).normal(size=(1, M))  # own stream: the later inputs stay as they were
    y, scales, sigma = model(X) + 2.0, np.ones(M), np.full(1, 0.1)

    def retried():
        with contextlib.redirect_stdout(io.StringIO()):
            return probe_core.lc(X, y, model, X_scales=scales, sigma_yf=sigma)[0]

    compare("lc, 1 record, sigma_yf 0.1 (rates halved)", retried, lambda: np_lc(X, y, model, scales, sigma),
            rounds=3, rtol=1e-7)

    units = 10.0 ** np.arange(-4, 4)  # the same record, feature k stored in units of 10**(k - 4)
    Xu, yu, scales_u, sigma_u = np.random.default_rng(2).normal(size=(1, M)) * units, 2.0, units, np.ones(1)
    unit_model = lambda A: (A / units) @ coef  # noqa: E731

    def in_units():
        with contextlib.redirect_stdout(io.StringIO()):
            return probe_core.lc(Xu, yu, unit_model, X_scales=scales_u, sigma_yf=sigma_u)[0]

    compare("lc, 1 record, features in units 1e-4..1e3", in_units,
            lambda: np_lc(Xu, yu, unit_model, scales_u, sigma_u), rounds=3, rtol=1e-7)

    X, Y = rng.normal(size=(2000, M)), rng.normal(size=(1500, M))
    for kernel in ("t", "gauss", "uniform"):
        compare(f"similarity weights 2000x1500, {kernel}",
                lambda: probe_aids.normalized_similarity_weight(X, Y, 1, kernel, 3, True),
                lambda: np_weights(X, Y, 1, kernel, 3, True))
    compare("similarity weights one matrix 2000, t",
            lambda: probe_aids.normalized_similarity_weight(X), lambda: np_weights(X, X))
    ytrain = model(Y) + rng.normal(0, 1, len(Y))
    compare("quantify_uncertainty 2000 x 1500",
            lambda: probe_aids.quantify_uncertainty(model, X, Y, ytrain), lambda: np_uncertainty(model, X, Y, ytrain))
    big = rng.normal(size=(1_000_000, M))
    ybig = model(big) + rng.normal(size=len(big))
    compare("anomaly_score 1,000,000 records", lambda: probe_aids.anomaly_score(big, ybig, model, 2.0),
            lambda: np_anomaly(big, ybig, model, 2.0))


if __name__ == "__main__":
    main()
