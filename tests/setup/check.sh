#!/usr/bin/env bash
# postgres/setup.sh as an operator runs it, on a throwaway server of its own
# (cluster.sh start sets every test server up with it): a second run changes
# nothing and says so; scripts changed after their migration was applied,
# and a database newer than the scripts, are refused with nothing changed;
# the server's files it writes stay inside the directory named.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../postgres/common.sh
. "$root/postgres/common.sh"
work=$(mktemp -d /tmp/dynform-setup.XXXXXX)
chmod 755 "$work" # the server runs as the postgres user
trap '"$root/postgres/cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

port=$(free_port)
"$root/postgres/cluster.sh" start "$work/pg" "$port" >/dev/null
args=(--host 127.0.0.1 --port "$port" --user postgres --admin menu_admin --auditor menu_auditor)
# Everything setup.sh makes: the roles and their settings, the objects of
# menu1 with their grants, and the record of migrations. (The dumps'
# \restrict lines carry a key of their own each time.)
state() {
    "$PGBIN/pg_dumpall" -h 127.0.0.1 -p "$port" -U postgres --roles-only --no-role-passwords 2>/dev/null |
        grep -v -e '^--' -e '^\\restrict ' -e '^\\unrestrict '
    "$PGBIN/pg_dump" -h 127.0.0.1 -p "$port" -U postgres -s menu1 | grep -v -e '^--' -e '^\\restrict ' -e '^\\unrestrict '
    "$PGBIN/psql" -X -A -t -h 127.0.0.1 -p "$port" -U postgres -d menu1 \
        -c 'select version, name, checksum, applied_at from dynform_meta.migrations order by version' \
        -c "select datname, datacl from pg_database order by datname"
}
before=$(state)
grep -q '^1|people|[0-9a-f]\{64\}|' <<<"$before" || fail "menu1 has no record of migration 1: $before"

# A second run: every step found done, nothing changed.
out=$("$root/postgres/setup.sh" "${args[@]}" 2>&1) || fail "a second run failed: $out"
steps=$(sed -n '/^$/q;p' <<<"$out")
if grep -v -e ': there already$' -e '^migrations: menu1 has all [0-9]*, nothing to apply$' <<<"$steps" | grep -q .; then
    fail "a second run did something: $steps"
fi
[ "$(state)" = "$before" ] || fail "a second run changed the server: $(diff <(echo "$before") <(state) | head -20)"

# Scripts changed after their migration was applied: refused, in words,
# and nothing of the server changes.
cp -r "$root/postgres" "$work/scripts"
echo "-- changed after it was applied" >>"$work/scripts/people.sql"
if out=$("$work/scripts/setup.sh" "${args[@]}" 2>&1); then
    fail "scripts changed since their migration were run: $out"
fi
grep -q "migration 1 (people) was applied to menu1 on .* these scripts were changed after it was applied" <<<"$out" ||
    fail "a changed migration's words: $out"
[ "$(state)" = "$before" ] || fail "a refused run changed the server"

# A database newer than the scripts: refused, nothing applied.
"$PGBIN/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d menu1 \
    -c "insert into dynform_meta.migrations (version, name, checksum) values (2, 'next', 'x')"
if out=$("$root/postgres/setup.sh" "${args[@]}" 2>&1); then
    fail "a database newer than the scripts was set up: $out"
fi
grep -q "menu1 holds migration 2 (next, applied .*), newer than these scripts (up to 1)" <<<"$out" ||
    fail "a newer database's words: $out"
"$PGBIN/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d menu1 -c "delete from dynform_meta.migrations where version = 2"

# The server's files go into the directory named and nowhere else: a link
# planted there in place of one of them is replaced, its target untouched.
mkdir "$work/config"
echo "kept" >"$work/outside"
ln -s "$work/outside" "$work/config/pgbouncer.ini"
"$root/postgres/setup.sh" "${args[@]}" --write-config "$work/config" >/dev/null ||
    fail "--write-config failed"
[ "$(cat "$work/outside")" = kept ] || fail "--write-config wrote through a link out of its directory"
[ -f "$work/config/pgbouncer.ini" ] && [ ! -L "$work/config/pgbouncer.ini" ] || fail "pgbouncer.ini not written"
grep -q "^menu1 = host=$work/pg port=$port dbname=menu1$" "$work/config/pgbouncer.ini" ||
    fail "the pooler's file names another server: $(grep '^menu1 =' "$work/config/pgbouncer.ini")"
grep -q '^hostssl menu1    menu_admin,menu_auditor ' "$work/config/pg_hba.dynform.conf" ||
    fail "pg_hba.conf lines without the administrators: $(cat "$work/config/pg_hba.dynform.conf")"

[ "$failures" = 0 ] && echo "setup.sh: every check passed"
exit "$((failures > 0))"
