#!/usr/bin/env bash
# Sets up .venv (see setup.sh) and runs the test suite on local Spark.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cd "$root"
exec "$root/.venv/bin/python" -m pytest "$root/tests" "$@"
