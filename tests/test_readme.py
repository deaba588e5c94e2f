"""The README's Python examples run as written: every block fenced ```python,
in order, in one shared namespace (a later block uses the session, frames and
models of the earlier ones), with the suite's local Spark session as `spark`.
The shell recipe of "Evaluating your own table" runs as written too."""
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


def test_own_table_recipe_runs(tmp_path):
    """The recipe's shell block, with its job file, from a scratch folder that
    holds the checkout's samples and this interpreter's .venv, in a process
    of its own (the embedded catalog is a Derby database of that folder)."""
    text = section(README.read_text(encoding="utf-8"), "Evaluating your own table")
    [(_, script)] = fenced_blocks(text, "bash")
    [(_, job)] = fenced_blocks(text, "json")
    assert "credit_job.json" in script
    (tmp_path / "credit_job.json").write_text(job)
    (tmp_path / ".venv").symlink_to(sys.prefix, target_is_directory=True)
    (tmp_path / "samples").symlink_to(README.parent / "samples", target_is_directory=True)

    run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=tmp_path,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]

    [part] = (tmp_path / "out/credit/output.json").glob("part-*")
    assert json.loads(run.stdout.splitlines()[-1]) == json.loads(part.read_text())
    result = json.loads(part.read_text())["metrics_result"]
    records = pd.read_csv(README.parent / "samples/scored_records.csv")
    favourable, reference = records.label == 1, records.gender == "male"
    [gender, _] = result["fairness"]["statistical_parity_difference"]
    assert gender["gender"] == pytest.approx(favourable[~reference].mean() - favourable[reference].mean())
    shap = result["explainability"]["shap"]
    assert shap["global_explanation"]["total_records"] == len(records)
    settings = json.loads(job)["metric_configuration"]["explainability"]["metrics_configuration"]["shap"]
    assert len(shap["explanations"]) == settings["result_sample_size"]
    assert {e["record_id"] for e in shap["explanations"]} <= set(records.record_id)
