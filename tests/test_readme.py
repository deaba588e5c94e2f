"""The README's Python examples run as written: every block fenced ```python,
in order, in one shared namespace (a later block uses the session, frames and
models of the earlier ones), with the suite's local Spark session as `spark`.
The shell recipes of "Evaluating your own table" run as written too, their blocks
in the README's order."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pandas as pd
import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning")


def fenced_blocks(text, language):
    """(line number, source) of each block fenced as `language`; an unclosed
    fence is an error."""
    blocks, opened = [], None
    for number, line in enumerate(text.splitlines(), start=1):
        match = FENCE.match(line)
        if opened is None:
            if match and match.group(2):
                opened = (number, match.group(1), match.group(2), [])
        elif match and not match.group(2):
            start, indent, kind, body = opened
            if kind == language:
                blocks.append((start, "\n".join(body)))
            opened = None
        else:
            indent = opened[1]
            opened[3].append(line[len(indent):] if line.startswith(indent) else line)
    if opened is not None:
        raise AssertionError(f"README.md: the block opened on line {opened[0]} is never closed")
    return blocks


def section(text, title):
    """The text of the `## title` section, up to the next section of that level."""
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:] if end < 0 else text[start:end]


BLOCKS = fenced_blocks(README.read_text(encoding="utf-8"), "python")


def test_the_readme_has_python_examples():
    # guards the extraction: a changed fence style would otherwise run nothing
    assert len(BLOCKS) >= 5


@pytest.fixture(scope="module")
def namespace(spark, tmp_path_factory):
    """One namespace for all blocks, run from a scratch folder so that relative
    paths in the examples never land in the checkout."""
    here = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("readme"))
    yield {"__name__": "readme_examples", "spark": spark}
    os.chdir(here)


@pytest.mark.parametrize("line, source", BLOCKS, ids=[f"line{line}" for line, _ in BLOCKS])
def test_readme_block_runs(namespace, line, source):
    code = compile("\n" * (line) + source, str(README), "exec")
    exec(code, namespace)


PG_START = 'eval "$(bash scripts/pg_test_server.sh start)"'


def own_table_scripts():
    """The bash blocks of "Evaluating your own table": the embedded-store recipe (the
    blocks before the PostgreSQL one, in the README's order) and the PostgreSQL block."""
    blocks = [source for _, source in
              fenced_blocks(section(README.read_text(encoding="utf-8"), "Evaluating your own table"), "bash")]
    [pg] = [i for i, source in enumerate(blocks) if source.startswith(PG_START + "\n")]
    return "\n".join(blocks[:pg]), blocks[pg]


def scratch_checkout(folder, venv=sys.prefix):
    """`folder` with the checkout's samples and scripts and a .venv (by default this interpreter's)."""
    folder.mkdir(exist_ok=True)
    (folder / ".venv").symlink_to(venv, target_is_directory=True)
    for shared in ("samples", "scripts"):
        (folder / shared).symlink_to(README.parent / shared, target_is_directory=True)
    return folder


@pytest.fixture(scope="module")
def recipe(tmp_path_factory):
    """The shell recipe of "Evaluating your own table", its blocks run in the README's
    order as one script (nothing is written for it beforehand), from a scratch folder that
    holds the checkout's samples and scripts and this interpreter's .venv, in a process of
    its own (the embedded catalog is a Derby database of that folder): (folder, run)."""
    folder = scratch_checkout(tmp_path_factory.mktemp("own_table"))
    script, _ = own_table_scripts()
    assert "credit_job.json" in script
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=folder,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    return folder, run


def test_own_table_recipe_runs(recipe):
    folder, run = recipe
    [part] = (folder / "out/credit/output.json").glob("part-*")
    assert json.loads(run.stdout.splitlines()[-1]) == json.loads(part.read_text())
    result = json.loads(part.read_text())["metrics_result"]
    records = pd.read_csv(README.parent / "samples/scored_records.csv")
    favourable, reference = records.label == 1, records.gender == "male"
    [gender, _] = result["fairness"]["statistical_parity_difference"]
    assert gender["gender"] == pytest.approx(favourable[~reference].mean() - favourable[reference].mean())
    shap = result["explainability"]["shap"]
    assert shap["global_explanation"]["total_records"] == len(records)
    job = json.loads((folder / "credit_job.json").read_text())
    settings = job["metric_configuration"]["explainability"]["metrics_configuration"]["shap"]
    assert len(shap["explanations"]) == settings["result_sample_size"]
    assert {e["record_id"] for e in shap["explanations"]} <= set(records.record_id)


def readme_session():
    """The README's own session set-up: the indented block that makes `spark`."""
    text = section(README.read_text(encoding="utf-8"), "Using kestrava from Python")
    lines = text[text.index("named `spark`"):].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("    "))
    end = next(i for i in range(start, len(lines)) if not lines[i].startswith("    "))
    return "\n".join(line[4:] for line in lines[start:end])


RUN_BLOCKS = """
import sys
sys.path.insert(0, sys.argv[1])
from test_readme import BLOCKS, README
namespace = {"__name__": "readme_examples", "spark": spark}
for line, source in BLOCKS:
    if line < int(sys.argv[2]):
        exec(compile("\\n" * line + source, str(README), "exec"), namespace)
print("ran", sum(line < int(sys.argv[2]) for line, _ in BLOCKS), "blocks")
"""


def test_python_blocks_run_after_the_recipe(recipe):
    """The Python blocks up to the end of "Evaluating your own table", with the
    README's own session, from the folder where the shell recipe ran (its
    spark-warehouse/credit.db/scored stands there)."""
    folder, _ = recipe
    text = README.read_text(encoding="utf-8")
    end = text[:text.index("\n## Source layout\n")].count("\n") + 1
    assert (folder / "spark-warehouse/credit.db/scored").is_dir()
    run = subprocess.run([sys.executable, "-c", readme_session() + RUN_BLOCKS, str(pathlib.Path(__file__).parent),
                          str(end)], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert re.search(r"^ran \d+ blocks$", run.stdout, re.M)


def test_postgres_recipe_runs_after_the_recipe(recipe):
    """The PostgreSQL block as written, with its own throwaway server (nothing
    installed), from the folder where the shell recipe ran."""
    from _pg_server import pg_settings
    pg_settings()  # skips where no PostgreSQL server can run
    folder, _ = recipe
    _, script = own_table_scripts()
    env = {k: v for k, v in os.environ.items() if not k.startswith("KV_PG_")}
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=folder, env=dict(env, KV_PG_NO_INSTALL="1"),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert "Final status: FINISHED" in run.stdout and "Result: succeeded" in run.stdout
    pg_result = json.loads(run.stdout.splitlines()[-1])["metrics_result"]
    [part] = (folder / "out/credit/output.json").glob("part-*")
    embedded = json.loads(part.read_text())["metrics_result"]
    for metric in ("statistical_parity_difference", "smoothed_empirical_differential_fairness"):
        assert [list(v) for v in pg_result["fairness"][metric]] == [list(v) for v in embedded["fairness"][metric]]
        for got, want in zip(pg_result["fairness"][metric], embedded["fairness"][metric]):
            assert got == pytest.approx(want)
    shap = pg_result["explainability"]["shap"]
    assert shap["global_explanation"]["total_records"] == embedded["explainability"]["shap"]["global_explanation"][
        "total_records"]
    assert len(shap["explanations"]) == len(embedded["explainability"]["shap"]["explanations"])


def running(pid):
    """True while the process runs (an exited one that is not reaped yet does not)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def test_postgres_recipe_stops_its_server_when_a_command_fails(tmp_path):
    """The PostgreSQL block as written, where its first command after the start fails (a
    .venv whose python exits 3): the block ends there, and its server and the folder
    with the credentials are gone."""
    from _pg_server import SCRIPT
    _, script = own_table_scripts()
    python = tmp_path / "failing_venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text('#!/bin/sh\necho "dir=$KV_PG_DIR"\necho "pid=$(head -n 1 "$KV_PG_DIR/data/postmaster.pid")"\n'
                      'exit 3\n')
    python.chmod(0o755)
    folder = scratch_checkout(tmp_path / "checkout", python.parent.parent)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KV_PG_")}
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=folder, env=dict(env, KV_PG_NO_INSTALL="1"),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    seen = dict(re.findall(r"^(dir|pid)=(.*)$", run.stdout, re.M))
    if not seen.get("dir"):
        pytest.skip(f"no PostgreSQL test server could start: {run.stderr.strip()[-1000:]}")
    try:
        assert run.returncode == 3, run.stdout[-4000:] + run.stderr[-4000:]
        assert seen["pid"].isdigit() and not running(seen["pid"])
        assert not pathlib.Path(seen["dir"]).exists()
    finally:
        if pathlib.Path(seen["dir"]).exists():
            subprocess.run(["bash", str(SCRIPT), "stop", seen["dir"]], capture_output=True)
