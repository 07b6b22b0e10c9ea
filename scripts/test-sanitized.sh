#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (the "sanitize" preset) and runs every test there. Any report,
# a leak included, fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
cd "$root"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize

# Qt, unixODBC and the drivers are not instrumented: the few leaks of their
# own are suppressed in sanitizers/lsan.supp, each explained there; matching
# them needs whole stacks, hence the slow unwinder. Caller's options come last
# and win.
supp=$root/sanitizers
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# The replicated arrangement and the credentials' run through the pooler go
# through the same program code as the server runs kept here, against other
# server set-ups; most of their time is spent waiting on servers (a failover,
# the pooler's queue). test_people tries the server's own rules through
# libpq, none of our program's code; its hundreds of connections take eight
# times as long here. The plain suite runs them; here they would only add
# minutes to CI.
# Two at a time, as in the plain suite.
ctest --test-dir "$root/build-asan" -j2 --output-on-failure --no-tests=error \
    -E '^(replicated\.(setup|cleanup)|test_failover\.replicated(-pooled)?|test_credentials\.pgbouncer|test_people\.(postgres|pgbouncer))$'
