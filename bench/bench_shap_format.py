"""SHAP response formatting: native CoalitionReport against NumPy/Python
formattings of the same output (10,000 rows x 20 features x 2 classes, local
explanations plus the three aggregation methods)."""
import gc
import statistics
import time

import numpy as np
import pandas as pd

from kestrava.common.utils.constants import ExplainabilityMetricType, ProblemType
from kestrava.metrics.explainability.entity.constants import ShapAggregationMethod as M
from kestrava.metrics.explainability.explainers.shap.coalition_report import CoalitionReport
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

ROWS, FEATURES, CLASSES = 10_000, 20, 2
REPEATS = 15


def make_inputs():
    rng = np.random.default_rng(0)
    names = [f"f{j}" for j in range(FEATURES)]
    data = pd.DataFrame(rng.normal(size=(ROWS, FEATURES)), columns=names)
    data["prediction"] = rng.integers(0, 2, size=ROWS)
    data["probability"] = rng.uniform(size=ROWS)
    data["scoring_id"] = [f"id-{i}" for i in range(ROWS)]
    values = [rng.normal(size=(ROWS, FEATURES)) for _ in range(CLASSES)]
    base = np.array([0.3, 0.7])
    config = ExplainConfig(input_data_type="structured", problem_type="binary", features=names,
                           metric_types=["shap"], prediction_column="prediction", probability_column="probability",
                           record_id_column="scoring_id")
    return data, values, base, config


METHODS = [M.MEAN_ABS, M.MAX_ABS, M.MEAN_SQ]
OPS = {M.MEAN_ABS: lambda a: np.mean(np.abs(a), axis=0), M.MAX_ABS: lambda a: np.max(np.abs(a), axis=0),
       M.MEAN_SQ: lambda a: np.mean(np.square(a), axis=0)}


def plain(v):
    return v.item() if isinstance(v, (np.number, np.bool_)) else v


def numpy_format(data, shap_values, base_values, config, algorithm, methods, class_names):
    """Vectorised NumPy/Python formatting: whole-array conversions, one loop."""
    values = np.array(shap_values)
    features = config.features
    regression = config.problem_type is ProblemType.REGRESSION
    per_row = values if regression else np.transpose(values, (1, 0, 2))
    feature_rows = [[plain(v) for v in row] for row in data[features].to_numpy(dtype=object).tolist()]
    shap_rows = per_row.tolist()
    predictions = [plain(v) for v in data[config.prediction_column].tolist()]
    probabilities = [plain(v) for v in data[config.probability_column].tolist()]
    ids = [plain(v) for v in data[config.record_id_column].tolist()]
    bases = [plain(b) for b in base_values]
    kind = ExplainabilityMetricType.SHAP.value
    explanations = [
        {"explanation_type": kind, "algorithm": algorithm, "feature_names": features,
         "feature_values": feature_rows[i], "base_values": list(bases), "prediction": predictions[i],
         "probability": probabilities[i], "shap_values": shap_rows[i]}
        for i in range(len(data))
    ]
    glob = {"feature_names": features, "class_names": class_names, "total_records": len(data)}
    for m in methods:
        glob[m.value] = OPS[m](values).tolist() if regression else [OPS[m](c).tolist() for c in values]
    return {"explanations": explanations, "global_explanation": glob, "record_ids": ids}


def row_by_row_format(data, shap_values, base_values, config, algorithm, methods, class_names):
    """The per-row pandas walk (iloc per record), with NumPy aggregation."""
    values = np.array(shap_values)
    per_row = np.transpose(values, (1, 0, 2))
    ids, explanations = [], []
    for i in range(len(data)):
        row = data.iloc[i]
        local = {"explanation_type": ExplainabilityMetricType.SHAP.value, "algorithm": algorithm,
                 "feature_names": config.features,
                 "feature_values": [plain(v) for v in row[config.features].tolist()],
                 "base_values": [plain(b) for b in base_values],
                 "prediction": plain(row[config.prediction_column]),
                 "probability": plain(row[config.probability_column]),
                 "shap_values": per_row[i].tolist()}
        explanations.append(local)
        ids.append(plain(row[config.record_id_column]))
    glob = {"feature_names": config.features, "class_names": class_names, "total_records": len(data)}
    for m in methods:
        glob[m.value] = [OPS[m](c).tolist() for c in values]
    return {"explanations": explanations, "global_explanation": glob, "record_ids": ids}


def native_format(data, shap_values, base_values, config, algorithm, methods, class_names):
    return CoalitionReport(data_rows=data, shap_values=shap_values, base_values=base_values, config=config,
                           algorithm=algorithm, aggregation_methods=methods, class_names=class_names).get_response()


def timed(fn, args):
    gc.collect()  # every run starts from the same collector state
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def main():
    data, values, base, config = make_inputs()
    args = (data, values, base, config, "kernel", METHODS, ["no", "yes"])
    times = {native_format: [], numpy_format: []}
    results = {}
    for _ in range(REPEATS):  # interleaved, so load changes hit both alike
        for fn in times:
            results[fn] = None
            t, results[fn] = timed(fn, args)
            times[fn].append(t)
    t_rows, by_rows = timed(row_by_row_format, args)
    assert results[native_format] == results[numpy_format] == by_rows, "formattings differ"
    t_native, t_numpy = min(times[native_format]), min(times[numpy_format])
    m_native, m_numpy = statistics.median(times[native_format]), statistics.median(times[numpy_format])
    print(f"rows={ROWS} features={FEATURES} classes={CLASSES} methods={[m.value for m in METHODS]}")
    print(f"native CoalitionReport      best {t_native * 1e3:8.1f} ms   median {m_native * 1e3:8.1f} ms")
    print(f"NumPy/Python (vectorised)   best {t_numpy * 1e3:8.1f} ms   median {m_numpy * 1e3:8.1f} ms"
          f"   ratio best {t_numpy / t_native:5.2f}x  median {m_numpy / m_native:5.2f}x")
    print(f"NumPy/Python (row by row)   once {t_rows * 1e3:8.1f} ms   ratio {t_rows / t_native:5.2f}x")


if __name__ == "__main__":
    main()
