#!/usr/bin/env bash
# Runs pytest against a development build made by devbuild.sh.
# usage: scripts/devtest.sh BUILD_DIR [pytest args...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: devtest.sh BUILD_DIR [pytest args...]}
shift
cd "$root"
PYTHONPATH="$build/lib${PYTHONPATH:+:$PYTHONPATH}" exec "$root/.venv/bin/python" -m pytest "$@"
