"""Sample user model module for SHAP job mode.

`Model` is created with the local path of the model file (model.json: a
logistic model over standardised numeric features) and offers `scoring_fn`,
which takes a pandas frame of the feature columns and returns the predicted
classes and the class probabilities.
"""
import json

import numpy as np


class Model:
    def __init__(self, model_path):
        with open(model_path, encoding="utf-8") as f:
            spec = json.load(f)
        self.features = list(spec["features"])
        self.means = np.asarray(spec["means"], dtype=float)
        self.scales = np.asarray(spec["scales"], dtype=float)
        self.coefficients = np.asarray(spec["coefficients"], dtype=float)
        self.intercept = float(spec["intercept"])

    def scoring_fn(self, frame):
        x = frame[self.features].to_numpy(dtype=float)
        z = ((x - self.means) / self.scales) @ self.coefficients + self.intercept
        p = 1.0 / (1.0 + np.exp(-z))
        return (p >= 0.5).astype(int), np.column_stack([1.0 - p, p])
