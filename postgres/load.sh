#!/usr/bin/env bash
# Fill the menu1 tables on a PostgreSQL server from the two CSV files the
# default (CSV/ODBC) source uses, replacing what they held (creating the
# tables first where they are missing). Only these two tables are touched.
#
#   load.sh [--host H] [--port P] [--db D] [--user U] TREE_FILE USERFUNC_FILE
#
# Unset options fall back to libpq's PG* environment variables. No password
# option on purpose: it would show up in `ps`; use trust auth or PGPASSFILE.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

usage() { die "usage: load.sh [--host H] [--port P] [--db D] [--user U] TREE_FILE USERFUNC_FILE"; }

conn=()
while [ $# -gt 0 ]; do
    case $1 in
        --host|--port|--db|--user)
            [ $# -ge 2 ] || usage
            case $1 in --db) conn+=(--dbname="$2") ;; --user) conn+=(--username="$2") ;; *) conn+=("$1=$2") ;; esac
            shift 2 ;;
        -h|--help) usage ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -eq 2 ] || usage
tree=$1 rights=$2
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
"$PGBIN/psql" -X -q -w -1 -v ON_ERROR_STOP=1 "${conn[@]}" -f - <<SQL
SELECT pg_advisory_xact_lock(hashtext('dynform: load menu1')) \\g /dev/null
\\i '$here/schema.sql'
DELETE FROM "userfunc.txt";
DELETE FROM "tree.txt";
\\copy "tree.txt" (tree_id, tree_name, func_id, seq) from '$tmp/tree.csv' with ($opts, force_not_null (tree_id, tree_name, func_id), force_null (seq))
\\copy "userfunc.txt" (user_id, func_id, permission) from '$tmp/userfunc.csv' with ($opts, force_not_null (user_id, func_id, permission))
ANALYZE "tree.txt";
ANALYZE "userfunc.txt";
SQL
