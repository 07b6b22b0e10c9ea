#!/usr/bin/env bash
# (Re)create the menu1 tables on a PostgreSQL server and fill them from
# the two CSV files the default (CSV/ODBC) source uses.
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
# One transaction (-1, which needs -f): readers wait for COMMIT rather than
# see empty or half-loaded tables, and COPY into a table created in the same
# transaction is the cheapest kind.
opts="format csv, header true, encoding 'UTF8'"
"$PGBIN/psql" -X -q -w -1 -v ON_ERROR_STOP=1 "${conn[@]}" -f - <<SQL
\\i '$here/schema.sql'
\\copy "tree.txt" (tree_id, tree_name, func_id, seq) from '$tmp/tree.csv' with ($opts, force_not_null (tree_id, tree_name, func_id), force_null (seq))
\\copy "userfunc.txt" (user_id, func_id, permission) from '$tmp/userfunc.csv' with ($opts, force_not_null (user_id, func_id, permission))
ANALYZE "tree.txt";
ANALYZE "userfunc.txt";
SQL
