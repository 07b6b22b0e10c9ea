#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and gives each a
# short, seeded run from its corpus in fuzz/corpus/. Any failure (a broken
# invariant, a crash, a sanitizer report, a leak, an input slower than the
# timeout) fails the run and leaves the input in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh            25 seconds a target (what CI runs)
#   scripts/fuzz.sh 3600       an hour a target
#
# Longer runs: give more seconds, and FUZZ_SEED=0 for a fresh random seed each
# time. Inputs found to reach new code are kept in build-fuzz/corpus/<target>
# and used again by the next run; copy the small, interesting ones into
# fuzz/corpus/<target>/ to keep them for everyone (or rewrite
# fuzz/make_corpus.py). To replay a failure:
#   build-fuzz/bin/fuzz_menubuild build-fuzz/artifacts/fuzz_menubuild-crash-...
# For several cores at once, run a target by hand with -fork=N.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-25}
seed=${FUZZ_SEED:-1}
targets=(fuzz_levels fuzz_menubuild)

"$root/scripts/deps.sh" --test
build=$root/build-fuzz
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"

mkdir -p "$build/artifacts"
passed=0 failed=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  log=$build/$target.log
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s, seed $seed"
  if (cd "$build" && "$build/bin/$target" -seed="$seed" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$corpus" "$root/fuzz/corpus/$target") >"$log" 2>&1; then
    passed=$((passed + 1))
    grep -E '^stat::number_of_executed_units|^Done' "$log" || true
  else
    failed=$((failed + 1))
    tail -n 40 "$log"
    echo "$target FAILED (whole log: $log)"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
