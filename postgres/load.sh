#!/usr/bin/env bash
# Fill the menu1 tables on a PostgreSQL server from the two CSV files the
# default (CSV/ODBC) source uses, replacing what they held (creating the
# tables first where they are missing). Only these two tables are touched.
#
#   load.sh [--host H] [--port P] [--db D] [--user U] [--dry-run | --yes | --no-diff]
#           TREE_FILE USERFUNC_FILE
#
# Before anything is replaced, `dynform-admin diff` compares the new files
# with what the server holds, user by user, through the same build as the
# desks. When someone would lose an entry the load stops (exit 1) and prints
# the summary; --yes loads all the same, --dry-run prints the whole diff and
# loads nothing (its exit status is the diff's), --no-diff loads without
# comparing (for scripts that load test data). A bad file stops it (exit 2)
# with its line. dynform-admin is taken from $DYNFORM_ADMIN, the PATH, or the
# build beside this script.
#
# Unset options fall back to libpq's PG* environment variables; without
# --db or PGDATABASE the database is menu1 (not, as libpq's own default
# would have it, one named after the user). No password option on purpose: it would show up
# in `ps`; use trust auth or PGPASSFILE.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

usage() { die "usage: load.sh [--host H] [--port P] [--db D] [--user U] [--dry-run | --yes | --no-diff] TREE_FILE USERFUNC_FILE"; }

conn=()
declare -A server=()
mode=ask
while [ $# -gt 0 ]; do
    case $1 in
        --host|--port|--db|--user)
            [ $# -ge 2 ] || usage
            case $1 in --db) conn+=(--dbname="$2") ;; --user) conn+=(--username="$2") ;; *) conn+=("$1=$2") ;; esac
            server[$1]=$2
            shift 2 ;;
        --dry-run|--yes|--no-diff)
            [ "$mode" = ask ] || usage
            mode=${1#--}
            shift ;;
        -h|--help) usage ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -eq 2 ] || usage
tree=$1 rights=$2
if [ -z "${server[--db]-}" ]; then
    server[--db]=${PGDATABASE:-menu1}
    conn+=(--dbname="${server[--db]}")
fi
for f in "$tree" "$rights"; do [ -r "$f" ] || die "cannot read $f"; done

ensure_pkg postgresql-client-15

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
case $tmp$here in *"'"*) die "path contains a quote: $tmp $here" ;; esac

# Files saved on Windows carry a BOM and CRLFs. COPY only copes with CRLF
# when every line uses it (one edit on Linux breaks that), so normalise to
# LF in a scratch copy; dropping the BOM keeps that copy plain CSV.
clean() { LC_ALL=C sed -e '1s/^\xEF\xBB\xBF//' -e 's/\r$//' "$1" >"$2"; }
clean "$tree" "$tmp/tree.csv"
clean "$rights" "$tmp/userfunc.csv"

# dynform-admin diff against the server, through an odbc.ini of its own that
# names this server as menu1. Line numbers in its messages are the files'
# own: the cleaning above changes no line.
admin_tool() {
    if [ -n "${DYNFORM_ADMIN:-}" ]; then echo "$DYNFORM_ADMIN"
    elif command -v dynform-admin >/dev/null; then command -v dynform-admin
    elif [ -x "$here/../build/bin/dynform-admin" ]; then echo "$here/../build/bin/dynform-admin"
    else return 1; fi
}
show_diff() {
    local admin have
    admin=$(admin_tool) || die "dynform-admin is not installed, so what the change does cannot be shown: install it, set DYNFORM_ADMIN, or load with --no-diff"
    have=$("${PSQL[@]}" -A -t "${conn[@]}" -c \
        "select to_regclass('\"tree.txt\"') is not null and to_regclass('\"userfunc.txt\"') is not null") ||
        die "cannot reach the server to compare with what it holds"
    if [ "$have" != t ]; then
        echo "load.sh: the server holds no menu tables yet: nothing to compare with" >&2
        [ "$mode" != dry-run ] || exit 0
        return 0
    fi
    # psqlODBC keeps only ten characters of Port: a list of ports (every
    # node of a replicated server) goes to libpq in pqopt, Port left empty.
    local port=${server[--port]:-${PGPORT:-5432}} portopt=''
    case $port in *,*) portopt="port=$port " port='' ;; esac
    {
        echo "[menu1]"
        echo "Driver=PostgreSQL Unicode"
        echo "Servername=${server[--host]:-${PGHOST:-localhost}}"
        echo "Port=$port"
        echo "Database=${server[--db]}"
        echo "Username=${server[--user]:-${PGUSER:-$(id -un)}}"
        echo "ReadOnly=1"
        # psqlODBC hands libpq sslmode=disable when the DSN names none,
        # whatever PGSSLMODE says: the comparison takes TLS as psql does
        # (libpq's own default, prefer). libpq still reads PGSSLROOTCERT.
        echo "SSLMode=${PGSSLMODE:-prefer}"
        echo "TextAsLongVarchar=0"
        echo "CommLog=0"
        echo "pqopt=${portopt}application_name=dynform-diff"
    } >"$tmp/odbc.ini"
    local rc=0
    ODBCINI=$tmp/odbc.ini "$admin" diff "$tmp/tree.csv" "$tmp/userfunc.csv" >"$tmp/diff.txt" 2>"$tmp/diff.err" || rc=$?
    local err
    err=$(<"$tmp/diff.err")
    err=${err//"$tmp/tree.csv"/$tree}
    err=${err//"$tmp/userfunc.csv"/$rights}
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    case $rc in 0|1) ;; *) exit 2 ;; esac
    if [ "$mode" = dry-run ]; then
        cat "$tmp/diff.txt"
        exit "$rc"
    fi
    # The summary and the problems: from the line that counts the users on.
    sed -n '/ user(s) affected, /,$p' "$tmp/diff.txt" >&2
    if [ "$rc" = 1 ] && [ "$mode" != yes ]; then
        echo "load.sh: not loaded: someone would lose an entry. See it all with --dry-run; load anyway with --yes." >&2
        exit 1
    fi
}
[ "$mode" = no-diff ] || show_diff

# \copy takes its line literally (no psql variables), so the paths are
# spliced in here, after the quote check above.
# FORCE_NOT_NULL: an empty text field is the empty string, as in the CSV
# source. FORCE_NULL: even a quoted "" seq becomes NULL instead of an error.
#
# One transaction (-1, which needs -f) that deletes the old rows and copies
# the new ones in: desks see the old data or the new, never a half-loaded
# table, and never wait. DELETE and COPY take only a row-exclusive lock,
# which does not conflict with a reader's, so a reload cannot block or
# deadlock with desks whatever order they read the tables in. Dropping and
# re-creating the tables (the first form of this loader) or TRUNCATE take an
# exclusive lock instead: readers queued behind it for the whole load, and
# two tables locked in another order than the menu query's deadlocked
# (bench/loadtest-reload.sh measures the ways side by side). The deleted
# rows are reclaimed by autovacuum.
# The advisory lock makes a second loader wait for the first to commit:
# otherwise its DELETE, from an older snapshot, would miss the first one's
# rows and both sets would stay.
opts="format csv, header true, encoding 'UTF8'"
"${PSQL[@]}" -1 "${conn[@]}" -f - <<SQL
SELECT pg_advisory_xact_lock(hashtext('dynform: load menu1')) \\g /dev/null
\\i '$here/schema.sql'
DELETE FROM "userfunc.txt";
DELETE FROM "tree.txt";
\\copy "tree.txt" (tree_id, tree_name, func_id, seq) from '$tmp/tree.csv' with ($opts, force_not_null (tree_id, tree_name, func_id), force_null (seq))
\\copy "userfunc.txt" (user_id, func_id, permission) from '$tmp/userfunc.csv' with ($opts, force_not_null (user_id, func_id, permission))
ANALYZE "tree.txt";
ANALYZE "userfunc.txt";
SQL
