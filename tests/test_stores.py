"""Job library layer and storage: parameter getter, table and storage
descriptions, the base job, the table reader and the explanations store, on
the embedded store and on PostgreSQL."""
import base64
import datetime
import json
import logging
import os
import pathlib
import threading
import time
import uuid

import pytest
from pyspark.sql import Row
from pyspark.sql import types as T

from _pg_server import PASSWORD_ENV, jdbc_storage, pg_ready, write_pg_table
from kestrava.common.entity.config import DataSource, DataTable
from kestrava.metrics.explainability.rationale_vault import ExplanationsStore
from telvarin.joblib.argument_tools import get
from telvarin.joblib.jobs.pruv_spark_job import PruvBaseJob
from telvarin.joblib.store_access import DbUtils

SAMPLE_CSV = pathlib.Path(__file__).resolve().parents[1] / "samples" / "scored_records.csv"
BAD_NAMES = ["a b", "1abc", "x;drop table y", 'q"x', "a`b", "t.x", "é", "x" * 64, "--", "a\nb"]


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:8]}"


@pytest.fixture(scope="module")
def sample_table(spark):
    """The bundled sample as the embedded table kv_store_test.scored (and its frame)."""
    frame = spark.read.csv(str(SAMPLE_CSV), header=True, inferSchema=True)
    spark.sql("CREATE DATABASE IF NOT EXISTS kv_store_test")
    frame.write.mode("overwrite").saveAsTable("kv_store_test.scored")
    return frame


@pytest.mark.parametrize("params, key, default, expected", [
    ({"a": 1}, "a", None, 1),
    ({"a": None}, "a", 5, None),
    ({}, "a", 5, 5),
    (None, "a", 7, 7),
])
def test_get(params, key, default, expected):
    assert get(params, key, default) == expected


# ---------------------------------------------------------------- descriptions

def test_data_table_picks_first_table_of_type():
    tables = [
        {"type": "explain", "db": "d", "table": "expl"},
        {"type": "training", "db": "d", "schema": "s", "table": "t1", "partition_column": "seq",
         "num_partitions": 4, "lower_bound": 1, "upper_bound": 9},
        {"type": "training", "db": "d", "table": "t2"},
    ]
    t = DataTable(tables=tables, table_type="training")
    assert (t.db, t.schema, t.table, t.partition_column, t.num_partitions, t.lower_bound, t.upper_bound) == \
        ("d", "s", "t1", "seq", 4, 1, 9)
    missing = DataTable(tables=tables, table_type="other")
    assert (missing.db, missing.table, missing.num_partitions) == (None, None, None)
    assert DataTable(tables=None, table_type="training").db is None


@pytest.mark.parametrize("key", ["db", "schema", "table", "partition_column"])
@pytest.mark.parametrize("name", BAD_NAMES)
def test_data_table_rejects_bad_names(key, name):
    entry = {"type": "training", "db": "d", "table": "t", key: name}
    with pytest.raises(ValueError, match="Invalid"):
        DataTable(tables=[entry], table_type="training")


@pytest.mark.parametrize("tables", [{"type": "training"}, "x", [["training"]]])
def test_data_table_rejects_other_forms(tables):
    with pytest.raises(TypeError):
        DataTable(tables=tables, table_type="training")


@pytest.mark.parametrize("storage", [None, {}, {"type": "embedded"}, {"type": None}])
def test_embedded_storage(storage):
    source = DataSource(data_source=storage)
    assert (source.location_type, source.jdbc_conn_props) == ("embedded", None)


def test_jdbc_storage_keeps_no_password():
    storage = {"type": "jdbc", "connection": {"url": "jdbc:postgresql://db.example:5432/x?ssl=false",
                                              "user": "kv", "password_env": "KV_SECRET"}}
    source = DataSource(data_source=storage)
    assert source.location_type == "jdbc"
    assert source.jdbc_conn_props == {"url": "jdbc:postgresql://db.example:5432/x?ssl=false", "user": "kv",
                                      "password_env": "KV_SECRET", "driver": "org.postgresql.Driver"}
    given = {"url": "jdbc:postgresql://h:1/", "user": None, "password_env": None}
    assert DataSource(data_source=storage, jdbc_conn_props=given).jdbc_conn_props is given


@pytest.mark.parametrize("storage, error", [
    ({"type": "hive"}, "Unknown storage location type"),
    ({"type": "jdbc"}, "connection"),
    ({"type": "jdbc", "connection": {"url": "jdbc:postgresql://h:1/", "password": "pw"}}, "password_env"),
    ({"type": "jdbc", "connection": {"url": "jdbc:postgresql://h:1/d?user=a&password=pw"}}, "password_env"),
    ({"type": "jdbc", "connection": {"url": "jdbc:postgresql://u:pw@h:1/d"}}, "host"),
    ({"type": "jdbc", "connection": {"url": "jdbc:mysql://h:1/d"}}, "PostgreSQL"),
    ({"type": "jdbc", "connection": {"url": "jdbc:postgresql://h:1/", "password_env": "$(id)"}}, "environment"),
])
def test_storage_errors(storage, error):
    with pytest.raises(ValueError, match=error):
        DataSource(data_source=storage)


# ---------------------------------------------------------------- base job

def test_base_job_members(spark):
    storage = {"type": "jdbc", "connection": {"url": "jdbc:postgresql://h:1/", "user": "kv",
                                              "password_env": "KV_SECRET"}}
    job = PruvBaseJob({"storage": storage, "x": 1}, spark=spark)
    assert job.spark is spark and job.sc is spark.sparkContext and job.arguments["x"] == 1
    assert job.location_type == "jdbc"
    assert job.jdbc_connection_properties["password_env"] == "KV_SECRET"
    assert job.logger.name == "telvarin.joblib.jobs.pruv_spark_job.PruvBaseJob"
    assert job.logger.isEnabledFor(logging.INFO)
    job.save_status("STARTED")
    job.save_exception_trace("boom")
    job.save_status("FINISHED")
    assert (job.status_history, job.status, job.exception_trace) == (["STARTED", "FINISHED"], "FINISHED", "boom")
    with pytest.raises(NotImplementedError):
        job.run_job()
    assert PruvBaseJob(None, spark=spark).location_type == "embedded"
    with pytest.raises(TypeError, match="incorrect type"):
        PruvBaseJob([("a", 1)], spark=spark)


# ---------------------------------------------------------------- table reader, embedded

@pytest.mark.parametrize("num_partitions, partition_column", [(1, None), (3, None), (4, "seq"), (5, "SEQ")])
def test_embedded_read_partitions(spark, sample_table, num_partitions, partition_column):
    df = DbUtils.get_table_as_dataframe(spark, "embedded", "kv_store_test", "scored",
                                        num_partitions=num_partitions, partition_column=partition_column)
    assert df.rdd.getNumPartitions() == num_partitions
    assert sorted(r.seq for r in df.select("seq").collect()) == list(range(1, 241))


def test_embedded_read_columns(spark):
    spark.sql("CREATE DATABASE IF NOT EXISTS kv_store_test")
    rows = [("r1", 1, 0.9, "2024-03-01 08:00:00"), ("r2", None, 0.2, "2024-03-01 09:30:00"),
            ("r3", 0, None, None)]
    spark.createDataFrame(rows, "record_id string, prediction int, probability double, ts string") \
        .write.mode("overwrite").saveAsTable("kv_store_test.few")
    df = DbUtils.get_table_as_dataframe(spark, "embedded", "kv_store_test", "few", columns_to_map=[],
                                        columns_to_filter=["prediction"], probability_column="probability",
                                        record_timestamp_column="ts", num_partitions=1)
    assert [r.record_id for r in df.collect()] == ["r1", "r3"]
    assert dict(df.dtypes)["ts"] == "timestamp"
    assert df.collect()[0].ts == datetime.datetime(2024, 3, 1, 8, 0)
    picked = DbUtils.get_table_as_dataframe(spark, "embedded", "kv_store_test", "few",
                                            columns_to_map=["probability", "record_id"])
    assert picked.columns == ["probability", "record_id"]


@pytest.mark.parametrize("keywords, error", [
    ({"columns_to_map": ["nope"]}, "'nope' \\(columns_to_map\\)"),
    ({"columns_to_filter": ["nope"]}, "'nope' \\(columns_to_filter\\)"),
    ({"probability_column": "nope"}, "'nope' \\(probability column\\)"),
    ({"record_timestamp_column": "nope"}, "'nope' \\(record timestamp column\\)"),
    ({"num_partitions": 0}, "num_partitions"),
    ({"num_partitions": "2"}, "num_partitions"),
    ({"num_partitions": True}, "num_partitions"),
    ({"num_partitions": 2**31}, "num_partitions"),  # more than Spark splits a frame into
    ({"num_partitions": 2**64}, "num_partitions"),
    ({"partition_column": "a;b", "num_partitions": 2}, "Invalid partition column name"),
    ({"db": "kv_store_test;drop"}, "Invalid database name"),
    ({"table": ""}, "must both be named"),
    ({"location_type": "jdbc"}, "connection properties"),
    ({"location_type": "s3"}, "Unknown storage location type"),
])
def test_embedded_read_errors(spark, sample_table, keywords, error):
    args = {"location_type": "embedded", "db": "kv_store_test", "table": "scored"}
    args.update(keywords)
    positional = [args.pop("location_type"), args.pop("db"), args.pop("table")]
    with pytest.raises(ValueError, match=error):
        DbUtils.get_table_as_dataframe(spark, *positional, **args)


# ---------------------------------------------------------------- table reader, PostgreSQL

@pytest.fixture(scope="module")
def pg(spark):
    return pg_ready(spark)


@pytest.fixture(scope="module")
def pg_sample(spark, pg, sample_table):
    """The sample as a PostgreSQL table whose name needs quoting (mixed case)."""
    name = "Scored_" + uuid.uuid4().hex[:6]
    write_pg_table(pg, sample_table, name)
    return name


@pytest.mark.parametrize("keywords, expected_partitions", [
    ({"num_partitions": 3, "partition_column": "seq"}, 3),
    ({"num_partitions": 4, "partition_column": "seq", "lower_bound": 1, "upper_bound": 240}, 4),
    ({"num_partitions": 2}, 2),
    ({}, 1),
])
def test_pg_read(spark, pg, pg_sample, keywords, expected_partitions):
    props = DataSource(data_source=jdbc_storage(pg)).jdbc_conn_props
    df = DbUtils.get_table_as_dataframe(spark, "jdbc", pg["KV_PG_DATABASE"], pg_sample, schema_name="public",
                                        connection_properties=props, columns_to_filter=["prediction"],
                                        probability_column="probability",
                                        record_timestamp_column="scoring_timestamp", **keywords)
    assert df.rdd.getNumPartitions() == expected_partitions
    assert sorted(r.seq for r in df.select("seq").collect()) == list(range(1, 241))


def test_pg_password_comes_from_environment(spark, pg, pg_sample, monkeypatch):
    props = DataSource(data_source=jdbc_storage(pg)).jdbc_conn_props
    assert pg["KV_PG_PASSWORD"] not in repr(props)
    monkeypatch.delenv(PASSWORD_ENV)
    with pytest.raises(ValueError, match=PASSWORD_ENV) as err:
        DbUtils.get_table_as_dataframe(spark, "jdbc", pg["KV_PG_DATABASE"], pg_sample,
                                       connection_properties=props)
    monkeypatch.setenv(PASSWORD_ENV, "wrong-" + pg["KV_PG_PASSWORD"])
    with pytest.raises(Exception) as err:
        DbUtils.get_table_as_dataframe(spark, "jdbc", pg["KV_PG_DATABASE"], pg_sample,
                                       connection_properties=props)
    assert pg["KV_PG_PASSWORD"] not in str(err.value)


# ---------------------------------------------------------------- explanations store

def explanation_frame(spark, count, accumulator=None, start=datetime.datetime(2024, 3, 1, 8, 0), failing=False,
                      fail_once=None):
    """Lazy frame of `count` explanation rows; each computed row adds 1 to the accumulator.
    A failing frame's model raises on the executors instead, once the file `fail_once`
    (when given) exists."""
    def rows(indexes):
        for i in indexes:
            if failing:
                for _ in range(600):
                    if fail_once is None or os.path.exists(fail_once):
                        break
                    time.sleep(0.05)
                raise RuntimeError(f"model failed on record {i}")
            if accumulator is not None:
                accumulator.add({"total_records": 1})
            text = json.dumps({"record": i, "weights": [0.5, -1.25], "name": "caf\u00e9"})
            yield Row(created_at=start + datetime.timedelta(seconds=i),
                      explanation=bytearray(base64.b64encode(text.encode("utf-8"))),
                      explanation_type="shap", record_id=f"rec-{i:04d}")
    rdd = spark.sparkContext.parallelize(range(count), 2).mapPartitions(rows)
    return spark.createDataFrame(rdd, ExplanationsStore.get_explanations_schema(include_record_id=True))


@pytest.mark.parametrize("include_record_id, names", [
    (False, ["created_at", "explanation", "explanation_type"]),
    (True, ["created_at", "explanation", "explanation_type", "record_id"]),
])
def test_explanations_schema(include_record_id, names):
    schema = ExplanationsStore.get_explanations_schema(include_record_id=include_record_id)
    assert schema.names == names
    assert isinstance(schema["explanation"].dataType, T.BinaryType)


@pytest.fixture(params=["embedded", "postgres"])
def store_location(request, spark):
    """(DataSource, DataTable) of a new explanation table in either location."""
    if request.param == "embedded":
        storage, db = {"type": "embedded"}, "kv_store_test"
    else:
        pg = pg_ready(spark)
        storage, db = jdbc_storage(pg), pg["KV_PG_DATABASE"]
    table = DataTable(tables=[{"type": "explain", "db": db, "table": unique("expl")}], table_type="explain")
    return DataSource(data_source=storage), table


def test_store_round_trip(spark, store_location):
    from kestrava.common.utils.mapping_summer import DictParam

    source, table = store_location
    acc = spark.sparkContext.accumulator({"total_records": 0}, DictParam())
    store = ExplanationsStore(spark=spark, data_source=source, data_table=table)
    store.store_explanations(explanation_frame(spark, 5, acc))
    assert acc.value == {"total_records": 5}  # the frame was computed once

    got = store.get_explanations(count=2)
    assert [g["record_id"] for g in got] == ["rec-0004", "rec-0003"]  # latest first
    assert got[0] == {"created_at": "2024-03-01T08:00:04.000000Z",
                      "explanation": {"record": 4, "weights": [0.5, -1.25], "name": "caf\u00e9"},
                      "explanation_type": "shap", "record_id": "rec-0004"}
    json.dumps(got)
    assert len(store.get_explanations(count=1000)) == 5
    assert store.get_explanations(count=0) == []
    store.store_explanations(explanation_frame(spark, 2, start=datetime.datetime(2024, 3, 2)))
    assert len(store.get_explanations(count=100)) == 7
    for beyond_spark_limit in (2**31, 2**64):  # all rows
        assert len(store.get_explanations(count=beyond_spark_limit)) == 7


@pytest.mark.parametrize("count", [-1, -2**64, 2.0, "3", None, True])
def test_store_count_must_be_whole(spark, count):
    table = DataTable(tables=[{"type": "explain", "db": "kv_store_test", "table": "x"}], table_type="explain")
    store = ExplanationsStore(spark=spark, data_source=DataSource(), data_table=table)
    with pytest.raises(ValueError, match="count"):
        store.get_explanations(count=count)


def test_store_needs_a_table(spark):
    with pytest.raises(ValueError, match="database and a table"):
        ExplanationsStore(spark=spark, data_source=DataSource(), data_table=DataTable())


def test_failed_write_leaves_no_table_folder(spark):
    """A first write that fails leaves no folder behind; a failed append keeps the rows stored before."""
    table = DataTable(tables=[{"type": "explain", "db": "kv_store_test", "table": unique("Expl")}],
                      table_type="explain")
    store = ExplanationsStore(spark=spark, data_source=DataSource(), data_table=table)
    spark.sql("CREATE DATABASE IF NOT EXISTS kv_store_test")
    folder = pathlib.Path(spark.catalog.getDatabase("kv_store_test").locationUri.removeprefix("file:"),
                          table.table.lower())
    with pytest.raises(Exception, match="model failed on record"):
        store.store_explanations(explanation_frame(spark, 4, failing=True))
    assert not folder.exists()

    store.store_explanations(explanation_frame(spark, 2))
    with pytest.raises(Exception, match="model failed on record"):
        store.store_explanations(explanation_frame(spark, 4, failing=True))
    assert len(store.get_explanations(count=10)) == 2


def test_failed_first_write_keeps_what_another_writer_put_in_its_folder(spark):
    """A file that lands in the new table's folder while the first write fails survives it,
    and the write's own error is the one raised."""
    table = DataTable(tables=[{"type": "explain", "db": "kv_store_test", "table": unique("expl")}],
                      table_type="explain")
    store = ExplanationsStore(spark=spark, data_source=DataSource(), data_table=table)
    spark.sql("CREATE DATABASE IF NOT EXISTS kv_store_test")
    folder = pathlib.Path(spark.catalog.getDatabase("kv_store_test").locationUri.removeprefix("file:"), table.table)
    other = folder / "other_writer.parquet"

    def other_writer():  # writes into the folder once the failing write has made it
        for _ in range(600):
            if folder.is_dir():
                other.write_bytes(b"PAR1 other")
                return
            time.sleep(0.05)

    writer = threading.Thread(target=other_writer)
    writer.start()
    try:
        with pytest.raises(Exception, match="model failed on record"):
            store.store_explanations(explanation_frame(spark, 4, failing=True, fail_once=str(other)))
    finally:
        writer.join()
    assert other.read_bytes() == b"PAR1 other"
    assert not spark.catalog.tableExists(f"kv_store_test.{table.table}")


class _FolderTakenMeanwhile:
    """A frame whose first write finds the table's folder taken by another writer, who
    is done with its file there by the time Spark has refused the write."""

    def __init__(self, frame, folder):
        self.frame, self.folder = frame, folder

    @property
    def write(self):
        frame, folder = self.frame, self.folder

        class Writer:
            def mode(self, mode):
                self.writer = frame.write.mode(mode)
                return self

            def saveAsTable(self, name):
                folder.mkdir()
                (folder / "in_progress").write_bytes(b"x")
                try:
                    self.writer.saveAsTable(name)
                finally:
                    (folder / "in_progress").unlink()
        return Writer()


def test_refused_first_write_never_removes_the_folder(spark):
    """Spark refused the write because another writer's folder stood there: that folder stays,
    even once it is empty again."""
    table = DataTable(tables=[{"type": "explain", "db": "kv_store_test", "table": unique("expl")}],
                      table_type="explain")
    store = ExplanationsStore(spark=spark, data_source=DataSource(), data_table=table)
    spark.sql("CREATE DATABASE IF NOT EXISTS kv_store_test")
    folder = pathlib.Path(spark.catalog.getDatabase("kv_store_test").locationUri.removeprefix("file:"), table.table)
    with pytest.raises(Exception, match="LOCATION_ALREADY_EXISTS"):
        store.store_explanations(_FolderTakenMeanwhile(explanation_frame(spark, 2), folder))
    assert folder.is_dir()


def test_refused_first_write_keeps_the_folder_it_did_not_make(spark):
    """Spark refuses a new table whose default folder holds files; that folder stays as it was."""
    table = DataTable(tables=[{"type": "explain", "db": "kv_store_test", "table": unique("expl")}],
                      table_type="explain")
    store = ExplanationsStore(spark=spark, data_source=DataSource(), data_table=table)
    spark.sql("CREATE DATABASE IF NOT EXISTS kv_store_test")
    folder = pathlib.Path(spark.catalog.getDatabase("kv_store_test").locationUri.removeprefix("file:"), table.table)
    folder.mkdir()
    (folder / "someone_elses.parquet").write_bytes(b"PAR1 kept")
    with pytest.raises(Exception, match="LOCATION_ALREADY_EXISTS"):
        store.store_explanations(explanation_frame(spark, 2))
    assert (folder / "someone_elses.parquet").read_bytes() == b"PAR1 kept"
    assert not spark.catalog.tableExists(f"kv_store_test.{table.table}")
