"""ProtoDash: the native HeuristicSetSelection against a NumPy/SciPy version of
the same selection (same scaling, kernel, greedy picks and non-negative
weights), and whole prototype explanations per record."""
import statistics
import time

import numpy as np
import pandas as pd
from scipy.linalg import solve_triangular
from scipy.optimize import nnls

from kestrava.metrics.explainability.explainers.exemplar_solver import HeuristicSetSelection
from kestrava.metrics.explainability.explainers.protodash.exemplar_reasoner import ExemplarReasoner
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

REPEATS = 7


def numpy_selection(X, Y, m):
    compared = (Y != Y[0]).any(axis=0)  # a column holding one value over Y is left out of the distances
    sd = Y[:, compared].std(axis=0)
    sd[~(sd > 0)] = 1.0
    Xs, Ys = X[:, compared] / sd, Y[:, compared] / sd
    gamma = 1.0 / Y.shape[1]

    def kernel(A, B):
        d2 = (A * A).sum(1)[:, None] + (B * B).sum(1)[None, :] - 2 * A @ B.T
        return np.exp(-gamma * np.maximum(d2, 0))

    mu = kernel(Ys, Xs).mean(axis=1)
    chosen, columns, w, values = [], [], np.zeros(0), []
    for _ in range(min(m, len(Y))):
        grad = mu - (np.column_stack(columns) @ w if columns else 0)
        grad[chosen] = -np.inf
        j = int(np.argmax(grad))
        chosen.append(j)
        columns.append(kernel(Ys, Ys[[j]])[:, 0])
        K = np.column_stack(columns)[chosen]
        L = np.linalg.cholesky(K + 1e-12 * np.eye(len(chosen)))
        w, _ = nnls(L.T, solve_triangular(L, mu[chosen], lower=True))
        values.append(w @ mu[chosen] - w @ K @ w / 2)
    return w, np.array(chosen), np.array(values)


def timed(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def bench_selection():
    rng = np.random.default_rng(0)
    for nx, ny, d, m in [(1, 2_000, 10, 5), (500, 2_000, 10, 5), (1, 20_000, 20, 10), (2_000, 5_000, 20, 10)]:
        X, Y = rng.normal(size=(nx, d)), rng.normal(size=(ny, d))
        native = timed(lambda: HeuristicSetSelection(X, Y, m=m))
        baseline = timed(lambda: numpy_selection(X, Y, m))
        same = HeuristicSetSelection(X, Y, m=m)[1].tolist() == numpy_selection(X, Y, m)[1].tolist()
        print(f"selection X {nx:>5} x {d}, Y {ny:>6}, m {m:>2}: native {native * 1e3:8.2f} ms, "
              f"numpy {baseline * 1e3:8.2f} ms, ratio {baseline / native:6.1f}x, same picks {same}")


def bench_explanations():
    rng = np.random.default_rng(1)
    rows, features = 5_000, [f"f{j}" for j in range(8)] + ["colour"]
    training = pd.DataFrame(rng.normal(size=(rows, 8)), columns=features[:8])
    training["colour"] = rng.choice(["red", "green", "blue"], size=rows)
    training["label"] = rng.choice(["yes", "no"], size=rows)
    data = training.sample(50, random_state=0).rename(columns={"label": "pred"})
    config = ExplainConfig(input_data_type="structured", problem_type="binary", features=features,
                           metric_types=["protodash"], label_column="label", prediction_column="pred",
                           training_data=training, parameters={"protodash": {"prototype_count": 5}})
    reasoner = ExemplarReasoner(explain_config=config)
    seconds = timed(lambda: reasoner.explain(data), repeats=3)
    print(f"explain 50 records against {rows} training rows: {seconds * 1e3:8.1f} ms "
          f"({seconds / 50 * 1e3:.2f} ms per record)")


if __name__ == "__main__":
    bench_selection()
    bench_explanations()
