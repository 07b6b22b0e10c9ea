#!/usr/bin/env bash
# Holds the code to its layers: a file may include headers of its own folder
# and of the folders below it in the list, never of a folder above. The list
# is the one docs/architecture.md draws; this script also checks that the
# drawing names the same folders in the same order, so that neither drifts.
# Includes are by bare name ("query.h"), so each header is found by name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# From the bottom up.
layers=(include core settings dataaccess datasource audit menu auth modules admin gui units app)
# Suites, fuzzers and benchmarks stand on top of everything; the examples
# are built apart, against the installed development package.

declare -A rank home
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

status=0
# Every folder of C++ code is a layer or a known top.
for dir in $(git ls-files '*.cpp' '*.h' | xargs -n1 dirname | cut -d/ -f1 | sort -u); do
    case $dir in tests | fuzz | bench | examples) continue ;; esac
    if [ -z "${rank[$dir]+x}" ]; then
        echo "folder $dir/ holds C++ code but is no layer: add it to the list here and in docs/architecture.md"
        status=1
    fi
done

while read -r header; do
    name=${header##*/}
    if [ -n "${home[$name]+x}" ]; then
        echo "two headers named $name: ${home[$name]} and ${header%/*}; includes by name would be ambiguous"
        status=1
    fi
    home[$name]=${header%/*}
done < <(git ls-files '*.h' | grep -v '^\(tests\|fuzz\|bench\|examples\)/')

while read -r file; do
    dir=${file%%/*}
    [ -n "${rank[$dir]+x}" ] || continue
    while read -r included; do
        name=${included##*/}
        [ -n "${home[$name]+x}" ] || continue # Qt, the C library, generated forms
        target=${home[$name]%%/*}
        if [ "${rank[$target]}" -gt "${rank[$dir]}" ]; then
            echo "$file includes $included from $target/, a layer above $dir/"
            status=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.cpp' '*.h')

# unixODBC is the data access's alone: no other folder of the program
# includes its headers or calls it, so that every call goes through one
# place that gives it a deadline and classifies its failures. The suites and
# the benchmarks may, to look at a source from outside.
while read -r hit; do
    echo "$hit: unixODBC outside dataaccess/: go through TQuery or a function of dataaccess/"
    status=1
done < <(git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](sql|sqlext|sqltypes|sqlucode|odbcinst|odbc)\.h[>"]|\bSQL[A-Z][A-Za-z]*[[:space:]]*\(' \
    -- '*.cpp' '*.h' '*.c' ':!dataaccess/' ':!tests/' ':!bench/' ':!fuzz/' ':!examples/' ':!postgres/')

# The drawing: the first column of the layer table, bottom row first.
drawn=$(sed -n '/^## Layers/,/^## /s/^| `\([a-z]*\)\/`.*/\1/p' docs/architecture.md | tac | tr '\n' ' ')
if [ "$drawn" != "${layers[*]} " ]; then
    echo "docs/architecture.md draws the layers as: $drawn"
    echo "the code's list is:                       ${layers[*]}"
    status=1
fi

[ $status -eq 0 ] && echo "layers: ${#layers[@]} folders, no file includes a folder above its own"
exit $status
