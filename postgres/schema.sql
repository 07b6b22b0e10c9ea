-- Tables for the menu1 data source, mirroring the two CSV files.
-- The names keep the ".txt" so the application's SQL is identical for
-- the CSV source and for PostgreSQL; hence the quoted identifiers.
--
-- Safe to run again and again (load.sh runs it before every load): a table
-- that exists with the right columns is left as it is, so that desks
-- reading it never wait on this script; a table that is missing is made.
-- A table whose columns differ (one added, renamed or changed by hand) is
-- refused, its columns and ours named, and nothing is changed: what was
-- added there is somebody's, and dropping it would lose it with its rows.

SET client_min_messages = warning;  -- no "already exists, skipping" noise

DO $$
DECLARE
    -- Each table's columns as pg_attribute describes them, in order.
    tree_shape constant text :=
        'tree_id text not null, tree_name text not null, func_id text not null, seq integer';
    rights_shape constant text :=
        'user_id text not null, func_id text not null, permission text not null';
    t record;
    shape text;
    differ text := '';
BEGIN
    FOR t IN SELECT * FROM (VALUES ('tree.txt', tree_shape), ('userfunc.txt', rights_shape)) AS v(name, want)
    LOOP
        SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
                          || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END, ', ' ORDER BY a.attnum)
          INTO shape
          FROM pg_attribute a
         WHERE a.attrelid = to_regclass(quote_ident(t.name)) AND a.attnum > 0 AND NOT a.attisdropped;
        IF shape IS DISTINCT FROM t.want AND to_regclass(quote_ident(t.name)) IS NOT NULL THEN
            differ := differ || format(E'\ntable %I has the columns (%s); dynform''s are (%s)', t.name, shape, t.want);
        END IF;
    END LOOP;
    IF differ <> '' THEN
        RAISE EXCEPTION 'the tables are not as dynform has them: nothing was loaded, nothing was changed%', differ
            USING HINT = 'Change the table back by hand, or drop it to have it made anew, empty (its rows go with it).';
    END IF;

    IF to_regclass('"tree.txt"') IS NULL THEN
        CREATE TABLE "tree.txt" (
            tree_id   text NOT NULL,
            tree_name text NOT NULL,
            func_id   text NOT NULL,
            seq       integer          -- empty in the file means "no order given"
        );
        -- Menu building looks nodes up by id and joins rights on func_id.
        CREATE INDEX "tree.txt_tree_id" ON "tree.txt" (tree_id);
        CREATE INDEX "tree.txt_func_id" ON "tree.txt" (func_id);
    END IF;
    IF to_regclass('"userfunc.txt"') IS NULL THEN
        CREATE TABLE "userfunc.txt" (
            user_id    text NOT NULL,
            func_id    text NOT NULL,
            permission text NOT NULL
        );
        CREATE INDEX "userfunc.txt_user_func" ON "userfunc.txt" (user_id, func_id);
    END IF;

    -- Once the people are set up (people.sql), a table made anew here gets
    -- their grants and the rule that each reads only their own rights.
    IF to_regprocedure('dynform_auth.secure_rights()') IS NOT NULL THEN
        PERFORM dynform_auth.secure_rights();
    END IF;
END
$$;
