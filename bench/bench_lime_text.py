"""Text explainer hot paths against plain Python/LIME baselines.

- perturbed texts: the n-gram indexed string's inverse_removing (native) against
  LIME's own IndexedString.inverse_removing, 5000 draws as LIME makes them;
- stop-word removal of a record's text with the offsets of what stays
  (native) against a Python twin that cuts the text with LIME's indexed
  string and drops the same words, without offsets;
- one whole record explained (LIME + scoring adapter + response) with 2000
  perturbations, our explainer against LIME's LimeTextExplainer called directly
  with a plain scoring function.

Run: PYTHONPATH=BUILD/lib .venv/bin/python bench/bench_lime_text.py
"""
import random
import time

import numpy as np
import pandas as pd
from lime import lime_text

from kestrava.common.utils.constants import InputDataType, ProblemType
from kestrava.metrics.explainability.explainers.lime import token_reasoner as tr
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

rng = random.Random(3)
VOCAB = ["good", "bad", "movie", "the", "a", "cast", "plot", "and", "is", "of", "great", "dull", "story", "it"]
STOP = ["the", "a", "and", "is", "of", "it"]


def text(n):
    return " ".join(rng.choice(VOCAB) + rng.choice(["", ",", "."]) for _ in range(n))


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def report(name, ours, base):
    print(f"{name:<44} native {ours * 1e3:9.2f} ms   baseline {base * 1e3:9.2f} ms   ratio {base / ours:6.2f}x")


def bench_inverse_removing():
    for words, bow in [(200, True), (200, False), (1000, True)]:
        t = text(words)
        theirs, ours = lime_text.IndexedString(t, bow=bow), tr._NgramIndexedString(t, bow=bow)
        state = np.random.RandomState(7)
        n = theirs.num_words()
        draws = [state.choice(range(n), size, replace=False) for size in state.randint(1, n + 1, 5000)]
        assert all(ours.inverse_removing(d) == theirs.inverse_removing(d) for d in draws[:50])
        report(f"inverse_removing x5000, {words} words, bow={bow}",
               timed(lambda: [ours.inverse_removing(d) for d in draws]),
               timed(lambda: [theirs.inverse_removing(d) for d in draws]))


def bench_stop_words():
    texts = [text(60) + "  \t " for _ in range(5000)]
    stop = set(STOP)

    def baseline(t):
        s = lime_text.IndexedString(t, bow=False)
        words = set(s.positions.tolist())
        kept = "".join(p for i, p in enumerate(s.as_list) if i not in words or p.lower() not in stop)
        return " ".join(kept.split())

    assert all(tr._without_stop_words(t, STOP)[0] == baseline(t) for t in texts[:200])
    report("stop-word removal, 5000 texts of 60 words", timed(lambda: [tr._without_stop_words(t, STOP) for t in texts]),
           timed(lambda: [baseline(t) for t in texts]))


def bench_record():
    t = text(80)

    def probs(texts):
        return [[0.2, 0.8] if "good" in x else [0.7, 0.3] for x in texts]

    config = ExplainConfig(input_data_type=InputDataType.TEXT, problem_type=ProblemType.BINARY, features=["text"],
                           metric_types=["lime"], prediction_column="pred", probability_column="prob",
                           parameters={"lime": {"perturbations_count": 2000}})
    frame = pd.DataFrame({"text": [t], "pred": ["pos"], "prob": [[0.2, 0.8]]})
    r = tr.TokenReasoner(config)
    ours = timed(lambda: r.explain(data=frame, scoring_fn=lambda b, m: (None, probs(b["text"]))), repeat=2)
    plain = lime_text.LimeTextExplainer(random_state=7)
    base = timed(lambda: plain.explain_instance(t, lambda x: np.array(probs(x)), labels=[1], num_samples=2000),
                 repeat=2)
    report("one record, 80 words, 2000 perturbations", ours, base)


if __name__ == "__main__":
    bench_inverse_removing()
    bench_stop_words()
    bench_record()
