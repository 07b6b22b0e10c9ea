#!/usr/bin/env bash
# The benchmark: sign-in to menu at scale against the data source's own floor
# (the same statements through the bare unixODBC API), on an indexed PostgreSQL
# source (1,000, 10,000 and 100,000 menu rows) and on the text tables (1,000
# and 10,000), one launch against its bare lookup, and start-up against a
# minimal Qt program. Prints every figure; asserts nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
"$root/scripts/build.sh" >/dev/null
bin=$root/build/bin

work=$(mktemp -d /tmp/dynform-bench.XXXXXX)
chmod 755 "$work" # the cluster below runs as the postgres user
xvfb=
cleanup() {
    "$root/postgres/cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=lib.sh
. "$root/scripts/lib.sh"
port=$(free_port)
"$root/postgres/cluster.sh" start "$work/pg" "$port" --odbcini "$work/pg.ini" >/dev/null

export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config
export QT_LOGGING_RULES='default.warning=false' # the offscreen platform's chatter
echo "dynform benchmark, $(date -u +%F), $(nproc) cores, $(uname -m)"
echo

for rows in 1000 10000 100000; do
    mkdir -p "$work/t$rows"
    "$bin/dynform-gentables" --rows "$rows" "$work/t$rows" >/dev/null
    "$root/postgres/load.sh" --host 127.0.0.1 --port "$port" --db menu1 --user postgres --no-diff \
        "$work/t$rows/tree.txt" "$work/t$rows/userfunc.txt" >/dev/null
    check=()
    [ "$rows" = 1000 ] && check=(--check)
    [ "$rows" != 1000 ] && check=(--whole-process)
    ODBCINI=$work/pg.ini "$bin/dynform-bench" --source postgres --rows "$rows" "${check[@]}"
    echo
done

# Typing into the find dialog over the largest of those menus.
"$bin/dynform-findbench" "$work/t100000"
echo

for rows in 1000 10000; do
    "$bin/dynform-datasource" "$work/t$rows" "$work/t$rows/tree.txt" "$work/t$rows/userfunc.txt"
    check=()
    [ "$rows" = 1000 ] && check=(--check)
    ODBCINI=$work/t$rows/odbc.ini "$bin/dynform-bench" --source text --rows "$rows" "${check[@]}"
    echo
done

# The data part of a sign-in on small tables, then the costs that must stay
# in proportion to the data (text tables, no index).
"$bin/dynform-signintiming" "$root/sampletables"
"$bin/dynform-scale"
echo
# What showing a change costs, at two sizes to read its growth.
"$root/bench/diffbench.sh" "$bin"
echo
# The server's audit trail at ten million events: its size and the auditor's reading.
"$root/bench/auditbench.sh" "$bin"
echo

# Start-up on a real (virtual) X display, watched from outside.
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1
echo "start-up, process start to first window mapped:"
DISPLAY=$display QT_QPA_PLATFORM=xcb "$bin/dynform-startup" "$bin/dynform" "$bin/dynform-labelwindow" "$bin/dynform-emptywindow"
echo

# Start-up with 100 screen module files in the program's module folder (their
# metadata read, none loaded) against the same program with none: two copies
# of the installed layout, each with its own module folder.
for layout in none hundred; do
    mkdir -p "$work/$layout/bin" "$work/$layout/share" "$work/$layout/lib/dynform/modules"
    cp "$bin/dynform" "$work/$layout/bin/"
    cp -r "$root/build/share/dynform" "$work/$layout/share/"
done
# A hundred modules, stripped as installed ones are: the test module with its
# class names made distinct in each copy (names of the same length, so the
# file stays whole), so that every one is read and used.
strip -o "$work/module.so" "$root/build/tests/modules/libgoodmodule.so"
for i in $(seq 1 100); do
    n=$(printf %04d "$i") m=$(printf %08d "$i")
    perl -0777 -pe "s/TMODOK/TK$n/g; s/TMODTHROWS/TT$m/g" "$work/module.so" \
        >"$work/hundred/lib/dynform/modules/libmodule$n.so"
done
chmod 755 "$work"/hundred/lib/dynform/modules/*.so
echo "start-up with 100 module files against none:"
DISPLAY=$display QT_QPA_PLATFORM=xcb "$bin/dynform-startup" "$work/hundred/bin/dynform" "$work/none/bin/dynform" \
    2>/dev/null | tee "$work/modules.txt"
# The cost of the modules, as the difference of the two medians.
awk '/ms \(median/ { median[++n] = $2 } END { if (n == 2) printf "100 module files cost %.1f ms of start-up\n", median[1] - median[2] }' \
    "$work/modules.txt"
