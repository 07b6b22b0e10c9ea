#!/usr/bin/env bash
# postgres/setup.sh as an operator runs it, on throwaway servers of its own
# (cluster.sh start sets every test server up with it): a second run changes
# nothing and says so; a released migration whose files changed, a
# migration changed after it was applied, and a database newer than the
# scripts are refused with nothing changed, while the files applied on
# every run may change freely; the loader fills menu1 unless told another,
# and refuses a table whose columns were changed by hand, changing nothing;
# the server's files it writes stay inside the directory named; a server
# that refuses us is said to have refused, in its words; the guide's DROP
# DATABASE menu1 works with the server module's worker connected. A server
# set up by the version that released migration 1 (version1/: its setup.sh
# and migration as they stood, over the files kept as released) needs
# nothing, and ends with the very objects of a server set up now. Then the
# upgrade: a server set up as the version before recorded versions set one
# up (previous/: its scripts as they stood), with rows in every table, is
# brought over by setup.sh, keeps its tree, rights and trail, and its
# people, given initial passwords, sign in and click on the record. Last,
# on a cluster of Debian's own (pg_createcluster): another application's
# menu1 is left whole unless the operator says --take-over, and the
# pg_hba.conf lines setup.sh writes, put above Debian's, refuse a person
# over TCP without TLS (IPv4 and IPv6) and let them in by TLS.
#   check.sh BINDIR   (where dynform-admin is)
set -euo pipefail
bin=$(cd "${1:?usage: check.sh BINDIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../postgres/common.sh
. "$root/postgres/common.sh"
work=$(mktemp -d /tmp/dynform-setup.XXXXXX)
chmod 755 "$work" # the server runs as the postgres user
debian=dynform-setup-$$
trap 'debian_cluster_drop "$debian"
      "$root/postgres/cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
      "$root/postgres/cluster.sh" stop "$work/v1" >/dev/null 2>&1 || true
      "$root/postgres/cluster.sh" stop "$work/old" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

port=$(free_port)
"$root/postgres/cluster.sh" start "$work/pg" "$port" >/dev/null
args=(--host 127.0.0.1 --port "$port" --user postgres --admin menu_admin --auditor menu_auditor --owner menu_admin)
# Everything setup.sh makes: the roles and their settings, the objects of
# menu1 with their grants, and the record of migrations. (The dumps'
# \restrict lines carry a key of their own each time.)
undump() { grep -v -e '^--' -e '^\\restrict ' -e '^\\unrestrict '; }
state() {
    "$PGBIN/pg_dumpall" -h 127.0.0.1 -p "$port" -U postgres --roles-only --no-role-passwords 2>/dev/null | undump
    "$PGBIN/pg_dump" -h 127.0.0.1 -p "$port" -U postgres -s menu1 | undump
    pg_psql "$port" -A -t -c 'select version, name, checksum, applied_at from dynform_meta.migrations order by version' \
        -c "select datname, datacl from pg_database order by datname"
}
# cluster.sh set the server up without --owner: this run gives menu_admin
# the tables, the next one must find everything done.
out=$("$root/postgres/setup.sh" "${args[@]}" 2>&1) || fail "setup.sh with --owner failed: $out"
grep -q "^tables' owner menu_admin: owns menu1 and its two tables$" <<<"$out" || fail "--owner: $out"
before=$(state)
grep -q '^1|people|[0-9a-f]\{64\}|' <<<"$before" || fail "menu1 has no record of migration 1: $before"
# What a server set up now holds, but for the record of when.
objects() {
    "$PGBIN/pg_dumpall" -h 127.0.0.1 -p "$1" -U postgres --roles-only --no-role-passwords 2>/dev/null | undump
    "$PGBIN/pg_dump" -h 127.0.0.1 -p "$1" -U postgres -s menu1 | undump
}
fresh=$(objects "$port")

# A second run: every step found done, nothing changed.
out=$("$root/postgres/setup.sh" "${args[@]}" 2>&1) || fail "a second run failed: $out"
steps=$(sed -n '/^$/q;p' <<<"$out")
# (Without the server module, each run says again that it is missing.)
if grep -v -e ': there already$' -e '^migrations: menu1 has all [0-9]*, nothing to apply$' \
    -e '^functions and grants (audit.sql, people.sql): applied$' \
    -e 'WARNING:  the server module dynform_guard is not loaded' -e '^HINT:  Add dynform_guard ' <<<"$steps" | grep -q .; then
    fail "a second run did something: $steps"
fi
[ "$(state)" = "$before" ] || fail "a second run changed the server: $(diff <(echo "$before") <(state) | head -20)"

# The loader without --db loads menu1, not a database named after the user.
unset PGDATABASE
"$root/postgres/load.sh" --host 127.0.0.1 --port "$port" --user postgres --no-diff \
    "$root/sampletables/tree.txt" "$root/sampletables/userfunc.txt" >/dev/null 2>&1 || fail "load.sh without --db failed"
[ "$(pg_ask "$port" 'select count(*) > 0 from "tree.txt"')" = t ] &&
    [ "$(pg_ask "$port" "select to_regclass('\"tree.txt\"') is null" -d postgres)" = t ] ||
    fail "load.sh without --db loaded another database than menu1"
[ "$(state)" = "$before" ] || fail "a load changed more than the tables' rows"
# A table whose columns were changed by hand (one added and filled, one
# renamed) is refused by the loader, its columns named, and nothing is
# changed: the table keeps its rows and the added column its values.
tables() { pg_ask "$port" 'select md5(string_agg(t::text, $$ $$ order by t::text)) from "tree.txt" t' \
    -c 'select md5(string_agg(r::text, $$ $$ order by r::text)) from "userfunc.txt" r'; }
for change in "tree.txt|note text|ADD COLUMN note text|UPDATE \"tree.txt\" SET note = 'kept'|DROP COLUMN note" \
    'userfunc.txt|perm text not null|RENAME COLUMN permission TO perm|select 1|RENAME COLUMN perm TO permission'; do
    IFS='|' read -r table column alter fill undo <<<"$change"
    pg_psql "$port" -c "ALTER TABLE \"$table\" $alter" -c "$fill" >/dev/null
    held=$(tables)
    if out=$("$root/postgres/load.sh" --host 127.0.0.1 --port "$port" --user postgres --no-diff \
        "$root/sampletables/tree.txt" "$root/sampletables/userfunc.txt" 2>&1); then
        fail "load.sh took \"$table\" with a column $column: $out"
    fi
    grep -q "table \"$table\" has the columns (.*$column.*); dynform's are (" <<<"$out" &&
        grep -q 'nothing was loaded, nothing was changed' <<<"$out" || fail "load.sh over \"$table\" with $column: $out"
    [ "$(tables)" = "$held" ] || fail "a refused load changed \"$table\""
    pg_psql "$port" -c "ALTER TABLE \"$table\" $undo" >/dev/null 2>&1 || fail "\"$table\" lost its $column"
done
[ "$(state)" = "$before" ] || fail "the loader's refusals changed the server"

# The tables go to an administrator only: an auditor who loaded them would
# read every right.
if out=$("$root/postgres/setup.sh" "${args[@]}" --owner menu_auditor 2>&1); then
    fail "an auditor was given the tables: $out"
fi
grep -q -- '--owner names one of the --admin roles: menu_auditor' <<<"$out" || fail "an auditor as owner: $out"
[ "$(state)" = "$before" ] || fail "a refused owner changed the server"

# A released migration's files, any of them, changed: refused, in words,
# before anything is done.
released=(migrations/0001-people.sql migrations/0001-people/schema.sql migrations/0001-people/audit.sql
    migrations/0001-people/people.sql)
for file in "${released[@]}"; do
    rm -rf "$work/scripts"
    cp -r "$root/postgres" "$work/scripts"
    echo "-- changed after its release" >>"$work/scripts/$file"
    if out=$("$work/scripts/setup.sh" "${args[@]}" 2>&1); then
        fail "a release whose $file changed was run: $out"
    fi
    grep -q "^setup.sh: migration 1 (people) was released with checksum [0-9a-f]\{64\}, .* a released migration never changes" \
        <<<"$out" && ! grep -q '^database menu1' <<<"$out" || fail "$file changed after its release: $out"
done
[ "$(state)" = "$before" ] || fail "a refused release changed the server"

# The files applied on every run are no migration's: a comment added to
# them changes no checksum.
rm -rf "$work/scripts"
cp -r "$root/postgres" "$work/scripts"
echo "-- a comment of the next version" | tee -a "$work/scripts/audit.sql" >>"$work/scripts/people.sql"
out=$("$work/scripts/setup.sh" "${args[@]}" 2>&1) || fail "a comment in audit.sql and people.sql refused: $out"
grep -q '^migrations: menu1 has all 1, nothing to apply$' <<<"$out" || fail "a comment made a migration: $out"
[ "$(state)" = "$before" ] || fail "a comment changed the server"

# A migration not yet released, applied, then changed: refused, in words,
# and nothing of the server changes.
echo 'select 1;' >"$work/scripts/migrations/0002-next.sql"
out=$("$work/scripts/setup.sh" "${args[@]}" 2>&1) || fail "migration 2 failed: $out"
grep -q '^migration 2 (next): applied$' <<<"$out" || fail "migration 2 not applied: $out"
echo "-- changed after it was applied" >>"$work/scripts/migrations/0002-next.sql"
applied=$(state)
if out=$("$work/scripts/setup.sh" "${args[@]}" 2>&1); then
    fail "scripts changed since their migration were run: $out"
fi
grep -q "migration 2 (next) was applied to menu1 on .* these scripts were changed after it was applied" <<<"$out" ||
    fail "a changed migration's words: $out"
[ "$(state)" = "$applied" ] || fail "a refused run changed the server"
pg_psql "$port" -c "delete from dynform_meta.migrations where version = 2"
[ "$(state)" = "$before" ] || fail "migration 2 left more than its record"

# A database newer than the scripts: refused, nothing applied.
pg_psql "$port" -c "insert into dynform_meta.migrations (version, name, checksum) values (2, 'next', 'x')"
if out=$("$root/postgres/setup.sh" "${args[@]}" 2>&1); then
    fail "a database newer than the scripts was set up: $out"
fi
grep -q "menu1 holds migration 2 (next, applied .*), newer than these scripts (up to 1)" <<<"$out" ||
    fail "a newer database's words: $out"
pg_psql "$port" -c "delete from dynform_meta.migrations where version = 2"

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
# The server's own certificate, not a path it does not have: the restart the
# guide asks for would not come up.
grep -qxF "ssl_cert_file = '$work/pg/tls/server.crt'" "$work/config/postgresql.dynform.conf" ||
    fail "postgresql.conf lines without the server's certificate: $(grep ssl_ "$work/config/postgresql.dynform.conf")"
[ ! -e "$work/config/haproxy.cfg" ] || fail "a router's file for a server without standbys"
! grep -q '^server_tls_\(cert\|key\)_file' "$work/config/pgbouncer.ini" ||
    fail "a pooler beside the server needs no certificate of its own"

# With its nodes and routers named: the routers' file sends to those nodes
# (and HAProxy takes it), the poolers beside the routers reach them through
# the router, and the probe may come from the routers alone.
nodes=(--node "127.0.0.1:$port" --node 127.0.0.1:1 --node localhost:65535)
"$root/postgres/setup.sh" "${args[@]}" "${nodes[@]}" --router 192.0.2.21 --router 2001:db8::/64 \
    --write-config "$work/config" >/dev/null || fail "--node and --router failed"
[ "$(grep '^    server ' "$work/config/haproxy.cfg")" = "$(printf '    server db%s %s check\n' \
    1 "127.0.0.1:$port" 2 127.0.0.1:1 3 localhost:65535)" ] ||
    fail "the routers' nodes: $(grep '^    server ' "$work/config/haproxy.cfg")"
sed "s|^    pidfile .*|    pidfile $work/haproxy.pid|" "$work/config/haproxy.cfg" >"$work/haproxy.cfg"
haproxy -q -c -f "$work/haproxy.cfg" || fail "HAProxy refuses the routers' file setup.sh wrote"
grep -qx 'menu1 = host=127.0.0.1 port=5433 dbname=menu1' "$work/config/pgbouncer.ini" ||
    fail "the poolers beside routers: $(grep '^menu1 =' "$work/config/pgbouncer.ini")"
[ "$(grep -c '^server_tls_\(cert\|key\)_file = ' "$work/config/pgbouncer.ini")" = 2 ] ||
    fail "the poolers beside routers show no certificate of their own"
[ "$(grep -c -e '^host    postgres dynform_probe    192.0.2.21/32 ' -e '^host    postgres dynform_probe    2001:db8::/64 ' \
    -e '^hostssl menu1    dynform_pooler   192.0.2.21/32   cert$' "$work/config/pg_hba.dynform.conf")" = 3 ] &&
    ! grep -q 192.0.2.22 "$work/config/pg_hba.dynform.conf" ||
    fail "the routers' lines: $(grep -e dynform_probe -e 'hostssl.*dynform_pooler' "$work/config/pg_hba.dynform.conf")"
# What would break a line of those files, or start another, is refused
# before anything is done.
for bad in "--node db1:99999" "--node db1" "--node db1;x:5432" "--node -a:1" "--router db1" \
    "--router 192.0.2.1/33" "--router 10.0.0.1 trust" "--router ::1/129"; do
    read -r option value <<<"$bad"
    if out=$("$root/postgres/setup.sh" "${args[@]}" "$option" "$value" 2>&1) ||
        ! grep -q -- "^setup.sh: $option takes " <<<"$out"; then
        fail "$bad was taken: $out"
    fi
done
[ "$(state)" = "$before" ] || fail "a run with nodes and routers changed the server"

# A server that answers and will not let us in is said to have refused, in
# its words, not to have not answered: a wrong password (a name it does not
# have gets the same words), and no line of pg_hba.conf for us (no TLS).
printf '127.0.0.1:%s:*:nobody:%s\n' "$port" "$(openssl rand -hex 12)" >"$work/wrong.pgpass"
chmod 600 "$work/wrong.pgpass"
for refusal in "require|password authentication failed for user \"nobody\"" \
    "disable|no pg_hba.conf entry for host \"127.0.0.1\", user \"nobody\", database \"postgres\", no encryption"; do
    IFS='|' read -r sslmode words <<<"$refusal"
    out=$(PGSSLMODE=$sslmode PGPASSFILE=$work/wrong.pgpass \
        "$root/postgres/setup.sh" --host 127.0.0.1 --port "$port" --user nobody 2>&1) && fail "nobody set the server up: $out"
    grep -q '^setup.sh: the server refused us; nothing was changed' <<<"$out" && grep -qF "FATAL:  $words" <<<"$out" ||
        fail "a refusal ($words) in other words: $out"
done
[ "$(state)" = "$before" ] || fail "a refused run changed the server"

# A server that stops answering (SIGSTOP) is given up at the connect's
# deadline (a hang would end at CTest's), and said so in words: not as a
# missing superuser.
postmaster=$(head -1 "$work/pg/data/postmaster.pid")
kill -STOP "$postmaster"
out=$("$root/postgres/setup.sh" "${args[@]}" 2>&1) && fail "a frozen server was set up: $out"
kill -CONT "$postmaster"
grep -q '^setup.sh: the server did not answer' <<<"$out" && ! grep -q superuser <<<"$out" ||
    fail "a frozen server's words: $out"
[ "$(state)" = "$before" ] || fail "a run against a frozen server changed it"

# The guide's DROP DATABASE menu1 (a restore onto a server set up already)
# works while the server module's worker and a desk are connected to it.
drop=$(grep -m1 'DROP DATABASE menu1' "$root/docs/postgres.md" || true)
if [ -z "$drop" ]; then
    fail "the guide has no DROP DATABASE menu1"
else
    "${PSQL[@]}" -h 127.0.0.1 -p "$port" -U postgres -d menu1 -c 'select pg_sleep(60)' >/dev/null 2>&1 &
    holder=$!
    connected() {
        pg_ask "$port" "select count(*) filter (where query = 'select pg_sleep(60)')
                               + count(*) filter (where backend_type = 'dynform guard')
                        from pg_stat_activity where datname = 'menu1'" -d postgres
    }
    want=1
    [ "$(pg_ask "$port" "select current_setting('shared_preload_libraries') ~ 'dynform_guard'")" = f ] || want=2
    for _ in $(seq 100); do [ "$(connected)" -lt "$want" ] || break; sleep 0.1; done
    [ "$(connected)" = "$want" ] || fail "the desk or the server module's worker is not connected to menu1"
    out=$(PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PATH="$PGBIN:$PATH" bash -c "$drop" 2>&1) ||
        fail "the guide's $drop: $out"
    [ "$(pg_ask "$port" "select count(*) from pg_database where datname = 'menu1'" -d postgres)" = 0 ] ||
        fail "menu1 is still there after the guide's $drop"
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
fi

"$root/postgres/cluster.sh" stop "$work/pg" >/dev/null

# ---- A server set up by the version that released migration 1: its
# setup.sh as it stood, over the files kept as released. Its record is the
# checksum that version computed, which migrations/released names.
mkdir "$work/version1"
cp -r "$root/tests/setup/version1/." "$root/postgres/migrations/0001-people/." "$work/version1/"
port=$(free_port)
"$root/postgres/cluster.sh" start "$work/v1" "$port" --bare >/dev/null
args=(--host 127.0.0.1 --port "$port" --user postgres --admin menu_admin --auditor menu_auditor --owner menu_admin)
out=$("$work/version1/setup.sh" "${args[@]}" 2>&1) || fail "version 1's setup.sh failed: $out"
record() { pg_ask "$port" 'select version, checksum from dynform_meta.migrations'; }
[ "$(record)" = "1|$(sed -n 's/^1 [0-9a-f]* //p' "$root/postgres/migrations/released")" ] ||
    fail "version 1 recorded another checksum than migrations/released names for it: $(record)"
kept=$(record)
for run in first second; do
    out=$("$root/postgres/setup.sh" "${args[@]}" 2>&1) || fail "setup.sh over version 1 failed ($run run): $out"
    grep -q '^migrations: menu1 has all 1, nothing to apply$' <<<"$out" && ! grep -q '^migration ' <<<"$out" ||
        fail "setup.sh over version 1 ($run run): $out"
    [ "$(record)" = "$kept" ] || fail "the record of version 1 changed: $(record)"
    [ "$(objects "$port")" = "$fresh" ] ||
        fail "version 1 brought up to date differs from a server set up now: $(diff <(echo "$fresh") <(objects "$port") | head -20)"
done
"$root/postgres/cluster.sh" stop "$work/v1" >/dev/null

# ---- The upgrade, from the version before versions were recorded.
port=$(free_port)
"$root/postgres/cluster.sh" start "$work/old" "$port" --bare --odbcini "$work/odbc.ini" >/dev/null
oldpsql=(pg_psql "$port")
ask() { pg_ask "$port" "$1"; }
# As that version's cluster.sh set a server up: the desks' shared role, the
# three scripts, an administrator and an auditor.
"${oldpsql[@]}" -d postgres -c 'CREATE DATABASE menu1'
"${oldpsql[@]}" -d postgres -c 'CREATE ROLE dynform LOGIN' -c 'REVOKE ALL ON DATABASE menu1 FROM PUBLIC' \
    -c 'GRANT CONNECT ON DATABASE menu1 TO dynform'
for f in schema credentials audit; do
    "${oldpsql[@]}" -d menu1 -f "$root/tests/setup/previous/$f.sql" >/dev/null
done
"${oldpsql[@]}" -d menu1 -c 'CREATE ROLE menu_admin LOGIN IN ROLE dynform_passwords' \
    -c 'GRANT CONNECT ON DATABASE menu1 TO menu_admin' \
    -c 'CREATE ROLE menu_auditor LOGIN IN ROLE dynform_auditors' -c 'GRANT CONNECT ON DATABASE menu1 TO menu_auditor'
# Rows in every table: the tree and the rights, two people's keys (the
# administrator's tool recorded each in the trail), a failure, a challenge,
# a session and a start in the trail.
"${oldpsql[@]}" -d menu1 \
    -c "insert into \"tree.txt\" values ('F', '檔案', '', 1), ('F_NEW', '開新檔案', 'FNEW', 2)" \
    -c "insert into \"userfunc.txt\" values ('ANNA', 'FNEW', 'WRITE'), ('BOB', 'FNEW', 'READ')" \
    -c "select dynform_auth.set_password(n, md5(n), md5(n) || md5(n), false) from unnest(array['ANNA', 'BOB']) as n" \
    -c "insert into dynform_auth.attempts (user_id, failures) values ('BOB', 2)" \
    -c "insert into dynform_auth.nonces values (dynform_auth.gen_random_bytes(16), 'BOB', now() + interval '1 minute')" \
    -c "insert into dynform_auth.sessions (handle, mac_key, user_id, expires_at)
        values (dynform_auth.gen_random_bytes(16), dynform_auth.gen_random_bytes(32), 'ANNA', now() + interval '1 hour')" \
    -c "insert into dynform_audit.events (user_id, kind, function_id) values ('ANNA', 'function_started', 'FNEW')" \
    >/dev/null
rows() {
    ask "select (select string_agg(t::text, ' ' order by t::text) from \"tree.txt\" t) || ' / ' ||
                (select string_agg(r::text, ' ' order by r::text) from \"userfunc.txt\" r) || ' / ' ||
                (select string_agg(e.id || ' ' || e.user_id || ' ' || e.kind, ', ' order by e.id) from dynform_audit.events e
                 where e.id <= $1)"
}
kept=$(ask 'select max(id) from dynform_audit.events')
before=$(rows "$kept")

# A desk's transaction left open on the rights table: the migration, which
# must change that table, waits a while for it and is undone, rather than
# wait as long as the transaction lasts with every desk queued behind it.
"${PSQL[@]}" -h 127.0.0.1 -p "$port" -U postgres -d menu1 \
    -c 'begin' -c 'select count(*) from "userfunc.txt"' -c 'select pg_sleep(60)' >/dev/null 2>&1 &
holder=$!
for _ in $(seq 50); do
    [ "$(ask "select count(*) from pg_locks l join pg_class c on c.oid = l.relation
              where c.relname = 'userfunc.txt' and l.pid <> pg_backend_pid()")" = 0 ] || break
    sleep 0.1
done
if out=$("$root/postgres/setup.sh" --host 127.0.0.1 --port "$port" --user postgres 2>&1); then
    fail "setup.sh went past a lock held on the rights table: $out"
fi
grep -q "lock timeout" <<<"$out" && grep -q "migration 1 (people) failed and was undone" <<<"$out" ||
    fail "a migration that could not have its lock: $out"
[ -z "$(ask "select version from dynform_meta.migrations")" ] || fail "a migration undone was recorded"
[ "$(rows "$kept")" = "$before" ] || fail "a migration undone changed the rows"
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
pg_psql "$port" -d postgres \
    -c "select pg_terminate_backend(pid) from pg_stat_activity where query like '%pg_sleep(60)%' and pid <> pg_backend_pid()" \
    >/dev/null

out=$("$root/postgres/setup.sh" --host 127.0.0.1 --port "$port" --user postgres 2>&1) ||
    fail "setup.sh over the previous version failed: $out"
grep -q '^migration 1 (people): applied$' <<<"$out" || fail "migration 1 not applied: $out"
[ "$(rows "$kept")" = "$before" ] || fail "the tree, the rights or the trail changed: $before -> $(rows "$kept")"
[ "$(ask "select count(*) from pg_roles where rolname = 'dynform'")" = 0 ] || fail "the shared role is left"
for gone in dynform_auth.attempts dynform_auth.nonces dynform_auth.sessions dynform_auth.server_secret; do
    [ -z "$(ask "select to_regclass('$gone')")" ] || fail "$gone is left"
done
[ "$(ask "select count(*) from pg_extension e join pg_namespace n on n.oid = e.extnamespace
          where n.nspname = 'dynform_auth'")" = 0 ] || fail "pgcrypto is left in dynform_auth"

# Everyone who had a password gets an initial one, as the guide says.
quiet_odbc_drivers "$work/odbcsys"
export ODBCINI=$work/odbc.ini ODBCSYSINI=$work/odbcsys XDG_CONFIG_HOME=$work/config HOME=$work
people=$(ask "select string_agg(c.user_id, ' ' order by c.user_id) from dynform_auth.credentials c
              where c.user_id ~ '^[[:alnum:]_.@-]+$' and not dynform_auth.is_person(c.user_id)")
[ "$people" = "ANNA BOB" ] || fail "who needs a password, by the guide's query: $people"
for person in $people; do
    printf 'Initial-%s-7q\n' "$person" | "$bin/dynform-admin" passwd --dsn menu1-admin "$person" >/dev/null 2>&1 ||
        fail "dynform-admin passwd $person failed"
done
[ "$(ask "select string_agg(person || ' ' || initial, ', ' order by person) from dynform_auth.people")" = \
    "ANNA true, BOB true" ] || fail "people after their initial passwords: $(ask 'select * from dynform_auth.people')"
# A sign-in and a click, recorded under the person's own login (ANNA's
# password made hers, as her first sign-in's change would).
printf 'Anna-Own-Kettle-93\n' | "$bin/dynform-admin" passwd --permanent --dsn menu1-admin ANNA >/dev/null 2>&1 ||
    fail "dynform-admin passwd --permanent ANNA failed"
(umask 077 && printf '127.0.0.1:%s:menu1:ANNA:Anna-Own-Kettle-93\n' "$port" >"$work/pgpass")
answer=$(PGPASSFILE=$work/pgpass PGSSLMODE=verify-full PGSSLROOTCERT=$work/old/tls/ca.crt \
    "${PSQL[@]}" -A -t -h 127.0.0.1 -p "$port" -U ANNA -d menu1 \
    -c 'select 1 from dynform_auth.signed_in()' \
    -c "select dynform_auth.record_start(gen_random_uuid(), 'FNEW', 'started')" \
    -c 'select permission from public."userfunc.txt"' 2>&1) || fail "ANNA could not sign in: $answer"
[ "$answer" = "$(printf '1\nrecorded\nWRITE')" ] || fail "ANNA's sign-in, click and rights: $answer"
[ "$(ask "select count(*) from dynform_audit.events where user_id = 'ANNA' and kind = 'function_started' and id > $kept")" = 1 ] ||
    fail "ANNA's click is not in the trail"
out=$("$root/postgres/setup.sh" --host 127.0.0.1 --port "$port" --user postgres 2>&1) || fail "a second run failed: $out"
grep -q '^migrations: menu1 has all 1, nothing to apply$' <<<"$out" || fail "a second run after the upgrade: $out"

# ---- A server of Debian's own (pg_createcluster), as an operator has one.
port=$(free_port)
debian_cluster "$debian" "$port"
etc=/etc/postgresql/15/$debian
# The system user postgres runs the scripts, from a copy it may read.
cp -r "$root/postgres" "$work/debian"
dpsql() { as_system_postgres "${PSQL[@]}" -p "$port" "$@"; }
dsetup() { as_system_postgres "$work/debian/setup.sh" --port "$port" "$@"; }

# Another application's menu1 (its own role, its own "tree.txt" with five
# rows, every role may connect) is left whole: setup.sh says what it found
# and changes nothing, in menu1 or elsewhere (roles, other databases).
dpsql -d postgres -c 'CREATE ROLE app LOGIN' -c 'CREATE DATABASE menu1 OWNER app'
dpsql -d menu1 -c 'SET ROLE app' -c 'CREATE TABLE "tree.txt" (id integer, caption text)' \
    -c "INSERT INTO \"tree.txt\" SELECT g, 'entry ' || g FROM generate_series(1, 5) g"
theirs() {
    dpsql -A -t -d menu1 -c 'select string_agg(t::text, $$ $$ order by t.id) from "tree.txt" t' \
        -c "select string_agg(datname || ' ' || pg_get_userbyid(datdba) || ' ' || coalesce(datacl::text, '-'), ', '
                              order by datname) from pg_database" \
        -c "select string_agg(rolname, ' ' order by rolname) from pg_roles" \
        -c "select string_agg(nspname, ' ' order by nspname) from pg_namespace"
}
kept=$(theirs)
if out=$(dsetup --admin menu_admin --owner menu_admin 2>&1); then
    fail "setup.sh set up another application's menu1: $out"
fi
grep -q '^  owned by app, every role may connect (PUBLIC)$' <<<"$out" &&
    grep -qF '  table public."tree.txt": 5 rows, columns id integer, caption text' <<<"$out" &&
    grep -q "^setup.sh: menu1 is another application's, and was left as it is: nothing was changed.* --take-over" <<<"$out" ||
    fail "another application's menu1, in words: $out"
[ "$(theirs)" = "$kept" ] || fail "setup.sh changed another application's menu1: $(diff <(echo "$kept") <(theirs))"
# Told to (--take-over), it says first what it changes, then does it.
out=$(dsetup --admin menu_admin --owner menu_admin --take-over 2>&1) || fail "--take-over failed: $out"
grep -q '^and becomes dynform.s:$' <<<"$out" && grep -q '"tree.txt" .* is dropped with its rows' <<<"$out" &&
    grep -q '^  - menu1 and its two tables are given to menu_admin' <<<"$out" &&
    grep -q '^migration 1 (people): applied$' <<<"$out" || fail "--take-over: $out"

# The pg_hba.conf lines setup.sh writes, put above Debian's own as the guide
# says, with TLS on (a certificate of a throwaway authority) and the server
# listening on IPv6's loopback too: a person over TCP without TLS is
# refused, IPv4 or IPv6, to menu1 or any other database, and let in by TLS.
mkdir "$work/debconf"
[ "$(id -u)" != 0 ] || chown postgres: "$work/debconf"
out=$(dsetup --admin menu_admin --owner menu_admin --write-config "$work/debconf" 2>&1) ||
    fail "setup.sh --write-config on Debian's cluster: $out"
make_tls "$work/debtls"
{ tls_settings "$work/debtls"; echo "listen_addresses = '127.0.0.1, ::1'"; } | as_root tee "$etc/conf.d/dynform-test.conf" >/dev/null
as_root sh -c 'cat "$1" "$2/pg_hba.conf" >"$2/pg_hba.new" && chown --reference="$2/pg_hba.conf" "$2/pg_hba.new" &&
               chmod --reference="$2/pg_hba.conf" "$2/pg_hba.new" && mv "$2/pg_hba.new" "$2/pg_hba.conf" &&
               cat "$3" >>"$2/pg_ident.conf"' sh "$work/debconf/pg_hba.dynform.conf" "$etc" "$work/debconf/pg_ident.dynform.conf"
grep -q '^host *all *all *127.0.0.1/32 *scram-sha-256' "$etc/pg_hba.conf" || fail "Debian's own lines are gone"
as_root pg_ctlcluster 15 "$debian" restart || fail "Debian's cluster did not come back with the lines setup.sh wrote"
person_password=$(openssl rand -hex 12)
dpsql -d menu1 -c 'CREATE ROLE "PAT" LOGIN IN ROLE dynform_people' >/dev/null
# Typed at psql's prompt (no terminal: on its input), as the guide's
# administrator does: no password in a statement or a command line.
as_system_postgres setsid -w "${PSQL[@]}" -p "$port" -d menu1 -c '\password "PAT"' \
    < <(printf '%s\n%s\n' "$person_password" "$person_password") >/dev/null 2>&1 || fail "PAT was given no password"
(umask 077 && printf '*:%s:*:PAT:%s\n' "$port" "$person_password" >"$work/pat.pgpass")
addresses=(127.0.0.1)
if "$PGBIN/pg_isready" -q -h ::1 -p "$port"; then addresses+=(::1); else echo "(no IPv6 loopback here: IPv4 alone)"; fi
for address in "${addresses[@]}"; do
    for database in menu1 postgres; do
        out=$(PGPASSFILE=$work/pat.pgpass "${PSQL[@]}" -A -t "host=$address port=$port dbname=$database user=PAT sslmode=disable" \
            -c 'select 1' 2>&1) && fail "PAT came in over $address to $database without TLS: $out"
        grep -q "pg_hba.conf rejects connection for host \"$address\", user \"PAT\", database \"$database\", no encryption" <<<"$out" ||
            fail "PAT without TLS over $address to $database: $out"
    done
    out=$(PGPASSFILE=$work/pat.pgpass "${PSQL[@]}" -A -t "host=$address port=$port dbname=menu1 user=PAT sslmode=require" \
        -c 'select ssl from pg_stat_ssl where pid = pg_backend_pid()' 2>&1) || true
    [ "$out" = t ] || fail "PAT by TLS over $address: $out"
done
# A desk of another machine matches none of Debian's loopback lines: with
# them gone, setup.sh's own lines let a person in by TLS, IPv4 and IPv6.
loaded=$(dpsql -A -t -d postgres -c 'select pg_conf_load_time()')
as_root sed -i '/^host /d' "$etc/pg_hba.conf"
as_root pg_ctlcluster 15 "$debian" reload
for _ in $(seq 50); do
    [ "$(dpsql -A -t -d postgres -c 'select pg_conf_load_time()')" = "$loaded" ] || break
    sleep 0.1
done
for address in "${addresses[@]}"; do
    out=$(PGPASSFILE=$work/pat.pgpass "${PSQL[@]}" -A -t "host=$address port=$port dbname=menu1 user=PAT sslmode=require" \
        -c 'select ssl from pg_stat_ssl where pid = pg_backend_pid()' 2>&1) || true
    [ "$out" = t ] || fail "PAT by TLS over $address, by setup.sh's lines alone: $out"
done
debian_cluster_drop "$debian"

[ "$failures" = 0 ] && echo "setup.sh: every check passed"
exit "$((failures > 0))"
