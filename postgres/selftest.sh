#!/usr/bin/env bash
# End-to-end check of the PostgreSQL tooling: throwaway cluster, load,
# read back through ODBC as the application does, then tear down.
#   selftest.sh [ROWS]   ROWS: size of the timed bulk load (default 100000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
ensure_pkg postgresql-15 unixodbc odbc-postgresql
rows=${1:-100000}

work=$(mktemp -d)
chmod 755 "$work"          # the postgres user must reach DIR below it
dir=$work/pg
trap '"$here/cluster.sh" stop "$dir" || true; rm -rf "$work"' EXIT

failures=0
check() {  # check NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then echo "ok   $1"; else
        echo "FAIL $1"; diff <(echo "$2") <(echo "$3") | sed 's/^/     /' || true; failures=$((failures + 1)); fi
}

port=$(free_port)
"$here/cluster.sh" start "$dir" "$port" --odbcini "$work/odbc.ini" >/dev/null

load() { "$here/load.sh" --host 127.0.0.1 --port "$port" --db menu1 --user postgres --no-diff "$@"; }
# A person, JOHN, with a throwaway password of this run's own (the server
# keeps its SCRAM verifier), and the administrator, who reads every row.
john_pw=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
pg_psql "$port" -v pw="$john_pw" <<'SQL'
CREATE ROLE "JOHN" LOGIN IN ROLE dynform_people PASSWORD :'pw';
SQL
as_app() { PGPASSWORD=$john_pw "${PSQL[@]}" -A -t -h 127.0.0.1 -p "$port" -U JOHN -d menu1 "$@" 2>&1; }
as_admin() { "${PSQL[@]}" -A -t -h 127.0.0.1 -p "$port" -U menu_admin -d menu1 "$@" 2>&1; }
has() { grep -q "$1" <<<"$2" && echo yes || echo no; }  # no pipe: pipefail
quiet_odbc_drivers "$work"
odbc() { ODBCSYSINI=$work ODBCINI=$work/odbc.ini isql -b -v -d'|' menu1 JOHN "$john_pw" 2>&1; }
odbc_admin() { ODBCSYSINI=$work ODBCINI=$work/odbc.ini isql -b -v -d'|' menu1-admin 2>&1; }

# A second cluster on a taken port must refuse up front and leave nothing.
out=$("$here/cluster.sh" start "$work/other" "$port" 2>&1) && st=0 || st=$?
check "start on a used port fails clearly" "1 yes no" \
    "$st $(has 'already in use' "$out") $([ -e "$work/other" ] && echo yes || echo no)"

# Windows-style tree file: BOM, CRLF, plus one line edited elsewhere (LF).
# Values with commas, quotes, '&', '-', Chinese; empty name (-> ''),
# empty and quoted-empty seq (-> NULL).
{ printf '\xEF\xBB\xBFtree_id,tree_name,func_id,seq\r\n'; printf '%s\r\n' \
    'A01,系統管理,F10,10' 'A02,"報表, 月結 ""A&B""",F9,9' 'A03,a-b,F1,' \
    'A04,,F2,""'; echo 'A05,Ünïcode,F3,1'; } >"$work/tree.txt"
{ echo user_id,func_id,permission; printf '%s\n' 'JOHN,F10,rw' 'JOHN,F9,r' 'JOHN,F1,' \
    'JOHN,F3,"x,y"' 'MARY,F2,r'; } >"$work/userfunc.txt"
load "$work/tree.txt" "$work/userfunc.txt"

# Numeric order (9 before 10); PostgreSQL puts NULL seq last.
check "menu query via ODBC" \
'A05|Ünïcode|F3|1|x,y
A02|報表, 月結 "A&B"|F9|9|r
A01|系統管理|F10|10|rw
A03|a-b|F1||' "$(odbc <<'SQL'
select t.tree_id, t.tree_name, t.func_id, t.seq, u.permission from "tree.txt" t join "userfunc.txt" u on t.func_id = u.func_id where u.user_id = 'JOHN' order by t.seq
SQL
)"
check "empty text is '' and empty seq is NULL" "A03|f|t
A04|f|t
JOHN|F1|f" "$(as_admin -c "select tree_id, tree_name is null, seq is null from \"tree.txt\" where tree_id in ('A03','A04') order by 1" \
                    -c "select user_id, func_id, permission is null from \"userfunc.txt\" where permission = ''")"

# pause keeps the data and resume brings the server back on its port.
"$here/cluster.sh" pause "$dir"
check "paused: nothing answers" no "$(has '^5$' "$(as_admin -c 'select count(*) from "tree.txt"')")"
"$here/cluster.sh" resume "$dir"
"$here/cluster.sh" resume "$dir"
check "resumed: same rows" 5 "$(as_admin -c 'select count(*) from "tree.txt"')"

# A person reads their own rights and writes nothing: the grants alone say so.
check "ODBC: a person lacks INSERT" yes "$(has 'permission denied' "$(echo "insert into \"userfunc.txt\" values ('X','F1','rw')" | odbc)")"
check "a person lacks INSERT" yes \
    "$(has 'permission denied' "$(as_app -c "insert into \"userfunc.txt\" values ('X','F1','rw')")")"
check "a person cannot create tables" yes \
    "$(has 'permission denied' "$(as_app -c 'create table public.x (i int)')")"
check "a person reads only their own rights" "4 0" \
    "$(as_app -c 'select count(*), count(*) filter (where user_id <> session_user) from "userfunc.txt"' | tr '|' ' ')"

# A bad file must fail the load and keep the previous data, and a good
# reload must keep the people's SELECT.
printf 'tree_id,tree_name,func_id,seq\nB01,x,F1,not-a-number\n' >"$work/bad.txt"
load "$work/bad.txt" "$work/userfunc.txt" 2>/dev/null && st=0 || st=$?
check "bad seq fails, old rows kept" "3 5" "$st $(as_admin -c 'select count(*) from "tree.txt"')"

# Bulk: timed load of ROWS rights and tree rows, then the menu query.
awk -v n="$rows" 'BEGIN { print "tree_id,tree_name,func_id,seq"
    for (i = 1; i <= n; i++) printf "T%06d,\"選單 %d, 項目\",F%06d,%d\n", i, i, i % 5000, n - i }' >"$work/tree_big.txt"
awk -v n="$rows" 'BEGIN { print "user_id,func_id,permission"
    for (i = 1; i <= n; i++) printf "U%04d,F%06d,rw\n", i % 1000, i % 5000 }' >"$work/uf_big.txt"
s=$(date +%s.%N)
load "$work/tree_big.txt" "$work/uf_big.txt"
echo "     load of $rows + $rows rows: $(echo "$(date +%s.%N) - $s" | bc) s"
check "bulk rows present, reload kept SELECT" "$rows|$rows" \
    "$(as_admin -c 'select (select count(*) from "tree.txt"), (select count(*) from "userfunc.txt")')"
s=$(date +%s.%N)
n=$(echo "select count(*) from \"tree.txt\" t join \"userfunc.txt\" u on t.func_id = u.func_id where u.user_id = 'U0007'" | odbc_admin)
echo "     menu query for one user over ODBC: $n rows joined, $(echo "$(date +%s.%N) - $s" | bc) s"

# Teardown leaves no server and no DIR; a second stop is harmless.
"$here/cluster.sh" stop "$dir"
"$here/cluster.sh" stop "$dir"
left=$(ps -eo stat=,args= | awk -v d="$dir" '$1 !~ /^Z/ && index($0, d)' | grep -v awk || true)
check "stop leaves nothing" "gone none" \
    "$([ -e "$dir" ] && echo there || echo gone) $([ -n "$left" ] && echo "$left" || echo none)"

if [ "$failures" != 0 ]; then echo "$failures failed"; exit 1; fi
echo "all passed"
