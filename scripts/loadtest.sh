#!/usr/bin/env bash
# The load test: a thousand simulated desks against one PostgreSQL server on
# this machine, through PgBouncer and straight to the server, with and
# without reloads of the tables, and a step-up of the click rate. Installs
# what it needs, starts its own server and pooler on loopback, prints every
# figure, and stops everything it started. Asserts nothing.
#
#   scripts/loadtest.sh [--desks N] [--seconds S] [--quick] [--failover [--no-pooler]]
#
# --quick: 100 desks for 10 s per run, to see that it all works.
# --failover: instead of those runs, one run through a replicated server (a
#   primary, two standbys and pg_auto_failover; two PgBouncers, each with an
#   HAProxy that sends it to the node taking writes: postgres/replicated.sh),
#   whose primary is killed (SIGKILL to its keeper and server) halfway
#   through the sign-ins, while an administrator changes a password five
#   times a second; prints what failed during the switch, when sign-ins
#   worked again, wrong menus, and acknowledged password changes lost. --no-pooler: the desks' DSN names
#   the nodes themselves (no more desks than a server takes connections).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
desks=1000 seconds=60 phase=20 failover= pooler=1
while [ $# -gt 0 ]; do
    case $1 in
        --failover) failover=1; shift ;;
        --no-pooler) pooler=; shift ;;
        --desks) desks=${2:?}; shift 2 ;;
        --seconds) seconds=${2:?}; shift 2 ;;
        --quick) desks=100 seconds=10 phase=5; shift ;;
        *) echo "usage: loadtest.sh [--desks N] [--seconds S] [--quick] [--failover [--no-pooler]]" >&2; exit 2 ;;
    esac
done
case $desks$seconds in *[!0-9]*) echo "loadtest.sh: --desks and --seconds take whole numbers" >&2; exit 2 ;; esac

"$root/scripts/deps.sh" --test
# shellcheck source=../postgres/common.sh
. "$root/postgres/common.sh"
ensure_pkg pgbouncer
"$root/scripts/build.sh" >/dev/null
bin=$root/build/bin

# The server module that bounds guessing, built with the rest: a server of
# the project's loads it, and it records the sign-ins in the trail.
export DYNFORM_GUARD_DIR=$root/build/guard
work=$(mktemp -d /tmp/dynform-loadtest.XXXXXX)
chmod 755 "$work" # the server and the pooler run as the postgres user
cleanup() {
    [ -z "${writer-}" ] || kill "$writer" 2>/dev/null || true
    "$root/postgres/cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
    "$root/postgres/replicated.sh" stop "$work/ha" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
[ -z "$failover" ] || . "$root/scripts/loadtest-failover.sh"

# A server connection is one person's: the pooler may keep one for each
# person (an idle one goes to whoever needs it next), and the server takes
# those besides a hundred of its own (the monitor's, the runs straight to
# it). Fewer, and most clicks wait for a new backend (docs/server.md,
# the load test).
port=$(free_port)
"$root/postgres/cluster.sh" start "$work/pg" "$port" --odbcini "$work/direct.ini" --connections $((desks + 100)) >/dev/null
pooled=$(free_port)
"$root/postgres/cluster.sh" pooler "$work/pg" "$pooled" --odbcini "$work/pooled.ini" --connections "$desks" >/dev/null
# Each file: menu1 (what the desks use) and menu1direct (the monitor's, to
# the server itself, as its superuser, who sees every backend).
for f in direct pooled; do
    { cat "$work/$f.ini"; echo; awk '/^\[/ { keep = ($0 == "[menu1]") } keep' "$work/direct.ini" |
        sed -e 's/^\[menu1\]$/[menu1direct]/' -e 's/^Database=menu1$/&\nUsername=postgres/'; } >"$work/$f.dsn.ini"
done
quiet_odbc_drivers "$work/odbcsys"
export ODBCSYSINI=$work/odbcsys QT_LOGGING_RULES='default.warning=false'
# Two thousand connections at once (one per desk, and the pooler's).
ulimit -n 8192 2>/dev/null || true

for v in a b; do
    mkdir "$work/$v"
    "$bin/dynform-loadtest" tables --users "$desks" --version "$v" "$work/$v"
done
cat >"$work/reload.sh" <<SH
#!/bin/sh
exec "$root/postgres/load.sh" --host 127.0.0.1 --port $port --db menu1 --user postgres --no-diff "$work/\$1/tree.txt" "$work/\$1/userfunc.txt"
SH
chmod +x "$work/reload.sh"
"$work/reload.sh" a
# Every desk's user gets one throwaway password, made here and gone with
# $work; each sign-in checks it against the server's credentials.
(umask 077 && head -c 24 /dev/urandom | base64 >"$work/password")
"$bin/dynform-loadtest" credentials --users "$desks" --password-file "$work/password" "$work/credentials.sql"
pg_psql "$port" -f "$work/credentials.sql" >/dev/null

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
mem=$(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo)
echo "dynform load test, $(date -u '+%F %H:%M UTC'), $(nproc) cores ($cpu), $mem, $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "PostgreSQL $("$PGBIN/postgres" --version | awk '{print $3}') (max_connections $(pg_ask "$port" 'show max_connections')), PgBouncer $(pgbouncer --version | head -n 1 | awk '{print $2}') (pool $(sed -n 's/^default_pool_size = //p' "$root/postgres/pgbouncer.ini") + reserve $(sed -n 's/^reserve_pool_size = //p' "$root/postgres/pgbouncer.ini") a person, max_db_connections $desks), $desks desks with a menu of 40 entries each"
echo

trail() { pg_ask "$port" "$1"; }
run() { # run DSN_FILE LABEL OPTIONS...
    local ini=$1 label=$2
    shift 2
    # Each run starts with an empty trail; what the server holds after it is
    # counted against what the desks did (dynform-loadtest's own line).
    # and every person may append as much as at a sign-in of their own (the
    # lone desk's person clicks hundreds of times in every run).
    trail 'truncate dynform_audit.events, dynform_auth.recorded_launches' >/dev/null
    ODBCINI=$work/$ini.dsn.ini "$bin/dynform-loadtest" run --label "$label" --desks "$desks" --rate 20 \
        --monitor-dsn menu1direct --password-file "$work/password" "$@"
    echo "  trail on the server: $(trail "select count(*) from dynform_audit.events where kind in
        ('signin_granted', 'function_started', 'start_refused')") events of sign-ins and clicks"
    echo
}
run pooled "through PgBouncer" --think 10 --duration "$seconds"
run pooled "through PgBouncer, without recording the starts" --think 10 --duration "$seconds" --no-trail
run direct "straight to the server (no pooler)" --think 10 --duration "$seconds"
run pooled "through PgBouncer, reloading every 5 s" --think 10 --duration "$seconds" \
    --reload-every 5 --reload-command "$work/reload.sh"
run pooled "through PgBouncer, stepping up the click rate" --think 10 --step-up 8 --phase "$phase" |
    tee "$work/stepup.txt"

# The click's own statement (a right check and its start, one statement)
# through the same pooler, as fast as pgbench sends it: four people at once
# (a pool is a person's), each statement a launch of its own. What a person
# may append within a window is counted over none for it (as for a person
# with few events, whose count reads few rows), and set back after.
best=$(sed -n 's/.*highest click rate before saturation.*: \([0-9.]*\) clicks\/s$/\1/p' "$work/stepup.txt")
(umask 077 && printf '127.0.0.1:%s:menu1:*:%s\n' "$pooled" "$(head -n 1 "$work/password")" >"$work/pgpass")
trail "update dynform_auth.settings set value = 0 where name = 'trail_window_seconds'" >/dev/null
for i in 1 2 3 4; do
    user=$(printf 'U%04d' "$i")
    func=$(grep "^$user," "$work/a/userfunc.txt" | head -n 1 | cut -d, -f2)
    cat >"$work/click$i.sql" <<SQL
select r.permission, coalesce(r.present, 0) as present, dynform_auth.record_start(gen_random_uuid(), '$func', case when r.present is null then 'refused' else 'started' end) as answer from (select 1) as one left join lateral (select q.permission, 1 as present from (select permission from public."userfunc.txt" where user_id = '$user' and func_id = '$func') as q limit 1) as r on true;
SQL
    PGPASSFILE=$work/pgpass PGOPTIONS='' "$PGBIN/pgbench" -n -f "$work/click$i.sql" -c 4 -j 1 -T 15 \
        -h 127.0.0.1 -p "$pooled" -U "$user" menu1 >"$work/pgbench$i.txt" 2>&1 &
done
wait
trail "update dynform_auth.settings set value = 300 where name = 'trail_window_seconds'" >/dev/null
tps=$(cat "$work"/pgbench?.txt | sed -n 's/^tps = \([0-9.]*\) .*/\1/p' | awk '{ t += $1 } END { printf "%.1f", t }')
errs=$(cat "$work"/pgbench?.txt | sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' | awk '{ t += $1 } END { print t + 0 }')
echo "== the click's own statement by pgbench through the same pooler: 4 people x 4 connections, 15 s"
echo "  $tps statements/s, $errs failed; the desks' highest click rate before saturation: ${best:-none} clicks/s," \
    "$(awk -v b="${best:-0}" -v t="$tps" 'BEGIN { if (t > 0) printf "%.2f", b / t; else print "n/a" }') of pgbench's"
grep -h "^pgbench: error" "$work"/pgbench?.txt | head -n 3 | sed 's/^/  /' || true
