#!/usr/bin/env bash
# Creates or refreshes .venv at the checkout's root and installs the package
# into it. The native build folder (build/) is kept, so a rebuild only
# recompiles what changed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
py="$venv/bin/python"

if [ ! -x "$py" ]; then
  python3 -m venv "$venv"
fi

# pip here may warn about configured local index folders that do not exist
quiet_pip() { "$py" -m pip "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }

# dependencies: reinstalled only when the pinned lists change
stamp="$venv/.kestrava-requirements"
want=$(cat "$root/requirements/build.txt" "$root/requirements/runtime.txt" "$root/requirements/test.txt")
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  quiet_pip install --quiet -r "$root/requirements/build.txt" \
      -r "$root/requirements/runtime.txt" -r "$root/requirements/test.txt"
  printf '%s' "$want" > "$stamp"
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
quiet_pip install --quiet --no-build-isolation --no-deps "$root"
