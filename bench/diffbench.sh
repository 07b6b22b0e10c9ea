#!/usr/bin/env bash
# What `dynform-admin diff` costs on the text tables: USERS users with 100
# rights each over a tree of ROWS rows (directories of 100), and a change
# touching 1 % of the rows (captions, seq, rights taken away). Prints the
# time and the peak memory of each size, so that their growth can be read
# against the data's; asserts nothing.
#
#   diffbench.sh BUILD_BIN [ROWS:USERS ...]     (default: 10000:100 100000:1000)
set -euo pipefail
bin=${1:?usage: diffbench.sh BUILD_BIN [ROWS:USERS ...]}
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000:100 100000:1000)

work=$(mktemp -d /tmp/dynform-diffbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config

echo "dynform-admin diff, a change touching 1 % of the rows (text tables):"
for size in "${sizes[@]}"; do
    rows=${size%:*} users=${size#*:}
    dir=$work/$rows old=$work/$rows/old new=$work/$rows/new
    mkdir -p "$old" "$new"
    awk -v rows="$rows" 'BEGIN {
        print "tree_id,tree_name,func_id,seq"
        for (d = 0; d < rows / 100; d++) {
            printf "D%d,Directory %d,,%d\n", d, d, d * 100
            for (e = 1; e < 100; e++) printf "D%d_E%d,Entry %d.%d,F%d_%d,%d\n", d, e, d, e, d, e, d * 100 + e
        } }' >"$old/tree.txt"
    awk -v rows="$rows" -v users="$users" 'BEGIN {
        print "user_id,func_id,permission"; dirs = rows / 100
        for (u = 0; u < users; u++) {
            for (e = 1; e < 100; e++) printf "U%d,F%d_%d,READ\n", u, u % dirs, e
            printf "U%d,F%d_1,WRITE\n", u, (u + 1) % dirs
        } }' >"$old/userfunc.txt"
    # 1 %: every 100th tree row renamed, every 100th (offset) row one seq later,
    # every 100th right taken away.
    awk -F, -v OFS=, 'NR > 1 && NR % 100 == 50 { $2 = $2 " (new)" }
                      NR > 1 && NR % 100 == 0 { $4 = $4 + 2 } { print }' "$old/tree.txt" >"$new/tree.txt"
    awk 'NR == 1 || NR % 100 != 0' "$old/userfunc.txt" >"$new/userfunc.txt"
    "$bin/dynform-datasource" "$old" "$old/tree.txt" "$old/userfunc.txt" >/dev/null
    rc=0
    ODBCINI=$old/odbc.ini /usr/bin/time -f "%e %U %S %M" -o "$dir/time" \
        "$bin/dynform-admin" diff "$new/tree.txt" "$new/userfunc.txt" >"$dir/diff.txt" 2>"$dir/err" || rc=$?
    [ "$rc" -le 1 ] || { cat "$dir/err" >&2; exit 1; }
    # (time writes a line of its own first when the command exits non-zero)
    read -r seconds user system kb < <(tail -n 1 "$dir/time")
    # CPU time beside the wall's: on a busy machine the wall time is the
    # machine's, the CPU time still the command's.
    printf "  %7d tree rows, %5d users: %6.2f s (CPU %.2f s), peak %6.1f MB  (%s)\n" "$rows" "$users" "$seconds" \
        "$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" \
        "$(grep -m1 'user(s) affected' "$dir/diff.txt")"
done
