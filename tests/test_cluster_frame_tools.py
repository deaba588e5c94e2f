"""Spark helpers of the SHAP toolkit module, on local Spark."""
import math
import pickle

import numpy as np
import pytest
from pyspark.ml.linalg import Vectors
from pyspark.sql.types import DoubleType, IntegerType, LongType, StringType, StructField, StructType

from solvane.explainability.algorithms.shap import cluster_frame_tools as cft


@pytest.mark.parametrize(
    "p, expected",
    [(0.5, 0.0), (0.75, math.log(3)), (0.1, math.log(0.1 / 0.9)), (0.0, None), (1.0, None)],
)
def test_udf_logit(spark, p, expected):
    df = spark.createDataFrame([(p,)], "p double")
    (value,) = df.select(cft.udf_logit("p").alias("l")).first()
    assert value == expected if expected is None else value == pytest.approx(expected, abs=0)


@pytest.mark.parametrize("val, n, expected", [(10, 4, 2), (-10, 4, -2), (7, 2, 3), (-7, 2, -3), (9, 3, 3)])
def test_divide_truncates_toward_zero(spark, val, n, expected):
    df = spark.createDataFrame([(val, n)], "val long, n long")
    row = df.select(cft.divide("val", "n").alias("q")).first()
    assert row.q == expected
    assert df.select(cft.divide("val", "n")).schema.fields[0].dataType == LongType()


def test_divide_by_zero_fails_the_task(spark):
    df = spark.createDataFrame([(1, 0)], "val long, n long")
    with pytest.raises(Exception, match="ZeroDivisionError"):
        df.select(cft.divide("val", "n")).collect()


def test_vector_conversions(spark):
    df = spark.createDataFrame([(Vectors.dense([0.1, 2.5, -3.0]),)], ["v"])
    out = df.select(cft.to_array("v").alias("f"), cft.udf_identity("v").alias("d"))
    assert out.schema["f"].dataType.elementType.typeName() == "float"
    assert out.schema["d"].dataType.elementType == DoubleType()
    row = out.first()
    assert row.d == [0.1, 2.5, -3.0]
    assert row.f == pytest.approx([0.1, 2.5, -3.0], rel=1e-6)


def test_plain_functions():
    assert cft.logit_fn(0.5) == 0.0 and isinstance(cft.logit_fn(0.75), np.floating)
    assert np.allclose(cft.logit_fn(np.array([0.5, 0.75])), [0.0, math.log(3)])
    marker = object()
    assert cft.identity_fn(marker) is marker
    assert pickle.loads(pickle.dumps(cft.logit_fn)) is cft.logit_fn


@pytest.mark.parametrize(
    "datatype, data, cast_fn, expected",
    [
        (DoubleType(), np.array([1.5, 2.5]), float, [1.5, 2.5]),
        (IntegerType(), np.array([3, 4], dtype=np.int64), int, [3, 4]),
        (StringType(), np.array([1, 2]), str, ["1", "2"]),
        (DoubleType(), np.array([], dtype=float), float, []),
    ],
)
def test_create_df_with_single_column(spark, datatype, data, cast_fn, expected):
    df = cft.create_df_with_single_column(spark, "x", datatype, data, cast_fn)
    assert df.schema == StructType([StructField("x", datatype, True)])
    assert [r.x for r in df.collect()] == expected


def test_create_df_needs_array_values(spark):
    with pytest.raises(AttributeError):
        cft.create_df_with_single_column(spark, "x", DoubleType(), [1.0], float)


def test_add_index_col(spark):
    df = spark.createDataFrame([("a", 3.0), ("b", 1.0), ("c", 2.0)], "k string, v double").coalesce(1)
    out = cft.add_index_col(spark, df)
    assert out.columns == ["k", "v", "row_num"]
    assert [tuple(r) for r in out.collect()] == [("a", 3.0, 0), ("b", 1.0, 1), ("c", 2.0, 2)]


def test_add_index_col_numbers_across_partitions(spark):
    df = spark.range(0, 10, numPartitions=3).withColumnRenamed("id", "x")
    rows = cft.add_index_col(spark, df).collect()
    assert [r.row_num for r in rows] == list(range(10)) and [r.x for r in rows] == list(range(10))


def test_add_index_col_rejects_existing_row_num(spark):
    df = spark.createDataFrame([(5, "a")], "row_num long, k string")
    with pytest.raises(ValueError, match="row_num"):
        cft.add_index_col(spark, df)
