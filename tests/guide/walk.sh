#!/usr/bin/env bash
# The operator's guide (docs/postgres.md), followed word by word on
# throwaway servers: its sections are numbered 1, 2, 3 … and every
# reference to one names a section it has; every shell block is either
# marked to be run or says why not; the blocks marked to be run are run in
# order, in one shell, with this test's values in place of the guide's
# site lines. Then what the guide promises: the people it made sign in
# through the desks' data source it wrote, and the backup it took, restored
# on a second server, holds every person (who signs in there with the same
# password) and the whole trail.
#   walk.sh BINDIR   (where dynform-admin is)
set -euo pipefail
bin=$(cd "${1:?usage: walk.sh BINDIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../postgres/common.sh
. "$root/postgres/common.sh"
guide=$root/docs/postgres.md
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# ---- The guide's shape.
python3 "$(dirname "$0")/blocks.py" check "$guide" "$root" || fail "the guide's numbering or references"

# ---- The walk.
work=$(mktemp -d /tmp/dynform-guide.XXXXXX)
chmod 755 "$work" # the servers run as the postgres user
trap 'stop_pooler_in "$work/pooler"
      "$root/postgres/cluster.sh" stop "$work/first" >/dev/null 2>&1 || true
      "$root/postgres/cluster.sh" stop "$work/new" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
# Two servers as section 1 leaves them before setup.sh: the packages, the
# module, TLS and the server's files (cluster.sh's own). The second is the
# new server of the restore; it shows the same certificate, as a server
# that took over the first one's name would.
first=$(free_port)
"$root/postgres/cluster.sh" start "$work/first" "$first" --bare >/dev/null
new=$(free_port)
"$root/postgres/cluster.sh" start "$work/new" "$new" --bare >/dev/null
cp "$work/first/tls/server.crt" "$work/first/tls/server.key" "$work/new/tls/"
[ "$(id -u)" != 0 ] || chown postgres: "$work/new/tls/"*
pg_psql "$new" -d postgres -c 'select pg_reload_conf()' >/dev/null

# What the operator has: a copy of the repository's scripts and the two
# table files, a home of their own, the programs on the PATH.
mkdir -p "$work/copy" "$work/home"
mkdir -p "$work/copy/scripts"
cp -r "$root/postgres" "$work/copy/"
cp "$root/scripts/lib.sh" "$work/copy/scripts/"
# The sample tables but for their one entry of a screen no build has, and
# its right, so that section 5's check finds nothing to report (and exits 0).
grep -v '^R_M_SALES,' "$root/sampletables/tree.txt" >"$work/copy/tree.txt"
grep -v ',RSALES,' "$root/sampletables/userfunc.txt" >"$work/copy/userfunc.txt"
quiet_odbc_drivers "$work/odbcsys"
password() { printf 'Walk-%s-9q\n' "$(openssl rand -hex 6)"; }

python3 "$(dirname "$0")/blocks.py" script "$guide" >"$work/guide.sh" || fail "the guide's blocks"
cat >"$work/walk.sh" <<'WALK'
set -euo pipefail
# The guide's site lines, for these servers.
DB_HOST=127.0.0.1 DB_PORT=$FIRST_PORT CA_FILE=$WORK/first/tls/ca.crt
export PGHOST=127.0.0.1 PGPORT=$FIRST_PORT PGUSER=postgres
on_server() {
    case $1 in
        new) PGPORT=$NEW_PORT DB_PORT=$NEW_PORT ;;
        *) PGPORT=$FIRST_PORT DB_PORT=$FIRST_PORT ;;
    esac
}
# Where this test looks in between: after section 6, a desk through the
# pooler; before the backup, people sign in and click, so that the trail
# holds their events.
guide_section() {
    echo "== section $1: $2"
    case $1 in
        7) CA_FILE=$CA_FILE bash "$WORK/pooled.sh" ;;
        9) bash "$WORK/between.sh" ;;
    esac
}
WALK
cat "$work/guide.sh" >>"$work/walk.sh"

# A desk of the guide's DSN menu1 (on the server it now names; or the DSN
# named by $DSN), signed in as
# USER with the password in the variable VAR, sends each STATEMENT; its
# answers, one line per row. The password reaches the driver through a
# password file of the walk's own, never a command line.
#   desk.sh USER VAR STATEMENT...
cat >"$work/desk.sh" <<'DESK'
set -euo pipefail
user=$1 pass=${!2}
shift 2
pgpass=$(mktemp "$WORK/pgpass.XXXXXX")
printf '127.0.0.1:*:menu1:%s:%s\n' "$user" "$pass" >"$pgpass"
chmod 600 "$pgpass"
# A refused sign-in is an answer too: isql's words (-v) are what is checked.
printf '%s\n' "$@" | PGPASSFILE=$pgpass isql -b -v -d'|' "${DSN:-menu1}" "$user" 2>&1 | sed '/^SQLRowCount/d; /^$/d' || true
rm -f "$pgpass"
DESK
# Section 6's pooler, from the file setup.sh wrote for this server (its
# [databases] line as written, this test's values in the site lines), and a
# desk of the guide's pooled DSN signing in through it.
cat >"$work/pooled.sh" <<'POOLED'
set -euo pipefail
. "$ROOT/postgres/common.sh"
port=$(free_port)
start_pooler_in "$WORK/pooler" "$FIRST_PORT" "$port" "$WORK/first/tls" "" "" "$HOME/menu1-config/pgbouncer.ini"
python3 "$ROOT/tests/guide/blocks.py" ini "$ROOT/docs/postgres.md" 6 |
    sed -e 's/^\[menu1\]$/[menu1-pooled]/' -e 's/^Servername=.*/Servername=127.0.0.1/' -e "s/^Port=.*/Port=$port/" \
        -e "s|sslrootcert=[^ ]*|sslrootcert=$CA_FILE|" >>"$ODBCINI"
answer=$(DSN=menu1-pooled bash "$WORK/desk.sh" MARY MARY_PASSWORD 'select 1 from dynform_auth.signed_in()' \
    'select count(*) from public."tree.txt"')
[ "$answer" = "$(printf '1\n%s' "$(($(wc -l <tree.txt) - 1))")" ] || { echo "FAIL: MARY through the pooler: $answer"; exit 1; }
stop_pooler_in "$WORK/pooler"
POOLED
cat >"$work/between.sh" <<'BETWEEN'
set -euo pipefail
# JOHN's first sign-in changes his initial password (the program's form;
# here as an administrator sets one that is not initial). MARY keeps hers.
printf '%s\n' "$JOHN_OWN" | dynform-admin passwd --permanent --dsn menu1-admin JOHN >/dev/null
answer=$(bash "$WORK/desk.sh" JOHN JOHN_OWN 'select 1 from dynform_auth.signed_in()' \
    "select dynform_auth.record_start(gen_random_uuid(), 'FNEW', 'started')")
[ "$answer" = "$(printf '1\nrecorded')" ] || { echo "FAIL: JOHN's sign-in and click on the first server: $answer"; exit 1; }
answer=$(bash "$WORK/desk.sh" MARY MARY_PASSWORD 'select 1 from dynform_auth.signed_in()')
[ "$answer" = 1 ] || { echo "FAIL: MARY's sign-in on the first server: $answer"; exit 1; }
# The module writes the sign-ins to the trail within a second or so: the
# backup is taken once they are there.
for _ in $(seq 100); do
    [ "$(psql -X -A -t -d menu1 -c "select count(*) from dynform_audit.events
                                   where kind = 'signin_granted' and user_id in ('JOHN', 'MARY')")" -lt 2 ] || break
    sleep 0.1
done
BETWEEN

export ROOT=$root WORK=$work FIRST_PORT=$first NEW_PORT=$new HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
    ODBCSYSINI=$work/odbcsys PATH="$bin:$PGBIN:$PATH"
# unixODBC finds a user's ~/.odbc.ini by the account's home, not $HOME.
export ODBCINI=$work/home/.odbc.ini
unset PGDATABASE PGPASSFILE PGSSLMODE PGSSLROOTCERT
ADMIN_PASSWORD=$(password) JOHN_PASSWORD=$(password) MARY_PASSWORD=$(password) JOHN_OWN=$(password)
export ADMIN_PASSWORD JOHN_PASSWORD MARY_PASSWORD JOHN_OWN
# No terminal: what the guide has typed at a prompt comes on standard input.
if ! (cd "$work/copy" && setsid -w bash "$work/walk.sh") >"$work/walk.log" 2>&1; then
    fail "the guide's walk stopped: $(tail -25 "$work/walk.log")"
fi
grep -q '^FAIL' "$work/walk.log" && fail "$(grep '^FAIL' "$work/walk.log")"

# A query that fails is a failure of the test, also inside $(…).
ask() {
    pg_ask "$1" "$2" ||
        echo "the query failed: $2" >>"$work/failed"
}
# What a backup must carry: the people with their verifiers and settings,
# who owns menu1 and who may connect to it, the tables, the trail and the
# record of migrations.
held() {
    ask "$1" "select string_agg(a.rolname || ' ' || coalesce(a.rolpassword, '') || ' ' || coalesce(a.rolvaliduntil::text, '')
                                || ' ' || coalesce(array_to_string(r.rolconfig, ' '), ''), ', ' order by a.rolname)
              from pg_authid a join pg_roles r on r.oid = a.oid
              join pg_auth_members m on m.member = a.oid and m.roleid = 'dynform_people'::regrole"
    ask "$1" "select pg_get_userbyid(datdba) || ' ' || datacl::text from pg_database where datname = 'menu1'"
    ask "$1" 'select count(*), md5(string_agg(t::text, $$ $$ order by t::text)) from "tree.txt" t'
    ask "$1" 'select count(*), md5(string_agg(r::text, $$ $$ order by r::text)) from "userfunc.txt" r'
    ask "$1" 'select count(*), md5(string_agg(e::text, $$ $$ order by e.id)) from dynform_audit.events e'
    ask "$1" 'select version, name, checksum from dynform_meta.migrations order by version'
}
if [ "$failures" = 0 ]; then
    # The first server as the guide set it up.
    grep -q '^tables. owner menu_admin: owns menu1 and its two tables$' "$work/walk.log" ||
        fail "setup.sh did not give menu_admin the tables"
    [ "$(ask "$first" "select string_agg(rolname, ' ' order by rolname) from pg_roles r
                       join pg_auth_members m on m.member = r.oid and m.roleid = 'dynform_people'::regrole")" = "JOHN MARY" ] ||
        fail "the people the guide made"
    [ "$(ask "$first" 'select count(*) from "userfunc.txt"')" = "$(($(wc -l <"$work/copy/userfunc.txt") - 1))" ] ||
        fail "the rights the guide loaded"
    # setup.sh again (the upgrade's command) found everything done.
    sed -n '/^== section 8:/,/^== section 9:/p' "$work/walk.log" | grep -q '^migrations: menu1 has all [0-9]*, nothing to apply$' ||
        fail "setup.sh run again: $(sed -n '/^== section 8:/,/^== section 9:/p' "$work/walk.log")"
    [ -s "$work/home/menu1-config/pg_hba.dynform.conf" ] || fail "setup.sh wrote no server files"
    # The backup holds every person's verifier: its files are the
    # administrator's alone, as the guide says.
    for f in menu1-roles.sql menu1.dump; do
        [ "$(stat -c %a "$work/copy/$f" 2>&1)" = 600 ] || fail "the backup's $f: $(stat -c '%a %U' "$work/copy/$f" 2>&1)"
    done

    # The restored server holds what the first one held, the trail whole.
    [ "$(held "$new")" = "$(held "$first")" ] ||
        fail "the restored server differs: $(diff <(held "$first") <(held "$new") | head -20)"
    grep -q "JOHN SCRAM-SHA-256" <<<"$(held "$new")" || fail "no verifier of JOHN's restored: $(held "$new")"
    # Every person signs in there, through the desks' DSN the guide pointed
    # at it, with the password they had: JOHN reads his rights, MARY's
    # initial password still needs changing and shows her none.
    grep -q "^Port=$new$" "$work/home/.odbc.ini" || fail "the desks' DSN does not name the new server"
    answer=$(bash "$work/desk.sh" JOHN JOHN_OWN 'select 1 from dynform_auth.signed_in()' \
        'select func_id from public."userfunc.txt" order by func_id' \
        "select dynform_auth.record_start(gen_random_uuid(), 'FNEW', 'started')")
    [ "$answer" = "$(printf '1\n'; grep '^JOHN,' "$work/copy/userfunc.txt" | cut -d, -f2 | sort; printf 'recorded')" ] ||
        fail "JOHN on the restored server: $answer"
    answer=$(bash "$work/desk.sh" MARY MARY_PASSWORD 'select 1 from dynform_auth.signed_in()' \
        'select count(*) from public."userfunc.txt"')
    [ "$answer" = "$(printf '1\n0')" ] || fail "MARY on the restored server: $answer"
    answer=$(WRONG=wrong-$MARY_PASSWORD bash "$work/desk.sh" MARY WRONG 'select 1')
    grep -q 'password authentication failed for user "MARY"' <<<"$answer" || fail "a wrong password on the restored server: $answer"
fi

[ ! -s "$work/failed" ] || fail "$(cat "$work/failed")"
[ "$failures" = 0 ] && echo "the guide: every block ran and every check passed"
exit "$((failures > 0))"
