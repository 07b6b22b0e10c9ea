#!/usr/bin/env bash
# Sets up dynform's database on a PostgreSQL 15 server, or brings one set up
# by an earlier version up to date. Run by the server's administrator (a
# superuser), on the server host or against it:
#
#   postgres/setup.sh [--host HOST] [--port PORT] [--user SUPERUSER]
#                     [--admin ROLE]... [--auditor ROLE]... [--owner ROLE]
#                     [--node HOST:PORT]... [--router ADDRESS]...
#                     [--write-config DIR] [--take-over]
#
# HOST, PORT and SUPERUSER default as psql's do (PGHOST, PGPORT, PGUSER, the
# server's socket). Each step says what it did, or that it found it done: a
# second run changes nothing.
#   - first, whose menu1 is there: a database of another application (not
#     dynform's, of this or the earlier version, and not empty) is left as
#     it is, what it holds named, and nothing is changed; --take-over makes
#     it dynform's all the same, and says first what that changes;
#   - the database menu1, which nobody but the roles granted it may connect to;
#   - the migrations of migrations/ that menu1 has not had, in order, each in
#     a transaction of its own and recorded with its checksum in
#     dynform_meta.migrations. A database whose recorded migrations are not
#     these files (changed since, or newer than them) is refused, and nothing
#     is applied; so are these scripts when a released migration's files
#     have changed (migrations/released);
#   - then, every run, the trail's and the people's functions and grants
#     (audit.sql, people.sql), which may be applied again and again;
#   - the pooler's login (dynform_pooler), which fetches people's secrets,
#     and the routers' probe (dynform_probe), each bounded;
#   - --admin ROLE: a login that gives people their passwords
#     (dynform-admin passwd --dsn), made if missing;
#   - --auditor ROLE: a login that reads the trail (dynform-admin audit --dsn).
#   - --owner ROLE: the login that loads the tables (load.sh), one of the
#     --admin roles: it owns menu1 and its two tables, for load.sh makes a
#     table that is missing, and may give a table the people's rules.
# Last, what no SQL can set, filled in for this server: the lines for
# postgresql.conf and pg_hba.conf, and the pooler's files; printed, or
# written into DIR with --write-config (nothing outside DIR is touched).
# With a primary and standbys (docs/postgres.md, section 7), --node names
# each node, as the routers beside the poolers reach it: the routers' file
# (haproxy.cfg) is then written too, and the poolers' [databases] line
# names their router instead of this server's socket. --router names each
# router's address, from which the probe may sign in.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=base.sh
. "$here/base.sh"
usage() { die "usage: setup.sh [--host HOST] [--port PORT] [--user SUPERUSER] [--admin ROLE]... [--auditor ROLE]... [--owner ROLE] [--node HOST:PORT]... [--router ADDRESS]... [--write-config DIR] [--take-over]"; }

host= port= user= configdir= owner= take_over=
admins=() auditors=() nodes=() routers=()
while [ $# -gt 0 ]; do
    if [ "$1" = --take-over ]; then
        take_over=1
        shift
        continue
    fi
    [ $# -ge 2 ] || usage
    case $1 in
        --host) host=$2 ;;
        --port) port=$2 ;;
        --user) user=$2 ;;
        --admin) admins+=("$2") ;;
        --auditor) auditors+=("$2") ;;
        --owner) owner=$2 ;;
        --node) nodes+=("$2") ;;
        --router) routers+=("$2") ;;
        --write-config) configdir=$2 ;;
        *) usage ;;
    esac
    shift 2
done
case $port in *[!0-9]*) die "--port takes a number: $port" ;; esac
# A role name goes into statements quoted by the server (format %I), but a
# name an administrator would have to quote is more likely a mistake.
# The tables' owner loads them, and whoever loads them reads every right:
# an administrator, never a login made for this alone.
if [ -n "$owner" ]; then
    [[ " ${admins[*]-} " == *" $owner "* ]] || die "--owner names one of the --admin roles: $owner"
fi
for role in ${admins[@]+"${admins[@]}"} ${auditors[@]+"${auditors[@]}"}; do
    [[ $role =~ ^[a-z_][a-z0-9_]{0,62}$ ]] || die "a role name is lower-case letters, digits and _: $role"
done
# Nodes and routers go into the server's and the router's files, which take
# a word for each: a host name or an IPv4 address with its port, an address
# with or without its prefix length, nothing that could end a line or start
# another directive.
for node in ${nodes[@]+"${nodes[@]}"}; do
    [[ $node =~ ^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?:([0-9]{1,5})$ ]] && [ "${BASH_REMATCH[2]}" -le 65535 ] ||
        die "--node takes a host name or IPv4 address and its port, HOST:PORT: $node"
done
probes=()
for router in ${routers[@]+"${routers[@]}"}; do
    if [[ $router =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}(/([0-9]{1,2}))?$ ]] && [ "${BASH_REMATCH[3]:-32}" -le 32 ]; then
        [ -n "${BASH_REMATCH[2]}" ] || router+=/32
        probes+=("$router")
    elif [[ $router =~ ^[0-9A-Fa-f]*:[0-9A-Fa-f:]*(/([0-9]{1,3}))?$ ]] && [ "${BASH_REMATCH[2]:-128}" -le 128 ]; then
        [ -n "${BASH_REMATCH[1]}" ] || router+=/128
        probes+=("$router")
    else
        die "--router takes the router's IP address, or a network as ADDRESS/BITS: $router"
    fi
done

# A migration's checksum covers the files it includes (\ir) as well as its own.
checksum() {
    local file=$1 dir line
    dir=$(dirname "$file")
    {
        cat "$file"
        while IFS= read -r line; do
            [[ $line =~ ^\\ir[[:space:]]+([^[:space:]]+)[[:space:]]*$ ]] || continue
            cat "$dir/${BASH_REMATCH[1]}"
        done <"$file"
    } | sha256sum | cut -d' ' -f1
}

declare -A files sums names
latest=0
for file in "$here"/migrations/[0-9][0-9][0-9][0-9]-*.sql; do
    [ -e "$file" ] || continue
    base=${file##*/}
    [[ $base =~ ^([0-9]{4})-([a-z0-9-]+)\.sql$ ]] || die "a migration is named NNNN-name.sql: $base"
    version=$((10#${BASH_REMATCH[1]}))
    [ -z "${files[$version]-}" ] || die "two migrations of version $version"
    files[$version]=$file
    names[$version]=${BASH_REMATCH[2]}
    sums[$version]=$(checksum "$file")
    [ "$version" -le "$latest" ] || latest=$version
done
[ "$latest" -gt 0 ] || die "no migrations in $here/migrations"

# A released migration is on servers already: its files stay as they were
# released, or these scripts would give a new server other objects than
# the servers that hold it have. A changed one is refused before anything
# is done. Each line: VERSION CHECKSUM [EARLIER...], where EARLIER is a
# checksum an earlier setup.sh recorded for the same migration.
declare -A accepted
while read -r version sum earlier; do
    case $version in ''|'#'*) continue ;; esac
    [ -n "${files[$version]-}" ] || die "released migration $version is missing from $here/migrations"
    [ "${sums[$version]}" = "$sum" ] ||
        die "migration $version (${names[$version]}) was released with checksum $sum, and ${files[$version]} and" \
            "the files it includes now have ${sums[$version]}: a released migration never changes (a change" \
            "goes into a new migration). Nothing was changed."
    accepted[$version]=" $sum $earlier "
done <"$here/migrations/released"

[ -x "$psqlbin" ] || die "psql not found (Debian package postgresql-client-15)"
# Every wait has a deadline. A server that does not answer a connect in
# 10 s is given up. A lock a desk's open transaction holds is waited for
# 10 s, not until that transaction ends: meanwhile every desk's statement on
# that table would queue behind the migration's; the migration is undone
# instead and says so. And a server that stops answering mid-statement is
# given up after 10 minutes (a migration over a large trail takes a while).
export PGCONNECT_TIMEOUT=${PGCONNECT_TIMEOUT:-10}
export PGOPTIONS="${PGOPTIONS-} -c lock_timeout=10s"
psql=(timeout 600 "${PSQL[@]}")
[ -z "$host" ] || psql+=(-h "$host")
[ -z "$port" ] || psql+=(-p "$port")
[ -z "$user" ] || psql+=(-U "$user")
# One value of a query, or nothing.
ask() { "${psql[@]}" -A -t "$@"; }
say() { printf '%s\n' "$*"; }

# Only a server that lets us in can say who we are. One that answered and
# would not (a wrong password, no such role, no pg_hba.conf line for us) is
# said to have refused, in its words: what to fix is on our side, not the
# network's. libpq puts the server's own words after its severity, FATAL;
# a server that asks for a password we do not have is an answer too.
if ! reply=$(ask -d postgres -c 'select rolsuper from pg_roles where rolname = current_user' 2>&1); then
    words=$(sed -e 's/^psql: error: //' -e 's/^[[:space:]]*/  /' <<<"$reply")
    case $reply in
        *FATAL:*|*fe_sendauth:*) die "the server refused us; nothing was changed. Its words:"$'\n'"$words" ;;
        *) die "the server did not answer; nothing was changed. psql's words:"$'\n'"$words" ;;
    esac
fi
# What psql said besides the answer (a warning) is still said.
super=${reply##*$'\n'}
[ "$super" = "$reply" ] || printf '%s\n' "${reply%$'\n'*}" >&2
[ "$super" = t ] || die "the setup needs a superuser of the server (--user)"

# Whose menu1 is there, before anything changes. dynform's holds the record
# of migrations, or the sign-in of the version before records were kept
# (its keys in dynform_auth.credentials, the desks' shared role dynform),
# which migration 1 brings over. One with nothing of its own in it yet
# (createdb's, or a failover manager's made for us) is taken as new.
# Anything else is another application's: setting it up would take
# connecting from PUBLIC (its own roles then refused), drop a "tree.txt" or
# "userfunc.txt" with other columns than ours, rows and all, and give it
# to --owner. Only the operator may decide that (--take-over).
menu1_is=new
if [ -n "$(ask -d postgres -c "select 1 from pg_database where datname = 'menu1'")" ]; then
    menu1_is=$(ask -d menu1 -c "
        select case
            when to_regclass('dynform_meta.migrations') is not null then 'dynform'
            when to_regclass('dynform_auth.credentials') is not null
                 and exists (select 1 from pg_roles where rolname = 'dynform') then 'dynform'
            when exists (select 1 from pg_namespace n
                         where n.nspname not in ('public', 'information_schema') and n.nspname !~ '^pg_'
                           and not exists (select 1 from pg_depend d where d.classid = 'pg_namespace'::regclass
                                           and d.objid = n.oid and d.deptype = 'e'))
                 or exists (select 1 from pg_class c join pg_namespace n on n.oid = c.relnamespace
                            where c.relkind in ('r', 'p', 'v', 'm', 'S', 'f', 'c')
                              and n.nspname <> 'information_schema' and n.nspname !~ '^pg_'
                              and not exists (select 1 from pg_depend d where d.classid = 'pg_class'::regclass
                                              and d.objid = c.oid and d.deptype = 'e'))
                 or exists (select 1 from pg_proc p join pg_namespace n on n.oid = p.pronamespace
                            where n.nspname <> 'information_schema' and n.nspname !~ '^pg_'
                              and not exists (select 1 from pg_depend d where d.classid = 'pg_proc'::regclass
                                              and d.objid = p.oid and d.deptype = 'e')) then 'foreign'
            else 'empty' end")
fi
if [ "$menu1_is" = foreign ]; then
    # What is there, as the operator would look for it: who owns it, who
    # may connect, its schemas, its tables and views (the two names we use,
    # with their rows and columns), how many functions.
    found=$(ask -d menu1 -c "
        select 'owned by ' || pg_get_userbyid(datdba)
               || case when has_database_privilege('public', 'menu1', 'CONNECT') then ', every role may connect (PUBLIC)'
                       else '' end
          from pg_database where datname = 'menu1'
        union all
        (select 'schema ' || quote_ident(n.nspname) from pg_namespace n
          where n.nspname not in ('public', 'information_schema') and n.nspname !~ '^pg_' order by 1 limit 10)
        union all
        (select case c.relkind when 'v' then 'view ' when 'm' then 'materialized view ' when 'S' then 'sequence '
                               when 'f' then 'foreign table ' when 'c' then 'type ' else 'table ' end
                || format('%I.%I', n.nspname, c.relname)
                || case when n.nspname = 'public' and c.relname in ('tree.txt', 'userfunc.txt') then
                        ': ' || (xpath('/row/n/text()', query_to_xml(format('select count(*) as n from %s', c.oid::regclass),
                                                                    false, true, '')))[1]::text
                        || ' rows, columns ' || (select string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ', '
                                                                  order by a.attnum)
                                                 from pg_attribute a where a.attrelid = c.oid and a.attnum > 0
                                                  and not a.attisdropped)
                        else '' end
           from pg_class c join pg_namespace n on n.oid = c.relnamespace
          where c.relkind in ('r', 'p', 'v', 'm', 'S', 'f', 'c')
            and n.nspname <> 'information_schema' and n.nspname !~ '^pg_'
          order by n.nspname = 'public' and c.relname in ('tree.txt', 'userfunc.txt') desc, 1
          limit 20)
        union all
        select 'functions: ' || count(*) from pg_proc p join pg_namespace n on n.oid = p.pronamespace
         where n.nspname <> 'information_schema' and n.nspname !~ '^pg_'
           and not exists (select 1 from pg_depend d where d.classid = 'pg_proc'::regclass
                           and d.objid = p.oid and d.deptype = 'e')
        having count(*) > 0")
    if [ -z "$take_over" ]; then
        say "menu1 is not dynform's: it holds no record of dynform's migrations (dynform_meta.migrations), nor the" \
            "sign-in of dynform's earlier version (dynform_auth.credentials and the role dynform). It holds:" >&2
        sed 's/^/  /' <<<"$found" >&2
        die "menu1 is another application's, and was left as it is: nothing was changed. Set up dynform in it" \
            "only if it may become dynform's: run setup.sh again with --take-over, which says what it changes."
    fi
    say "menu1 is not dynform's (--take-over): it holds"
    sed 's/^/  /' <<<"$found"
    say "and becomes dynform's:"
    was=$(ask -d postgres -c "select pg_get_userbyid(datdba) from pg_database where datname = 'menu1'")
    say "  - only the roles granted menu1 may connect to it: every other role that connects now through PUBLIC is" \
        "refused${owner:+, and so is its owner $was once $owner owns it}; no role may make temporary tables there"
    say "  - a \"tree.txt\" or \"userfunc.txt\" in public with other columns than dynform's (docs/postgres.md," \
        "section 2) is dropped with its rows and made anew, empty; one with dynform's columns keeps its rows, and each" \
        "person reads only their own rights"
    say "  - dynform's schemas (dynform_meta, dynform_auth, dynform_audit) and roles are made in it"
    [ -z "$owner" ] || say "  - menu1 and its two tables are given to $owner (--owner)"
    say "  - everything else in it stays as it is"
fi

# The database.
if [ "$menu1_is" = new ]; then
    "${psql[@]}" -d postgres -c 'CREATE DATABASE menu1'
    say "database menu1: made"
else
    say "database menu1: there already"
fi
if [ "$(ask -d postgres -c "select has_database_privilege('public', 'menu1', 'CONNECT')")" = t ]; then
    "${psql[@]}" -d postgres -c 'REVOKE ALL ON DATABASE menu1 FROM PUBLIC'
    say "database menu1: connecting taken from PUBLIC"
fi

# The record of what was applied. Every role may read it: a desk says which
# version it found when it is not its own.
if [ -z "$(ask -d menu1 -c "select to_regclass('dynform_meta.migrations')")" ]; then
    "${psql[@]}" -d menu1 -1 -c 'CREATE SCHEMA IF NOT EXISTS dynform_meta' \
        -c 'CREATE TABLE IF NOT EXISTS dynform_meta.migrations (
                version    integer PRIMARY KEY,
                name       text NOT NULL,
                checksum   text NOT NULL,
                applied_at timestamptz NOT NULL DEFAULT now(),
                applied_by name NOT NULL DEFAULT session_user)' \
        -c 'GRANT USAGE ON SCHEMA dynform_meta TO PUBLIC' \
        -c 'GRANT SELECT ON dynform_meta.migrations TO PUBLIC'
    say "record of migrations (dynform_meta.migrations): made"
else
    say "record of migrations (dynform_meta.migrations): there already"
fi

# What menu1 has had must be exactly these files' first versions, or the
# database is not one these scripts know.
while IFS='|' read -r version name sum at; do
    [ -n "$version" ] || continue
    if [ -z "${files[$version]-}" ]; then
        die "menu1 holds migration $version ($name, applied $at), newer than these scripts (up to $latest):" \
            "run the setup.sh of the dynform version that set it up, or a newer one"
    fi
    [[ ${accepted[$version]-" ${sums[$version]} "} == *" $sum "* ]] ||
        die "migration $version (${names[$version]}) was applied to menu1 on $at with checksum $sum;" \
            "${files[$version]} now has ${sums[$version]}: these scripts were changed after it was applied." \
            "Nothing was changed. Take the scripts of the dynform version that applied it."
done < <(ask -d menu1 -c "select version, name, checksum, applied_at::timestamptz(0) from dynform_meta.migrations order by version")

applied=0
for version in $(printf '%s\n' "${!files[@]}" | sort -n); do
    [ -z "$(ask -d menu1 -c "select 1 from dynform_meta.migrations where version = $version")" ] || continue
    # One transaction: the migration and its record, or neither. The lock
    # keeps two runs at once from both applying it.
    "${psql[@]}" -d menu1 -1 \
        -c "select pg_advisory_xact_lock(hashtext('dynform setup'))" \
        -c "do \$\$ begin
                if exists (select 1 from dynform_meta.migrations where version = $version) then
                    raise exception 'migration $version was applied meanwhile, by another run of setup.sh';
                end if;
            end \$\$" \
        -f "${files[$version]}" \
        -c "insert into dynform_meta.migrations (version, name, checksum)
            values ($version, '${names[$version]}', '${sums[$version]}')" >/dev/null ||
        die "migration $version (${names[$version]}) failed and was undone: menu1 is as it was before it" \
            "(the server's words are above; after a lock it could not have within 10 s, run setup.sh again)"
    say "migration $version (${names[$version]}): applied"
    applied=$((applied + 1))
done
[ "$applied" -gt 0 ] || say "migrations: menu1 has all $latest, nothing to apply"

# What may be applied again and again, outside the checksums: the
# functions (CREATE OR REPLACE), grants and settings of the trail and of the
# people as this version has them, on every run, after the migrations that
# made their tables and roles. One transaction: all of them, or none.
"${psql[@]}" -d menu1 -1 -c "select pg_advisory_xact_lock(hashtext('dynform setup'))" \
    -f "$here/audit.sql" -f "$here/people.sql" >/dev/null ||
    die "the functions and grants of audit.sql and people.sql failed and were undone: menu1 is as it was" \
        "before them (the server's words are above; after a lock it could not have within 10 s, run setup.sh again)"
say "functions and grants (audit.sql, people.sql): applied"

# The pooler's login: it signs in without a password over the server's own
# socket only (the pg_hba.conf lines below), and may run nothing but the
# function that fetches a person's secret.
if [ "$(ask -d menu1 -c "select rolcanlogin from pg_roles where rolname = 'dynform_pooler'")" != t ]; then
    "${psql[@]}" -d menu1 -c 'ALTER ROLE dynform_pooler LOGIN'
    say "pooler's login dynform_pooler: may sign in"
else
    say "pooler's login dynform_pooler: there already"
fi

# The routers' health check signs in as this role, without a password, from
# the routers' hosts only: it may connect and nothing else, no temporary
# table or file, no statement past a second, no session left open.
probe_settings="statement_timeout=1s idle_in_transaction_session_timeout=5s idle_session_timeout=10s temp_file_limit=0 work_mem=64kB"
probe_now=$(ask -d postgres -c "select rolconnlimit || ' ' || coalesce(array_to_string(rolconfig, ' '), '')
                                from pg_roles where rolname = 'dynform_probe'")
if [ "$probe_now" != "10 $probe_settings" ]; then
    ask -d postgres -c "select 1 from pg_roles where rolname = 'dynform_probe'" | grep -q 1 ||
        "${psql[@]}" -d postgres -c 'CREATE ROLE dynform_probe LOGIN'
    "${psql[@]}" -d postgres -1 -c 'ALTER ROLE dynform_probe CONNECTION LIMIT 10' \
        -c 'ALTER ROLE dynform_probe RESET ALL' \
        -c "ALTER ROLE dynform_probe SET statement_timeout = '1s'" \
        -c "ALTER ROLE dynform_probe SET idle_in_transaction_session_timeout = '5s'" \
        -c "ALTER ROLE dynform_probe SET idle_session_timeout = '10s'" \
        -c 'ALTER ROLE dynform_probe SET temp_file_limit = 0' \
        -c "ALTER ROLE dynform_probe SET work_mem = '64kB'"
    say "routers' probe dynform_probe: made, bounded"
else
    say "routers' probe dynform_probe: there already"
fi
# TEMP is PUBLIC's on every database until taken away.
for db in postgres template1; do
    if [ "$(ask -d postgres -c "select has_database_privilege('public', '$db', 'TEMPORARY')")" = t ]; then
        "${psql[@]}" -d postgres -c "REVOKE TEMPORARY ON DATABASE $db FROM PUBLIC"
        say "database $db: temporary tables taken from PUBLIC"
    fi
done

# A login role of the group GROUP, connecting to menu1, made if missing.
#   member ROLE GROUP WHAT
member() {
    local role=$1 group=$2 what=$3 made=
    if [ -z "$(ask -d menu1 -c "select 1 from pg_roles where rolname = '$role'")" ]; then
        "${psql[@]}" -d menu1 -c "CREATE ROLE $role LOGIN"
        made=1
    fi
    # A person is a login of the group of people only: never also one of these.
    [ -z "$(ask -d menu1 -c "select 1 from pg_auth_members m join pg_roles g on g.oid = m.roleid
                             join pg_roles r on r.oid = m.member
                             where g.rolname = 'dynform_people' and r.rolname = '$role'")" ] ||
        die "$role is a person of dynform; an administrator or auditor needs a login of their own"
    if [ -z "$made" ] && [ "$(ask -d menu1 -c "select pg_has_role('$role', '$group', 'member')
                                              and has_database_privilege('$role', 'menu1', 'CONNECT')")" = t ]; then
        say "$what $role: there already"
        return
    fi
    "${psql[@]}" -d menu1 -1 -c "GRANT $group TO $role" -c "GRANT CONNECT ON DATABASE menu1 TO $role" \
        -c "ALTER ROLE $role SET default_transaction_isolation = 'repeatable read'"
    say "$what $role: ${made:+made, }may connect to menu1"
}
for role in ${admins[@]+"${admins[@]}"}; do member "$role" dynform_passwords "administrator"; done
for role in ${auditors[@]+"${auditors[@]}"}; do member "$role" dynform_auditors "auditor"; done

# The loader owns the database and the two tables: load.sh runs schema.sql
# before every load, which makes a table that is missing (since PostgreSQL
# 15 only the database's owner may create in its public schema) and gives
# it the people's rules (secure_rights).
if [ -n "$owner" ]; then
    owned=$(ask -d menu1 -c "select (select pg_get_userbyid(datdba) from pg_database where datname = 'menu1') = '$owner'
                                    and (select bool_and(pg_get_userbyid(relowner) = '$owner') from pg_class
                                         where oid in ('public.\"tree.txt\"'::regclass, 'public.\"userfunc.txt\"'::regclass))
                                    and has_function_privilege('$owner', 'dynform_auth.secure_rights()', 'EXECUTE')")
    if [ "$owned" = t ]; then
        say "tables' owner $owner: there already"
    else
        "${psql[@]}" -d menu1 -1 -c "ALTER DATABASE menu1 OWNER TO $owner" \
            -c "ALTER TABLE public.\"tree.txt\" OWNER TO $owner" \
            -c "ALTER TABLE public.\"userfunc.txt\" OWNER TO $owner" \
            -c "GRANT EXECUTE ON FUNCTION dynform_auth.secure_rights() TO $owner"
        say "tables' owner $owner: owns menu1 and its two tables"
    fi
fi

# What no SQL sets, filled in for this server. Each file's lines go above
# the file's own (pg_hba.conf takes the first line that matches).
setting() { ask -d menu1 -c "select current_setting('$1')"; }
sockets=$(setting unix_socket_directories | cut -d, -f1 | sed 's/^ *//')
pgport=$(setting port)
preload=$(setting shared_preload_libraries)
case ",${preload// /}," in
    *,dynform_guard,*) ;;
    ,,) preload=dynform_guard ;;
    *) preload="$preload, dynform_guard" ;;
esac
logins=$(printf '%s,' ${admins[@]+"${admins[@]}"} ${auditors[@]+"${auditors[@]}"})
logins=${logins%,}
# A server that has TLS on already keeps its certificate: a path that does
# not exist here would keep the server from starting after the restart.
cert=/etc/ssl/certs/db.pem key=/etc/ssl/private/db.key
if [ "$(setting ssl)" = on ]; then
    cert=$(setting ssl_cert_file) key=$(setting ssl_key_file)
fi
quote=\' twice=\'\'
cert=${cert//$quote/$twice} key=${key//$quote/$twice}
conf_text() {
    cat <<CONF
# dynform (postgres/setup.sh). Restart the server after changing these.
# People's passwords are kept as SCRAM verifiers.
password_encryption = 'scram-sha-256'
# The module that bounds guessing (postgres/guard, built and installed
# first: docs/postgres.md, section 1).
shared_preload_libraries = '$preload'
# site: this server's certificate, naming the host desks connect to (and,
# behind routers, 127.0.0.1: docs/postgres.md, section 7), and its key,
# readable by the server's user alone.
ssl = on
ssl_cert_file = '$cert'
ssl_key_file = '$key'
CONF
}
hba_text() {
    cat <<HBA
# dynform (postgres/setup.sh): above every other line (Debian's own
# included), then SELECT pg_reload_conf(). Over TCP without TLS, people,
# administrators and the pooler are refused first, from any address, IPv4
# or IPv6, whatever lines follow (Debian's 127.0.0.1/32 and ::1/128 would
# let them in). The pooler beside the server, by its socket (pg_ident.conf
# maps the system user it runs as), and its people's logins there; over
# TCP, people and administrators by TLS.
hostnossl all    +dynform_people,dynform_pooler${logins:+,$logins} all reject
local   menu1    dynform_pooler   peer map=pooler
local   menu1    +dynform_people  scram-sha-256
hostssl menu1    +dynform_people  0.0.0.0/0       scram-sha-256
hostssl menu1    +dynform_people  ::/0            scram-sha-256
HBA
    [ -z "$logins" ] || printf 'hostssl menu1    %-16s %-15s scram-sha-256\n' "$logins" 0.0.0.0/0 "$logins" ::/0
    if [ ${#probes[@]} -eq 0 ]; then
        cat <<HBA
# site: each router's address (HAProxy's health check), and nothing else.
host    postgres dynform_probe    192.0.2.21/32   trust
HBA
    else
        # The pooler beside each router reaches the nodes through it over
        # TCP: from there by its certificate alone (CN dynform_pooler).
        # The server must have the authority that signed it (ssl_ca_file).
        echo "# Each router's health check (HAProxy), and the pooler beside it."
        for router in "${probes[@]}"; do
            printf 'host    postgres dynform_probe    %-15s trust\n' "$router"
            printf 'hostssl menu1    dynform_pooler   %-15s cert\n' "$router"
        done
    fi
}
ident_text() {
    cat <<IDENT
# dynform (postgres/setup.sh): the system user PgBouncer runs as.
pooler  postgres  dynform_pooler
IDENT
}
# Beside the server a pooler reaches it by its socket; behind routers, by
# the router on its own machine (where haproxy.cfg binds it).
databases="menu1 = host=$sockets port=$pgport dbname=menu1"
if [ ${#nodes[@]} -gt 0 ]; then
    bind=$(sed -n 's/^    bind \([0-9.]*\):\([0-9]*\)$/host=\1 port=\2/p' "$here/haproxy.cfg")
    [ -n "$bind" ] || die "$here/haproxy.cfg has no line '    bind ADDRESS:PORT'"
    databases="menu1 = $bind dbname=menu1"
fi
# Behind routers the pooler proves itself by its certificate: its two
# lines are put in force.
pooler_text() {
    local certs='s/^;\(server_tls_\(cert\|key\)_file = \)/\1/'
    [ ${#nodes[@]} -gt 0 ] || certs=
    sed -e "s|^menu1 = .*|$databases|" -e "$certs" "$here/pgbouncer.ini"
}
# The routers' file: the shipped one with a server line for each node, in
# the order given (the router takes the first that takes writes).
router_text() {
    local i=0 node servers=
    for node in "${nodes[@]}"; do
        i=$((i + 1))
        servers+="    server db$i $node check\\n"
    done
    sed -e '/^    server db[0-9]* /{' -e '/^    server db1 /!d' -e "s|.*|${servers%\\n}|" -e '}' \
        -e 's|^    # site: the nodes\.$|    # The nodes (setup.sh --node).|' "$here/haproxy.cfg"
}

if [ -n "$configdir" ]; then
    mkdir -p -- "$configdir"
    # Each file is written beside its place and moved into it: a link
    # planted at the name is replaced, never followed out of DIR.
    write() {
        local tmp
        tmp=$(mktemp "$configdir/.setup.XXXXXX")
        "$2" >"$tmp"
        chmod 644 "$tmp"
        mv -f -T -- "$tmp" "$configdir/$1"
        say "written: $configdir/$1"
    }
    write postgresql.dynform.conf conf_text
    write pg_hba.dynform.conf hba_text
    write pg_ident.dynform.conf ident_text
    write pgbouncer.ini pooler_text
    [ ${#nodes[@]} -eq 0 ] || write haproxy.cfg router_text
else
    say ""
    say "What only the server's files can set, for this server (--write-config DIR writes them):"
    say "== postgresql.conf"; conf_text
    say "== pg_hba.conf"; hba_text
    say "== pg_ident.conf"; ident_text
    say "== the pooler: postgres/pgbouncer.ini, its [databases] line:"
    say "$databases"
    if [ ${#nodes[@]} -gt 0 ]; then
        say "== the routers: postgres/haproxy.cfg, its server lines:"
        router_text | grep '^    server '
    fi
fi
