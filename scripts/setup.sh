#!/usr/bin/env bash
# Creates or refreshes .venv at the checkout's root and installs the package
# into it. The native build folder (build/) is kept, so a rebuild only
# recompiles what changed. Each step says what it does as it starts.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
py="$venv/bin/python"

step() { printf '== setup: %s\n' "$*"; }

if [ ! -x "$py" ]; then
  step "creating the virtual environment .venv"
  python3 -m venv "$venv"
fi

# pip here may warn about configured local index folders that do not exist
quiet_pip() { "$py" -m pip "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }

# dependencies: reinstalled only when the pinned lists change
stamp="$venv/.kestrava-requirements"
want=$(cat "$root/requirements/build.txt" "$root/requirements/runtime.txt" "$root/requirements/test.txt")
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  step "installing the pinned dependencies (requirements/*.txt; about 1 to 2 minutes the first time)"
  quiet_pip install --quiet -r "$root/requirements/build.txt" \
      -r "$root/requirements/runtime.txt" -r "$root/requirements/test.txt"
  printf '%s' "$want" > "$stamp"
else
  step "dependencies up to date"
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
if compgen -G "$root/build/*/build.ninja" > /dev/null; then
  step "rebuilding the native modules on $CMAKE_BUILD_PARALLEL_LEVEL cores (only what changed) and installing kestrava"
else
  step "building the native modules on $CMAKE_BUILD_PARALLEL_LEVEL cores (the first build takes about 6 minutes on 2 cores, 1 on 15) and installing kestrava"
fi
quiet_pip install --quiet --no-build-isolation --no-deps "$root"
step "done: $py"
