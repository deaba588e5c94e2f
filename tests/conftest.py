import os
import sys
import uuid

import pytest


@pytest.fixture(scope="session")
def spark(tmp_path_factory):
    """Local Spark session (two cores, no UI, UTC) whose Python workers run
    this interpreter, so tests exercise real executors."""
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    warehouse = tmp_path_factory.mktemp("warehouse")
    session = (
        SparkSession.builder.master("local[2]")
        .appName("kestrava-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.default.parallelism", "2")
        .config("spark.sql.warehouse.dir", str(warehouse))
        .config("spark.driver.extraJavaOptions", f"-Dderby.system.home={warehouse}")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture
def viewfs_folder(spark, tmp_path):
    """tmp_path mounted in Hadoop's viewfs file system as viewfs://<table>/mnt, so Spark
    reaches the local folder through a file system other than the local one."""
    conf = spark.sparkContext._jsc.hadoopConfiguration()
    table = f"kv{uuid.uuid4().hex[:8]}"
    key = f"fs.viewfs.mounttable.{table}.link./mnt"
    conf.set(key, tmp_path.as_uri())
    yield f"viewfs://{table}/mnt", tmp_path
    conf.unset(key)
