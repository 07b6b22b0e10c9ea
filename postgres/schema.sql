-- Tables for the menu1 data source, mirroring the two CSV files.
-- The names keep the ".txt" so the application's SQL is identical for
-- the CSV source and for PostgreSQL; hence the quoted identifiers.
-- Dropping and re-creating keeps reloads idempotent; load.sh runs this
-- and the COPYs in one transaction, so readers never see empty tables.

SET client_min_messages = warning;  -- no "does not exist, skipping" noise

DROP TABLE IF EXISTS "tree.txt";
DROP TABLE IF EXISTS "userfunc.txt";

CREATE TABLE "tree.txt" (
    tree_id   text NOT NULL,
    tree_name text NOT NULL,
    func_id   text NOT NULL,
    seq       integer          -- empty in the file means "no order given"
);

CREATE TABLE "userfunc.txt" (
    user_id    text NOT NULL,
    func_id    text NOT NULL,
    permission text NOT NULL
);

-- Menu building looks nodes up by id and joins rights on func_id.
CREATE INDEX "tree.txt_tree_id" ON "tree.txt" (tree_id);
CREATE INDEX "tree.txt_func_id" ON "tree.txt" (func_id);
CREATE INDEX "userfunc.txt_user_func" ON "userfunc.txt" (user_id, func_id);

-- Dropping the tables also dropped their grants; give the read-only
-- application role its access back if this cluster has one.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dynform') THEN
        GRANT SELECT ON "tree.txt", "userfunc.txt" TO dynform;
    END IF;
END
$$;
