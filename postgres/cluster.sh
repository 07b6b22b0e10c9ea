#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster holding the menu1 database, for tests
# and local runs of the application against PostgreSQL.
#
#   cluster.sh start DIR PORT [--odbcini FILE]
#   cluster.sh stop DIR
#   cluster.sh pause DIR | cluster.sh resume DIR
#   cluster.sh pooler DIR PORT [--odbcini FILE]
#
# start: new cluster in DIR (must not exist or be empty) listening on
#   127.0.0.1:PORT and on a socket in DIR, trust auth, database menu1 with
#   empty tables, read-only login role "dynform" with its own
#   statement, idle-in-transaction and lock timeouts, the credentials
#   (credentials.sql) and a login role "menu_admin" that may set passwords;
#   load data with load.sh as user postgres. Prints the ODBC DSN sections
#   menu1 (the desks') and menu1-admin (menu_admin's), or writes them to FILE.
# stop: stops the server and deletes DIR; fine to run when nothing runs.
# pause/resume: stops the server keeping its data, and starts it again on
#   the same port; the tests use them to take the server away mid-session.
#   A pooler keeps running meanwhile, as it would in front of a real server;
#   resume returns once desks get through it to the server again.
# pooler: starts PgBouncer with pgbouncer.ini beside the running cluster in
#   DIR, on 127.0.0.1:PORT, trust auth; prints (or writes) the DSN section
#   for desks that go through it. stop stops it too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

# A failed start leaves DIR behind on purpose: its logs say what went wrong.
fail() { die "$1, see $dir/$2; clean up with: cluster.sh stop $dir"; }

usage() { die "usage: cluster.sh start|pooler DIR PORT [--odbcini FILE] | cluster.sh stop|pause|resume DIR"; }

# initdb and postgres refuse to run as root, so CI (root) hands them to the
# postgres system user; a normal user simply owns the cluster.
as_pg() {
    if [ "$(id -u)" = 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# Key notes are in odbc.ini.example. In odbc.ini pqopt is bare libpq
# conninfo; only inside a connection string does it need {braces}.
dsn() {
    local pooled=${2-}
    cat <<INI
[menu1]
Driver=PostgreSQL Unicode
Servername=127.0.0.1
Port=$1
Database=menu1
Username=dynform
SSLMode=disable
ReadOnly=1
pqopt=application_name=dynform
CommLog=0
TextAsLongVarchar=0
INI
    # Behind a transaction pooler no named statement may outlive its
    # transaction: see pgbouncer.ini.
    [ -z "$pooled" ] || echo UseServerSidePrepare=0
    # An administrator's own DSN: sets passwords (dynform-admin passwd --dsn).
    cat <<INI

[menu1-admin]
Driver=PostgreSQL Unicode
Servername=127.0.0.1
Port=$1
Database=menu1
Username=menu_admin
SSLMode=disable
pqopt=application_name=dynform-admin
CommLog=0
INI
    [ -z "$pooled" ] || echo UseServerSidePrepare=0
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
        -c 'ALTER ROLE dynform SET default_transaction_read_only = on' \
        -c "ALTER ROLE dynform SET default_transaction_isolation = 'repeatable read'" \
        -c "ALTER ROLE dynform SET statement_timeout = '30s'" \
        -c "ALTER ROLE dynform SET idle_in_transaction_session_timeout = '60s'" \
        -c "ALTER ROLE dynform SET lock_timeout = '20s'"
    # Tables exist from the start (empty) so the application can connect
    # before a load; schema.sql grants SELECT now that dynform exists.
    "${psql[@]}" -d menu1 -f "$here/schema.sql" >/dev/null
    # The credentials, and an administrator who may set passwords
    # (dynform-admin passwd --dsn menu1-admin).
    "${psql[@]}" -d menu1 -f "$here/credentials.sql" >/dev/null
    "${psql[@]}" -d menu1 -c 'CREATE ROLE menu_admin LOGIN IN ROLE dynform_passwords' \
        -c 'GRANT CONNECT ON DATABASE menu1 TO menu_admin'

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

pooler() {
    local dir=$1 port=$2 ini=${3-} pgport p=$1/pooler
    case $port in ''|*[!0-9]*) die "bad port: $port" ;; esac
    running "$dir" || die "no running cluster in $dir"
    [ ! -e "$p" ] || die "a pooler was already started in $dir"
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        die "port $port on 127.0.0.1 is already in use"
    fi
    case $dir in *[[:space:]]*) die "DIR contains white space: $dir" ;; esac
    ensure_pkg pgbouncer
    pgport=$(sed -n 's/^port = //p' "$dir/data/postgresql.conf" | tail -n 1)
    mkdir -m 700 "$p"
    [ "$(id -u)" = 0 ] && chown postgres: "$p"
    # The repository's file as it stands, but for the lines that say where
    # things are; each must be found, or the file changed under us.
    local key
    for key in '^menu1 = ' '^listen_port = ' '^unix_socket_dir = ' '^logfile = ' '^pidfile = ' \
        '^auth_type = ' '^auth_file = '; do
        grep -q "$key" "$here/pgbouncer.ini" || die "pgbouncer.ini has no line $key"
    done
    sed -e "s|^menu1 = .*|menu1 = host=127.0.0.1 port=$pgport dbname=menu1|" \
        -e "s|^listen_port = .*|listen_port = $port|" \
        -e "s|^unix_socket_dir = .*|unix_socket_dir = $p|" \
        -e "s|^logfile = .*|logfile = $p/pgbouncer.log|" \
        -e "s|^pidfile = .*|pidfile = $p/pgbouncer.pid|" \
        -e "s|^auth_type = .*|auth_type = trust|" \
        -e "s|^auth_file = .*|auth_file = $p/userlist.txt|" \
        "$here/pgbouncer.ini" >"$p/pgbouncer.ini"
    # The pooler's console (database "pgbouncer") for the cluster's superuser:
    # the tests change its limits there. The file ends in [pgbouncer].
    echo 'admin_users = postgres' >>"$p/pgbouncer.ini"
    printf '"%s" ""\n' dynform postgres menu_admin >"$p/userlist.txt"
    [ "$(id -u)" = 0 ] && chown postgres: "$p"/*
    # One descriptor per desk: the default limit of 1024 would refuse desks
    # long before max_client_conn does.
    as_pg sh -c 'ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec pgbouncer -d -q "$1"' sh "$p/pgbouncer.ini" ||
        die "the pooler did not start, see $p/pgbouncer.log"
    local i
    for i in $(seq 50); do
        "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$port" -d menu1 -U dynform && break
        [ "$i" = 50 ] && die "the pooler does not answer, see $p/pgbouncer.log"
        sleep 0.1
    done
    if [ -n "$ini" ]; then dsn "$port" pooled >"$ini"; else dsn "$port" pooled; fi
}

# Stops the pooler by the id it recorded; fine when none runs.
stop_pooler() {
    local pid p=$1/pooler
    [ -f "$p/pgbouncer.pid" ] || return 0
    pid=$(cat "$p/pgbouncer.pid")
    case $pid in ''|*[!0-9]*) return 0 ;; esac
    # Only if that id still is our pooler, not a process that reused it.
    grep -q pgbouncer "/proc/$pid/cmdline" 2>/dev/null || return 0
    kill -INT "$pid" 2>/dev/null || return 0
    local i
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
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
        PGOPTIONS= PGCONNECT_TIMEOUT=5 "$PGBIN/psql" -X -q -w -A -t -h 127.0.0.1 -p "$pport" -U dynform -d menu1 \
            -c 'select 1' >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    die "the pooler does not reach the server again, see $dir/pooler/pgbouncer.log"
}

stop() {
    local dir=$1
    stop_pooler "$dir"
    # status, not the pid file: a crashed server leaves a stale one behind.
    if running "$dir"; then halt "$dir"; fi
    rm -rf "$dir"
}

[ $# -ge 2 ] || usage
case $1 in
    start|pooler)
        [ $# = 3 ] || { [ $# = 5 ] && [ "$4" = --odbcini ]; } || usage
        dir=$(realpath -m "$2")
        "$1" "$dir" "$3" "${5-}" ;;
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
