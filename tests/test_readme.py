"""The README's Python examples run as written: every block fenced ```python,
in order, in one shared namespace (a later block uses the session, frames and
models of the earlier ones), with the suite's local Spark session as `spark`."""
import os
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning")


def python_blocks(text):
    """(line number, source) of each ```python block; an unclosed fence is an error."""
    blocks, opened = [], None
    for number, line in enumerate(text.splitlines(), start=1):
        match = FENCE.match(line)
        if opened is None:
            if match and match.group(2):
                opened = (number, match.group(1), match.group(2), [])
        elif match and not match.group(2):
            start, indent, language, body = opened
            if language == "python":
                blocks.append((start, "\n".join(body)))
            opened = None
        else:
            indent = opened[1]
            opened[3].append(line[len(indent):] if line.startswith(indent) else line)
    if opened is not None:
        raise AssertionError(f"README.md: the block opened on line {opened[0]} is never closed")
    return blocks


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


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
