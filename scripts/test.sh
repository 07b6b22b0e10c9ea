#!/usr/bin/env bash
# Installs, builds and runs every test: the plain suite, the same suite built
# with AddressSanitizer and UndefinedBehaviorSanitizer, and short seeded fuzz
# runs. Any failure stops it with a non-zero exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
"$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure --no-tests=error
"$root/scripts/test-sanitized.sh"
"$root/scripts/fuzz.sh"
