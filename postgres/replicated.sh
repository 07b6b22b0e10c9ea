#!/usr/bin/env bash
# A throwaway replicated menu1 on this machine's loopback: a primary and two
# standbys kept by pg_auto_failover (a monitor and one keeper per node, the
# same tools docs/postgres.md sets up on three machines), for the tests and
# the failover load test. Trust authentication (but for people, who prove
# their password over TLS only): never for real data. Every link is TLS,
# checked against a throwaway authority made here (make_tls).
#
#   replicated.sh start DIR [--odbcini FILE] [--connections N]
#   replicated.sh stop DIR
#   replicated.sh pooler DIR [--odbcini FILE] [--connections N]
#   replicated.sh primary DIR
#   replicated.sh kill-primary DIR
#   replicated.sh wait-primary DIR SECONDS [NOT_PORT]
#   replicated.sh revive DIR
#
# start: the monitor and the three nodes on free loopback ports under DIR
#   (must not exist or be empty), synchronous replication to one standby,
#   then menu1 set up on the primary as cluster.sh sets up a single server.
#   Prints the DSN sections menu1 and menu1-admin naming every node (libpq
#   takes the first that is primary), or writes them to FILE.
#   --connections: each node's max_connections (100 unless given).
# stop: stops every process it started (also after a failure) and deletes
#   DIR; fine to run when nothing runs.
# pooler: two PgBouncers, each with an HAProxy beside it that sends its
#   server connections to whichever node takes writes (haproxy.cfg); the
#   DSN names the two poolers, with target_session_attrs=any (the poolers
#   never choose a node: the routers do). --connections: each pooler's
#   max_db_connections (pgbouncer.ini's unless given).
# primary: prints the port of the node that is primary now.
# kill-primary: SIGKILL to everything of the primary's node at once (its
#   keeper and its server, as when the machine dies); prints its port. The
#   poolers and routers live on machines of their own and stay.
# wait-primary: waits until a node (other than NOT_PORT) is primary and
#   takes writes; prints its port.
# revive: starts again the keeper of every node that is down (it rejoins as
#   a standby of the new primary) and waits until all three are back.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

# The keepers must reach their own servers whatever the caller's libpq
# settings say (a caller that wants the writable node sets
# PGTARGETSESSIONATTRS, which a keeper would take for its local standby).
unset PGTARGETSESSIONATTRS PGHOST PGHOSTADDR PGPORT PGDATABASE PGUSER PGOPTIONS PGSERVICE PGSSLMODE PGSSLROOTCERT

usage() { die "usage: replicated.sh start|pooler DIR [--odbcini FILE] [--connections N] | replicated.sh stop|primary|kill-primary|revive DIR | replicated.sh wait-primary DIR SECONDS [NOT_PORT]"; }

kNodes=(node1 node2 node3)

# pg_autoctl keeps its own files under XDG directories: here, under DIR,
# so that nothing of the postgres user's home is read or written.
autoctl() {
    as_pg env HOME="$dir" XDG_CONFIG_HOME="$dir/xdg/config" XDG_DATA_HOME="$dir/xdg/share" \
        XDG_RUNTIME_DIR="$dir/xdg/run" PGCONNECT_TIMEOUT=5 pg_autoctl "$@"
}

port_of() { sed -n "s/^$1 //p" "$dir/ports"; }

monitor_uri() {
    echo "postgres://autoctl_node@127.0.0.1:$(port_of monitor)/pg_auto_failover?sslmode=verify-full&sslrootcert=$dir/tls/ca.crt"
}

psql_at() { # psql_at PORT DB SQL
    PGCONNECT_TIMEOUT=5 pg_ask "$1" "$3" -d "$2"
}

# Runs `pg_autoctl run` for a node in a session of its own: its process
# group holds the keeper, its helpers and the postmaster, so that stop and
# kill-primary reach them by the one id recorded here. Each backend of the
# server makes a session of its own: see postmaster.
run_node() {
    local name=$1
    as_pg setsid sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$dir/$name.pgid" \
        env HOME="$dir" XDG_CONFIG_HOME="$dir/xdg/config" XDG_DATA_HOME="$dir/xdg/share" XDG_RUNTIME_DIR="$dir/xdg/run" \
        pg_autoctl run --pgdata "$dir/$name" >>"$dir/$name.log" 2>&1 </dev/null &
    local i
    for i in $(seq 50); do [ -s "$dir/$name.pgid" ] && return 0; sleep 0.1; done
    die "pg_autoctl for $name did not start, see $dir/$name.log"
}

# The group id recorded for NAME, if that group still runs pg_autoctl or
# its server (not processes that happen to reuse the id).
live_group() {
    local pgid
    pgid=$(cat "$dir/$1.pgid" 2>/dev/null) || return 1
    case $pgid in ''|*[!0-9]*) return 1 ;; esac
    pgrep -g "$pgid" -u postgres,"$(id -u)" -f 'pg_autoctl|postgres' >/dev/null || return 1
    echo "$pgid"
}

# The pid of NAME's postmaster, by its pid file, if it runs.
postmaster() {
    local pid
    pid=$(head -n 1 "$dir/$1/postmaster.pid" 2>/dev/null) || return 1
    case $pid in ''|*[!0-9]*) return 1 ;; esac
    grep -q postgres "/proc/$pid/cmdline" 2>/dev/null || return 1
    echo "$pid"
}

stop_group() {
    local name=$1 pid i
    # The keeper stops its server on the way out; a server left behind by a
    # keeper that died is stopped after it.
    stop_keeper "$name"
    pid=$(postmaster "$name") || return 0
    kill -INT "$pid" 2>/dev/null || true
    for i in $(seq 100); do
        postmaster "$name" >/dev/null || return 0
        sleep 0.2
    done
    kill -KILL "$pid" $(pgrep -P "$pid") 2>/dev/null || true
}

stop_keeper() {
    local name=$1 pgid i
    pgid=$(live_group "$name") || return 0
    kill -TERM -- "-$pgid" 2>/dev/null || true
    for i in $(seq 100); do
        live_group "$name" >/dev/null || return 0
        sleep 0.2
    done
    kill -KILL -- "-$pgid" 2>/dev/null || true
}

# Polls until the monitor says every node listed is in the goal state and
# has reached it; a wait with a deadline, showing the states on failure.
wait_states() { # wait_states SECONDS NAME=STATE...
    local deadline=$((SECONDS + $1)) pair sql
    shift
    while :; do
        sql="select count(*) from pgautofailover.node where"
        sql+=" reportedstate = goalstate and (nodename, goalstate::text) in ("
        for pair in "$@"; do sql+="('${pair%%=*}', '${pair#*=}'),"; done
        sql="${sql%,})"
        [ "$(psql_at "$(port_of monitor)" pg_auto_failover "$sql" 2>/dev/null)" = "$#" ] && return 0
        if [ $SECONDS -ge $deadline ]; then
            psql_at "$(port_of monitor)" pg_auto_failover \
                'select nodename, nodeport, reportedstate, goalstate from pgautofailover.node' >&2 || true
            die "the nodes did not reach $*; logs in $dir"
        fi
        sleep 0.5
    done
}

start() {
    local ini=${1-} name port used=" " attempt
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
        die "$dir is not empty (still running? run: replicated.sh stop $dir)"
    fi
    [ ${#dir} -le 70 ] || die "DIR path too long for a unix socket: $dir"
    case $dir in *[[:space:]\'\"]*) die "DIR contains white space or a quote: $dir" ;; esac
    ensure_pkg postgresql-15 postgresql-15-auto-failover
    mkdir -p "$dir/xdg/config" "$dir/xdg/share" "$dir/xdg/run"
    chmod 700 "$dir" "$dir/xdg/run"
    [ "$(id -u)" = 0 ] && chown -R postgres: "$dir"
    : >"$dir/ports"
    for name in monitor "${kNodes[@]}"; do
        for attempt in $(seq 20); do
            port=$(free_port)
            case $used in *" $port "*) continue ;; esac
            used+="$port "
            echo "$name $port" >>"$dir/ports"
            break
        done
    done
    [ "$(id -u)" = 0 ] && chown postgres: "$dir/ports"

    # Every server (the monitor too) shows the one certificate of the
    # cluster's throwaway authority, and pg_auto_failover's own connections
    # (a keeper to the monitor, a standby to the primary) check it as the
    # desks do.
    make_tls "$dir/tls"
    local tls=(--ssl-ca-file "$dir/tls/ca.crt" --server-cert "$dir/tls/server.crt"
        --server-key "$dir/tls/server.key" --ssl-mode verify-full)
    # --listen keeps every server on loopback; --auth trust only because
    # nothing but this machine can reach it.
    autoctl create monitor --pgctl "$PGBIN/pg_ctl" --pgdata "$dir/monitor" --pgport "$(port_of monitor)" \
        --hostname 127.0.0.1 --listen 127.0.0.1 --auth trust "${tls[@]}" >"$dir/monitor.log" 2>&1 ||
        die "the monitor could not be made, see $dir/monitor.log"
    tune "$dir/monitor"
    run_node monitor
    for attempt in $(seq 100); do
        "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$(port_of monitor)" && break
        [ "$attempt" = 100 ] && die "the monitor does not answer, see $dir/monitor.log"
        sleep 0.2
    done
    # Failover within seconds on loopback: the monitor checks every second
    # and gives a node up after 5 s of silence; a primary cut off from the
    # monitor and its standbys stops taking writes after 5 s (the keeper's
    # network_partition_timeout, set per node below), and the monitor gives
    # it 10 s to do so before the new primary takes writes. The defaults
    # (20, 20 and 30 s) and what a real network needs: docs/postgres.md.
    local setting
    for setting in health_check_period=1000 health_check_timeout=1000 health_check_max_retries=1 \
        health_check_retry_delay=500 node_considered_unhealthy_timeout=5000 primary_demote_timeout=10000; do
        psql_at "$(port_of monitor)" pg_auto_failover \
            "alter system set pgautofailover.${setting%%=*} = ${setting#*=}" >/dev/null
    done
    psql_at "$(port_of monitor)" pg_auto_failover "select pg_reload_conf()" >/dev/null

    # One node after the other: the first becomes the primary, the others
    # copy it (pg_basebackup) and follow it.
    local states=()
    for name in "${kNodes[@]}"; do
        autoctl create postgres --pgctl "$PGBIN/pg_ctl" --pgdata "$dir/$name" --pgport "$(port_of "$name")" \
            --hostname 127.0.0.1 --listen 127.0.0.1 --name "$name" --dbname menu1 --monitor "$(monitor_uri)" \
            --auth trust "${tls[@]}" >"$dir/$name.log" 2>&1 ||
            die "$name could not be made, see $dir/$name.log"
        [ "$name" = node1 ] && tune "$dir/$name" "${connections:-100}" && for_people "$dir/$name"
        autoctl config set --pgdata "$dir/$name" timeout.network_partition_timeout 5 >>"$dir/$name.log" 2>&1 ||
            die "$name: the keeper's timeout could not be set, see $dir/$name.log"
        run_node "$name"
        if [ "$name" = node1 ]; then
            states=(node1=single)
        else
            states=(node1=primary)
            for n in "${kNodes[@]:1}"; do [ -e "$dir/$n.pgid" ] && states+=("$n=secondary"); done
        fi
        wait_states 120 "${states[@]}"
    done
    # A commit returns once one standby has it (ANY 1 of the two): the
    # primary's death then loses no change a desk was told is done.
    # (pg_autoctl 2.0's "set formation number-sync-standbys 1" refuses its
    # own number: "value 1 is not valid"; the monitor's function takes it.)
    psql_at "$(port_of monitor)" pg_auto_failover \
        "select pgautofailover.set_formation_number_sync_standbys('default', 1)" >/dev/null
    wait_states 60 node1=primary node2=secondary node3=secondary
    # The routers' file as setup.sh writes it for these nodes.
    local nodes=()
    for name in "${kNodes[@]}"; do nodes+=(--node "127.0.0.1:$(port_of "$name")"); done
    setup_menu1 "$(port_of node1)" "${nodes[@]}" --write-config "$dir/config"
    # The routers' health check signs in as dynform_probe (setup.sh makes it,
    # bounded), without a password: haproxy.cfg, docs/server.md.
    write_dsn "$ini"
}

# What every node of the throwaway cluster runs with, beside what the
# keeper writes: little memory (four servers share this machine) and no
# waiting for the disk, which a test does not need (a killed server's
# writes are still in the kernel's cache); the standbys copy the file from
# the first node. full_page_writes stays on: pg_rewind needs it to bring a
# dead primary back as a standby.
tune() {
    cat >>"$1/postgresql.conf" <<CONF
shared_buffers = 32MB
fsync = off
CONF
    [ -z "${2-}" ] || echo "max_connections = $2" >>"$1/postgresql.conf"
}

# The people of dynform prove their password (SCRAM) on every node, over
# TCP by TLS only (refused outright without it, whatever the failover
# manager's own lines below say), and the server module that counts their
# failures (DYNFORM_GUARD_DIR, as cluster.sh takes it) is loaded; the roles
# the failover manager and the tests make stay on trust, as nothing but
# this machine reaches them. The standbys copy both files from the first
# node.
for_people() {
    local hba=$1/pg_hba.conf
    # The poolers behind the routers sign in by their certificate alone, as
    # the lines setup.sh --router writes have it.
    { printf '%s\n' 'local all +dynform_people scram-sha-256' 'hostssl all +dynform_people 127.0.0.1/32 scram-sha-256' \
        'host all +dynform_people 127.0.0.1/32 reject' 'hostssl menu1 dynform_pooler 127.0.0.1/32 cert' \
        'host all dynform_pooler 127.0.0.1/32 reject'
      cat "$hba"; } >"$hba.new" && mv "$hba.new" "$hba"
    server_settings "$dir/lib" >>"$1/postgresql.conf"
    [ "$(id -u)" != 0 ] || chown postgres: "$hba"
}

node_ports() {
    local name out=
    for name in "${kNodes[@]}"; do out+="$(port_of "$name"),"; done
    echo "${out%,}"
}

# Straight to the nodes, desks and the administrator alike go to the node
# that takes writes (target_session_attrs=read-write): a sign-in writes
# (the trail, the end of a person's failures), and a new primary takes no writes until
# the old one has had its time to step down (pg_auto_failover keeps it
# read-only meanwhile). Through the poolers the routers behind them have
# made that choice already, and what a pooler says of its node is what its
# first server connection said, maybe of another node: libpq must not ask
# (target_session_attrs=any).
write_dsn() {
    local ini=$1 ports pooled='' attrs=target_session_attrs=read-write
    ports=$(node_ports)
    if [ -f "$dir/poolers" ]; then
        ports=$(paste -sd, "$dir/poolers")
        pooled=pooled attrs=target_session_attrs=any
    fi
    # Every one of them on this machine's loopback.
    local hosts='' port
    for port in ${ports//,/ }; do hosts+=127.0.0.1,; done
    hosts=${hosts%,}
    if [ -n "$ini" ]; then
        dsn "$dir/tls/ca.crt" "$hosts" "$ports" "$pooled" "$attrs" "$attrs" >"$ini"
    else
        dsn "$dir/tls/ca.crt" "$hosts" "$ports" "$pooled" "$attrs" "$attrs"
    fi
}

primary() {
    local name port
    for name in "${kNodes[@]}"; do
        port=$(port_of "$name")
        [ "$(psql_at "$port" postgres 'select not pg_is_in_recovery()' 2>/dev/null)" = t ] &&
            live_group "$name" >/dev/null && { echo "$port"; return 0; }
    done
    return 1
}

kill_primary() {
    local name pgid port server
    port=$(primary) || die "no primary to kill"
    for name in "${kNodes[@]}"; do
        [ "$(port_of "$name")" = "$port" ] || continue
        pgid=$(live_group "$name") || die "the primary's processes are not ours"
        server=$(postmaster "$name") || die "the primary's server is not ours"
        # All at once, the keeper's group (the postmaster in it) and every
        # backend, as when the machine dies: no backend lives on to answer
        # its client, and no keeper starts the server again. A backend that
        # ended by itself between the listing and the kill is no failure.
        # shellcheck disable=SC2046
        kill -KILL -- "-$pgid" $(pgrep -P "$server") 2>/dev/null || true
        echo "$port"
        return 0
    done
}

# A node that is primary, other than NOT_PORT, and takes writes: the
# monitor has let it (it stays read-only while the old primary is given
# its time to step down).
wait_primary() {
    local seconds=$1 not=${2-} deadline port
    deadline=$((SECONDS + seconds))
    while [ $SECONDS -lt $deadline ]; do
        if port=$(primary) && [ "$port" != "$not" ] &&
            timeout 5 "${PSQL[@]}" -A -t -h 127.0.0.1 -p "$port" -U postgres -d menu1 \
                -c "select current_setting('transaction_read_only')" 2>/dev/null | grep -qx off; then
            echo "$port"
            return 0
        fi
        sleep 0.5
    done
    die "no node other than ${not:-none} became a writable primary within $seconds s"
}

revive() {
    local name sql deadline=$((SECONDS + 180))
    for name in "${kNodes[@]}"; do
        live_group "$name" >/dev/null || { rm -f "$dir/$name.pgid"; run_node "$name"; }
    done
    sql="select count(*) filter (where reportedstate = 'primary') = 1 and count(*) filter (where reportedstate = goalstate"
    sql+=" and reportedstate in ('primary', 'secondary')) = 3 from pgautofailover.node"
    until [ "$(psql_at "$(port_of monitor)" pg_auto_failover "$sql" 2>/dev/null)" = t ]; do
        if [ $SECONDS -ge $deadline ]; then
            psql_at "$(port_of monitor)" pg_auto_failover \
                'select nodename, nodeport, reportedstate, goalstate from pgautofailover.node' >&2 || true
            die "the nodes did not all come back; logs in $dir"
        fi
        sleep 0.5
    done
}

stop() {
    local name
    [ -e "$dir" ] || return 0
    for name in 1 2; do
        stop_pooler_in "$dir/pooler$name"
        stop_router_in "$dir/router$name"
    done
    # Nodes first, the monitor last: a node stopping does not make the
    # monitor start a failover it would then wait on.
    for name in "${kNodes[@]}" monitor; do stop_group "$name"; done
    rm -rf "$dir"
}

# An HAProxy in directory P (made here) on 127.0.0.1:PORT, routing to the
# three nodes by the haproxy.cfg setup.sh wrote for them, but for the lines
# that say where the router itself is.
start_router_in() {
    local p=$1 port=$2 source=$dir/config/haproxy.cfg
    ensure_pkg haproxy
    mkdir -m 700 "$p"
    local key
    for key in '^    pidfile ' '^    bind '; do
        grep -q "$key" "$source" || die "$source has no line $key"
    done
    sed -e "s|^    pidfile .*|    pidfile $p/haproxy.pid|" \
        -e "s|^    bind .*|    bind 127.0.0.1:$port|" \
        "$source" >"$p/haproxy.cfg"
    haproxy -q -c -f "$p/haproxy.cfg" || die "haproxy.cfg for the router in $p is not valid"
    haproxy -q -D -f "$p/haproxy.cfg" || die "the router in $p did not start"
    # Up once a statement through it reaches the node that takes writes.
    local i
    for i in $(seq 100); do
        [ "$(psql_at "$port" postgres "select current_setting('transaction_read_only')" 2>/dev/null)" = off ] &&
            return 0
        sleep 0.2
    done
    die "the router on port $port reaches no writable node"
}

# Stops the router of directory P by the id it recorded; fine when none runs.
stop_router_in() {
    local pid p=$1 i
    pid=$(cat "$p/haproxy.pid" 2>/dev/null) || return 0
    case $pid in ''|*[!0-9]*) return 0 ;; esac
    grep -q haproxy "/proc/$pid/cmdline" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$p/haproxy.pid"
}

# Two poolers, as on two machines of their own, each with its router: the
# desks list both, and either one down leaves the other.
pooler() {
    local ini=${1-} i port router
    [ -f "$dir/ports" ] || die "no replicated cluster in $dir"
    [ ! -e "$dir/poolers" ] || die "the poolers were already started in $dir"
    for i in 1 2; do
        router=$(free_port)
        start_router_in "$dir/router$i" "$router"
        port=$(free_port) # the router listens already: not this one
        # Through the router the pooler speaks TLS to the node itself, and
        # checks its certificate: the router passes the bytes on.
        start_pooler_in "$dir/pooler$i" "$router" "$port" "$dir/tls" "" "$connections"
        echo "$port" >>"$dir/poolers"
    done
    write_dsn "$ini"
}

[ $# -ge 2 ] || usage
dir=$(realpath -m "$2")
case $1 in
    start|pooler)
        cmd=$1 ini= connections=
        shift 2
        while [ $# -gt 0 ]; do
            case $1 in
                --odbcini) [ $# -ge 2 ] || usage; ini=$2; shift 2 ;;
                --connections) [ $# -ge 2 ] || usage; connections=$2; shift 2 ;;
                *) usage ;;
            esac
        done
        case $connections in *[!0-9]*) usage ;; esac
        "$cmd" "$ini" ;;
    stop) [ $# = 2 ] || usage; stop ;;
    primary) [ $# = 2 ] || usage; primary || die "no primary now" ;;
    kill-primary) [ $# = 2 ] || usage; kill_primary ;;
    revive) [ $# = 2 ] || usage; revive ;;
    wait-primary)
        [ $# -ge 3 ] && [ $# -le 4 ] || usage
        case $3 in ''|*[!0-9]*) usage ;; esac
        wait_primary "$3" "${4-}" ;;
    *) usage ;;
esac
