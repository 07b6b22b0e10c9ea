# shellcheck shell=bash
# The failover run of scripts/loadtest.sh (sourced by it, with --failover;
# its cleanup stops everything started here). Needs: root, work, bin,
# desks, seconds, and the helpers of postgres/common.sh.

ensure_pkg postgresql-15-auto-failover pgbouncer
ha=$work/ha
# Sized for the people as loadtest.sh sizes its server: a connection each
# at the pooler the desks use, and room for them on the nodes.
"$root/postgres/replicated.sh" start "$ha" --odbcini "$work/nodes.ini" --connections $((desks + 100)) >/dev/null
if [ -n "$pooler" ]; then
    "$root/postgres/replicated.sh" pooler "$ha" --odbcini "$work/pooled.ini" --connections "$desks" >/dev/null
    through="through two PgBouncers, each sent by an HAProxy to the node taking writes"
else
    cp "$work/nodes.ini" "$work/pooled.ini"
    through="straight to the nodes"
fi
hosts=$(sed -n 's/^Servername=//p' "$work/nodes.ini" | head -n 1)
ports=$(sed -n 's/^pqopt=port=\([0-9,]*\) .*/\1/p' "$work/nodes.ini" | head -n 1)
# The loader, the credentials and the password changes go to whichever node
# takes writes, as an administrator's tools do (libpq, every node listed).
export PGTARGETSESSIONATTRS=read-write PGCONNECT_TIMEOUT=3
# The desks go through the poolers (or not); the monitor of backends to
# the nodes.
{ cat "$work/pooled.ini"; echo; awk '/^\[/ { keep = ($0 == "[menu1]") } keep' "$work/nodes.ini" |
    sed -e 's/^\[menu1\]$/[menu1direct]/' -e 's/^Database=menu1$/&\nUsername=postgres/'; } >"$work/pooled.dsn.ini"
quiet_odbc_drivers "$work/odbcsys"
export ODBCSYSINI=$work/odbcsys QT_LOGGING_RULES='default.warning=false'
ulimit -n 8192 2>/dev/null || true

mkdir "$work/a"
"$bin/dynform-loadtest" tables --users "$desks" --version a "$work/a"
# The load test's own tables: no change to show, as in the single-server test.
"$root/postgres/load.sh" --host "$hosts" --port "$ports" --db menu1 --user postgres --no-diff \
    "$work/a/tree.txt" "$work/a/userfunc.txt" >/dev/null
(umask 077 && head -c 24 /dev/urandom | base64 >"$work/password")
"$bin/dynform-loadtest" credentials --users "$desks" --password-file "$work/password" "$work/credentials.sql"
psql_nodes() { "${PSQL[@]}" -A -t -h "$hosts" -p "$ports" "$@"; }
psql_nodes -U postgres -d menu1 -f "$work/credentials.sql" >/dev/null

# Sign-ins arrive over at least 20 s, and the primary dies halfway through
# them: desks are signing in, and others clicking, when it goes.
rate=$(awk -v d="$desks" 'BEGIN { r = d / 20; if (r > 20) r = 20; printf "%.2f", r }')
kill_at=$(awk -v d="$desks" -v r="$rate" 'BEGIN { printf "%.1f", (d - 1) / r / 2 }')
printf '#!/bin/sh\nexec "%s" kill-primary "%s"\n' "$root/postgres/replicated.sh" "$ha" >"$work/kill.sh"
chmod +x "$work/kill.sh"

# An administrator setting one person's password five times a second, each
# a SCRAM verifier whose salt is the change's number (its keys are random:
# nobody signs in with it); a change counts as acknowledged when its
# statement returned success. Each try is bounded (timeout), so a change
# caught by the kill just fails.
keys="$(head -c 32 /dev/urandom | base64):$(head -c 32 /dev/urandom | base64)"
: >"$work/acked"
(
    n=0
    while [ ! -e "$work/stop-writer" ]; do
        n=$((n + 1))
        # shellcheck disable=SC2059 # the format is the salt's bytes
        salt=$(printf "$(printf '%032x' "$n" | sed 's/../\\x&/g')" | base64)
        timeout 10 "${PSQL[@]}" -A -t -h "$hosts" -p "$ports" -U menu_admin -d menu1 \
            -c "select dynform_auth.set_person_password('FAILOVERCHECK', 'SCRAM-SHA-256\$4096:$salt\$$keys', false)" \
            >/dev/null 2>&1 && echo "$n" >>"$work/acked"
        sleep 0.2
    done
) &
writer=$!

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
mem=$(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo)
echo "dynform failover load test, $(date -u '+%F %H:%M UTC'), $(nproc) cores ($cpu), $mem, $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "PostgreSQL $("$PGBIN/postgres" --version | awk '{print $3}') x 3 (a primary, two standbys, synchronous to one), pg_auto_failover $(pg_autoctl version 2>/dev/null | sed -n 's/^pg_autoctl version //p' | head -n 1), PgBouncer $(pgbouncer --version | head -n 1 | awk '{print $2}'); desks $through; $desks desks, sign-ins at $rate/s, primary killed at $kill_at s"
echo
ODBCINI=$work/pooled.dsn.ini "$bin/dynform-loadtest" run --label "failover, $through" \
    --desks "$desks" --rate "$rate" --think 10 --duration "$seconds" --monitor-dsn menu1direct \
    --password-file "$work/password" --kill-at "$kill_at" --kill-command "$work/kill.sh"

touch "$work/stop-writer"
wait "$writer" || true
writer=
# What the new primary holds against what the administrator was told.
"$root/postgres/replicated.sh" wait-primary "$ha" 120 >/dev/null
last=$(tail -n 1 "$work/acked")
held=$(psql_nodes -U postgres -d menu1 -c "select encode(decode(split_part(split_part(rolpassword, ':', 2), '\$', 1), 'base64'), 'hex') from pg_authid where rolname = 'FAILOVERCHECK'")
held=$((16#${held:-0}))
echo "  password changes acknowledged: $(wc -l <"$work/acked"), the last no. ${last:-none}; the new primary holds no. $held"
# Changes were made one at a time: every acknowledged one after the number
# held is lost.
echo "  acknowledged password changes lost: $(awk -v held="$held" '$1 > held' "$work/acked" | wc -l)"
exit 0
