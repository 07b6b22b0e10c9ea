#!/usr/bin/env bash
# Installs, builds and runs every test: the plain suite, the same suite built
# with AddressSanitizer and UndefinedBehaviorSanitizer, and short seeded fuzz
# runs, and builds the Debian package. Any failure stops it with a non-zero exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
"$root/scripts/build.sh"
# Two at a time: the server runs wait on servers much of the time, and the
# pooled runs have a cluster of their own (tests/CMakeLists.txt).
ctest --test-dir "$root/build" -j2 --output-on-failure --no-tests=error
# The Debian package, kept: build/dynform_*.deb (test_package checked a copy).
(cd "$root/build" && cpack -G DEB >/dev/null && ls "$root"/build/dynform_*.deb)
"$root/scripts/test-sanitized.sh"
"$root/scripts/fuzz.sh"
