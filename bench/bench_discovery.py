"""Cost of one discover_group_metrics call after the first (tree walk plus
imports of already loaded plug-in modules and the locator lookup), against a
plain Python walk/import/lookup of the same tree in the same process."""
import fnmatch
import importlib
import os
import sys
import time
import types

import kestrava
from kestrava.common.utils import module_scout
from kestrava.core.measure_family import MeasureFamily
from tessaly.lookup import global_lookup

REPEAT = 200
CONFIGURATION = {"configuration": {"fairness": {}, "explainability": {}, "label_column": "y"}}


def plugin_modules(root):
    names = []
    for dirpath, _, files in os.walk(root):
        if os.path.basename(dirpath) != "impl":
            continue
        rel = os.path.relpath(dirpath, root).replace(os.sep, ".")
        for f in fnmatch.filter(files, "*.so"):
            names.append(f"kestrava.{rel}.{f.split('.')[0]}")
        for f in fnmatch.filter(files, "*.py"):
            if f != "__init__.py":
                names.append(f"kestrava.{rel}.{f[:-3]}")
    return names


def python_discovery(configuration):
    root = os.path.abspath(os.path.dirname(kestrava.__file__))
    for name in plugin_modules(root):
        importlib.import_module(name)
    evaluators = global_lookup.lookup_all(MeasureFamily)
    found = []
    for key in configuration["configuration"]:
        for ev in evaluators:
            if ev.get_measure_family_type() == key:
                found.append(ev)
                break
    return found


def timed(fn, repeat):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(repeat):
            fn(CONFIGURATION)
        best = min(best, (time.perf_counter() - start) / repeat)
    return best


def main():
    root = os.path.abspath(os.path.dirname(kestrava.__file__))
    names = plugin_modules(root)
    impl_dirs = sorted(os.path.relpath(d, root) for d, _, _ in os.walk(root) if os.path.basename(d) == "impl")
    directories = sum(1 for _ in os.walk(root))
    print(f"package root: {root} ({directories} directories)")
    print(f"plug-in folders: {len(impl_dirs)} ({', '.join(impl_dirs)}); module files in them: {len(names)}")

    # a module that cannot be loaded makes every discovery fail; stand in an
    # empty module for it so the rest of the tree is still measured
    broken = []
    for name in names:
        try:
            importlib.import_module(name)
        except Exception as exc:  # noqa: BLE001 - reported below
            broken.append((name, exc))
            sys.modules[name] = types.ModuleType(name)
    for name, exc in broken:
        print(f"NOTE: {name} does not load ({type(exc).__name__}: {exc}); an empty stand-in is used")

    start = time.perf_counter()
    groups = module_scout.discover_group_metrics(CONFIGURATION)
    print(f"first call (after the loads above): {(time.perf_counter() - start) * 1e3:.3f} ms; "
          f"groups found: {[g.get_measure_family_type() for g in groups]}")

    native = timed(module_scout.discover_group_metrics, REPEAT)
    baseline = timed(python_discovery, REPEAT)
    assert [type(g) for g in python_discovery(CONFIGURATION)] == [type(g) for g in groups]
    print(f"discover_group_metrics, later call: {native * 1e6:.1f} us")
    print(f"plain Python walk + import + lookup: {baseline * 1e6:.1f} us")
    print(f"ratio (Python / native): {baseline / native:.2f}x")


if __name__ == "__main__":
    main()
