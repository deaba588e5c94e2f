"""Contrastive tabular explanations: the native optimiser against the same
FISTA loop in plain NumPy (same model, same batches, same iteration counts),
and whole-record explanation times of the explainer.

usage: PYTHONPATH=/tmp/kvb-<you>/lib .venv/bin/python bench/bench_contrastive.py
"""
import time

import numpy as np
import pandas as pd

from kestrava.metrics.explainability.explainers.contrastive.cem import Cem
from kestrava.metrics.explainability.explainers.contrastive.foil_grid_reasoner import FoilGridReasoner
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

D = 12
RNG = np.random.default_rng(3)
W = RNG.normal(size=D)


class Model:
    def predict(self, data):
        d = np.asarray(data, dtype=float)
        p = 1 / (1 + np.exp(-(d @ W - 2.0)))
        return np.c_[1 - p, p], (p > 0.5).astype(int)


def numpy_pn(model, x0, sd, lo, hi, iterations, steps, beta=0.1, kappa=0.1, lr=0.1, h=0.1, c0=10.0):
    """Reference: the pertinent-negative loop written with NumPy arrays."""
    lo_u, hi_u = (lo - x0) / sd, (hi - x0) / sd
    t0 = int(np.argmax(model.predict(x0[None])[0][0]))
    best, best_d = None, np.inf
    c, c_lo, c_hi = c0, 0.0, 1e10
    eye = np.eye(D) * h
    for _ in range(steps):
        found = False
        x = np.zeros(D)
        y = x.copy()
        for it in range(iterations):
            pts = np.vstack([y, y + eye, y - eye])
            probs = model.predict(x0 + sd * pts)[0]
            logp = np.maximum(np.log(np.maximum(probs, 0)), -23.0)
            other = np.delete(logp, t0, axis=1).max(axis=1)
            loss = np.maximum(logp[:, t0] - other, -kappa)
            cls = probs.argmax(axis=1)
            dist = beta * np.abs(pts).sum(axis=1) + (pts ** 2).sum(axis=1)
            inside = np.all((pts >= lo_u - 1e-12) & (pts <= hi_u + 1e-12), axis=1)
            ok = (cls != t0) & inside
            if ok.any():
                found = True
                i = np.flatnonzero(ok)[np.argmin(dist[ok])]
                if dist[i] < best_d:
                    best_d, best = dist[i], pts[i]
            step_lr = lr * np.sqrt(1 - it / iterations)
            g = c * (loss[1:D + 1] - loss[D + 1:]) / (2 * h) + 2 * y
            big = np.abs(step_lr * g).max()
            z = y - (min(1.0, 1.0 / big) if big > 0 else 1.0) * step_lr * g
            nxt = np.clip(np.sign(z) * np.maximum(np.abs(z) - step_lr * beta, 0), lo_u, hi_u)
            y = np.clip(nxt + it / (it + 3) * (nxt - x), lo_u, hi_u)
            x = nxt
        if found:
            c_hi = min(c_hi, c)
            c = (c_lo + c_hi) / 2
        else:
            c_lo = max(c_lo, c)
            c = (c_lo + c_hi) / 2 if c_hi < 1e9 else c * 10
    return None if best is None else x0 + sd * best


def timed(fn, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) / repeat


def bench_optimiser(repeat=20):
    model = Model()
    x0 = np.zeros(D)
    sd, lo, hi = np.ones(D), np.full(D, -5.0), np.full(D, 5.0)
    cem = Cem(model=model, base_value=np.zeros(D, dtype=object), categorical_counts={}, sd=sd, lb=lo[None],
              ub=hi[None], data_size=D, debug=False)
    point = x0.astype(object)
    native = timed(lambda: cem.explain(test_data=point, mode="pn"), repeat)
    plain = timed(lambda: numpy_pn(model, x0, sd, lo, hi, Cem.MAX_ITERATIONS, Cem.SEARCH_STEPS), repeat)
    print(f"optimiser pn, {D} features, {Cem.MAX_ITERATIONS}x{Cem.SEARCH_STEPS} iterations: "
          f"native {native * 1e3:.2f} ms, NumPy {plain * 1e3:.2f} ms, ratio {plain / native:.2f}x")


def bench_explainer(records=10):
    features = [f"f{i}" for i in range(D)]
    stats = {
        "base_values": {f: 0.0 for f in features},
        "stds": {f: 1.0 for f in features},
        "mins": {f: -5.0 for f in features},
        "maxs": {f: 5.0 for f in features},
        "categorical_counts": {},
    }
    config = ExplainConfig(input_data_type="structured", problem_type="binary", features=features,
                           categorical_features=[], training_stats=stats, metric_types=["contrastive"],
                           prediction_column="pred", probability_column="prob", parameters={})

    def scoring(df, meta):
        probs, preds = Model().predict(df.to_numpy(dtype=float))
        return preds, probs

    data = pd.DataFrame(RNG.normal(size=(records, D)), columns=features)
    data["pred"], probs = scoring(data, None)
    data["prob"] = probs.max(axis=1)
    for name, params in [("search first", {}), ("optimiser only", {"enable_single_feature_pn": False})]:
        config.parameters = {"contrastive": params}
        seconds = timed(lambda: FoilGridReasoner(config).explain(data=data, scoring_fn=scoring), 1)
        print(f"explainer ({name}): {seconds / records * 1e3:.1f} ms per record")


if __name__ == "__main__":
    bench_optimiser()
    bench_explainer()
