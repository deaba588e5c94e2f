import json
import pickle

import numpy as np
import pytest

from kestrava.metrics.explainability import rationale_reply as rr


def _error(name):
    return rr.Error(code="TORVE1001E", message="There was an error while computing the explanation. boom",
                    target=rr.ErrorTarget("field", name), vals=["boom"])


ERROR_MAP = {"code": "TORVE1001E", "message": "There was an error while computing the explanation. boom",
             "target": {"type": "field", "name": "lime"}, "vals": ["boom"]}


@pytest.mark.parametrize("schema, entity, expected", [
    ("ImageExplainResponseSchema",
     rr.ImageExplainResponse(input_features=[{"full_image": "abc", "total_features": 2, "used_features": 2}],
                             predictions=[{"probability": np.float64(0.7), "value": "cat",
                                           "explanation": [{"full_image": "x", "total_features": np.int64(1),
                                                            "used_features": 1}]}]),
     {"input_features": [{"full_image": "abc", "total_features": 2, "used_features": 2}],
      "predictions": [{"probability": 0.7, "value": "cat",
                       "explanation": [{"full_image": "x", "total_features": 1, "used_features": 1}]}]}),
    ("ImageExplainResponseSchema", rr.LimeExplanation(error=_error("lime")), {"error": ERROR_MAP}),
    ("LimeExplanationSchema", rr.LimeExplanation(error=_error("lime")), {"error": ERROR_MAP}),
    ("LimeExplanationSchema",
     rr.LimeExplanation(predictions=[
         rr.Prediction(value="pos", explanation_features=[
             rr.ExplanationFeature(feature_value="good", weight=np.float32(0.25), positions=[(0, 4), [12, 16]])],
             probability=0.88),
         rr.Prediction(value="Others", explanation_features=None, probability=None)]),
     {"predictions": [
         {"value": "pos", "explanation_features": [
             {"feature_value": "good", "weight": 0.25, "positions": [[0, 4], [12, 16]]}], "probability": 0.88},
         {"value": "Others", "explanation_features": None, "probability": None}]}),
    ("ContrastiveExplanationSchema",
     rr.ContrastiveExplanation(
         pertinent_positive=rr.PertinentPositive([rr.ExplanationFeature(feature_name="age", feature_value=np.int64(3),
                                                                        importance=np.array([0.5])[0])]),
         pertinent_negative=rr.PertinentNegative(features=[], prediction=None, probability=np.array([0.1, 0.9]),
                                                 is_pn_closest_point_to_pp=None)),
     {"pertinent_positive": {"features": [{"feature_name": "age", "feature_value": 3, "importance": 0.5}]},
      "pertinent_negative": {"features": [], "prediction": None, "probability": [0.1, 0.9],
                             "is_pn_closest_point_to_pp": None}}),
    ("ContrastiveExplanationSchema", rr.ContrastiveExplanation(error=_error("contrastive")),
     {"error": dict(ERROR_MAP, target={"type": "field", "name": "contrastive"})}),
])
def test_dump_gives_plain_maps_of_the_given_fields(schema, entity, expected):
    out = getattr(rr, schema)().dump(entity)
    assert out == expected
    # plain values only: serialisable, and key order follows the entity's fields
    assert json.loads(json.dumps(out)) == json.loads(json.dumps(expected))
    assert list(out) == list(expected)


def test_entities_read_missing_fields_as_none_and_pickle():
    exp = rr.LimeExplanation(error=_error("lime"))
    assert exp.predictions is None and exp.error.target.name == "lime"
    back = pickle.loads(pickle.dumps(exp))
    assert rr.LimeExplanationSchema().dump(back) == {"error": ERROR_MAP}


@pytest.mark.parametrize("call, message", [
    (lambda: rr.Error(cause="x"), "unexpected keyword argument 'cause'"),
    (lambda: rr.ErrorTarget("field", "lime", "extra"), "positional arguments but 4 were given"),
    (lambda: rr.PertinentPositive([], features=[]), "multiple values for argument 'features'"),
    (lambda: rr.LimeExplanationSchema().dump(rr.ContrastiveExplanation()), "cannot dump"),
    (lambda: rr.ImageExplainResponseSchema().dump({"error": 1}), "cannot dump"),
])
def test_bad_construction_and_foreign_entities_fail(call, message):
    with pytest.raises(TypeError, match=message):
        call()
