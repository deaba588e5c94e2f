"""PostgreSQL server for the JDBC tests.

Uses the server named by the KV_PG_URL, KV_PG_DATABASE, KV_PG_USER and
KV_PG_PASSWORD variables (as `scripts/pg_test_server.sh start` prints them),
or else starts a throwaway one with that script (without installing anything)
and stops it when the test process ends. Tests skip when neither works.
"""
import atexit
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "pg_test_server.sh"
PASSWORD_ENV = "KV_PG_PASSWORD"
_state = {}


def _start():
    if os.environ.get("KV_PG_URL"):
        return {k: os.environ.get(k) for k in ("KV_PG_URL", "KV_PG_DATABASE", "KV_PG_USER", "KV_PG_PASSWORD",
                                                "KV_PG_JDBC_JAR")}
    env = dict(os.environ, KV_PG_NO_INSTALL="1")
    try:
        done = subprocess.run(["bash", str(SCRIPT), "start"], env=env, capture_output=True, text=True,
                              timeout=180)
    except (OSError, subprocess.TimeoutExpired) as exc:
        raise RuntimeError(f"scripts/pg_test_server.sh could not run: {exc}")
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or f"scripts/pg_test_server.sh exited {done.returncode}")
    settings = dict(re.findall(r"^export (KV_PG_\w+)='([^']*)'$", done.stdout, re.M))
    if "KV_PG_DIR" in settings:
        atexit.register(subprocess.run, ["bash", str(SCRIPT), "stop", settings["KV_PG_DIR"]],
                        capture_output=True)
    return settings


def pg_settings():
    """The server's settings, or pytest.skip with the reason none is there."""
    if "settings" not in _state and "error" not in _state:
        try:
            settings = _start()
            settings.setdefault("KV_PG_JDBC_JAR", "/usr/share/java/postgresql.jar")
            settings.setdefault("KV_PG_DATABASE", "kv_test")
            if not pathlib.Path(settings["KV_PG_JDBC_JAR"]).is_file():
                raise RuntimeError(f"no PostgreSQL JDBC driver at {settings['KV_PG_JDBC_JAR']}")
            os.environ.setdefault(PASSWORD_ENV, settings.get("KV_PG_PASSWORD") or "")
            _state["settings"] = settings
        except RuntimeError as exc:
            _state["error"] = str(exc)
    if "error" in _state:
        pytest.skip("no PostgreSQL test server (start one with `eval \"$(bash scripts/pg_test_server.sh start)\"`"
                    f" or install Debian's postgresql and libpostgresql-jdbc-java): {_state['error']}")
    return _state["settings"]


def pg_ready(spark):
    """Settings of the server, with its JDBC driver added to the Spark session."""
    settings = pg_settings()
    if not _state.get("jar_added"):
        spark.sql(f"ADD JAR {settings['KV_PG_JDBC_JAR']}")
        _state["jar_added"] = True
    return settings


def jdbc_storage(settings):
    """A "storage" job argument for the server; the password stays in the environment."""
    return {"type": "jdbc", "connection": {"url": settings["KV_PG_URL"], "user": settings["KV_PG_USER"],
                                           "password_env": PASSWORD_ENV}}


def write_pg_table(settings, frame, table, schema="public", mode="overwrite"):
    url = settings["KV_PG_URL"].rstrip("/") + "/" + settings["KV_PG_DATABASE"]
    frame.write.jdbc(url, f'"{schema}"."{table}"', mode=mode,
                     properties={"user": settings["KV_PG_USER"], "password": os.environ[PASSWORD_ENV],
                                 "driver": "org.postgresql.Driver"})
