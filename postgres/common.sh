# shellcheck shell=bash disable=SC2034
# Shared helpers for the scripts here (sourced, not run): the throwaway
# servers and poolers of the tests, load tests and benchmarks.

# This directory: setup.sh, pgbouncer.ini.
pgscripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# What every script here shares with the others: packages, ports, driver
# logs, and base.sh's die, PostgreSQL's programs and psql (pg_psql, pg_ask).
# shellcheck source=../scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# CI starts from a bare Debian 12 as root: pull in what is missing.
ensure_pkg() {
    install_packages "$@" || die "could not install $*"
}

# initdb and postgres refuse to run as root, so CI (root) hands them to the
# postgres system user; a normal user simply owns the cluster.
# What a server of the project loads, as postgresql.conf lines:
# pg_stat_statements, and the module that bounds guessing (postgres/guard)
# when DYNFORM_GUARD_DIR names the directory that holds dynform_guard.so,
# copied into LIBDIR, which the server's user can read; people's passwords
# kept as SCRAM verifiers.
server_settings() {
    local lib=$1 preload=pg_stat_statements
    if [ -n "${DYNFORM_GUARD_DIR-}" ]; then
        [ -f "$DYNFORM_GUARD_DIR/dynform_guard.so" ] ||
            die "no server module in $DYNFORM_GUARD_DIR (is postgresql-server-dev-15 installed?)"
        mkdir -p "$lib"
        install -m 644 "$DYNFORM_GUARD_DIR/dynform_guard.so" "$lib/"
        [ "$(id -u)" != 0 ] || chown -R postgres: "$lib"
        preload="$preload,dynform_guard"
        echo "dynamic_library_path = '\$libdir:$lib'"
    fi
    echo "shared_preload_libraries = '$preload'"
    echo "password_encryption = 'scram-sha-256'"
}

as_pg() {
    if [ "$(id -u)" = 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# A cluster of Debian's own, made as an operator of Debian's packages makes
# one, rather than cluster.sh's: pg_createcluster's files in
# /etc/postgresql/15/NAME as Debian writes them (listen_addresses =
# 'localhost'; a pg_hba.conf of peer on the socket and scram-sha-256
# without TLS on 127.0.0.1/32 and ::1/128), run by pg_ctlcluster, as the
# system user postgres, on the socket directory /var/run/postgresql.
# Root's work (sudo otherwise); NAME is letters, digits, - and _.
#   debian_cluster NAME PORT       makes it and starts it
#   debian_cluster_drop NAME       stops and removes it; fine when it is not there
#   as_system_postgres COMMAND...  runs COMMAND as the system user postgres
debian_cluster() {
    local name=$1 port=$2
    [[ $name =~ ^[A-Za-z0-9_-]+$ ]] || die "a cluster's name is letters, digits, - and _: $name"
    ensure_pkg postgresql-15
    as_root pg_createcluster 15 "$name" -p "$port" >/dev/null || die "pg_createcluster 15 $name failed"
    as_root pg_ctlcluster 15 "$name" start || die "cluster 15/$name did not start"
}
debian_cluster_drop() {
    as_root pg_dropcluster --stop 15 "$1" 2>/dev/null || true
}
as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi
}
as_system_postgres() {
    if [ "$(id -u)" = 0 ]; then (cd / && runuser -u postgres -- "$@"); else (cd / && sudo -n -u postgres -- "$@"); fi
}

# A certificate authority made for one throwaway cluster, and the one
# certificate it signs: every server and pooler of the cluster listens on
# this machine's loopback, so one certificate for 127.0.0.1 (and localhost)
# serves them all, and a client that checks it (verify-full) knows it talks
# to the cluster and not to whatever took the port. The authority's key is
# thrown away once it has signed: nothing else can ever be signed with it,
# and nothing of it is left to protect.
#   make_tls DIR   writes DIR/ca.crt (for clients), DIR/server.crt and
#                  DIR/server.key (mode 0600, the server's user's)
make_tls() {
    local d=$1
    ensure_pkg openssl
    mkdir -p "$d"
    chmod 700 "$d"
    # The keys are never readable by anyone else, not even for a moment.
    (
        umask 077
        openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc \
            -keyout "$d/ca.key" -out "$d/ca.crt" -days 365 -subj "/CN=dynform throwaway CA" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc \
            -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=127.0.0.1" &&
        printf '%s\n' 'subjectAltName = IP:127.0.0.1, DNS:localhost' 'basicConstraints = critical, CA:FALSE' \
            'keyUsage = critical, digitalSignature' 'extendedKeyUsage = serverAuth' >"$d/server.ext" &&
        openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" \
            -set_serial "0x$(openssl rand -hex 8)" -days 365 -extfile "$d/server.ext" -out "$d/server.crt" &&
        # The pooler's own, with which it proves itself as dynform_pooler
        # to a server it reaches over TCP (behind a router): no password.
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc \
            -keyout "$d/pooler.key" -out "$d/pooler.csr" -subj "/CN=dynform_pooler" &&
        printf '%s\n' 'basicConstraints = critical, CA:FALSE' 'keyUsage = critical, digitalSignature' \
            'extendedKeyUsage = clientAuth' >"$d/pooler.ext" &&
        openssl x509 -req -in "$d/pooler.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" \
            -set_serial "0x$(openssl rand -hex 8)" -days 365 -extfile "$d/pooler.ext" -out "$d/pooler.crt"
    ) >"$d/openssl.log" 2>&1 || { rm -f "$d/ca.key"; die "could not make the cluster's certificates, see $d/openssl.log"; }
    rm -f "$d/ca.key" "$d/server.csr" "$d/server.ext" "$d/pooler.csr" "$d/pooler.ext" "$d/openssl.log"
    chmod 600 "$d/server.key" "$d/pooler.key"
    chmod 644 "$d/ca.crt" "$d/server.crt" "$d/pooler.crt"
    # The server refuses a key that its own user does not own.
    [ "$(id -u)" != 0 ] || chown -R postgres: "$d"
}

# What a server of the cluster sets for TLS, as postgresql.conf lines, with
# the files of make_tls DIR.
tls_settings() {
    echo "ssl = on"
    echo "ssl_cert_file = '$1/server.crt'"
    echo "ssl_key_file = '$1/server.key'"
}

# The desks' and the administrator's DSN sections for a throwaway cluster:
#   dsn CAFILE SERVERS PORTS [pooled] [DESK_LIBPQ_OPTIONS [ADMIN_LIBPQ_OPTIONS]]
# CAFILE is the cluster's authority (make_tls): every connection checks the
# certificate of what it reaches against it (verify-full). SERVERS and PORTS
# are one each, or comma lists of the same length (every node of a
# replicated cluster, libpq trying them in turn). Key notes are in
# odbc.ini.example. In odbc.ini pqopt is bare libpq conninfo; only inside a
# connection string does it need {braces}.
dsn() {
    local ca=$1 servers=$2 ports=$3 pooled=${4-} options=${5:+$5 } admin=${6:+$6 }
    # The path goes into libpq's conninfo unquoted.
    case $ca in *[[:space:]\'\\]*) die "the CA file's path contains white space or a quote: $ca" ;; esac
    # psqlODBC keeps only ten characters of Port ("could not match 2 port
    # numbers to 3 hosts") and refuses a port in pqopt beside a Port of its
    # own: a list of ports goes to libpq in pqopt, with Port left empty.
    case $ports in *,*) options="port=$ports $options" admin="port=$ports $admin" ports= ;; esac
    cat <<INI
[menu1]
Driver=PostgreSQL Unicode
Servername=$servers
Port=$ports
Database=menu1
SSLMode=verify-full
pqopt=${options}sslrootcert=$ca application_name=dynform
CommLog=0
TextAsLongVarchar=0
INI
    # Behind a transaction pooler no named statement may outlive its
    # transaction: see pgbouncer.ini.
    [ -z "$pooled" ] || echo UseServerSidePrepare=0
    # An administrator's own DSN: sets passwords (dynform-admin passwd --dsn);
    # an auditor's: reads the trail (dynform-admin audit --dsn).
    local section
    for section in menu1-admin:menu_admin menu1-audit:menu_auditor; do
        cat <<INI

[${section%%:*}]
Driver=PostgreSQL Unicode
Servername=$servers
Port=$ports
Database=menu1
Username=${section#*:}
SSLMode=verify-full
pqopt=${admin}sslrootcert=$ca application_name=dynform-admin
CommLog=0
INI
        [ -z "$pooled" ] || echo UseServerSidePrepare=0
    done
}

# The database menu1 on the running server at 127.0.0.1:PORT, as the tests
# use it: set up by setup.sh as an operator sets one up (empty tables, the
# trail, the people, each a login of their own added later by an
# administrator), with an administrator who may set passwords (menu_admin)
# and an auditor (menu_auditor). A database made already (by a failover
# manager) is kept. What setup.sh prints for the server's files is the
# cluster's own business here (cluster.sh writes its pg_hba.conf); further
# ARGS go to setup.sh as they are (--node, --write-config).
#   setup_menu1 PORT [ARGS...]
setup_menu1() {
    local port=$1
    shift
    "$pgscripts/setup.sh" --host 127.0.0.1 --port "$port" --user postgres \
        --admin menu_admin --auditor menu_auditor "$@" >/dev/null
    # The server module's worker connects to menu1, which did not exist when
    # the server started: the server starts it again within 10 s. Until then
    # the sign-ins wait in its queue, and a test's first look at the trail
    # would find them missing. The cluster is ready once it runs.
    [ "$(pg_ask "$port" "select current_setting('shared_preload_libraries') ~ 'dynform_guard'")" = t ] || return 0
    local i
    for i in $(seq 300); do
        [ "$(pg_ask "$port" "select count(*) from pg_stat_activity where backend_type = 'dynform guard'")" = 0 ] || return 0
        sleep 0.1
    done
    die "the server module's worker did not start on port $port within 30 s"
}

# A PgBouncer in directory P (made here), on 127.0.0.1:PORT, in front of
# the server at 127.0.0.1:PGPORT, trust auth for the cluster's own roles and
# SCRAM for people (auth_query); this directory's pgbouncer.ini
# but for the lines that say where things are.
#   start_pooler_in P PGPORT PORT TLSDIR [SOCKETDIR [CONNECTIONS [FILE]]]
# TLSDIR holds the cluster's certificates (make_tls): the desks reach the
# pooler by TLS only, and the pooler checks the server's certificate when
# it reaches it over TCP, showing its own. With SOCKETDIR the pooler reaches the server over
# its socket there (an empty one: over TCP). CONNECTIONS replaces the
# file's max_db_connections. FILE is a pooler's file to start from instead
# of this directory's (one setup.sh wrote), whose [databases] line is kept.
start_pooler_in() {
    local p=$1 pgport=$2 port=$3 tls=$4 pgsocket=${5-} connections=${6-} source=${7:-$pgscripts/pgbouncer.ini}
    local databases="s|^menu1 = .*|menu1 = host=${pgsocket:-127.0.0.1} port=$pgport dbname=menu1|"
    [ "$source" = "$pgscripts/pgbouncer.ini" ] || databases=
    [ -f "$source" ] || die "no pooler's file $source"
    case $port in ''|*[!0-9]*) die "bad port: $port" ;; esac
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        die "port $port on 127.0.0.1 is already in use"
    fi
    case $p in *[[:space:]]*) die "the pooler's directory contains white space: $p" ;; esac
    ensure_pkg pgbouncer
    mkdir -m 700 "$p"
    [ "$(id -u)" = 0 ] && chown postgres: "$p"
    # Each line must be found, or the file changed under us.
    local key
    for key in '^menu1 = ' '^listen_port = ' '^max_db_connections = ' '^unix_socket_dir = ' '^logfile = ' '^pidfile = ' \
        '^auth_type = ' '^auth_file = ' '^client_tls_cert_file = ' '^client_tls_key_file = ' \
        '^server_tls_ca_file = '; do
        grep -q "$key" "$source" || die "$source has no line $key"
    done
    # To the server over its own socket, as a pooler beside the server goes:
    # the server module counts no attempt of the pooler's own there.
    sed -e "$databases" \
        -e "s|^listen_port = .*|listen_port = $port|" \
        -e "s|^unix_socket_dir = .*|unix_socket_dir = $p|" \
        -e "s|^logfile = .*|logfile = $p/pgbouncer.log|" \
        -e "s|^pidfile = .*|pidfile = $p/pgbouncer.pid|" \
        -e "s|^auth_type = .*|auth_type = hba\nauth_hba_file = $p/pooler_hba.conf|" \
        -e "s|^auth_file = .*|auth_file = $p/userlist.txt|" \
        -e "s|^client_tls_cert_file = .*|client_tls_cert_file = $tls/server.crt|" \
        -e "s|^client_tls_key_file = .*|client_tls_key_file = $tls/server.key|" \
        -e "s|^server_tls_ca_file = .*|server_tls_ca_file = $tls/ca.crt|" \
        -e "${connections:+s|^max_db_connections = .*|max_db_connections = $connections|}" \
        "$source" >"$p/pgbouncer.ini"
    # Over TCP (behind a router) the pooler signs in as dynform_pooler with
    # its certificate, as the lines setup.sh writes for that case have it.
    [ -n "$pgsocket" ] || sed -i -e "s|^;server_tls_cert_file = .*|server_tls_cert_file = $tls/pooler.crt|" \
        -e "s|^;server_tls_key_file = .*|server_tls_key_file = $tls/pooler.key|" "$p/pgbouncer.ini"
    # The pooler's console (database "pgbouncer") for the cluster's superuser:
    # the tests change its limits there. The file ends in [pgbouncer].
    echo 'admin_users = postgres' >>"$p/pgbouncer.ini"
    printf '"%s" ""\n' postgres menu_admin menu_auditor >"$p/userlist.txt"
    # The cluster's own roles come in on trust; every other name is a
    # person's, checked by SCRAM with the secret of auth_query, and only over
    # TLS, as on the server (the pooler asks every client for TLS anyway:
    # client_tls_sslmode).
    printf '%s\n' 'host all postgres,menu_admin,menu_auditor 127.0.0.1/32 trust' \
        'hostssl all all 127.0.0.1/32 scram-sha-256' >"$p/pooler_hba.conf"
    [ "$(id -u)" = 0 ] && chown postgres: "$p"/*
    # One descriptor per desk: the default limit of 1024 would refuse desks
    # long before max_client_conn does.
    as_pg sh -c 'ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec pgbouncer -d -q "$1"' sh "$p/pgbouncer.ini" ||
        die "the pooler did not start, see $p/pgbouncer.log"
    local i
    for i in $(seq 50); do
        "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$port" -d menu1 -U postgres && return 0
        sleep 0.1
    done
    die "the pooler does not answer, see $p/pgbouncer.log"
}

# Stops the pooler of directory P by the id it recorded; fine when none runs.
# With KILL: at once, by SIGKILL, as when its machine dies.
stop_pooler_in() {
    local pid p=$1 how=${2-INT}
    [ -f "$p/pgbouncer.pid" ] || return 0
    pid=$(cat "$p/pgbouncer.pid")
    case $pid in ''|*[!0-9]*) return 0 ;; esac
    # Only if that id still is our pooler, not a process that reused it.
    grep -q pgbouncer "/proc/$pid/cmdline" 2>/dev/null || return 0
    kill "-$how" "$pid" 2>/dev/null || return 0
    local i
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    # A pooler killed leaves its pid file behind.
    rm -f "$p/pgbouncer.pid"
}
