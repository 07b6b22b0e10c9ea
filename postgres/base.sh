# shellcheck shell=bash disable=SC2034
# What every script of the repository shares at its base (scripts/lib.sh
# takes it in), and all that setup.sh takes with it when it runs alone from
# a copy of this directory on the server's machine: where PostgreSQL's
# programs are, how a script stops, and how it runs psql. Sourced, not run.

# PostgreSQL 15's programs, as Debian installs them (the server's, and the
# client's: postgresql-client-15).
PGBIN=/usr/lib/postgresql/15/bin

# The script's name and what stopped it, on the error output.
die() { echo "${0##*/}: $*" >&2; exit 1; }

# psql as every script runs it: without the user's ~/.psqlrc, never asking
# for a password (a script has nobody to answer), quiet, and stopping at the
# first statement that fails. The server's own, or the one on the PATH; a
# script that installs PostgreSQL first (cluster.sh) finds the server's.
psqlbin=$PGBIN/psql
[ -x "$psqlbin" ] || psqlbin=$(command -v psql) || psqlbin=$PGBIN/psql
PSQL=("$psqlbin" -X -q -w -v ON_ERROR_STOP=1)

# psql on a server of this machine's loopback, as its superuser, in menu1
# unless ARGS name another database (-d): the throwaway servers of the
# tests, the load tests and the benchmarks.
#   pg_psql PORT [ARGS...]
pg_psql() {
    local port=$1
    shift
    "${PSQL[@]}" -h 127.0.0.1 -p "$port" -U postgres -d menu1 "$@"
}

# What a query yields there, unaligned and without headers: one value a line.
#   pg_ask PORT SQL [ARGS...]
pg_ask() {
    local port=$1 sql=$2
    shift 2
    pg_psql "$port" -A -t "$@" -c "$sql"
}
