#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and gives each a
# seeded run from its corpus in fuzz/corpus/. Any failure (a broken invariant,
# a crash, a sanitizer report, a leak, an input slower than the timeout)
# fails the run and leaves the input in build-fuzz/artifacts/. Each run ends
# with its coverage (cov: edges, ft: features) and its rates: inputs a second
# of wall time, and a second of CPU time (what the machine gave it).
#
#   scripts/fuzz.sh            what CI runs: 60 s for the level routines,
#                              120 s for the menu build, 30 s for the reader
#                              of a module file's metadata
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
seed=${FUZZ_SEED:-1}
# The menu build has far more paths than the level arithmetic, and keeps
# finding new ones for longer.
# A module file's metadata is a few small reads and one CBOR map.
declare -A seconds=([fuzz_levels]=${1:-60} [fuzz_menubuild]=${1:-120} [fuzz_pluginmetadata]=${1:-30})
targets=(fuzz_levels fuzz_menubuild fuzz_pluginmetadata)

"$root/scripts/deps.sh" --test
build=$root/build-fuzz
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"

# A smaller quarantine than AddressSanitizer's 256 MB: freed memory is still
# held back long enough to catch a use after free within an input, but each
# input no longer lands on fresh pages, which cost more than the input itself.
export ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

mkdir -p "$build/artifacts"
passed=0 failed=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  log=$build/$target.log
  mkdir -p "$corpus"
  echo "== $target: ${seconds[$target]}s, seed $seed"
  start=$(date +%s.%N)
  cpu_before=$(awk '{print $14 + $15 + $16 + $17}' /proc/$$/stat)
  if (cd "$build" && "$build/bin/$target" -seed="$seed" -max_total_time="${seconds[$target]}" -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$corpus" "$root/fuzz/corpus/$target") >"$log" 2>&1; then
    passed=$((passed + 1))
    ticks=$(( $(awk '{print $14 + $15 + $16 + $17}' /proc/$$/stat) - cpu_before ))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed 's/^/  /'
    awk -v runs="$runs" -v start="$start" -v end="$(date +%s.%N)" -v ticks="$ticks" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { cpu = ticks / hz
                 printf "  rate: %d inputs/s of wall time, %d inputs/s of CPU time (%d inputs)\n",
                        runs / (end - start), (cpu > 0 ? runs / cpu : 0), runs }'
  else
    failed=$((failed + 1))
    tail -n 40 "$log"
    echo "$target FAILED (whole log: $log)"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
