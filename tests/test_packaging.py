"""The package's runtime dependencies are ranges that admit the locked
versions: from the version tested here up to below the next major version
(below the next minor one while a package is at 0.x)."""
import pathlib
import tomllib

from packaging.requirements import Requirement
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parents[1]


def locked():
    pins = {}
    for line in (ROOT / "requirements" / "runtime.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, version = line.split("==")
            pins[name.strip().lower()] = Version(version.strip())
    return pins


def test_runtime_dependencies_are_ranges_from_the_locked_versions():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    pins = locked()
    names = []
    for text in project["dependencies"]:
        req = Requirement(text)
        name = req.name.lower()
        names.append(name)
        bounds = {s.operator: Version(s.version) for s in req.specifier}
        assert sorted(bounds) == ["<", ">="], text
        assert bounds[">="] == pins[name], f"{text}: the lock files test {pins[name]}"
        low = bounds[">="]
        upper = Version(f"0.{low.minor + 1}") if low.major == 0 else Version(f"{low.major + 1}")
        assert bounds["<"] == upper, text
        assert pins[name] in req.specifier
    assert len(names) == len(set(names))
