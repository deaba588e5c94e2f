"""A stand-in metric for the group evaluator tests: a fixed result, every call recorded."""


class FakeMetric:
    def __init__(self, name, result):
        self.name, self.result, self.calls = name, result, []

    def get_metric_type(self):
        return self.name

    def compute_metrics(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result
