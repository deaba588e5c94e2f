import pathlib
import re
import types

import nltk
import numpy as np
import pandas as pd
import pytest
from lime import lime_text
from nltk.corpus.reader import WordListCorpusReader
from nltk.corpus.util import LazyCorpusLoader

from kestrava.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from kestrava.metrics.explainability.entity.constants import LimeFeatureSelection
from kestrava.metrics.explainability.explainers.lime import token_reasoner as tr
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

NLTK_DATA = pathlib.Path(__file__).parent / "data" / "nltk_data"
EXPLAIN_ERROR = "There was an error while computing the explanation. "
NO_INSIGHT = ("Local explanation could not be generated. An attempt to learn the model behavior around the "
              "transaction did not provide any meaningful insights.")


def make_config(lime=None, features=("text",), meta_fields=None, problem_type=ProblemType.BINARY):
    return ExplainConfig(input_data_type=InputDataType.TEXT, problem_type=problem_type, features=list(features),
                         metric_types=["lime"], prediction_column="pred", probability_column="prob",
                         meta_fields=meta_fields, parameters={} if lime is None else {"lime": lime})


def make_reasoner(lime=None, **kw):
    r = tr.TokenReasoner(make_config({"perturbations_count": 40, **(lime or {})}, **kw))
    r.initialize()
    return r


class Scorer:
    """Sentiment by keyword: 'good' makes a text positive. Keeps every batch."""

    def __init__(self, predictions=True):
        self.batches, self.metas, self.predictions = [], [], predictions

    def __call__(self, batch, meta):
        self.batches.append(batch.copy())
        self.metas.append(meta)
        probs = [[0.1, 0.9] if "good" in t else [0.8, 0.2] for t in batch["text"]]
        preds = ["pos" if p[1] > 0.5 else "neg" for p in probs] if self.predictions else None
        return preds, probs


def frame(texts, probs=None, preds=None, **extra):
    probs = probs or [[0.1, 0.9]] * len(texts)
    preds = preds or ["pos" if p is not None and p[1] > 0.5 else "neg" for p in probs]
    return pd.DataFrame({"text": texts, "pred": preds, "prob": probs, **extra})


# ---------------------------------------------------------------- settings

DEFAULTS = {"features_count": 10, "perturbations_count": 5000, "bag_of_words": True, "stop_words": None,
            "exclude_stopwords": False, "ngrams": [1], "feature_selection": LimeFeatureSelection("auto"),
            "kernel_width": 25, "split_expression": r"\W+"}


@pytest.mark.parametrize("parameters", [{}, {"lime": None}, {"lime": {}}, {"other": {"features_count": 3}}])
def test_defaults(parameters):
    config = make_config()
    config.parameters = parameters
    r = tr.TokenReasoner(explain_config=config)
    assert r.initialize() is None
    assert {k: getattr(r, k) for k in DEFAULTS} == DEFAULTS
    assert (r.feature, r.possible_predictions, r.label_map) == ("text", [], {})


def _split(text):
    return text.split()


@pytest.mark.parametrize("key, given, expected", [
    ("features_count", -7, 7), ("features_count", 0, 10), ("features_count", 3.9, 3),
    ("features_count", " 12 ", 12), ("features_count", 0.5, 0), ("features_count", True, 1),
    ("perturbations_count", None, 5000), ("perturbations_count", -30, 30), ("perturbations_count", "", 5000),
    ("kernel_width", -5, -5), ("kernel_width", 25.9, 25), ("kernel_width", 0, 25), ("kernel_width", 0.4, 0),
    ("bag_of_words", False, False), ("bag_of_words", None, True), ("bag_of_words", "no", True),
    ("bag_of_words", 0, False), ("bag_of_words", "", False),
    ("exclude_stopwords", None, False), ("exclude_stopwords", 1, True),
    ("ngrams", [], [1]), ("ngrams", [2], [2]), ("ngrams", None, [1]),
    ("split_expression", None, r"\W+"), ("split_expression", r"\s+", r"\s+"), ("split_expression", _split, _split),
    ("feature_selection", None, LimeFeatureSelection("auto")),
    ("feature_selection", "lasso_path", LimeFeatureSelection("lasso_path")),
    ("stop_words", ["x"], ["x"]),
])
def test_setting_rules(key, given, expected):
    r = tr.TokenReasoner(make_config({key: given}))
    r.initialize()
    value = getattr(r, key)
    assert value == expected and type(value) is type(expected)
    setattr(r, key, given)  # the setters apply the same rule on assignment
    assert getattr(r, key) == expected


def test_feature_selection_rejected_and_partial_application():
    accepted = [m.value for m in LimeFeatureSelection]
    for bad in ["", "bogus", LimeFeatureSelection.AUTO]:
        r = tr.TokenReasoner(make_config({"features_count": 3, "feature_selection": bad, "kernel_width": 5}))
        with pytest.raises(ValueError) as info:
            r.initialize()
        assert str(info.value) == f"The feature selection value {bad} is invalid. Valid types are {accepted}"
        assert r.features_count == 3  # applied before the failing setting
        with pytest.raises(AttributeError):
            r.kernel_width  # never applied


@pytest.mark.parametrize("lime, error", [
    ({"features_count": "abc"}, ValueError), ({"perturbations_count": [5]}, TypeError),
    ({"kernel_width": "1.5"}, ValueError),
])
def test_integer_conversion_failures(lime, error):
    with pytest.raises(error):
        tr.TokenReasoner(make_config(lime)).initialize()


@pytest.mark.parametrize("features", [[], ["a", "b"]])
def test_one_feature_column_required(features):
    r = tr.TokenReasoner(make_config(features=features))
    r.possible_predictions, r.label_map = ["x"], {"x": 1}
    with pytest.raises(ValueError, match="^There are more than one feature column. Please provide only one "
                                         "feature column.$"):
        r.initialize()
    assert (r.possible_predictions, r.label_map) == ([], {})


def test_settings_unset_before_initialize_and_lime_entry_not_a_map():
    r = tr.TokenReasoner(make_config())
    with pytest.raises(AttributeError):
        r.features_count
    with pytest.raises(AttributeError):
        tr.TokenReasoner(make_config(["features_count"])).initialize()


@pytest.mark.parametrize("input_type, metric_types, expected", [
    (InputDataType.TEXT, [ExplainabilityMetricType.SHAP, ExplainabilityMetricType.LIME], True),
    (InputDataType.TEXT, [ExplainabilityMetricType.SHAP], False),
    ("unstructured_text", [ExplainabilityMetricType.LIME], False),
    (InputDataType.IMAGE, [ExplainabilityMetricType.LIME], False),
])
def test_is_supported(input_type, metric_types, expected):
    config = types.SimpleNamespace(input_data_type=input_type, metric_types=metric_types)
    assert tr.TokenReasoner(config).is_supported() is expected


# ---------------------------------------------------------------- preparation and stop words

def _prepare(r, texts, **extra):
    return r._TokenReasoner__prepare_data(data=frame(texts, **extra))


def scored_text(lime, text):
    """The text as it is explained: the one the scorer is given unperturbed."""
    scorer = Scorer()
    make_reasoner(lime).explain_data(frame([text]), scorer)
    return scorer.batches[0]["text"][0]


@pytest.mark.parametrize("lime, text, expected", [
    ({"exclude_stopwords": True, "stop_words": ["the", "is"]}, "  The film\tis\n\n GOOD  ", "film GOOD"),
    ({"exclude_stopwords": True, "stop_words": ["The"]}, "The film", "The film"),  # lower-case form looked up
    ({"exclude_stopwords": False, "stop_words": ["the"]}, "  the  film ", "  the  film "),
    ({"exclude_stopwords": True, "bag_of_words": False, "stop_words": ["the"]}, " the  film", " the  film"),
    # the words are those LIME explains, cut with the split expression
    ({"exclude_stopwords": True, "stop_words": ["it", "this"]}, "Don't buy this. I returned it.",
     "Don't buy . I returned ."),
    ({"exclude_stopwords": True, "stop_words": ["it", "this"], "split_expression": r"\s+"}, "buy this. it",
     "buy this."),
    ({"exclude_stopwords": True, "stop_words": ["it"], "split_expression": _split}, "buy it. it", "buy it."),
])
def test_stop_word_removal(lime, text, expected):
    r, scorer, original = make_reasoner(lime), Scorer(), frame([text], other=[1])
    assert list(r._TokenReasoner__prepare_data(data=original).columns) == ["text", "pred", "prob"]
    r.explain_data(original, scorer)
    assert scorer.batches[0]["text"][0] == expected  # the text as it is explained, before perturbation
    assert original["text"].tolist() == [text]  # the caller's frame is left alone


@pytest.mark.parametrize("text, stop, split, expected", [
    ("  The film\tis\n\n GOOD  ", ["the", "is"], r"\W+", "film GOOD"),
    ("the THE", ["the"], r"\W+", ""),
    ("Ünïcode\u2003é the\u00a0x", ["the"], r"\W+", "Ünïcode é x"),
    ("a;the;b", ["the"], ";", "a;;b"),
])
def test_removed_text_keeps_each_character_offset(text, stop, split, expected):
    stripped, offsets = tr._without_stop_words(text, stop, split)
    assert stripped == expected and len(offsets) == len(stripped)
    assert all(text[o] == c or (c == " " and text[o].isspace()) for c, o in zip(stripped, offsets))
    assert offsets == sorted(set(offsets))


def test_columns_with_meta_fields_and_missing_columns():
    r = make_reasoner(meta_fields=["lang", "src"])
    prepared = _prepare(r, ["a"], src=["web"], lang=["en"], other=[0])
    assert list(prepared.columns) == ["text", "pred", "prob", "lang", "src"]
    with pytest.raises(KeyError):
        _prepare(r, ["a"], lang=["en"])


def test_nltk_english_corpus(monkeypatch):
    monkeypatch.setattr(nltk.data, "path", [str(NLTK_DATA)])
    assert scored_text({"exclude_stopwords": True}, "This is The movie of the year") == "movie year"


def test_missing_corpus_names_the_install_command(monkeypatch, tmp_path):
    monkeypatch.setattr(nltk.data, "path", [str(tmp_path)])
    monkeypatch.setattr(tr, "stopwords", LazyCorpusLoader("stopwords", WordListCorpusReader, r"(?!README|\.).*"))
    r = make_reasoner({"exclude_stopwords": True})
    with pytest.raises(LookupError, match="python -m nltk.downloader stopwords") as info:
        r.explain_data(frame(["a b"]), Scorer())
    assert isinstance(info.value.__cause__, LookupError)
    # an own list needs no corpus
    assert scored_text({"exclude_stopwords": True, "stop_words": ["b"]}, "a b") == "a"


class WordScorer:
    """P(pos) rises with each of the given words the text holds."""

    def __init__(self, words):
        self.words = words

    def __call__(self, batch, meta):
        probs = []
        for t in batch["text"]:
            z = sum(w * len(re.findall(rf"\b{re.escape(word)}\b", t)) for word, w in self.words.items()) - 1
            p = 1 / (1 + np.exp(-z))
            probs.append([1 - p, p])
        return ["pos" if p[1] > 0.5 else "neg" for p in probs], probs


STOP = {"exclude_stopwords": True, "stop_words": ["it", "is", "to", "the", "this", "and"], "features_count": 20}
READS = WordScorer({"easy": 2, "clean": 1, "blender": 0.5, "Don": 1, "t": 0.3, "buy": 1, "I": 0.2, "returned": -1,
                    "good": 1.5, "bad": -1, "easy,": 2, "it": 1, "this": 1})


@pytest.mark.parametrize("lime, text, positions", [
    ({}, "It is easy to clean the blender", {"easy": [[6, 10]], "clean": [[14, 19]], "blender": [[24, 31]]}),
    # an n-gram runs from its first word to its last, across the words removed between them
    ({"ngrams": [2]}, "It is easy to clean the blender", {"easy clean": [[6, 19]], "clean blender": [[14, 31]]}),
    ({"ngrams": [3]}, "It is easy to clean the blender", {"easy clean blender": [[6, 31]]}),
    ({}, "the good, the bad and the good", {"good": [[4, 8], [26, 30]], "bad": [[14, 17]]}),
    # stop words beside punctuation are removed too
    ({}, "Don't buy this. I returned it.",
     {"Don": [[0, 3]], "t": [[4, 5]], "buy": [[6, 9]], "I": [[16, 17]], "returned": [[18, 26]]}),
    ({"split_expression": _split}, "It is easy, to clean it", {"easy,": [[6, 11]], "clean": [[15, 20]]}),
])
def test_positions_after_stop_word_removal_point_into_the_record_text(lime, text, positions):
    out = make_reasoner({**STOP, **lime}).explain_data(frame([text]), READS)
    got = {f["feature_value"]: f["positions"] for f in out[0]["predictions"][0]["explanation_features"]}
    assert got == positions


NOT_TEXT = [None, np.nan, 3, ["good"], b"good"]


@pytest.mark.parametrize("exclude", [True, False])
def test_a_cell_that_is_not_text_fails_alone(exclude):
    r = make_reasoner({"exclude_stopwords": exclude, "stop_words": ["x"]})
    out = r.explain_data(frame(["good film", *NOT_TEXT, "a good plot"]), Scorer())
    assert "predictions" in out[0] and "predictions" in out[-1]
    assert [o["error"]["vals"][0] for o in out[1:-1]] == [
        "The text column 'text' holds None (NoneType), not a text.",
        "The text column 'text' holds nan (float), not a text.",
        "The text column 'text' holds 3 (int), not a text.",
        "The text column 'text' holds ['good'] (list), not a text.",
        "The text column 'text' holds b'good' (bytes), not a text.",
    ]


# ---------------------------------------------------------------- scoring adapter and label map

def test_scoring_adapter_scores_each_distinct_text_once():
    r = make_reasoner()
    r.meta_values = "META"
    scorer = Scorer()
    r.scoring_fn = scorer
    texts = ["good one"] * 300 + ["bad", "good one", "worse"]
    matrix = r._TokenReasoner__scoring_fn(texts)
    assert len(scorer.batches) == 1 and scorer.metas == ["META"]
    batch = scorer.batches[0]
    assert batch["text"].tolist() == ["good one", "bad", "worse"]
    assert list(batch.index) == [0, 1, 2]
    assert isinstance(matrix, np.ndarray) and matrix.shape == (303, 2)
    assert matrix[300].tolist() == [0.8, 0.2] and matrix[301].tolist() == [0.1, 0.9]
    assert list(r.possible_predictions) == ["neg", "pos"]
    assert r.label_map == {"pos": 1, "neg": 0}


def test_scoring_adapter_without_predictions():
    r = make_reasoner()
    r.meta_values = None
    r.scoring_fn = Scorer(predictions=False)
    r._TokenReasoner__scoring_fn(["bad", "good"])
    assert list(r.possible_predictions) == [0, 1]
    assert r.label_map == {1: 1, 0: 0}


@pytest.mark.parametrize("predictions, probabilities, expected", [
    (["a", "a"], np.array([[0.9, 0.1], [0.2, 0.8]]), {"a": 1}),  # later row wins
    (["a", "a"], np.array([[0.9, 0.1], [0.5, 0.5]]), {"a": 0}),  # shared maximum adds nothing
    (["a", "b"], [[0.3, 0.7], [], None], {}),                    # row counts differ
    (["a", "b", "c"], [[0.3, 0.7], [], None], {"a": 1}),         # empty and null rows skipped
    (["a", "b"], [[1, 3, 3], [4, 2, 1]], {"b": 0}),
    (None, np.array([[0.9, 0.1]]), {}),
])
def test_label_map(predictions, probabilities, expected):
    r = make_reasoner()
    r._TokenReasoner__set_label_map(None if predictions is None else pd.Series(predictions), probabilities)
    assert r.label_map == expected


@pytest.mark.parametrize("cell, labels", [([0.5, 0.5], [0, 1]), ([0.2, 0.8], [1]), (np.array([3, 1, 3]), [0, 2])])
def test_labels(cell, labels):
    got = make_reasoner()._TokenReasoner__get_labels({"prob": cell})
    assert got == labels and all(type(x) is int for x in got)


# ---------------------------------------------------------------- explaining records

def test_empty_frame_never_scores():
    scorer = Scorer()
    assert tr.TokenReasoner(make_config()).explain(data=frame([]), scoring_fn=scorer) == []
    assert scorer.batches == []


def test_records_explained_and_failures_reported_per_record(monkeypatch):
    seen = []
    real = tr.LimeTextResponse

    def spy(**kwargs):
        seen.append({k: (dict(v) if isinstance(v, dict) else v) for k, v in kwargs.items()})
        return real(**kwargs)

    monkeypatch.setattr(tr, "LimeTextResponse", spy)
    r = tr.TokenReasoner(make_config({"perturbations_count": 40, "features_count": 3}, meta_fields=["lang"]))
    scorer = Scorer()
    data = frame(["good movie, good cast", "good", "bad plot, good actors"],
                 probs=[[0.125, 0.875], None, [0.2, 0.8]], lang=["en", "fr", "de"])
    out = r.explain(data=data, scoring_fn=scorer)

    first = out[0]
    assert list(first) == ["predictions"]
    own, other = first["predictions"]
    assert (own["value"], own["probability"], other) == (
        "pos", 0.88, {"value": "neg", "explanation_features": None, "probability": 0.12})
    by_word = {f["feature_value"]: f for f in own["explanation_features"]}
    assert by_word["good"]["positions"] == [[0, 4], [12, 16]] and by_word["good"]["weight"] > 0
    assert sum(abs(f["weight"]) for f in own["explanation_features"]) == pytest.approx(1)
    assert all(type(f["weight"]) is float for f in own["explanation_features"])

    assert list(out[1]) == ["error"]
    err = out[1]["error"]
    assert err["code"] == "TORVE1001E" and err["target"] == {"type": "field", "name": "lime"}
    assert err["message"].startswith(EXPLAIN_ERROR) and err["message"] == EXPLAIN_ERROR + err["vals"][0]
    assert "NoneType" in err["vals"][0]

    assert "predictions" in out[2]  # the record after the failure is still explained
    assert [m["lang"].tolist() for m in scorer.metas[:1]] == [["en"]]
    assert scorer.metas[-1].columns.tolist() == ["lang"] and scorer.metas[-1]["lang"].tolist() == ["de"]
    assert all(len(b) == len(set(b["text"])) for b in scorer.batches)
    # the label map learnt on the first record reaches the second response
    assert [s["label_map"] for s in seen] == [{"pos": 1, "neg": 0}, {"pos": 1, "neg": 0}]
    assert seen[1]["labels"] == [1] and seen[1]["prediction"] == "pos"
    assert seen[0]["input_text"] == "good movie, good cast" and seen[0]["bow"] is True


@pytest.mark.parametrize("scoring_fn, fragment", [
    (lambda batch, meta: (None, [[0.5, 0.5]] * len(batch), 1), "too many values to unpack (expected 2)"),
    (lambda batch, meta: 7, "cannot unpack non-iterable int object"),
    (lambda batch, meta: (None, [[0.5, 0.5]]), "Length of values"),
    (lambda batch, meta: (None, [[0.5, 0.5]] * len(batch)), NO_INSIGHT),  # constant model: all weights 0
    (lambda batch, meta: 1 / 0, "division by zero"),
])
def test_scoring_failures_become_record_errors(scoring_fn, fragment):
    out = make_reasoner().explain_data(frame(["good film", "good plot"]), scoring_fn)
    assert all(fragment in o["error"]["vals"][0] for o in out)


def test_interruptions_are_not_caught():
    def interrupt(batch, meta):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        make_reasoner().explain_data(frame(["good film"]), interrupt)


def test_bigrams_and_positions_without_bag_of_words():
    out = make_reasoner({"ngrams": [2]}).explain_data(frame(["good movie and good cast"]), Scorer())
    words = [f["feature_value"] for f in out[0]["predictions"][0]["explanation_features"]]
    assert set(words) <= {"good movie", "movie and", "and good", "good cast"}
    assert {f["feature_value"]: f["positions"] for f in out[0]["predictions"][0]["explanation_features"]}[
        "good movie"] == [[0, 10]]
    out = make_reasoner({"bag_of_words": False}).explain_data(frame(["good movie and good cast"]), Scorer())
    feats = out[0]["predictions"][0]["explanation_features"]
    goods = [f for f in feats if f["feature_value"] == "good"]
    assert len(goods) == 2 and all(sorted(f["positions"]) == [[0, 4], [15, 19]] for f in goods)
    bad = make_reasoner({"ngrams": [0]}).explain_data(frame(["good movie"]), Scorer())
    assert "ngram" in bad[0]["error"]["vals"][0]


class TokenScorer:
    """P(pos) from the weights of the whitespace-separated tokens a text holds."""

    def __init__(self, weights):
        self.weights = weights

    def __call__(self, batch, meta):
        z = np.array([sum(self.weights.get(tok, 0) for tok in t.split()) - 1 for t in batch["text"]])
        p = 1 / (1 + np.exp(-z))
        return None, np.c_[1 - p, p]


def explained(out):
    return {f["feature_value"]: f["positions"] for f in out["predictions"][0]["explanation_features"]}


@pytest.mark.parametrize("lime", [{"bag_of_words": False}, {"bag_of_words": False, "ngrams": [2]}, {}])
def test_a_one_word_text_is_explained(lime):
    out = make_reasoner(lime).explain_data(frame(["good"]), Scorer())
    assert explained(out[0]) == {"good": [[0, 4]]}


@pytest.mark.parametrize("lime, positions", [
    ({}, {"Good": [[0, 4]], "movie,": [[5, 11]], "good": [[12, 16]], "cast!": [[17, 22]]}),
    ({"bag_of_words": False}, {"Good": [[0, 4]], "movie,": [[5, 11]], "good": [[12, 16]], "cast!": [[17, 22]]}),
    ({"ngrams": [2]}, {"Good movie,": [[0, 11]], "movie, good": [[5, 16]], "good cast!": [[12, 22]]}),
])
def test_a_callable_split_expression_gives_lime_its_tokens(lime, positions):
    scorer = TokenScorer({"Good": 1, "movie,": 0.5, "good": 2, "cast!": -1})
    out = make_reasoner({"split_expression": _split, **lime}).explain_data(frame(["Good movie, good cast!"]), scorer)
    assert explained(out[0]) == positions


@pytest.mark.parametrize("cell", [0.9, np.float64(0.9), 1])
def test_a_probability_cell_of_one_number(cell):
    out = make_reasoner().explain_data(frame(["good film"], probs=[cell], preds=["pos"]), Scorer())
    assert out[0]["error"]["vals"] == [f"The probability column 'prob' holds the single number {cell}; it needs one "
                                       "probability per class, such as [0.1, 0.9]."]


# ---------------------------------------------------------------- scorers that read nothing

@pytest.mark.parametrize("scores", [[0.7, 0.3], [0.6, 0.4], [0.3, 0.7], [0.25, 0.25, 0.5], [0.123456789, 0.876543211]])
def test_a_scorer_whose_output_never_changes_explains_nothing(scores):
    texts = ["the product is fine", "fine", "a good film and a good cast"]
    out = make_reasoner({"perturbations_count": 300}).explain_data(
        frame(texts, probs=[scores] * 3, preds=["x"] * 3), lambda batch, meta: (None, [scores] * len(batch)))
    assert [o["error"]["vals"] for o in out] == [[NO_INSIGHT]] * 3


@pytest.fixture(scope="module")
def review_model():
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline

    texts = ["great product, works well", "terrible, it broke after a day", "love it, excellent blender",
             "awful quality, do not buy", "easy to clean and quiet", "noisy and hard to clean", "works great",
             "broke, terrible"]
    model = make_pipeline(TfidfVectorizer(), LogisticRegression()).fit(texts, [1, 0, 1, 0, 1, 0, 1, 0])
    return lambda batch, meta: (None, model.predict_proba(batch["text"].tolist()))


def test_texts_outside_the_vocabulary_explain_nothing(review_model):
    texts = ["这个搅拌机很好用，很容易清洗", "منتج رائع وسهل التنظيف", "ミキサーはとても使いやすい", "great blender, easy to clean"]
    probs = review_model(pd.DataFrame({"text": texts}), None)[1].tolist()
    out = make_reasoner({"perturbations_count": 500}).explain_data(frame(texts, probs=probs), review_model)
    assert [o["error"]["vals"] for o in out[:3]] == [[NO_INSIGHT]] * 3
    assert {"great", "easy", "clean"} <= set(explained(out[3]))


def test_small_real_effects_stay_explained():
    # a logistic model saturated at a logit of 30: each word moves P(pos) by about 1e-13
    def saturated(batch, meta):
        z = np.array([30 + ("good" in t) + 0.5 * ("great" in t) for t in batch["text"]])
        p = 1 / (1 + np.exp(-z))
        return None, np.c_[1 - p, p]

    out = make_reasoner({"perturbations_count": 500}).explain_data(
        frame(["a good movie and a great cast"], probs=[[1e-13, 1 - 1e-13]]), saturated)
    weights = {f["feature_value"]: f["weight"] for f in out[0]["predictions"][0]["explanation_features"]}
    assert weights["good"] > weights["great"] > 0.1


# ---------------------------------------------------------------- predictions by the scorer's own threshold

def threshold_scorer(batch, meta):
    """Predicts 'pos' whenever P(pos) >= 0.3: 'good' lifts P(pos) from 0.1 to 0.4, 'great' to 0.9."""
    probs = [[0.1, 0.9] if "great" in t else [0.6, 0.4] if "good" in t else [0.9, 0.1] for t in batch["text"]]
    return ["pos" if p[1] >= 0.3 else "neg" for p in probs], probs


def test_predictions_that_do_not_follow_the_most_probable_class():
    out = make_reasoner().explain_data(
        frame(["good film", "great film"], probs=[[0.6, 0.4], [0.1, 0.9]], preds=["pos", "pos"]), threshold_scorer)
    assert out[0]["error"]["vals"] == [
        "The predictions do not follow the most probable class: the record is predicted 'pos', but its most "
        "probable class, probability column 0, is the most probable one of texts predicted 'neg'."]
    own, other = out[1]["predictions"]  # its most probable class is its prediction's
    assert (own["value"], own["probability"], other["value"], other["probability"]) == ("pos", 0.9, "neg", 0.1)
    assert [f["feature_value"] for f in own["explanation_features"] if f["weight"] > 0] == ["great"]


# ---------------------------------------------------------------- n-gram indexed string

@pytest.mark.parametrize("text, bow", [("good movie, good cast!", True), ("good movie, good cast!", False),
                                       ("  a b  a", True), ("", True), ("x", False)])
def test_unigrams_match_lime(text, bow):
    theirs, ours = lime_text.IndexedString(text, bow=bow), tr._NgramIndexedString(text, bow=bow)
    assert ours.inverse_vocab == theirs.inverse_vocab
    n = theirs.num_words()
    for ids in ([], [0], list(range(n)), [n - 1, 0]) if n else ([],):
        assert ours.inverse_removing(np.array(ids, dtype=int)) == theirs.inverse_removing(np.array(ids, dtype=int))
        assert [list(ours.string_position(i)) for i in range(n)] == [list(theirs.string_position(i))
                                                                     for i in range(n)]


@pytest.mark.parametrize("text, n, bow, vocab, remove, left", [
    ("good movie, good cast and good movie", 2, True,
     ["good movie", "movie, good", "good cast", "cast and", "and good"], [0], " , good cast and  "),
    ("good movie, good cast", 2, False, ["good movie", "movie, good", "good cast"], [1],
     "good UNKWORDZ, UNKWORDZ cast"),
    ("a b", 3, True, ["a b"], [0], " "),
    ("a b c d", 3, True, ["a b c", "b c d"], [1], "a   "),
])
def test_ngram_features(text, n, bow, vocab, remove, left):
    s = tr._NgramIndexedString(text, bow=bow, ngram=n)
    assert s.inverse_vocab == vocab
    assert s.inverse_removing(np.array(remove)) == left
    assert all(text[p:p + len(s.word(i))] == s.word(i) for i in range(s.num_words()) for p in s.string_position(i))


# ---------------------------------------------------------------- response

class FakeExplanation:
    def __init__(self, weighted, labels=(1,), local_exp=None):
        self.weighted, self.labels, self.local_exp = weighted, list(labels), local_exp or {}

    def as_list(self, label):
        return list(self.weighted[label])

    def available_labels(self):
        return self.labels


def respond(text="good movie, good cast", weighted=None, bow=True, split=r"\W+", labels=(1,), label_map=None,
            prediction="pos", probability=(0.2, 0.8), possible=("neg", "pos"), problem=ProblemType.BINARY,
            local_exp=None, available=(1,)):
    weighted = weighted if weighted is not None else {1: [("good", 1.0)]}
    return tr.LimeTextResponse(
        input_text=text, split_expression=split, problem_type=problem,
        lime_explanation=FakeExplanation(weighted, available, local_exp), possible_predictions=np.array(possible),
        label_map=label_map or {}, prediction=prediction,
        probability=None if probability is None else list(probability), labels=list(labels), bow=bow).predictions


def features(predictions):
    return [(f.feature_value, f.weight, f.positions) for f in predictions[0].explanation_features]


@pytest.mark.parametrize("text, word, positions", [
    ("good movie, good cast", "good", [[0, 4], [12, 16]]),
    ("made in the U.S. today", "U.S.", [[12, 16]]),
    ("concatenate", "cat", [[3, 6]]),
    ("Good movie", "good", []),
    ("a+b and a+b", "a+b", [[0, 3], [8, 11]]),
])
def test_positions_by_searching_the_text(text, word, positions):
    assert features(respond(text=text, weighted={1: [(word, 2.0)]})) == [(word, 1.0, positions)]


@pytest.mark.parametrize("text, split, local, expected", [
    ("the new_york stay", r"\W+", [(1, 0.5), (0, -0.5)], [("new_york", 0.5, [[4, 12]]), ("the", -0.5, [[0, 3]])]),
    ("good and good", r"\W+", [(0, 0.3), (2, 0.1)],
     [("good", 0.75, [[0, 4], [9, 13]]), ("good", 0.25, [[0, 4], [9, 13]])]),
    # ids are those of the explanation's own split, not LIME's default one
    ("good-movie is good", r"\s+", [(2, 0.5), (0, -0.5)], [("good", 0.5, [[14, 18]]), ("good-movie", -0.5, [[0, 10]])]),
    ("a;b c;a", ";", [(1, 1.0), (2, 1.0)], [("b c", 0.5, [[2, 5]]), ("a", 0.5, [[6, 7]])]),
])
def test_positions_from_lime(text, split, local, expected):
    words = lime_text.IndexedString(text, split_expression=split, bow=False)
    weighted = {1: [(words.word(i), w) for i, w in local]}
    got = features(respond(text=text, split=split, weighted=weighted, bow=False, local_exp={1: local}))
    assert [(w, pytest.approx(x), p) for w, x, p in expected] == got


@pytest.mark.parametrize("text, lime, positions", [
    ("good-movie is good", {"split_expression": r"\s+"},
     {"good-movie": [[0, 10]], "is": [[11, 13]], "good": [[14, 18]]}),
    ("good movie and good cast", {"ngrams": [2]},
     {"good movie": [[0, 10]], "movie and": [[5, 14]], "and good": [[11, 19]], "good cast": [[15, 24]]}),
])
def test_positions_without_bag_of_words_follow_the_explanation_split(text, lime, positions):
    out = make_reasoner({"bag_of_words": False, **lime}).explain_data(frame([text]), Scorer())
    got = {f["feature_value"]: f["positions"] for f in out[0]["predictions"][0]["explanation_features"]}
    assert got == positions


def test_positions_from_a_callable_split_expression():
    tokens = [{"begin_index": 5, "text": "movie", "end_index": 10}]
    got = features(respond(weighted={1: [("movie", -1.0), ("good", 1.0)]}, split=lambda t: tokens))
    assert got == [("movie", -0.5, [[5, 10]]), ("good", 0.5, [])]
    assert features(respond(split=lambda t: [])) == [("good", 1.0, [])]


@pytest.mark.parametrize("weighted", [{1: []}, {1: [("good", 0), ("bad", 0.0)]}])
def test_no_meaningful_weights(weighted):
    with pytest.raises(Exception, match="^" + NO_INSIGHT + "$"):
        respond(weighted=weighted)


@pytest.mark.parametrize("probability, first, second", [
    ((0.125, 0.875), 0.88, 0.12), ((0.13, 0.87), 0.87, 0.13), (None, None, None), ((), None, None), ((0, 1), 1, 0),
])
def test_probabilities(probability, first, second):
    own, other = respond(probability=probability)
    assert (own.probability, other.probability) == (first, second)


@pytest.mark.parametrize("problem, possible, prediction, expected", [
    (ProblemType.BINARY, ("neg", "pos"), "pos", "neg"),
    (ProblemType.BINARY, ("pos",), "pos", "Others"),
    (ProblemType.MULTICLASS, ("neg", "pos"), "pos", "Others"),
    ("binary", ("neg", "pos"), "pos", "Others"),
])
def test_opposing_label(problem, possible, prediction, expected):
    own, other = respond(problem=problem, possible=possible, prediction=prediction)
    assert (own.value, other.value, other.explanation_features) == (prediction, expected, None)


@pytest.mark.parametrize("labels, label_map, prediction, expected", [
    ([2], {"pos": 0}, "pos", 2),
    ([0, 2], {"pos": 2}, "pos", 2),
    ([0, 2], {"pos": 0}, "pos", 0),
    ([0, 2], {"pos": 2}, "neu", 3),  # first available label
    ([0, 2], {"pos": 2, "neg": 2}, "pos", 3),  # an entry another prediction shares is not used
    ([1], {0: 0, 1: 1}, "pos", 1),  # keys of a scorer without predictions say nothing of "pos"
])
def test_label_choice(labels, label_map, prediction, expected):
    weighted = {k: [(f"w{k}", 1.0)] for k in range(4)}
    got = features(respond(text="w0 w1 w2 w3", weighted=weighted, labels=labels, label_map=label_map,
                           prediction=prediction, available=(3, 1)))
    assert got == [(f"w{expected}", 1.0, [[3 * expected, 3 * expected + 2]])]


@pytest.mark.parametrize("labels, label_map", [
    ([0], {"pos": 0, "neg": 0}),
    ([0], {"pos": 1, "neg": 0}),
    ([0, 1], {"pos": 0, "neg": 0}),
])
def test_a_column_another_prediction_holds_is_refused(labels, label_map):
    weighted = {k: [(f"w{k}", 1.0)] for k in range(2)}
    with pytest.raises(Exception, match="^The predictions do not follow the most probable class: the record is "
                                        "predicted 'pos', but its most probable class, probability column 0, is "
                                        "the most probable one of texts predicted 'neg'.$"):
        respond(text="w0 w1", weighted=weighted, labels=labels, label_map=label_map, available=(0, 1))


@pytest.mark.parametrize("weights, proba, meaningful", [
    ((1e-17, -3e-17), [0.7, 0.3], False),  # rounding of a constant scorer
    ((5e-15,), [0.7, 0.3], False),
    ((1e-12, 1e-17), [0.7, 0.3], True),
    ((1e-17,), [1e-6, 1e-6], True),  # tolerance scales with the probabilities
    ((1e-17,), None, True),  # without the scorer's probabilities only 0 counts as 0
])
def test_rounding_counts_as_zero_weight(weights, proba, meaningful):
    exp = FakeExplanation({1: [(f"w{i}", w) for i, w in enumerate(weights)]})
    if proba is not None:
        exp.predict_proba = np.array(proba)
    make = lambda: tr.LimeTextResponse(
        input_text="w0 w1", split_expression=r"\W+", problem_type=ProblemType.BINARY, lime_explanation=exp,
        possible_predictions=np.array(["neg", "pos"]), label_map={}, prediction="pos", probability=[0.3, 0.7],
        labels=[1], bow=True)
    if meaningful:
        assert make().predictions[0].explanation_features
    else:
        with pytest.raises(Exception, match="^" + NO_INSIGHT + "$"):
            make()
