#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster holding the menu1 database, for tests
# and local runs of the application against PostgreSQL.
#
#   cluster.sh start DIR PORT [--odbcini FILE] [--connections N] [--bare]
#   cluster.sh stop DIR
#   cluster.sh pause DIR | cluster.sh resume DIR
#   cluster.sh pooler DIR PORT [--odbcini FILE] [--connections N]
#
# start: new cluster in DIR (must not exist or be empty) listening on
#   127.0.0.1:PORT and on a socket in DIR, trust auth for its own roles
#   (SCRAM for every other name, over TCP by TLS only: the certificates of a
#   throwaway authority in DIR/tls, make_tls in common.sh), the server
#   module of DYNFORM_GUARD_DIR when set, database menu1 with empty tables,
#   the people's group and their security (people.sql), the trail
#   (audit.sql), and the login roles "menu_admin" (who sets passwords) and
#   "menu_auditor"; load data with load.sh as user postgres. Prints the ODBC
#   DSN sections menu1 (the desks') and menu1-admin (menu_admin's), or
#   writes them to FILE: TLS checked against DIR/tls/ca.crt (verify-full).
#   --connections: the server's max_connections (100 unless given).
#   --bare: no menu1 (a test sets one up as another version did).
# stop: stops the server and deletes DIR; fine to run when nothing runs.
# pause/resume: stops the server keeping its data, and starts it again on
#   the same port; the tests use them to take the server away mid-session.
#   A pooler keeps running meanwhile, as it would in front of a real server;
#   resume returns once desks get through it to the server again.
# pooler: starts PgBouncer with pgbouncer.ini beside the running cluster in
#   DIR, on 127.0.0.1:PORT, TLS with the cluster's certificate, trust auth
#   for the cluster's own roles; prints (or writes) the DSN section
#   for desks that go through it. stop stops it too. --connections: the
#   pooler's max_db_connections (pgbouncer.ini's unless given).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

# A failed start leaves DIR behind on purpose: its logs say what went wrong.
fail() { die "$1, see $dir/$2; clean up with: cluster.sh stop $dir"; }

usage() { die "usage: cluster.sh start|pooler DIR PORT [--odbcini FILE] [--connections N] [--bare] | cluster.sh stop|pause|resume DIR"; }

start() {
    local dir=$1 port=$2 ini=${3-} connections=${4:-100} bare=${5-}
    case $port in ''|*[!0-9]*) die "bad port: $port" ;; esac
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
        die "$dir is not empty (a cluster still there? run: cluster.sh stop $dir)"
    fi
    # postgres would only say "could not bind" in its log; say it here.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        die "port $port on 127.0.0.1 is already in use"
    fi
    # The socket path lives in DIR and is capped at 107 bytes by the kernel.
    [ ${#dir} -le 80 ] || die "DIR path too long for a unix socket: $dir"
    # DIR goes into postgresql.conf as a quoted string.
    case $dir in *"'"*) die "DIR contains a quote: $dir" ;; esac

    ensure_pkg postgresql-15
    mkdir -p "$dir"
    [ "$(id -u)" = 0 ] && chown postgres: "$dir"
    chmod 700 "$dir"

    as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
        --auth=trust >"$dir/initdb.log" || fail "initdb failed" initdb.log
    # Only what the tools use: the socket and IPv4 loopback, no replication.
    # The cluster's own roles come in on trust; every other name, a person
    # of dynform or one nobody has, proves a password (SCRAM) even on
    # loopback, and over TCP only by TLS, as across a network; an unknown
    # name gets the words of a wrong password.
    local own=postgres,menu_admin,menu_auditor,dynform_pooler
    printf '%s\n' "local all $own trust" "host all $own 127.0.0.1/32 trust" \
        'local all all scram-sha-256' 'hostssl all all 127.0.0.1/32 scram-sha-256' >"$dir/data/pg_hba.conf"
    make_tls "$dir/tls"
    # Data here is disposable: trade crash safety for load speed.
    # Where to listen is in the file rather than on the command line, so
    # that resume brings the server back exactly as it was.
    cat >>"$dir/data/postgresql.conf" <<CONF
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
wal_level = minimal
max_wal_senders = 0
max_connections = $connections
# What each statement cost, the ones inside functions too: the tests read it
# to see that a sign-in compiles no plan.
pg_stat_statements.track = all
CONF
    { server_settings "$dir/lib"; tls_settings "$dir/tls"; } >>"$dir/data/postgresql.conf"

    run_server "$dir" "$port"

    [ -n "$bare" ] || setup_menu1 "$port"

    if [ -n "$ini" ]; then dsn "$dir/tls/ca.crt" 127.0.0.1 "$port" >"$ini"; else dsn "$dir/tls/ca.crt" 127.0.0.1 "$port"; fi
}

run_server() {
    local dir=$1 port=$2 i
    as_pg "$PGBIN/pg_ctl" start -D "$dir/data" -l "$dir/server.log" -w -t 30 >/dev/null ||
        fail "server did not start" server.log
    for i in $(seq 50); do
        "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$port" && break
        [ "$i" = 50 ] && fail "server not ready" server.log
        sleep 0.2
    done
}

pooler() {
    local dir=$1 port=$2 ini=${3-} connections=${4-} pgport
    case $port in ''|*[!0-9]*) die "bad port: $port" ;; esac
    running "$dir" || die "no running cluster in $dir"
    [ ! -e "$dir/pooler" ] || die "a pooler was already started in $dir"
    pgport=$(sed -n 's/^port = //p' "$dir/data/postgresql.conf" | tail -n 1)
    start_pooler_in "$dir/pooler" "$pgport" "$port" "$dir/tls" "$dir" "$connections"
    if [ -n "$ini" ]; then dsn "$dir/tls/ca.crt" 127.0.0.1 "$port" pooled >"$ini"; else dsn "$dir/tls/ca.crt" 127.0.0.1 "$port" pooled; fi
}

running() { [ -d "$1/data" ] && as_pg "$PGBIN/pg_ctl" status -D "$1/data" >/dev/null 2>&1; }

halt() {
    as_pg "$PGBIN/pg_ctl" stop -D "$1/data" -m fast -w -t 30 >/dev/null ||
        die "could not stop the server in $1, see $1/server.log"
}

resume() {
    local dir=$1 port
    [ -f "$dir/data/postgresql.conf" ] || die "no cluster in $dir"
    if ! running "$dir"; then
        port=$(sed -n 's/^port = //p' "$dir/data/postgresql.conf" | tail -n 1)
        run_server "$dir" "$port"
    fi
    pooler_sees_server "$dir"
}

# A pooler in front turns desks away for server_login_retry after its last
# failed server login; the server is back for desks once a statement goes
# through the pooler again.
pooler_sees_server() {
    local dir=$1 pport i
    [ -f "$dir/pooler/pgbouncer.ini" ] || return 0
    pport=$(sed -n 's/^listen_port = //p' "$dir/pooler/pgbouncer.ini")
    for i in $(seq 100); do
        # PGOPTIONS (server settings at connect) is refused by the pooler.
        PGOPTIONS= PGCONNECT_TIMEOUT=5 "${PSQL[@]}" -A -t -h 127.0.0.1 -p "$pport" -U menu_admin -d menu1 \
            -c 'select 1' >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    die "the pooler does not reach the server again, see $dir/pooler/pgbouncer.log"
}

stop() {
    local dir=$1
    stop_pooler_in "$dir/pooler"
    # status, not the pid file: a crashed server leaves a stale one behind.
    if running "$dir"; then halt "$dir"; fi
    rm -rf "$dir"
}

[ $# -ge 2 ] || usage
case $1 in
    start|pooler)
        [ $# -ge 3 ] || usage
        cmd=$1 dir=$(realpath -m "$2") port=$3 ini= connections= bare=
        shift 3
        while [ $# -gt 0 ]; do
            case $1 in
                --odbcini) [ $# -ge 2 ] || usage; ini=$2; shift 2 ;;
                --connections) [ $# -ge 2 ] || usage; connections=$2; shift 2 ;;
                --bare) [ "$cmd" = start ] || usage; bare=1; shift ;;
                *) usage ;;
            esac
        done
        case $connections in *[!0-9]*) usage ;; esac
        "$cmd" "$dir" "$port" "$ini" "$connections" "$bare" ;;
    stop|pause|resume)
        [ $# = 2 ] || usage
        dir=$(realpath -m "$2")
        case $1 in
            stop) stop "$dir" ;;
            pause) if running "$dir"; then halt "$dir"; fi ;;
            resume) resume "$dir" ;;
        esac ;;
    *) usage ;;
esac
