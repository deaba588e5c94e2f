"""The jobs on a real Spark standalone cluster: a master and two workers of
two cores each on 127.0.0.1, started with spark-class from the installed
pyspark, the executors running this interpreter and the installed package,
the job driver started with `telvarin-run --master spark://...`. Both sample
jobs, and SHAP job mode losing an executor halfway."""
import glob
import json
import os
import pathlib
import pickle
import shutil
import socket
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pyspark
import pytest

from telvarin.joblib import runner

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = ROOT / "samples"
SPARK_HOME = pathlib.Path(pyspark.__file__).resolve().parent
DB = "kv_cluster"
WORKERS = 2
CORES = 2
STARTUP_SECONDS = 120
JOB_SECONDS = 600


def java_found():
    home = os.environ.get("JAVA_HOME")
    return bool(home and os.access(os.path.join(home, "bin", "java"), os.X_OK)) or shutil.which("java") is not None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Daemon:
    """A master or worker JVM (spark-class execs java, so the pid is the JVM's)."""

    def __init__(self, name, args, env, folder):
        self.name = name
        self.log = folder / f"{name}.log"
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen([str(SPARK_HOME / "bin" / "spark-class"), *args], env=env,
                                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def text(self):
        return self.log.read_text(errors="replace")

    def check_alive(self):
        if self.process.poll() is not None:
            pytest.fail(f"the {self.name} ended with code {self.process.returncode}:\n{self.text()[-3000:]}")

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, 15)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, 9)
                self.process.wait(timeout=30)


def wait_for(what, ready, daemons):
    deadline = time.monotonic() + STARTUP_SECONDS
    while not ready():
        for d in daemons:
            d.check_alive()
        if time.monotonic() > deadline:
            logs = "\n".join(f"--- {d.name}\n{d.text()[-2000:]}" for d in daemons)
            pytest.fail(f"{what} within {STARTUP_SECONDS} s\n{logs}")
        time.sleep(0.5)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """(master URL, worker work folders, environment for the driver). The
    master and the workers are stopped by their pids however the tests end."""
    if not java_found():
        pytest.skip("Java is not installed (no JAVA_HOME/bin/java and no java on the PATH): "
                    "the Spark standalone master and workers need it")
    folder = tmp_path_factory.mktemp("cluster")
    conf_dir = folder / "conf"  # no settings from elsewhere
    conf_dir.mkdir()
    env = dict(os.environ, SPARK_HOME=str(SPARK_HOME), SPARK_CONF_DIR=str(conf_dir), SPARK_LOCAL_IP="127.0.0.1",
               SPARK_LOCAL_HOSTNAME="127.0.0.1", SPARK_LOCAL_DIRS=str(folder / "local"),
               PYSPARK_PYTHON=sys.executable, PYSPARK_DRIVER_PYTHON=sys.executable)
    env.pop("SPARK_MASTER_HOST", None)
    port = free_port()
    url = f"spark://127.0.0.1:{port}"
    daemons = []
    try:
        master = Daemon("master", ["org.apache.spark.deploy.master.Master", "--host", "127.0.0.1", "--port",
                                   str(port), "--webui-port", str(free_port())], env, folder)
        daemons.append(master)
        wait_for("the master did not listen", lambda: port_open(port), daemons)
        work_dirs = []
        for i in range(1, WORKERS + 1):
            work = folder / f"worker{i}"
            work.mkdir()
            work_dirs.append(work)
            daemons.append(Daemon(f"worker{i}", ["org.apache.spark.deploy.worker.Worker", "--host", "127.0.0.1",
                                                 "--port", str(free_port()), "--webui-port", str(free_port()),
                                                 "--cores", str(CORES), "--memory", "1g", "--work-dir", str(work),
                                                 url], env, folder))
        wait_for(f"the master did not register {WORKERS} workers",
                 lambda: master.text().count("Registering worker") >= WORKERS, daemons)
        yield url, work_dirs, env
    finally:
        for d in reversed(daemons):
            d.stop()


def telvarin_run(master, env, warehouse, job_class, arguments, folder):
    """Runs one job through the command line as a deployment does; returns the finished process."""
    path = folder / f"{job_class.rsplit('.', 1)[1]}.json"
    path.write_text(json.dumps(arguments))
    script = pathlib.Path(sys.executable).with_name("telvarin-run")
    command = [str(script)] if script.exists() else \
        [sys.executable, "-c", "import sys; from telvarin.joblib.runner import main; sys.exit(main())"]
    done = subprocess.run(command + ["--master", master, "--warehouse", str(warehouse),
                                     "--conf", "spark.ui.enabled=false", "--conf", "spark.executor.memory=1g",
                                     "--conf", "spark.sql.session.timeZone=UTC", job_class, str(path)],
                          env=env, cwd=folder, capture_output=True, text=True, timeout=JOB_SECONDS)
    assert done.returncode == 0 and "Result: succeeded" in done.stdout, done.stdout + done.stderr[-5000:]
    return done


def load_sample(env, warehouse):
    """The sample table in the embedded store, as scripts/run_sample.sh loads it."""
    csv = str(SAMPLES / "scored_records.csv").replace("'", "\\'")
    done = subprocess.run(
        [str(SPARK_HOME / "bin" / "spark-sql"), "--master", "local[1]", "--conf", "spark.ui.enabled=false",
         "--conf", f"spark.sql.warehouse.dir={warehouse}",
         "--conf", f"spark.hadoop.javax.jdo.option.ConnectionURL=jdbc:derby:;databaseName={warehouse}/metastore_db;"
                   "create=true",
         "--conf", f"spark.driver.extraJavaOptions=-Dderby.system.home={warehouse}", "-S", "-e",
         f"CREATE DATABASE IF NOT EXISTS {DB};"
         f"CREATE TEMPORARY VIEW sample_csv USING csv OPTIONS (path '{csv}', header 'true', inferSchema 'true',"
         " timestampFormat 'yyyy-MM-dd HH:mm:ss');"
         f"CREATE TABLE {DB}.scored_records USING parquet AS SELECT * FROM sample_csv;"],
        env=env, capture_output=True, text=True, timeout=JOB_SECONDS)
    assert done.returncode == 0, done.stderr[-5000:]


def job_arguments(name, out):
    args = json.loads((SAMPLES / name).read_text())
    for table in args["tables"]:
        table["db"] = DB
    if "data_file_path" in args:
        args["data_file_path"] = str(SAMPLES)
    args["output_file_path"] = str(out)
    out.mkdir(parents=True, exist_ok=True)
    return args


def read_output(out):
    [part] = glob.glob(f"{out}/output.json/part-*")
    return json.loads(pathlib.Path(part).read_text())


@pytest.fixture(scope="module")
def warehouse(cluster, tmp_path_factory):
    """The embedded store of the cluster runs, holding the sample table."""
    folder = tmp_path_factory.mktemp("store") / "warehouse"
    load_sample(cluster[2], folder)
    return folder


def test_sample_jobs_on_a_standalone_cluster(cluster, warehouse, spark, tmp_path):
    url, work_dirs, env = cluster

    before = {work: set(work.glob("app-*")) for work in work_dirs}
    measure = job_arguments("measure_job.json", tmp_path / "measure")
    telvarin_run(url, env, warehouse, "kestrava.core.measure_run_task.MeasureRunTask", measure, tmp_path)
    train = job_arguments("train_adjuster_job.json", tmp_path / "transformer")
    telvarin_run(url, env, warehouse, "kestrava.core.train_adjuster_task.TrainAdjusterTask", train, tmp_path)

    # the executors ran in the workers: each worker kept an application folder
    # per job with the executor's logs
    for work in work_dirs:
        apps = sorted(set(work.glob("app-*")) - before[work])
        assert len(apps) == 2, f"{work}: {apps}"
        for app in apps:
            assert [log for log in app.glob("*/stderr") if log.stat().st_size > 0], f"no executor log in {app}"

    frame = spark.read.csv(str(SAMPLES / "scored_records.csv"), header=True, inferSchema=True)
    result = read_output(tmp_path / "measure")["metrics_result"]
    assert result["explainability"]["shap"]["global_explanation"]["total_records"] == frame.count()

    # the same fairness configuration on local Spark gives the same values
    spark.sql(f"CREATE DATABASE IF NOT EXISTS {DB}")
    frame.write.mode("overwrite").saveAsTable(f"{DB}.scored_records")
    local = job_arguments("measure_job.json", tmp_path / "local")
    del local["metric_configuration"]["explainability"]
    local["tables"] = [t for t in local["tables"] if t["type"] == "training"]
    assert runner.run_job_class("kestrava.core.measure_run_task.MeasureRunTask", local, spark) == 0
    local_fairness = read_output(tmp_path / "local")["metrics_result"]["fairness"]
    assert set(local_fairness) >= {"statistical_parity_difference", "smoothed_empirical_differential_fairness"}
    assert result["fairness"] == local_fairness

    with open(tmp_path / "transformer" / "transformer.pkl", "rb") as f:
        fitted = pickle.load(f)
    columns = train["metric_configuration"]["transformer"]["columns"]
    scored = fitted.predict(spark, frame, {"probabilities": columns["probabilities"],
                                           "protected": columns["protected"]})
    assert scored.count() == frame.count()


# The sample model, which once kills the executor running it, in a task of the
# second wave (partitions from `kill_after_partition` on, which start when a
# task of the first wave has finished on that executor). What the tasks that
# executor finished kept on it is lost too, and Spark runs those tasks again.
LOSS_MODEL = (SAMPLES / "model.py").read_text() + textwrap.dedent(
    """

    import os
    import signal

    from pyspark import TaskContext


    def executor_pid():
        pid = os.getpid()
        while pid > 1:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"CoarseGrainedExecutorBackend" in f.read():
                    return pid
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        raise RuntimeError("no executor process above this worker")


    class Model(Model):
        def __init__(self, path):
            super().__init__(path)
            with open(path, encoding="utf-8") as f:
                spec = json.load(f)
            self.flag = spec["kill_flag"]
            self.after = spec["kill_after_partition"]

        def scoring_fn(self, frame):
            task = TaskContext.get()
            if task is not None and task.partitionId() >= self.after:
                try:
                    open(self.flag, "x").close()
                except FileExistsError:
                    pass
                else:
                    os.kill(executor_pid(), signal.SIGKILL)
                    os._exit(1)
            return super().scoring_fn(frame)
    """
)


@pytest.mark.parametrize("explain_table", [False, True], ids=["count", "table"])
def test_lost_executor_counts_each_record_once(cluster, warehouse, tmp_path, explain_table):
    url, _, env = cluster
    data = tmp_path / "data"
    data.mkdir()
    shutil.copy(SAMPLES / "background.csv", data / "background.csv")
    (data / "loss_model.py").write_text(LOSS_MODEL)
    flag = tmp_path / "killed"
    spec = json.loads((SAMPLES / "model.json").read_text())
    (data / "loss_model.json").write_text(json.dumps(dict(spec, kill_flag=str(flag),
                                                          kill_after_partition=WORKERS * CORES)))

    args = job_arguments("measure_job.json", tmp_path / "measure")
    args["metric_configuration"].pop("fairness")
    args["metric_configuration"]["explainability"]["metrics_configuration"]["shap"].update(
        model_class="loss_model.py", model_file="loss_model.json", data_chunk_size=10, result_sample_size=1000)
    args["data_file_path"] = str(data)
    training = args["tables"][0]
    training["num_partitions"] = 2 * WORKERS * CORES  # two waves of tasks
    args["tables"] = [training]
    if explain_table:
        args["tables"].append({"type": "explain", "db": DB, "table": f"lost_executor_{os.getpid()}"})
    done = telvarin_run(url, env, warehouse, "kestrava.core.measure_run_task.MeasureRunTask", args, tmp_path)
    assert flag.exists() and "ExecutorLostFailure" in done.stderr, done.stderr[-5000:]

    shap = read_output(tmp_path / "measure")["metrics_result"]["explainability"]["shap"]
    rows = len(pd.read_csv(SAMPLES / "scored_records.csv"))
    assert shap["global_explanation"]["total_records"] == rows
    if explain_table:
        ids = [s["record_id"] for s in shap["explanations"]]
        assert len(ids) == len(set(ids)) == rows
