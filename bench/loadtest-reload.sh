#!/usr/bin/env bash
# How each way of reloading the menu1 tables treats desks reading them at the
# same time. Readers (pgbench, named prepared statements as psqlODBC uses them
# by default) run the application's three statements in a loop while a loader
# reloads both tables back to back; per way it prints the reads done, reads
# that failed and why, the reads' latency (p50/p99/max), and the loads done
# and failed. Asserts nothing: the test of the real loader is test_reload.
#
#   loadtest-reload.sh BUILD_BIN [SECONDS_PER_WAY] [ROWS]
#
# Ways: drop (drop and re-create in one transaction, the loader's first
# form), truncate (truncate and copy), truncate-ordered (the same, tables
# locked in the readers' order), rename (load new tables, swap them in by
# renaming) and delete (delete and copy in one transaction: what load.sh does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/postgres/common.sh"
bin=${1:?usage: loadtest-reload.sh BUILD_BIN [SECONDS_PER_WAY] [ROWS]}
seconds=${2:-20}
rows=${3:-20000}
clients=8
ensure_pkg postgresql-15 postgresql-contrib

work=$(mktemp -d /tmp/dynform-reload.XXXXXX)
chmod 755 "$work"
trap '"$root/postgres/cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
port=$(free_port)
"$root/postgres/cluster.sh" start "$work/pg" "$port" >/dev/null

mkdir "$work/a" "$work/b"
"$bin/dynform-gentables" --rows "$rows" --seed 1 "$work/a" >/dev/null
"$bin/dynform-gentables" --rows "$rows" --seed 2 "$work/b" >/dev/null
psql=(pg_psql "$port")
"$root/postgres/load.sh" --host 127.0.0.1 --port "$port" --db menu1 --user postgres --no-diff "$work/a/tree.txt" "$work/a/userfunc.txt"
user=U1 # a user with a few hundred rows, as most are
func=$("${psql[@]}" -A -t -c "select func_id from \"userfunc.txt\" where user_id = '$user' limit 1")
tree=$("${psql[@]}" -A -t -c "select tree_id from \"tree.txt\" where func_id = '$func' limit 1")

# A sign-in and a click: the menu rows, one caption, one right.
cat >"$work/reader.sql" <<SQL
with u as materialized (select func_id from "userfunc.txt" where user_id = '$user') select t.tree_id, t.tree_name, t.func_id, t.seq from "tree.txt" t, u where t.func_id = u.func_id order by t.seq;
select tree_name from "tree.txt" where tree_id = '${tree%%_*}';
select permission from "userfunc.txt" where user_id = '$user' and func_id = '$func';
SQL

copies() {
    local set=$1 suffix=${2-}
    local opts="format csv, header true, encoding 'UTF8'"
    cat <<SQL
\\copy "tree.txt$suffix" (tree_id, tree_name, func_id, seq) from '$work/$set/tree.txt' with ($opts, force_not_null (tree_id, tree_name, func_id), force_null (seq))
\\copy "userfunc.txt$suffix" (user_id, func_id, permission) from '$work/$set/userfunc.txt' with ($opts, force_not_null (user_id, func_id, permission))
SQL
}
tables() {
    local suffix=$1
    cat <<SQL
CREATE TABLE "tree.txt$suffix" (tree_id text NOT NULL, tree_name text NOT NULL, func_id text NOT NULL, seq integer);
CREATE TABLE "userfunc.txt$suffix" (user_id text NOT NULL, func_id text NOT NULL, permission text NOT NULL);
CREATE INDEX ON "tree.txt$suffix" (tree_id);
CREATE INDEX ON "tree.txt$suffix" (func_id);
CREATE INDEX ON "userfunc.txt$suffix" (user_id, func_id);
GRANT SELECT ON "tree.txt$suffix", "userfunc.txt$suffix" TO dynform;
SQL
}
# One load of data set $2 the way $1 does it, as one psql script.
script() {
    local way=$1 set=$2
    case $way in
        drop)
            echo 'BEGIN; DROP TABLE "tree.txt"; DROP TABLE "userfunc.txt";'
            tables ""; copies "$set"; echo 'ANALYZE "tree.txt"; ANALYZE "userfunc.txt"; COMMIT;' ;;
        truncate)
            echo 'BEGIN; TRUNCATE "tree.txt", "userfunc.txt";'
            copies "$set"; echo 'ANALYZE "tree.txt"; ANALYZE "userfunc.txt"; COMMIT;' ;;
        truncate-ordered)
            echo 'BEGIN; TRUNCATE "userfunc.txt", "tree.txt";'
            copies "$set"; echo 'ANALYZE "tree.txt"; ANALYZE "userfunc.txt"; COMMIT;' ;;
        rename)
            echo 'DROP TABLE IF EXISTS "tree.txt.new", "userfunc.txt.new";'
            tables .new; copies "$set" .new; echo 'ANALYZE "tree.txt.new"; ANALYZE "userfunc.txt.new";'
            echo 'BEGIN; LOCK "userfunc.txt", "tree.txt" IN ACCESS EXCLUSIVE MODE;'
            echo 'DROP TABLE "userfunc.txt"; DROP TABLE "tree.txt";'
            echo 'ALTER TABLE "userfunc.txt.new" RENAME TO "userfunc.txt"; ALTER TABLE "tree.txt.new" RENAME TO "tree.txt"; COMMIT;' ;;
        delete)
            echo 'BEGIN; DELETE FROM "userfunc.txt"; DELETE FROM "tree.txt";'
            copies "$set"; echo 'ANALYZE "tree.txt"; ANALYZE "userfunc.txt"; COMMIT;' ;;
    esac
}

percentile() { # latency log (µs in column 3) -> p50 p99 max in ms
    awk '{print $3}' "$@" | sort -n | awk '{v[NR]=$1} END {
        if (NR == 0) { print "- - -"; exit }
        p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1];
        printf "%.1f %.1f %.1f\n", p50 / 1000, p99 / 1000, v[NR] / 1000 }'
}

echo "reloading ${rows}-row tables back to back under $clients readers, ${seconds} s per way, $(date -u +%F), $(nproc) cores"
printf '%-17s %8s %7s %9s %9s %9s %6s %6s  %s\n' way reads failed 'p50 ms' 'p99 ms' 'max ms' loads 'l.fail' 'first error'
for way in drop truncate truncate-ordered rename delete; do
    "$root/postgres/load.sh" --host 127.0.0.1 --port "$port" --db menu1 --user postgres --no-diff "$work/a/tree.txt" "$work/a/userfunc.txt"
    script "$way" a >"$work/load-a.sql"
    script "$way" b >"$work/load-b.sql"
    rm -f "$work"/pgbench_log.*
    # Each client goes on after an error (a new connection): pgbench would
    # otherwise stop a client at its first failed statement.
    (cd "$work" && "$PGBIN/pgbench" -n -M prepared -c "$clients" -j 2 -T "$seconds" -l \
        -h 127.0.0.1 -p "$port" -U dynform -f reader.sql menu1 >pgbench.out 2>pgbench.err) &
    reader=$!
    loads=0 lfail=0 set=a
    end=$((SECONDS + seconds))
    while [ $SECONDS -lt $end ]; do
        set=$([ $set = a ] && echo b || echo a)
        if "${psql[@]}" -f "$work/load-$set.sql" >/dev/null 2>>"$work/load.err"; then
            loads=$((loads + 1))
        else
            lfail=$((lfail + 1))
            "${psql[@]}" -c ROLLBACK >/dev/null 2>&1 || true
        fi
    done
    wait "$reader" || true
    reads=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$work/pgbench.out")
    aborted=$(grep -c 'aborted' "$work/pgbench.err" || true)
    first=$(grep -m1 -o 'ERROR: .*' "$work/pgbench.err" "$work/load.err" 2>/dev/null | head -n 1 || true)
    : >"$work/load.err"
    read -r p50 p99 max < <(percentile "$work"/pgbench_log.*)
    printf '%-17s %8s %7s %9s %9s %9s %6s %6s  %s\n' "$way" "${reads:-0}" "$aborted" "$p50" "$p99" "$max" "$loads" "$lfail" "${first#*:}"
done
echo "failed: reader clients stopped by an error (of $clients); a stopped client reads no more, so its way reads less"
