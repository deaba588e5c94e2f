"""LIME image explainer: settings, payload decoding, segmentation, scoring adapter, labels, response."""
import base64
import io
import json
import os
import re
import types

import h5py
import imageio
import numpy as np
import pandas as pd
import pytest

from kestrava.metrics.explainability.entity.constants import FEATURES_COUNT, ImageHeuristic
from kestrava.metrics.explainability.explainers.lime import pixel_reasoner as pr
from kestrava.metrics.explainability.rationale_settings import ExplainConfig

PixelReasoner = pr.PixelReasoner
pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

ALL_ZERO_MESSAGE = "Unable to generate an explanation as the feature weights are all zeros"
SHAPE_MESSAGE = "Input image data is not in heightxwidthx1 or heightxwidthx3 format. Please enter a valid input"
CONSTANT_MESSAGE = "The input image is not valid. Please enter a valid input image"


def make_config(lime=None, **extra):
    values = dict(input_data_type="unstructured_image", problem_type="binary", features=["img"],
                  metric_types=["lime"], prediction_column="pred", probability_column="prob",
                  parameters={} if lime is None else {"lime": lime})
    values.update(extra)
    return ExplainConfig(**values)


def ready(lime=None, **extra):
    r = PixelReasoner(make_config(lime, **extra))
    r.initialize()
    return r


def private(r, name):
    return getattr(r, "_PixelReasoner__" + name)


def block_image(seed=0, channels=3, size=16):
    """Image of 4 x 4 coloured blocks: slic cuts it into clear segments."""
    base = (np.random.default_rng(seed).random((4, 4, channels)) * 255).astype(np.uint8)
    return np.kron(base, np.ones((size // 4, size // 4, 1), dtype=np.uint8))


def hdf5_bytes(array, name="data"):
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f[name] = array
    return buf.getvalue()


def png_pixels(text):
    assert re.fullmatch(r"[A-Za-z0-9+/]*={0,2}", text)
    raw = base64.b64decode(text)
    assert raw[:8] == b"\x89PNG\r\n\x1a\n"
    return imageio.v3.imread(raw)


def brightness_scoring(calls=None):
    """Deterministic scorer: class 1 probability is the mean brightness."""
    def score(images, meta):
        if calls is not None:
            calls.append((images.shape, meta))
        m = images.reshape(len(images), -1).mean(axis=1) / 255.0
        return None, np.stack([1 - m, m], axis=1)
    return score


# ---------------------------------------------------------------- class, settings, set-up

@pytest.mark.parametrize("input_type, metrics, expected", [
    ("unstructured_image", ["lime"], True),
    ("unstructured_image", ["shap", "lime"], True),
    ("unstructured_text", ["lime"], False),
    ("unstructured_image", ["shap"], False),
])
def test_is_supported(input_type, metrics, expected):
    assert PixelReasoner(make_config(input_data_type=input_type, metric_types=metrics)).is_supported() is expected


@pytest.mark.parametrize("parameters, expected", [
    ({}, (10, 1000, None, None)),
    ({"lime": None}, (10, 1000, None, None)),
    ({"lime": {}}, (10, 1000, None, None)),
    ({"shap": {"features_count": 3}}, (10, 1000, None, None)),
    ({"lime": {"features_count": 25, "perturbations_count": 40}}, (25, 40, None, None)),
    ({"lime": {"features_count": -7, "perturbations_count": -3}}, (7, 3, None, None)),
    ({"lime": {"features_count": 7.9, "perturbations_count": "12"}}, (7, 12, None, None)),
    ({"lime": {"features_count": 0, "perturbations_count": 0.0}}, (10, 1000, None, None)),
    ({"lime": {"features_count": "0", "perturbations_count": True}}, (0, 1, None, None)),
    ({"lime": {"feature_selection": "lasso_path", "image_segment_algo": "slic"}}, (10, 1000, "lasso_path", "slic")),
    ({"lime": {"image_segment_algo": "watershed", "other": 1}}, (10, 1000, None, "watershed")),
])
def test_initialize_reads_lime_settings(parameters, expected):
    r = PixelReasoner(make_config(parameters=parameters))
    r.features_count = 3  # replaced by initialize
    r.initialize()
    got = (r.features_count, r.perturbations_count, r.feature_selection, r.image_segment_algo)
    assert got == expected
    assert type(r.features_count) is int and r.feature == "img"


@pytest.mark.parametrize("value", ["7.9", "seven"])
def test_count_that_is_no_whole_number_fails(value):
    r = PixelReasoner(make_config({"features_count": value, "feature_selection": "none"}))
    with pytest.raises(ValueError):
        r.initialize()
    assert not hasattr(r, "feature_selection")


@pytest.mark.parametrize("value, expected", [
    (None, 2048 * 2048), (16_777_216, 16_777_216), ("5000000", 5_000_000), (5e6, 5_000_000), (np.int64(7), 7), (1, 1),
])
def test_pixel_limit_setting(value, expected):
    r = ready({} if value is None else {"max_image_pixels": value})
    assert r.max_image_pixels == expected and type(r.max_image_pixels) is int


@pytest.mark.parametrize("value", [0, -4, True, 2.5, "2.5", "big", [1], float("inf"), float("nan")])
def test_pixel_limit_that_is_no_whole_number_of_at_least_one_fails(value):
    r = PixelReasoner(make_config({"max_image_pixels": value}))
    with pytest.raises(ValueError, match="Setting 'max_image_pixels' of the LIME image explainer must be a whole "
                                         "number of at least 1, got "):
        r.initialize()
    with pytest.raises(ValueError):
        r.explain(data=frame([block_image(1)]), scoring_fn=brightness_scoring())


@pytest.mark.parametrize("features", [[], ["a", "b"]])
def test_initialize_wants_exactly_one_feature_column(features):
    with pytest.raises(ValueError, match="There are more than one feature column. Please provide only one feature column."):
        PixelReasoner(make_config(features=features)).initialize()


def test_constructor_state_and_unset_property():
    r = PixelReasoner(explain_config=make_config())
    assert (r.is3d, r.possible_predictions, r.label_map) == (False, None, None)
    with pytest.raises(AttributeError, match="_features_count"):
        r.features_count


@pytest.mark.parametrize("shape, valid, is3d", [
    ((32, 32, 3), True, True),
    ((32, 32, 1), True, False),
    ((32, 32, 4), False, False),
    ((32, 32), False, "unchanged"),
    ((1, 32, 32, 3), False, "unchanged"),
])
def test_is_valid_scoring_input(shape, valid, is3d):
    r = PixelReasoner(make_config())
    r.is3d = "unchanged"
    assert r.is_valid_scoring_input(np.zeros(shape)) is valid
    assert r.is3d == is3d


@pytest.mark.parametrize("meta, columns", [
    (["m"], ["img", "pred", "prob", "m"]),
    (None, ["img", "pred", "prob"]),
    ([], ["img", "pred", "prob"]),
])
def test_prepare_data_selects_working_columns(meta, columns):
    r = ready(meta_fields=meta)
    df = pd.DataFrame({"m": [1, 2], "x": [0, 0], "prob": [[1], [1]], "img": [0, 1], "pred": [3, 4]}, index=[5, 6])
    out = private(r, "prepare_data")(data=df)
    assert list(out.columns) == columns and list(out.index) == [5, 6]
    assert r.config.features == ["img"]


@pytest.mark.parametrize("config, error", [
    (dict(features=("img",)), TypeError),
    (dict(probability_column=None), KeyError),
])
def test_prepare_data_failures(config, error):
    r = PixelReasoner(make_config(**config))
    with pytest.raises(error):
        private(r, "prepare_data")(data=pd.DataFrame({"img": [1], "pred": [1], "prob": [1]}))


# ---------------------------------------------------------------- payload decoding
# (reading HDF5 payloads: test_image_payload.py)

@pytest.fixture
def recorded_paths(monkeypatch, tmp_path):
    """Temporary HDF5 paths the decoder opens, made below tmp_path."""
    real_mkdtemp = pr.mkdtemp
    paths = []
    monkeypatch.setattr(pr, "mkdtemp", lambda: real_mkdtemp(dir=tmp_path))

    def opener(path, mode):
        paths.append(path)
        return h5py.File(path, mode)

    monkeypatch.setattr(pr, "h5py", types.SimpleNamespace(**{**vars(h5py), "File": opener}))
    return paths


def assert_cleaned_up(paths):
    """Every decoding made its own folder and file, and removed both."""
    assert len(set(paths)) == len(paths) and len({os.path.dirname(p) for p in paths}) == len(paths)
    for path in paths:
        assert re.search(r"/image_payload_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\.hdf5$", path)
        assert not os.path.exists(os.path.dirname(path))


@pytest.mark.parametrize("limit, explained", [(16 * 16, True), (16 * 16 - 1, False)])
def test_pixel_limit_of_an_explanation(limit, explained):
    r = PixelReasoner(make_config(dict(SETTINGS, max_image_pixels=limit)))
    (entry,) = r.explain(data=frame([block_image(1)]), scoring_fn=brightness_scoring())
    assert_explained(entry) if explained else assert_error(entry, f"16 x 16 = 256 pixels; at most {limit} pixels")


@pytest.mark.parametrize("payload, shape, is3d", [
    (np.arange(48).reshape(4, 4, 3).tolist(), (4, 4, 3), True),
    (np.arange(60.0).reshape(1, 20, 3), (1, 20, 3), True),    # one pixel high: only a channel axis is dropped
    (np.arange(60.0).reshape(20, 1, 3), (20, 1, 3), True),
    (np.arange(20.0).reshape(1, 20, 1), (1, 20, 3), False),
    (np.array([[[np.nan], [1.0]], [[2.0], [3.0]]]), (2, 2, 3), False),
    (np.full((2, 2, 1), np.nan), (2, 2, 3), False),          # NaN only passes the constant check
])
def test_array_payloads(payload, shape, is3d):
    r = PixelReasoner(make_config())
    out = private(r, "get_input_image")(test_instance=payload)
    assert out.shape == shape and r.is3d is is3d
    source = np.asarray(payload)
    assert np.array_equal(out, source if is3d else np.repeat(source, 3, axis=2), equal_nan=True)


@pytest.mark.parametrize("payload, message", [
    (np.zeros((8, 8, 3)), CONSTANT_MESSAGE),
    (np.zeros((32, 32, 4)), CONSTANT_MESSAGE),          # constant check runs first
    (np.arange(32 * 32).reshape(32, 32), SHAPE_MESSAGE),
    (np.arange(32 * 32 * 4).reshape(32, 32, 4), SHAPE_MESSAGE),
    (np.arange(32 * 32 * 3).reshape(1, 32, 32, 3), SHAPE_MESSAGE),
    # an HDF5 payload's declared shape is checked before it is read
    (hdf5_bytes(np.zeros((32, 32, 4))), SHAPE_MESSAGE),
    (hdf5_bytes(np.float64(3.0)), SHAPE_MESSAGE),
    (hdf5_bytes(h5py.Empty("f8")), SHAPE_MESSAGE),
])
def test_invalid_images(payload, message):
    r = PixelReasoner(make_config())
    with pytest.raises(Exception, match=re.escape(message)) as err:
        private(r, "get_input_image")(test_instance=payload)
    assert type(err.value) is Exception


# ---------------------------------------------------------------- segmentation

class FakeSegmentation:
    """Stands in for LIME's wrapper: quickshift cuts into COUNTS[kernel_size] segments."""
    COUNTS = {}
    made = []

    def __init__(self, algo, **params):
        self.algo_type, self.target_params, self.target_fn = algo, params, None
        FakeSegmentation.made.append(self)

    def __call__(self, image):
        n = self.COUNTS[self.target_params["kernel_size"]]
        return np.arange(image.shape[0] * image.shape[1]).reshape(image.shape[:2]) % n


@pytest.mark.parametrize("algo, features_count, counts, expected, runs", [
    (None, 10, {4: 25}, ("quickshift", 4), 1),
    (None, 10, {4: 5, 3: 6, 2: 7, 1: 8}, ("slic", 14), 4),   # FEATURES_COUNT: 0.7 x 20
    (None, 10, {4: 5, 3: 6, 2: 7, 1: 10}, ("quickshift", 1), 4),
    (None, 10, {4: 5, 3: 11}, ("quickshift", 3), 2),
    ("quickshift", 10, {4: 3, 3: 3, 2: 3, 1: 3}, ("quickshift", 1), 4),
    ("slic", 25, {}, ("slic", 25), 0),
    ("slic", 500, {}, ("slic", 200), 0),
    (None, 500, {4: 150, 3: 180, 2: 199, 1: 190}, ("slic", 200), 4),
])
def test_segmentation_choice(monkeypatch, algo, features_count, counts, expected, runs):
    monkeypatch.setattr(pr, "SegmentationAlgorithm", FakeSegmentation)
    FakeSegmentation.COUNTS, FakeSegmentation.made = counts, []
    r = ready({"features_count": features_count, "image_segment_algo": algo})
    fn = private(r, "get_segmentation_fn")(np.zeros((20, 20, 3)))
    key = "kernel_size" if fn.algo_type == "quickshift" else "n_segments"
    assert (fn.algo_type, fn.target_params[key]) == expected
    assert sum(f.algo_type == "quickshift" for f in FakeSegmentation.made) == runs
    if fn.algo_type == "quickshift":
        assert fn.target_params == dict(kernel_size=expected[1], max_dist=200, ratio=0.2, random_seed=7)


@pytest.mark.parametrize("shape, n_segments", [((64, 64, 3), 44), ((300, 200, 3), 70), ((2, 2, 3), 2)])
def test_slic_count_from_image_size_at_default_feature_count(shape, n_segments):
    r = ready({"features_count": FEATURES_COUNT, "image_segment_algo": "slic"})
    fn = private(r, "get_segmentation_fn")(np.zeros(shape))
    assert fn.algo_type == "slic" and fn.target_params["n_segments"] == n_segments
    segments = fn(block_image())
    assert segments.min() == 0  # LIME's segment ids run from 0


def test_quickshift_is_seeded_with_seven():
    r = ready({"features_count": 1, "image_segment_algo": "quickshift"})
    image = block_image(3, size=32)
    fn = private(r, "get_segmentation_fn")(image)
    assert fn.algo_type == "quickshift" and fn.target_params["rng"] == 7
    expected = pr.SegmentationAlgorithm("quickshift", kernel_size=fn.target_params["kernel_size"], max_dist=200,
                                        ratio=0.2, rng=7)(image)
    assert (fn(image) == expected).all()


@pytest.mark.parametrize("algo", ["felzenszwalb", "SLIC"])
def test_other_segmentation_algorithm_fails(algo):
    with pytest.raises(ValueError, match="not supported"):
        private(ready({"image_segment_algo": algo}), "get_segmentation_fn")(np.zeros((8, 8, 3)))


# ---------------------------------------------------------------- scoring adapter and labels

@pytest.mark.parametrize("predictions, probabilities, possible, label_map", [
    (None, [[0.2, 0.8], [0.6, 0.4], [0.5, 0.5]], [0, 1], {1: 1, 0: 0}),
    ([7, 3, 7], [[0.1, 0.9], [0.7, 0.3], [0.5, 0.5]], [3, 7], {7: 1, 3: 0}),
    ([4, 4], [[0.9, 0.1], [0.2, 0.8]], [4], {4: 1}),
    (["dog", "cat"], [[0.9, 0.1], [0.2, 0.8]], ["cat", "dog"], {"dog": 0, "cat": 1}),
    ([5, 3], [[0.9, 0.1]], [3, 5], {}),
])
def test_scoring_adapter_label_map(predictions, probabilities, possible, label_map):
    r = ready()
    r.is3d, r.meta_values = True, "meta"
    r.scoring_fn = lambda images, meta: (predictions, probabilities)
    out = private(r, "scoring_fn")(np.zeros((3, 4, 4, 3)))
    assert isinstance(out, np.ndarray) and out.tolist() == probabilities
    assert r.possible_predictions == possible and r.label_map == label_map


@pytest.mark.parametrize("is3d, batch, received", [
    (False, (5, 4, 4, 3), (5, 4, 4, 1)),
    (True, (5, 4, 4, 3), (5, 4, 4, 3)),
    (False, (1, 4, 4, 3), (1, 4, 4, 1)),   # a one-image batch keeps its image axis
    (True, (1, 4, 4, 3), (1, 4, 4, 3)),
    (False, (5, 1, 20, 3), (5, 1, 20, 1)),  # images one pixel high or wide keep that axis
    (True, (5, 1, 20, 3), (5, 1, 20, 3)),
    (False, (1, 20, 1, 3), (1, 20, 1, 1)),
    (True, (1, 1, 1, 3), (1, 1, 1, 3)),
])
def test_scoring_adapter_channels(is3d, batch, received):
    r = ready()
    r.is3d, r.meta_values = is3d, None
    seen = []
    r.scoring_fn = lambda images, meta: (seen.append(images), (None, [[0.1, 0.9]] * len(images)))[1]
    data = np.random.default_rng(1).random(batch)
    private(r, "scoring_fn")(data)
    assert seen[0].shape == received
    assert (seen[0] == (data if is3d else data[..., 1:2])).all()


@pytest.mark.parametrize("result", [([1],), ([1], [[1.0]], 3)])
def test_scoring_result_must_be_a_pair(result):
    r = ready()
    r.is3d, r.meta_values, r.scoring_fn = True, None, lambda images, meta: result
    with pytest.raises(ValueError, match="unpack"):
        private(r, "scoring_fn")(np.zeros((2, 4, 4, 3)))


class FakeExplanation:
    def __init__(self, local_exp, image=None, segments=None, top_labels=None):
        self.local_exp = local_exp
        self.image = np.zeros((2, 2, 3), dtype=np.uint8) if image is None else image
        self.segments = np.zeros((2, 2), dtype=int) if segments is None else segments
        if top_labels is not None:
            self.top_labels = top_labels


@pytest.mark.parametrize("prob, pred, label_map, labels, label", [
    ([0.1, 0.7, 0.2], "cat", {}, [1], 1),
    ("[0.1, 0.2, 0.7]", "cat", {}, [2], 2),
    ([0.4, 0.4, 0.2], "cat", {"cat": 1}, [0, 1], 1),
    ([0.4, 0.4, 0.2], "dog", {"cat": 1}, [0, 1], 0),      # first label LIME explained
])
def test_labels(prob, pred, label_map, labels, label):
    r = ready()
    r.label_map = label_map
    row = {"prob": prob, "pred": pred}
    assert private(r, "get_labels")(row) == labels
    assert private(r, "get_label")(row, FakeExplanation({0: [], 1: []}, top_labels=[np.int64(0), np.int64(1)])) == label


ONE_NUMBER = "The probability column 'prob' holds the single number {}; it needs one probability per class, such as [0.1, 0.9]."


@pytest.mark.parametrize("cell, shown", [
    (0.7, "0.7"), (np.float32(0.5), "0.5"), (np.array(0.7), "0.7"), ("0.7", "0.7"), (1, "1"),
], ids=["float", "NumPy float32", "0-d array", "JSON text", "int"])
def test_probability_cell_of_one_number_is_named(cell, shown):
    r = ready()
    r.label_map = {}
    for call in (lambda: private(r, "get_labels")({"prob": cell}),
                 lambda: r.convert_from_db_format({"prob": cell}, FakeExplanation({0: [(0, 0.3)]}))):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == ONE_NUMBER.format(shown)


def test_probability_cell_of_one_number_fails_its_record():
    data = frame([block_image(1), block_image(2)], prob=[0.7, [0.3, 0.7]])
    out = PixelReasoner(make_config(SETTINGS)).explain(data=data, scoring_fn=brightness_scoring())
    assert_error(out[0], ONE_NUMBER.format("0.7"))
    assert_explained(out[1])


@pytest.mark.parametrize("problem, possible, pred, others", [
    ("binary", ["A", "B"], "A", "B"),
    ("binary", ["A"], "A", "Others"),
    ("binary", ["A", "B"], "C", "Others"),
    ("regression", ["A", "B"], "A", "Others"),
])
def test_others_label(problem, possible, pred, others):
    r = ready(problem_type=problem)
    r.possible_predictions = possible
    assert private(r, "get_others_label")({"pred": pred}) == others


# ---------------------------------------------------------------- response and images

WEIGHTS = [(3, 0.4), (7, -0.2), (1, 0.0), (5, -0.1)]


@pytest.mark.parametrize("row, value, probability", [
    ({"prob": [0.1, 0.7, 0.2], "pred": "cat"}, "cat", 1 - 0.7),
    ({"prob": "[0.05, 0.75, 0.2]"}, "positive", 0.25),
    ({"prob": [0.1, 0.7, 0.2], "pred": 0}, 0, 1 - 0.7),
])
def test_convert_from_db_format(row, value, probability):
    r = ready()
    r.possible_predictions, r.label_map = ["cat", "dog"], {}
    image = block_image()
    segments = np.arange(16 * 16).reshape(16, 16) % 8
    inputs, predictions = r.convert_from_db_format(row, FakeExplanation({np.int64(1): WEIGHTS}, image, segments))
    assert r.label == "1" and r.total_features == [(str(s), w) for s, w in WEIGHTS] and r.feature_weights == WEIGHTS
    assert inputs[0]["total_features"] == 4 and inputs[0]["used_features"] == 4
    assert png_pixels(inputs[0]["full_image"]).shape == (16, 16, 3)
    first, second = predictions
    assert first["value"] == value and first["probability"] == 1 - probability
    assert second["probability"] == probability and second["value"] == ("dog" if value == "cat" else "Others")
    assert [(p["explanation"][0]["total_features"], p["explanation"][0]["used_features"]) for p in predictions] == [(2, 2), (2, 2)]
    assert list(first) == ["probability", "value", "explanation"]
    assert png_pixels(first["explanation"][0]["full_image"]).shape == (16, 16, 3)


@pytest.mark.parametrize("local_exp, row, error, message", [
    ({1: [(0, 0.0), (1, 0.0)]}, {"prob": [0.2, 0.8]}, Exception, ALL_ZERO_MESSAGE),
    ({1: []}, {"prob": [0.2, 0.8]}, Exception, ALL_ZERO_MESSAGE),
    ({0: [(0, 0.3)]}, {"prob": [0.2, 0.8]}, IndexError, "out of range"),
    ({1: [(0, 0.3)]}, {"prob": None}, TypeError, ""),
    ({1: [(0, 0.3)]}, {"prob": []}, ValueError, ""),
])
def test_convert_failures(local_exp, row, error, message):
    r = ready()
    r.label_map = {}
    with pytest.raises(error, match=message):
        r.convert_from_db_format(row, FakeExplanation(local_exp))


@pytest.mark.parametrize("heuristic, positives, negatives, cut", [
    (ImageHeuristic.DEFAULT, 8, 3, (8, 3)),
    (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE, 8, 3, (5, 3)),
    (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, 6, 4, (2, 2)),
    (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, 15, 10, (5, 5)),
    (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, 0, 0, (0, 0)),
])
def test_split_features(heuristic, positives, negatives, cut):
    r = ready()
    pos = [(i, 0.1 * i) for i in range(positives)]
    neg = [(100 + i, -0.1 - i) for i in range(negatives)]
    r.feature_weights = [p for pair in zip(pos, neg) for p in pair] + pos[len(neg):] + neg[len(pos):]
    got = r._split_features(heuristic, min_weight=123.0)
    assert got == (pos[:cut[0]], neg[:cut[1]])
    if heuristic is ImageHeuristic.DEFAULT:
        assert r._split_features() == got


@pytest.mark.parametrize("features, columns", [
    ([(1, 0.3)], "right"), ([(1, -0.5)], "right"), ([(7, 0.3)], None), ([], None), ([(0, 1), (1, 1)], "all"),
])
def test_outcome_image(features, columns):
    r = ready()
    image = np.zeros((4, 4, 3), dtype=np.uint8)
    image[::2, :, 0] = 255          # values 0 and 255 only, so PNG samples equal them
    image[:, 1::2, 2] = 255
    r.input_image_array = image.tolist()
    r.feature_matrix = [[0, 0, 1, 1]] * 4
    expected = np.zeros_like(image)
    if columns == "right":
        expected[:, 2:] = image[:, 2:]
    elif columns == "all":
        expected = image
    assert (png_pixels(r._get_outcome_image(features=features)) == expected).all()
    if not features:
        assert (png_pixels(r._get_outcome_image()) == 0).all()


def with_extremes(values, low, high):
    values = np.array(values)
    values.flat[:2] = low, high
    return values


PICTURE_RNG = np.random.default_rng(7)


@pytest.mark.parametrize("image, low, high", [
    (with_extremes(PICTURE_RNG.integers(40, 121, (8, 8, 3)), 40, 120).astype(np.uint8), 0, 255),
    (with_extremes(PICTURE_RNG.integers(40, 121, (8, 8, 3)), 40, 120).astype(np.float64), 0, 255),
    (PICTURE_RNG.random((8, 8, 3)), 0, 1),
    (with_extremes(PICTURE_RNG.uniform(-1, 1, (8, 8, 3)), -1, 1), -1, 1),
    (with_extremes(PICTURE_RNG.integers(1000, 50001, (8, 8, 3)), 1000, 50000).astype(np.uint16), 1000, 50000),
], ids=["uint8 40..120", "whole floats 40..120", "floats in [0, 1]", "floats in [-1, 1]", "uint16"])
def test_pictures_show_the_image_values(image, low, high):
    """Each picture maps the range low..high onto 0..255: whole numbers within
    0..255 as they are, floats within [0, 1] times 255, any other range by the
    explained image's own smallest and largest value, one conversion for all
    three pictures."""
    r = ready()
    r.possible_predictions, r.label_map = [0, 1], {}
    segments = np.arange(64).reshape(8, 8) % 4
    explanation = FakeExplanation({1: [(0, 0.5), (1, -0.2), (2, 0.1), (3, -0.3)]}, image, segments)
    inputs, (first, second) = r.convert_from_db_format({"prob": [0.3, 0.7], "pred": 1}, explanation)

    def samples(values):
        return np.clip(np.floor((values - low) * (255 / (high - low)) + 0.499999999), 0, 255)

    full = samples(image)
    assert (png_pixels(inputs[0]["full_image"]) == full).all()
    for shown, ids in [(first, [0, 2]), (second, [1, 3])]:
        inside = np.isin(segments, ids)[..., None]
        assert (png_pixels(shown["explanation"][0]["full_image"]) == np.where(inside, full, samples(0.0))).all()


def test_explained_picture_is_the_image():
    image = (block_image(1) / 255 * 80 + 40).astype(np.uint8)      # values 40..120
    (entry,) = PixelReasoner(make_config(SETTINGS)).explain(data=frame([image]), scoring_fn=brightness_scoring())
    assert (png_pixels(entry["input_features"][0]["full_image"]) == image).all()


def test_png_round_trip_of_an_image():
    image = block_image(5)
    assert (png_pixels(ready()._convert_to_base64(image_array=image)) == image).all()


# ---------------------------------------------------------------- pipeline

def frame(images, **columns):
    n = len(images)
    data = {"img": images, "pred": columns.get("pred", [1] * n), "prob": columns.get("prob", [[0.3, 0.7]] * n)}
    data.update({k: v for k, v in columns.items() if k not in data})
    return pd.DataFrame(data)


SETTINGS = {"perturbations_count": 40, "features_count": 6}


def assert_explained(entry, size=16):
    assert list(entry) == ["input_features", "predictions"]
    assert entry["input_features"][0]["total_features"] > 0
    assert png_pixels(entry["input_features"][0]["full_image"]).shape == (size, size, 3)
    assert entry["predictions"][0]["value"] == 1 and entry["predictions"][1]["value"] in (0, "Others")
    json.dumps(entry)


def assert_error(entry, text=None):
    err = entry["error"]
    assert err["code"] == "TORVE1001E" and err["target"] == {"type": "field", "name": "lime"}
    assert err["message"] == "There was an error while computing the explanation. " + err["vals"][0]
    if text is not None:
        assert text in err["vals"][0]


def test_explain_rows_with_one_failing_row(recorded_paths):
    images = [block_image(1), b"undecodable", hdf5_bytes(block_image(2, channels=1))]
    calls = []
    r = PixelReasoner(make_config(SETTINGS, meta_fields=["site"]))
    out = r.explain(data=frame(images, site=["a", "b", "c"]), scoring_fn=brightness_scoring(calls))
    assert len(out) == 3
    assert_explained(out[0])
    assert_error(out[1])
    assert_explained(out[2])
    # one-channel record: the scorer sees one channel; meta values are the record's one-row frame
    assert {shape[1:] for shape, _ in calls} == {(16, 16, 3), (16, 16, 1)}
    assert all(list(meta.columns) == ["site"] and len(meta) == 1 for _, meta in calls)
    assert calls[-1][1]["site"].tolist() == ["c"] and r.possible_predictions is not None
    assert all(not os.path.exists(p) for p in recorded_paths)


def test_explain_is_repeatable_and_honours_settings():
    data = frame([block_image(4), block_image(6)])
    calls = []
    r = PixelReasoner(make_config(dict(SETTINGS, image_segment_algo="slic", feature_selection="highest_weights")))
    first = r.explain(data=data, scoring_fn=brightness_scoring(calls))
    assert sum(shape[0] for shape, _ in calls) == 2 * SETTINGS["perturbations_count"]
    assert r.explain(data=data, scoring_fn=brightness_scoring()) == first
    assert_explained(first[0])


@pytest.mark.parametrize("data, scoring_fn, errors", [
    (frame([block_image(1), block_image(2)], prob=[None, [0.3, 0.7]]), brightness_scoring(), [True, False]),
    (frame([block_image(1), block_image(2)]), None, [True, True]),
    (frame([block_image(1), block_image(2)]), lambda images, meta: (None,), [True, True]),
    (frame([]), "never called", []),
])
def test_row_failures_become_error_entities(data, scoring_fn, errors):
    r = PixelReasoner(make_config(SETTINGS))
    out = r.explain(data=data, scoring_fn=scoring_fn)
    assert len(out) == len(errors)
    for entry, is_error in zip(out, errors):
        assert_error(entry) if is_error else assert_explained(entry)


@pytest.mark.parametrize("channels", [3, 1])
def test_images_one_pixel_high_are_explained_in_their_own_layout(channels):
    strip = np.repeat((np.random.default_rng(0).random((1, 5, channels)) * 255).astype(np.uint8), 4, axis=1)
    calls = []
    r = PixelReasoner(make_config(dict(SETTINGS, features_count=4)))
    out = r.explain(data=frame([strip]), scoring_fn=brightness_scoring(calls))
    assert "error" not in out[0]
    assert {shape[1:] for shape, _ in calls} == {(1, 20, channels)}
    assert png_pixels(out[0]["input_features"][0]["full_image"]).shape == (1, 20, 3)


@pytest.fixture
def binary_as_bytearray(spark):
    """Spark hands binary cells to pandas as bytearray (without Arrow, and as
    every release before 4.1 does)."""
    settings = {"spark.sql.execution.pyspark.binaryAsBytes": "false",
                "spark.sql.execution.arrow.pyspark.enabled": "false"}
    before = {key: spark.conf.get(key, None) for key in settings}
    for key, value in settings.items():
        spark.conf.set(key, value)
    yield spark
    for key, value in before.items():
        spark.conf.unset(key) if value is None else spark.conf.set(key, value)


def test_spark_binary_column_is_an_hdf5_payload(binary_as_bytearray):
    from kestrava.metrics.explainability.impl.surrogate_measure import SurrogateMeasure

    spark = binary_as_bytearray
    data = spark.createDataFrame([(hdf5_bytes(block_image(1)), 1, [0.3, 0.7])],
                                 "img binary, pred long, prob array<double>")
    configuration = {"configuration": {
        "input_data_type": "unstructured_image", "problem_type": "binary", "feature_columns": ["img"],
        "prediction": "pred", "probability": "prob", "explainability": {"training_statistics": {}}}}
    assert type(data.toPandas()["img"][0]) is bytearray
    out = SurrogateMeasure().evaluate(spark, configuration, data, scoring_fn=brightness_scoring())["lime"]
    assert len(out) == 1
    assert_explained(out[0])


def test_unknown_segmentation_algorithm_fails_the_row_only():
    r = PixelReasoner(make_config(dict(SETTINGS, image_segment_algo="felzenszwalb")))
    out = r.explain(data=frame([block_image(1)]), scoring_fn=brightness_scoring())
    assert_error(out[0], "felzenszwalb")


def test_missing_column_fails_the_whole_call():
    r = PixelReasoner(make_config(SETTINGS))
    with pytest.raises(KeyError):
        r.explain(data=frame([block_image(1)]).drop(columns=["prob"]), scoring_fn=brightness_scoring())
