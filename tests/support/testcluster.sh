#!/usr/bin/env bash
# The test command's own PostgreSQL server, driven by CTest fixtures.
#
#   testcluster.sh setup WORK      start a throwaway cluster, write WORK/env
#   testcluster.sh cleanup WORK    stop it and remove WORK (safe to repeat)
#   testcluster.sh run WORK CMD..  run CMD with the cluster's settings
#   testcluster.sh run-pooled WORK CMD..  the same, desks through the pooler
#   testcluster.sh setup-replicated WORK  a primary, two standbys and their
#                                  failover manager (postgres/replicated.sh)
#                                  instead of the single server
#
# WORK/env holds what a test needs to reach the cluster: DYNFORM_PG_HOST,
# DYNFORM_PG_PORT, DYNFORM_PG_CLUSTER (for pause/resume), ODBCINI (the DSN
# menu1 for it), ODBCSYSINI (a driver list that does not log), PGUSER:
# the administrator menu_admin, whom a connection with no person signed in
# goes as (the DSN names nobody), so that a suite about the tables reads
# them whole, as an administrator's dynform-admin does; and
# PGSSLMODE=verify-full with PGSSLROOTCERT, the cluster's throwaway
# authority, so that whatever a test runs with libpq (psql, the loader, its
# own connections) takes TLS and checks the server's certificate, as the
# DSN does.
# A PgBouncer runs beside the server on a port of its own; run-pooled points
# ODBCINI at a DSN menu1 through it instead (WORK/env.pooled), while the
# loader and pause/resume still go to the server itself.
# Replicated, WORK/env lists every node in DYNFORM_PG_HOST/PORT (libpq takes
# the one that takes writes: PGTARGETSESSIONATTRS) and names the cluster in
# DYNFORM_PG_REPLICATED; two PgBouncers, each with the router (HAProxy) that
# sends it to the node taking writes, serve the desks of env.pooled.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cluster=$here/../../postgres/cluster.sh
# shellcheck source=../../scripts/lib.sh
. "$here/../../scripts/lib.sh"

usage() { die "usage: testcluster.sh setup|setup-replicated|cleanup WORK | testcluster.sh run|run-pooled WORK CMD..."; }
replicated=$here/../../postgres/replicated.sh

cleanup() {
    local work=$1
    [ -e "$work" ] || return 0
    if [ -f "$work/cluster-dir" ]; then
        "$cluster" stop "$(cat "$work/cluster-dir")"
    fi
    if [ -f "$work/replicated-dir" ]; then
        "$replicated" stop "$(cat "$work/replicated-dir")"
    fi
    rm -rf "$work"
}

# The cluster directory, under WORK when the server can use it there: the
# socket path must stay short, and as root the server runs as user
# postgres, which must be able to reach it.
cluster_dir() {
    local work=$1
    if [ ${#work} -le 70 ] &&
        { [ "$(id -u)" != 0 ] || runuser -u postgres -- test -x "$work"; }; then
        echo "$work/cluster"
    else
        mktemp -d /tmp/dynform-pg.XXXXXX
    fi
}

setup() {
    local work=$1 dir port attempt started=
    cleanup "$work" # what an interrupted run may have left
    mkdir -p "$work"
    chmod 755 "$work"
    dir=$(cluster_dir "$work")
    # Recorded first, so that cleanup finds the cluster even if start fails.
    echo "$dir" >"$work/cluster-dir"
    quiet_odbc_drivers "$work/odbcsys"

    # A free port in a wide range; another program can still take it
    # between the check and the start, hence a few attempts.
    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        if "$cluster" start "$dir" "$port" --odbcini "$work/odbc.ini"; then
            started=1
            break
        fi
        [ -f "$dir/server.log" ] && tail -n 5 "$dir/server.log" >&2
        "$cluster" stop "$dir"
        [ "$dir" = "$work/cluster" ] || mkdir -m 700 "$dir"
    done
    [ -n "$started" ] || die "could not start a PostgreSQL cluster"
    local pooled
    for attempt in 1 2 3 4 5; do
        pooled=$(free_port)
        [ "$pooled" = "$port" ] && continue
        if "$cluster" pooler "$dir" "$pooled" --odbcini "$work/odbc-pooled.ini"; then
            started=2
            break
        fi
        [ -f "$dir/pooler/pgbouncer.log" ] && tail -n 5 "$dir/pooler/pgbouncer.log" >&2
        rm -rf "$dir/pooler"
    done
    [ "$started" = 2 ] || die "could not start the pooler"
    cat >"$work/env" <<ENV
DYNFORM_PG_HOST=127.0.0.1
DYNFORM_PG_PORT=$port
DYNFORM_PG_CLUSTER=$dir
PGSSLMODE=verify-full
PGSSLROOTCERT=$dir/tls/ca.crt
ODBCINI=$work/odbc.ini
ODBCSYSINI=$work/odbcsys
PGUSER=menu_admin
ENV
    { sed '/^ODBCINI=/d' "$work/env"; echo "ODBCINI=$work/odbc-pooled.ini"; echo "DYNFORM_PG_POOLER_PORT=$pooled"; } >"$work/env.pooled"
    echo "PostgreSQL cluster on 127.0.0.1:$port in $dir, pooler on 127.0.0.1:$pooled"
}

setup_replicated() {
    local work=$1 dir attempt started= hosts ports
    cleanup "$work"
    mkdir -p "$work"
    chmod 755 "$work"
    dir=$(cluster_dir "$work")
    echo "$dir" >"$work/replicated-dir"
    quiet_odbc_drivers "$work/odbcsys"
    # Ports are drawn afresh on each attempt.
    for attempt in 1 2 3; do
        if "$replicated" start "$dir" --odbcini "$work/odbc.ini" &&
            "$replicated" pooler "$dir" --odbcini "$work/odbc-pooled.ini"; then
            started=1
            break
        fi
        "$replicated" stop "$dir"
        [ "$dir" = "$work/cluster" ] || mkdir -m 700 "$dir"
    done
    [ -n "$started" ] || die "could not start the replicated cluster"
    hosts=$(sed -n 's/^Servername=//p' "$work/odbc.ini" | head -n 1)
    ports=$(sed -n 's/^pqopt=port=\([0-9,]*\) .*/\1/p' "$work/odbc.ini" | head -n 1)
    cat >"$work/env" <<ENV
DYNFORM_PG_HOST=$hosts
DYNFORM_PG_PORT=$ports
DYNFORM_PG_REPLICATED=$dir
PGTARGETSESSIONATTRS=read-write
PGSSLMODE=verify-full
PGSSLROOTCERT=$dir/tls/ca.crt
ODBCINI=$work/odbc.ini
ODBCSYSINI=$work/odbcsys
PGUSER=menu_admin
ENV
    { sed '/^ODBCINI=/d' "$work/env"; echo "ODBCINI=$work/odbc-pooled.ini"; } >"$work/env.pooled"
    echo "replicated PostgreSQL cluster in $dir: nodes on 127.0.0.1 ports $ports"
}

[ $# -ge 2 ] || usage
work=$(realpath -m "$2")
case $1 in
    setup) [ $# = 2 ] || usage; setup "$work" ;;
    setup-replicated) [ $# = 2 ] || usage; setup_replicated "$work" ;;
    cleanup) [ $# = 2 ] || usage; cleanup "$work" ;;
    run|run-pooled)
        [ $# -ge 3 ] || usage
        env=$work/env
        [ "$1" = run-pooled ] && env=$work/env.pooled
        [ -f "$env" ] || die "no test cluster in $work (its setup test did not run or failed)"
        shift 2
        set -a
        # shellcheck disable=SC1091
        . "$env"
        set +a
        exec "$@" ;;
    *) usage ;;
esac
