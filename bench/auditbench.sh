#!/usr/bin/env bash
# What the server's trail costs at size: EVENTS events (default ten million)
# made on the server itself with generate_series, over a year, among 1,000
# users, on a throwaway cluster of its own. Prints the table's and its
# indexes' size per million events, and how long `dynform-admin audit`
# (the real program, through an auditor's DSN) takes for one user since a
# time, for everything since a time, and a prune of the oldest month.
# Asserts nothing.
#
#   auditbench.sh BUILD_BIN [EVENTS]          (e.g. auditbench.sh build/bin 100000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: auditbench.sh BUILD_BIN [EVENTS]}
events=${2:-10000000}
case $events in ''|*[!0-9]*) echo "auditbench.sh: EVENTS must be a number" >&2; exit 2 ;; esac
bin=$(cd "$bin" && pwd)
. "$root/scripts/lib.sh"

work=$(mktemp -d /tmp/dynform-auditbench.XXXXXX)
chmod 755 "$work"
trap '"$root/postgres/cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
port=$(free_port)
"$root/postgres/cluster.sh" start "$work/pg" "$port" --odbcini "$work/odbc.ini" >/dev/null
quiet_odbc_drivers "$work/odbcsys"
export ODBCINI=$work/odbc.ini ODBCSYSINI=$work/odbcsys XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
sql() { pg_ask "$port" "$1"; }

# A year of events, oldest first as they would arrive: mostly starts, some
# sign-ins; user U0..U999, function F0..F199.
start=$(date +%s.%N)
sql "insert into dynform_audit.events (at, user_id, kind, function_id, client_addr, application_name)
     select now() - interval '365 days' + (i * (interval '365 days' / $events)),
            'U' || (i * 7919 % 1000),
            case when i % 10 = 0 then 'signin_granted' else 'function_started' end,
            case when i % 10 = 0 then null else 'F' || (i % 200) end,
            ('10.0.0.' || (i % 250 + 1))::inet, 'dynform'
     from generate_series(1::bigint, $events) i" >/dev/null
sql "vacuum analyze dynform_audit.events" >/dev/null
made=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')

table=$(sql "select pg_table_size('dynform_audit.events')")
indexes=$(sql "select pg_indexes_size('dynform_audit.events')")
echo "dynform_audit.events, $events events (made in $made s):"
awk -v t="$table" -v i="$indexes" -v n="$events" 'BEGIN {
    printf "  table %.0f MB, indexes %.0f MB: %.0f MB per million events (%.0f + %.0f)\n",
        t / 1048576, i / 1048576, (t + i) / 1048576 / (n / 1e6), t / 1048576 / (n / 1e6), i / 1048576 / (n / 1e6) }'

# The real program as an auditor runs it; the best of three runs (the first
# reads the pages from disk), wall time, output counted.
timed() { # timed LABEL ARGS...
    local label=$1 best= lines=0 i s e t
    shift
    for i in 1 2 3; do
        s=$(date +%s.%N)
        lines=$("$bin/dynform-admin" "$@" --dsn menu1-audit | wc -l)
        e=$(date +%s.%N)
        t=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }')
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    printf "  %-58s %7s s  (%d lines)\n" "$label" "$best" "$((lines - 1))"
}
since=$(date -d '7 days ago' +%F)
timed "audit --user U42 --since 7 days ago" audit --user U42 --since "$since"
timed "audit --user U42 (a whole year)" audit --user U42
timed "audit --since 1 day ago --kind signin_granted (every user)" audit --since 1d --kind signin_granted
echo "  plan of the first: $(sql "explain select * from dynform_audit.events where user_id = 'U42'
    and at >= now() - interval '7 days' order by at, id" | head -n 3 | tr -s ' ' | paste -sd ' ')"
s=$(date +%s.%N)
"$bin/dynform-admin" audit --dsn menu1-audit --prune-before "$(date -d '335 days ago' +%F)" 2>&1 | sed 's/^/  /'
printf "  the prune of the oldest month took %.1f s\n" "$(awk -v s="$s" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')"
