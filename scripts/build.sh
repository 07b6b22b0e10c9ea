#!/usr/bin/env bash
# Configures and builds into build/ (or the directory given): build/bin/dynform.
# DYNFORM_TESTS=OFF builds only what running needs: no tests, no benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDYNFORM_TESTS="${DYNFORM_TESTS:-ON}" "$@" >/dev/null
cmake --build "$build"
