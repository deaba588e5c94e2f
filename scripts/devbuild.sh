#!/usr/bin/env bash
# Development build into a private folder: BUILD_DIR/lib becomes an importable
# package tree (use with devtest.sh). Several developers can build at once,
# each in their own folder.
# usage: scripts/devbuild.sh BUILD_DIR [ninja targets...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: devbuild.sh BUILD_DIR [targets...]}
shift
py="$root/.venv/bin/python"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
ninja -C "$build" -k 0 "$@"
