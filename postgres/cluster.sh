#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster holding the menu1 database, for tests
# and local runs of the application against PostgreSQL.
#
#   cluster.sh start DIR PORT [--odbcini FILE]
#   cluster.sh stop DIR
#   cluster.sh pause DIR | cluster.sh resume DIR
#
# start: new cluster in DIR (must not exist or be empty) listening on
#   127.0.0.1:PORT and on a socket in DIR, trust auth, database menu1 with
#   empty tables, read-only login role "dynform"; load data with load.sh as
#   user postgres. Prints the ODBC DSN section, or writes it to FILE.
# stop: stops the server and deletes DIR; fine to run when nothing runs.
# pause/resume: stops the server keeping its data, and starts it again on
#   the same port; the tests use them to take the server away mid-session.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

# A failed start leaves DIR behind on purpose: its logs say what went wrong.
fail() { die "$1, see $dir/$2; clean up with: cluster.sh stop $dir"; }

usage() { die "usage: cluster.sh start DIR PORT [--odbcini FILE] | cluster.sh stop|pause|resume DIR"; }

# initdb and postgres refuse to run as root, so CI (root) hands them to the
# postgres system user; a normal user simply owns the cluster.
as_pg() {
    if [ "$(id -u)" = 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# Key notes are in odbc.ini.example. In odbc.ini pqopt is bare libpq
# conninfo; only inside a connection string does it need {braces}.
dsn() {
    cat <<INI
[menu1]
Driver=PostgreSQL Unicode
Servername=127.0.0.1
Port=$1
Database=menu1
Username=dynform
SSLMode=disable
ReadOnly=1
pqopt=connect_timeout=5 application_name=dynform
CommLog=0
TextAsLongVarchar=0
INI
}

start() {
    local dir=$1 port=$2 ini=${3-}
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
    printf '%s\n' 'local all all trust' 'host all all 127.0.0.1/32 trust' \
        >"$dir/data/pg_hba.conf"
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
CONF

    run_server "$dir" "$port"

    local psql=("$PGBIN/psql" -X -q -w -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres)
    "${psql[@]}" -d postgres -c 'CREATE DATABASE menu1' \
        -c 'CREATE ROLE dynform LOGIN' \
        -c 'REVOKE ALL ON DATABASE menu1 FROM PUBLIC' \
        -c 'GRANT CONNECT ON DATABASE menu1 TO dynform' \
        -c 'ALTER ROLE dynform SET default_transaction_read_only = on'
    # Tables exist from the start (empty) so the application can connect
    # before a load; schema.sql grants SELECT now that dynform exists.
    "${psql[@]}" -d menu1 -f "$here/schema.sql" >/dev/null

    if [ -n "$ini" ]; then dsn "$port" >"$ini"; else dsn "$port"; fi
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

running() { [ -d "$1/data" ] && as_pg "$PGBIN/pg_ctl" status -D "$1/data" >/dev/null 2>&1; }

halt() {
    as_pg "$PGBIN/pg_ctl" stop -D "$1/data" -m fast -w -t 30 >/dev/null ||
        die "could not stop the server in $1, see $1/server.log"
}

resume() {
    local dir=$1 port
    [ -f "$dir/data/postgresql.conf" ] || die "no cluster in $dir"
    running "$dir" && return 0
    port=$(sed -n 's/^port = //p' "$dir/data/postgresql.conf" | tail -n 1)
    run_server "$dir" "$port"
}

stop() {
    local dir=$1
    # status, not the pid file: a crashed server leaves a stale one behind.
    if running "$dir"; then halt "$dir"; fi
    rm -rf "$dir"
}

[ $# -ge 2 ] || usage
case $1 in
    start)
        [ $# = 3 ] || { [ $# = 5 ] && [ "$4" = --odbcini ]; } || usage
        dir=$(realpath -m "$2")
        start "$dir" "$3" "${5-}" ;;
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
