-- The people of menu1 as logins of the server.
--
-- Every person who may sign in is a login role of their own, named exactly
-- as user_id in the rights table, a member of dynform_people and of nothing
-- else. PostgreSQL checks the password (SCRAM-SHA-256); nothing of ours sees
-- it. A person reads the tree and their own rows of the rights table, and
-- appends to the trail under their own name (session_user); nothing else.
--
-- The people's functions, grants and settings, as this version has them.
-- The roles and the tables are the migrations' to make (migrations/): the
-- group every person is a plain member of, which holds the grants
-- (dynform_people); the owner of the functions that make and change people,
-- which may create roles and end a person's sessions and nothing else
-- (dynform_keeper); the administrators' group that calls them
-- (dynform_passwords); the pooler's login and the owner of its function
-- (dynform_pooler, dynform_secrets). This file only replaces functions
-- (CREATE OR REPLACE) and gives grants and settings, so it may be applied
-- again and again: setup.sh applies it after the migrations and audit.sql on
-- every run, and it keeps every person. A change here needs no migration; a
-- change to a table, a column, a role or a row does.
--
-- Guessing is bounded by the server module dynform_guard (postgres/guard),
-- loaded with shared_preload_libraries: without it this file still loads,
-- says so, and nothing counts failed sign-ins.
SET client_min_messages = warning;

DO $$
BEGIN
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO dynform_people, dynform_pooler', current_database());
END
$$;
GRANT pg_signal_backend TO dynform_keeper;

-- The keeper's functions record what the administrators and people did.
DO $$
BEGIN
    IF to_regprocedure('dynform_auth.record_event(text, text, text, text, text)') IS NULL THEN
        RAISE EXCEPTION 'load audit.sql before people.sql: the trail records what is done to people';
    END IF;
    GRANT EXECUTE ON FUNCTION dynform_auth.record_event(text, text, text, text, text) TO dynform_keeper;
END
$$;

REVOKE ALL ON SCHEMA dynform_auth FROM PUBLIC;
GRANT USAGE ON SCHEMA dynform_auth TO dynform_people, dynform_passwords, dynform_keeper;

-- What the server keeps of a person's password beside PostgreSQL's own
-- (dynform_auth.people): whether an administrator set it (initial: to be
-- changed before the menu), when, and by whom. The verifier itself is
-- PostgreSQL's (pg_authid).
REVOKE ALL ON dynform_auth.people FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON dynform_auth.people TO dynform_keeper;

-- A role that is a person: a login, a member of dynform_people, and of no
-- power beyond it.
CREATE OR REPLACE FUNCTION dynform_auth.is_person(p_role name) RETURNS boolean
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
    SELECT coalesce((SELECT r.rolcanlogin AND NOT (r.rolsuper OR r.rolcreaterole OR r.rolcreatedb OR r.rolreplication
                                                   OR r.rolbypassrls)
                            AND pg_has_role(r.oid, 'dynform_people', 'MEMBER')
                     FROM pg_roles r WHERE r.rolname = p_role), false)
$$;

-- Whether the signed-in person must still change the password an
-- administrator gave them: the rights policy and the trail refuse them
-- everything until then.
CREATE OR REPLACE FUNCTION dynform_auth.must_change() RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT coalesce((SELECT p.initial FROM dynform_auth.people p WHERE p.person = session_user), false)
$$;
ALTER FUNCTION dynform_auth.must_change() OWNER TO dynform_keeper;

-- A verifier as libpq's PQencryptPasswordConn makes one: nothing else is
-- ever taken for a password.
CREATE OR REPLACE FUNCTION dynform_auth.is_verifier(p_verifier text) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
    SELECT p_verifier ~ '^SCRAM-SHA-256\$[0-9]{4,7}:[A-Za-z0-9+/]+={0,2}\$[A-Za-z0-9+/]+={0,2}:[A-Za-z0-9+/]+={0,2}$'
$$;

-- The rights table: a person reads their own rows, once their password is
-- their own; administrators read every row. Run here,
-- and by schema.sql whenever it (re)makes the tables. Each step only when
-- missing: any change to the table's catalogue row makes every desk's
-- prepared statements plan again.
CREATE OR REPLACE FUNCTION dynform_auth.secure_rights() RETURNS void
LANGUAGE plpgsql VOLATILE SET search_path = public, pg_catalog, pg_temp AS $$
DECLARE
    reader name;
    t text;
BEGIN
    IF NOT (SELECT c.relrowsecurity FROM pg_class c WHERE c.oid = '"userfunc.txt"'::regclass) THEN
        ALTER TABLE "userfunc.txt" ENABLE ROW LEVEL SECURITY;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_policy WHERE polrelid = '"userfunc.txt"'::regclass AND polname = 'own_rights') THEN
        CREATE POLICY own_rights ON "userfunc.txt" FOR SELECT TO dynform_people
            USING (user_id = session_user AND NOT (SELECT dynform_auth.must_change()));
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_policy WHERE polrelid = '"userfunc.txt"'::regclass AND polname = 'every_right') THEN
        CREATE POLICY every_right ON "userfunc.txt" FOR SELECT TO dynform_passwords USING (true);
    END IF;
    IF NOT has_table_privilege('dynform_people', '"tree.txt"', 'SELECT') THEN
        GRANT SELECT ON "tree.txt" TO dynform_people;
    END IF;
    IF NOT has_table_privilege('dynform_people', '"userfunc.txt"', 'SELECT') THEN
        GRANT SELECT ON "userfunc.txt" TO dynform_people;
    END IF;
    -- Administrators and auditors read them whole: a person's menu, who
    -- may start what, which rights go unused.
    IF NOT EXISTS (SELECT 1 FROM pg_policy WHERE polrelid = '"userfunc.txt"'::regclass AND polname = 'audited_rights')
       AND to_regrole('dynform_auditors') IS NOT NULL THEN
        CREATE POLICY audited_rights ON "userfunc.txt" FOR SELECT TO dynform_auditors USING (true);
    END IF;
    FOR reader IN SELECT r.rolname FROM pg_roles r WHERE r.rolname IN ('dynform_passwords', 'dynform_auditors') LOOP
        FOR t IN SELECT unnest(ARRAY['"tree.txt"', '"userfunc.txt"']) LOOP
            IF NOT has_table_privilege(reader, t, 'SELECT') THEN
                EXECUTE format('GRANT SELECT ON %s TO %I', t, reader);
            END IF;
        END LOOP;
    END LOOP;
END
$$;
REVOKE ALL ON FUNCTION dynform_auth.secure_rights() FROM PUBLIC;

-- Ends every session of a person: after a reset or removal of their
-- password nothing signed in with the old one goes on.
CREATE OR REPLACE FUNCTION dynform_auth.end_sessions(p_person name) RETURNS integer
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    ended integer := 0;
    backend integer;
BEGIN
    -- A loop, not one statement: the planner may test a condition of a
    -- WHERE in any order, and pg_terminate_backend must only ever see the
    -- person's own backends.
    FOR backend IN SELECT a.pid FROM pg_stat_activity a
                   WHERE a.usename = p_person AND a.pid <> pg_backend_pid() LOOP
        IF pg_terminate_backend(backend) THEN
            ended := ended + 1;
        END IF;
    END LOOP;
    RETURN ended;
END
$$;
ALTER FUNCTION dynform_auth.end_sessions(name) OWNER TO dynform_keeper;
REVOKE ALL ON FUNCTION dynform_auth.end_sessions(name) FROM PUBLIC;

-- What every connection of a person carries, through a pooler too: no
-- statement past 30 s (the desks' own statementTimeout), no transaction
-- idle past a minute, no lock wait past 20 s, and one snapshot for all the
-- statements of a menu build (repeatable read). A role's settings are not
-- inherited from its group, so each person's login carries them.
CREATE OR REPLACE FUNCTION dynform_auth.bound_person(p_person name) RETURNS void
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    EXECUTE format('ALTER ROLE %I SET default_transaction_isolation = %L', p_person, 'repeatable read');
    EXECUTE format('ALTER ROLE %I SET statement_timeout = %L', p_person, '30s');
    EXECUTE format('ALTER ROLE %I SET idle_in_transaction_session_timeout = %L', p_person, '60s');
    EXECUTE format('ALTER ROLE %I SET lock_timeout = %L', p_person, '20s');
END
$$;
ALTER FUNCTION dynform_auth.bound_person(name) OWNER TO dynform_keeper;
REVOKE ALL ON FUNCTION dynform_auth.bound_person(name) FROM PUBLIC;

-- An administrator sets a person's password, making the person's login when
-- there is none: only ever a plain member of dynform_people. Yields whether
-- the login was made now. The password arrives as a SCRAM verifier only.
CREATE OR REPLACE FUNCTION dynform_auth.set_person_password(p_person text, p_verifier text, p_initial boolean)
    RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    made boolean := false;
    until text := CASE WHEN p_initial THEN (now() + interval '7 days')::text ELSE 'infinity' END;
BEGIN
    IF p_person IS NULL OR p_person !~ '^[[:alnum:]_.@-]+$' OR octet_length(p_person) > 63 THEN
        RAISE EXCEPTION 'the name % cannot be a person''s login', quote_literal(coalesce(p_person, ''))
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF NOT dynform_auth.is_verifier(p_verifier) THEN
        RAISE EXCEPTION 'not a SCRAM-SHA-256 verifier' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = p_person) THEN
        EXECUTE format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS '
                       'CONNECTION LIMIT 8 IN ROLE dynform_people PASSWORD %L VALID UNTIL %L',
                       p_person, p_verifier, until);
        PERFORM dynform_auth.bound_person(p_person);
        made := true;
    ELSIF NOT dynform_auth.is_person(p_person) THEN
        RAISE EXCEPTION 'the role % is not a person of dynform', quote_ident(p_person)
            USING ERRCODE = 'insufficient_privilege';
    ELSE
        EXECUTE format('ALTER ROLE %I PASSWORD %L VALID UNTIL %L', p_person, p_verifier, until);
        PERFORM dynform_auth.end_sessions(p_person);
    END IF;
    INSERT INTO dynform_auth.people AS p (person, initial, set_by) VALUES (p_person, p_initial, session_user)
        ON CONFLICT (person) DO UPDATE SET initial = excluded.initial, set_at = now(), set_by = excluded.set_by;
    PERFORM dynform_auth.record_event(p_person, 'password_set', NULL, session_user);
    RETURN made;
END
$$;
ALTER FUNCTION dynform_auth.set_person_password(text, text, boolean) OWNER TO dynform_keeper;

-- An administrator removes a person's login; their sessions end with it.
-- Yields whether there was one. Their rights rows and their trail stay.
-- What the person was granted in this database beyond the people's group
-- (a module's table, a column of one, a schema), whoever granted it, goes
-- with the login, and their memberships with the role. DROP OWNED takes the
-- grants away, acting for each object's owner, whose rights the keeper
-- holds for that statement only; it drops what the person owns too, so it
-- runs only when they own nothing here. What the person owns, holds of the
-- server's superuser or in another database is refused in one line that
-- names it and says what to run; nothing is changed then.
CREATE OR REPLACE FUNCTION dynform_auth.remove_person(p_person text) RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    here oid := (SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database());
    owned text;
    beyond text;
    borrowed name[];
    owner name;
    held text;
BEGIN
    IF NOT dynform_auth.is_person(p_person) THEN
        RETURN false;
    END IF;
    -- The person's rows first, as the statement begins: the server module
    -- writes a person's count on its own time (a sign-in through the
    -- pooler), and under the administrator's repeatable read a row written
    -- since the statement began can no longer be deleted. A login made
    -- later under the name starts with no failures. Should the removal be
    -- refused below, these come back with everything else.
    DELETE FROM dynform_auth.people WHERE person = p_person;
    IF to_regclass('dynform_auth.signin_counts') IS NOT NULL THEN
        EXECUTE 'DELETE FROM dynform_auth.signin_counts WHERE person = $1' USING p_person;
    END IF;
    SELECT string_agg(pg_catalog.pg_describe_object(d.classid, d.objid, d.objsubid), ', ')
      INTO owned
      FROM pg_catalog.pg_shdepend d
      JOIN pg_catalog.pg_roles r ON r.oid = d.refobjid
     WHERE r.rolname = p_person AND d.deptype = 'o' AND d.dbid IN (0, here);
    IF owned IS NOT NULL THEN
        RAISE EXCEPTION '% is not removed: the role owns %; as that owner or the server''s superuser, run '
                        'REASSIGN OWNED BY % TO another role in database %, then remove % again',
                        p_person, owned, quote_ident(p_person), quote_ident(current_database()), p_person
            USING ERRCODE = 'dependent_objects_still_exist';
    END IF;
    WITH rights AS (
        SELECT d.classid, d.objid, d.objsubid,
               CASE d.classid
                   WHEN 'pg_catalog.pg_class'::regclass THEN (SELECT relowner FROM pg_catalog.pg_class WHERE oid = d.objid)
                   WHEN 'pg_catalog.pg_namespace'::regclass THEN (SELECT nspowner FROM pg_catalog.pg_namespace WHERE oid = d.objid)
                   WHEN 'pg_catalog.pg_proc'::regclass THEN (SELECT proowner FROM pg_catalog.pg_proc WHERE oid = d.objid)
                   WHEN 'pg_catalog.pg_type'::regclass THEN (SELECT typowner FROM pg_catalog.pg_type WHERE oid = d.objid)
               END AS owner
          FROM pg_catalog.pg_shdepend d
          JOIN pg_catalog.pg_roles r ON r.oid = d.refobjid
         WHERE r.rolname = p_person AND d.deptype = 'a' AND d.dbid = here)
    SELECT string_agg(pg_catalog.pg_describe_object(g.classid, g.objid, g.objsubid), ', ')
               FILTER (WHERE o.oid IS NULL OR o.rolsuper),
           array_agg(DISTINCT o.rolname)
               FILTER (WHERE NOT o.rolsuper AND NOT pg_catalog.pg_has_role(current_user, o.oid, 'USAGE'))
      INTO beyond, borrowed
      FROM rights g
      LEFT JOIN pg_catalog.pg_roles o ON o.oid = g.owner;
    IF beyond IS NOT NULL THEN
        RAISE EXCEPTION '% is not removed: the role holds rights on %, which only the server''s superuser may take '
                        'away; as the superuser, run DROP OWNED BY % in database %, then remove % again',
                        p_person, beyond, quote_ident(p_person), quote_ident(current_database()), p_person
            USING ERRCODE = 'dependent_objects_still_exist';
    END IF;
    EXECUTE format('ALTER ROLE %I NOLOGIN PASSWORD NULL', p_person);
    PERFORM dynform_auth.end_sessions(p_person);
    FOREACH owner IN ARRAY coalesce(borrowed, '{}') || p_person::name LOOP
        EXECUTE format('GRANT %I TO %I', owner, current_user);
    END LOOP;
    EXECUTE format('DROP OWNED BY %I', p_person);
    FOREACH owner IN ARRAY coalesce(borrowed, '{}') LOOP
        EXECUTE format('REVOKE %I FROM %I', owner, current_user);
    END LOOP;
    BEGIN
        EXECUTE format('DROP ROLE %I', p_person);
    EXCEPTION WHEN dependent_objects_still_exist THEN
        GET STACKED DIAGNOSTICS held = PG_EXCEPTION_DETAIL;
        RAISE EXCEPTION '% is not removed: the role still holds %; as the server''s superuser, run DROP OWNED BY % '
                        '(or REASSIGN OWNED BY % TO another role) in each database named, then remove % again',
                        p_person, replace(held, E'\n', '; '), quote_ident(p_person), quote_ident(p_person), p_person
            USING ERRCODE = 'dependent_objects_still_exist';
    END;
    PERFORM dynform_auth.record_event(p_person, 'password_removed', NULL, session_user);
    RETURN true;
END
$$;
ALTER FUNCTION dynform_auth.remove_person(text) OWNER TO dynform_keeper;

-- A person changes their own password: the desk sends the verifier of the
-- new one (libpq's PQencryptPasswordConn). It is theirs from now on.
CREATE OR REPLACE FUNCTION dynform_auth.change_own_password(p_verifier text) RETURNS void
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    IF NOT dynform_auth.is_person(session_user) THEN
        RAISE EXCEPTION 'only a person of dynform changes their password here' USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF NOT dynform_auth.is_verifier(p_verifier) THEN
        RAISE EXCEPTION 'not a SCRAM-SHA-256 verifier' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    EXECUTE format('ALTER ROLE %I PASSWORD %L VALID UNTIL %L', session_user, p_verifier, 'infinity');
    UPDATE dynform_auth.people SET initial = false, set_at = now(), set_by = session_user
        WHERE person = session_user;
    PERFORM dynform_auth.record_event(session_user, 'password_changed');
END
$$;
ALTER FUNCTION dynform_auth.change_own_password(text) OWNER TO dynform_keeper;

-- Every person, with where their password stands.
CREATE OR REPLACE FUNCTION dynform_auth.people_list()
    RETURNS TABLE (person name, initial boolean, set_at timestamptz, valid_until timestamptz)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT r.rolname, coalesce(p.initial, false), p.set_at, r.rolvaliduntil
    FROM pg_roles r LEFT JOIN dynform_auth.people p ON p.person = r.rolname
    WHERE dynform_auth.is_person(r.rolname)
    ORDER BY r.rolname
$$;
ALTER FUNCTION dynform_auth.people_list() OWNER TO dynform_keeper;

REVOKE ALL ON FUNCTION dynform_auth.set_person_password(text, text, boolean), dynform_auth.remove_person(text),
                       dynform_auth.people_list(), dynform_auth.change_own_password(text),
                       dynform_auth.must_change() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION dynform_auth.set_person_password(text, text, boolean), dynform_auth.remove_person(text),
                          dynform_auth.people_list() TO dynform_passwords;
-- The rules of a password that a server may change (UPDATE as the owner):
-- dynform_auth.settings, a row each of min_length (of a new password, in
-- characters), trail_budget (events a person may append within) and
-- trail_window_seconds (so many seconds).
REVOKE ALL ON dynform_auth.settings FROM PUBLIC;

-- A new password's least length, which the desk checks before it sends the
-- verifier: the server never sees the password. Never below 8.
CREATE OR REPLACE FUNCTION dynform_auth.password_rules(OUT min_length integer)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT greatest(coalesce((SELECT s.value FROM dynform_auth.settings s WHERE s.name = 'min_length'), 8), 8)
$$;
REVOKE ALL ON FUNCTION dynform_auth.password_rules() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION dynform_auth.password_rules() TO dynform_people;
GRANT EXECUTE ON FUNCTION dynform_auth.change_own_password(text), dynform_auth.must_change() TO dynform_people;

-- Failed sign-ins in a row of each person, kept by the server module
-- (dynform_auth.signin_counts): it reads them back when the server starts
-- (a held or disabled person stays so across a restart and a failover) and
-- writes what changed each second. Keyed by person, not by what a client
-- typed: a made-up name has no row.
REVOKE ALL ON dynform_auth.signin_counts FROM PUBLIC;
GRANT SELECT, DELETE ON dynform_auth.signin_counts TO dynform_keeper;

DO $$
BEGIN
    IF NOT 'dynform_guard' = ANY (string_to_array(replace(current_setting('shared_preload_libraries'), ' ', ''), ',')) THEN
        RAISE WARNING 'the server module dynform_guard is not loaded: failed sign-ins are not counted'
            USING HINT = 'Add dynform_guard to shared_preload_libraries and restart the server.';
        RETURN;
    END IF;
    -- The module's own view of a person: failures in a row, -1 when disabled.
    CREATE OR REPLACE FUNCTION dynform_auth.guard_standing(name) RETURNS integer
        AS 'dynform_guard', 'dynform_guard_standing' LANGUAGE C STRICT VOLATILE;
    -- Frees a held or disabled person; yields whether there was anything to free.
    CREATE OR REPLACE FUNCTION dynform_auth.guard_unlock(name) RETURNS boolean
        AS 'dynform_guard', 'dynform_guard_unlock' LANGUAGE C STRICT VOLATILE;
    -- The pooler's attempts and the desks' word that they got in
    -- (pooler_secret and signed_in, below).
    CREATE OR REPLACE FUNCTION dynform_auth.guard_attempt(name) RETURNS boolean
        AS 'dynform_guard', 'dynform_guard_attempt' LANGUAGE C STRICT VOLATILE;
    CREATE OR REPLACE FUNCTION dynform_auth.guard_signed_in() RETURNS boolean
        AS 'dynform_guard', 'dynform_guard_signed_in' LANGUAGE C STRICT VOLATILE;
    REVOKE ALL ON FUNCTION dynform_auth.guard_attempt(name), dynform_auth.guard_signed_in() FROM PUBLIC;
    GRANT EXECUTE ON FUNCTION dynform_auth.guard_attempt(name) TO dynform_secrets;
    GRANT EXECUTE ON FUNCTION dynform_auth.guard_signed_in() TO dynform_people;
    REVOKE ALL ON FUNCTION dynform_auth.guard_standing(name), dynform_auth.guard_unlock(name) FROM PUBLIC;
    GRANT EXECUTE ON FUNCTION dynform_auth.guard_standing(name), dynform_auth.guard_unlock(name)
        TO dynform_passwords;
    -- An administrator frees a held or disabled person, recorded with who
    -- did it; yields whether there was anything to free.
    CREATE OR REPLACE FUNCTION dynform_auth.unlock_person(p_person text) RETURNS boolean
    LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $f$
    BEGIN
        IF NOT dynform_auth.is_person(p_person) OR NOT dynform_auth.guard_unlock(p_person::name) THEN
            RETURN false;
        END IF;
        DELETE FROM dynform_auth.signin_counts WHERE person = p_person;
        PERFORM dynform_auth.record_event(p_person, 'password_unlocked', NULL, session_user);
        RETURN true;
    END
    $f$;
    GRANT EXECUTE ON FUNCTION dynform_auth.guard_standing(name) TO dynform_keeper;
    REVOKE ALL ON FUNCTION dynform_auth.unlock_person(text) FROM PUBLIC;
    GRANT EXECUTE ON FUNCTION dynform_auth.unlock_person(text) TO dynform_passwords;
END
$$;

-- A person's failures in a row as the module counts them now, -1 when
-- disabled; nothing when the module is not loaded.
CREATE OR REPLACE FUNCTION dynform_auth.standing_now(p_person name) RETURNS integer
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    standing integer;
BEGIN
    IF to_regprocedure('dynform_auth.guard_standing(name)') IS NOT NULL THEN
        EXECUTE 'SELECT dynform_auth.guard_standing($1)' INTO standing USING p_person;
    END IF;
    RETURN standing;
END
$$;
ALTER FUNCTION dynform_auth.standing_now(name) OWNER TO dynform_keeper;
REVOKE ALL ON FUNCTION dynform_auth.standing_now(name) FROM PUBLIC;

-- Every person with where their sign-in stands: what dynform-admin who and
-- users show. The failures as the module counts them now, or, without it,
-- as it last wrote them down (each second); the hold's end as it last wrote
-- it down.
CREATE OR REPLACE FUNCTION dynform_auth.people_report()
    RETURNS TABLE (person name, initial boolean, set_at timestamptz, valid_until timestamptz, failures integer,
                   held_until timestamptz, disabled boolean)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT l.person, l.initial, l.set_at, l.valid_until,
           CASE WHEN s.now IS NULL THEN coalesce(c.failures, 0) ELSE greatest(s.now, 0) END, c.held_until,
           coalesce(s.now < 0, false) OR coalesce(c.disabled, false)
    FROM dynform_auth.people_list() l LEFT JOIN dynform_auth.signin_counts c ON c.person = l.person
         CROSS JOIN LATERAL (SELECT dynform_auth.standing_now(l.person) AS now) s
    ORDER BY l.person
$$;
ALTER FUNCTION dynform_auth.people_report() OWNER TO dynform_keeper;
REVOKE ALL ON FUNCTION dynform_auth.people_report() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION dynform_auth.people_report() TO dynform_passwords;

-- Nobody makes temporary tables in this database: no person, no pooler
-- and no probe needs one, and each is a way to fill the server's disk.
DO $$
BEGIN
    EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
END
$$;

-- The pooler (PgBouncer) checks people's passwords itself, with the SCRAM
-- secret that its auth_query fetches through dynform_auth.pooler_secret as
-- the login role dynform_pooler. The operator gives that role LOGIN and a
-- password of its own; it may call that one function, briefly, and nothing
-- else. The function belongs to dynform_secrets, which may read pg_authid
-- and nothing more.
ALTER ROLE dynform_pooler CONNECTION LIMIT 4;
ALTER ROLE dynform_pooler SET statement_timeout = '5s';
ALTER ROLE dynform_pooler SET idle_in_transaction_session_timeout = '10s';
ALTER ROLE dynform_pooler SET temp_file_limit = 0;
ALTER ROLE dynform_pooler SET work_mem = '64kB';
GRANT SELECT ON pg_authid TO dynform_secrets;
GRANT USAGE ON SCHEMA dynform_auth TO dynform_pooler, dynform_secrets;

-- The key the made-up secrets are drawn from (dynform_auth.pooler_key):
-- one per database, made once by its migration, read by nobody but
-- dynform_secrets.
REVOKE ALL ON dynform_auth.pooler_key FROM PUBLIC;
GRANT SELECT ON dynform_auth.pooler_key TO dynform_secrets;

-- The secret the pooler checks a login against: a person's own, while they
-- may sign in (a login, not expired, not held or disabled); for every other
-- name, and for a person who may not, a made-up one, the same each time for
-- a name, of the same form and the same cost to check. The pooler then
-- gives every refusal the same words, and nothing tells a person from a
-- name nobody has, or a held person from a wrong password.
CREATE OR REPLACE FUNCTION dynform_auth.pooler_secret(p_name text, OUT usename text, OUT passwd text)
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    k bytea;
    n bytea := convert_to(coalesce(p_name, ''), 'UTF8');
    admitted boolean := true;
BEGIN
    usename := p_name;
    IF to_regprocedure('dynform_auth.guard_attempt(name)') IS NOT NULL AND length(n) < 64 THEN
        EXECUTE 'SELECT dynform_auth.guard_attempt($1::name)' INTO admitted USING p_name;
    END IF;
    IF admitted AND dynform_auth.is_person(p_name) THEN
        SELECT a.rolpassword INTO passwd FROM pg_authid a
        WHERE a.rolname = p_name AND a.rolcanlogin AND (a.rolvaliduntil IS NULL OR a.rolvaliduntil > now())
          AND a.rolpassword LIKE 'SCRAM-SHA-256$%';
    END IF;
    IF passwd IS NULL THEN
        SELECT p.key INTO k FROM dynform_auth.pooler_key p;
        passwd := 'SCRAM-SHA-256$4096:' || encode(substr(sha256(k || '\x01'::bytea || n), 1, 16), 'base64')
                  || '$' || encode(sha256(k || '\x02'::bytea || n), 'base64')
                  || ':' || encode(sha256(k || '\x03'::bytea || n), 'base64');
    END IF;
END
$$;
ALTER FUNCTION dynform_auth.pooler_secret(text) OWNER TO dynform_secrets;
REVOKE ALL ON FUNCTION dynform_auth.pooler_secret(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION dynform_auth.pooler_secret(text) TO dynform_pooler;

-- A desk says it got in, once connected as the person: through the pooler
-- the server learns only so that a sign-in ends the failures in a row.
CREATE OR REPLACE FUNCTION dynform_auth.signed_in() RETURNS void
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF to_regprocedure('dynform_auth.guard_signed_in()') IS NOT NULL THEN
        EXECUTE 'SELECT dynform_auth.guard_signed_in()';
    END IF;
END
$$;
REVOKE ALL ON FUNCTION dynform_auth.signed_in() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION dynform_auth.signed_in() TO dynform_people;

SELECT dynform_auth.secure_rights();
-- Every person gets the bounds this version gives (bound_person, above).
SELECT dynform_auth.bound_person(r.rolname) FROM pg_roles r WHERE dynform_auth.is_person(r.rolname);

-- The trail, by who the server says the person is (session_user): a person
-- records only their own events, and only so many of them. These belong to
-- whoever runs this file, as the trail's own functions do (audit.sql).
--
-- A start carries an identifier the desk draws for that launch
-- (dynform_auth.recorded_launches): a start sent again on a fresh
-- connection after a lost answer is recorded once, and the answer says it
-- is recorded either way. Kept a day.
REVOKE ALL ON dynform_auth.recorded_launches FROM PUBLIC;

-- Whether the session's person may append one more event now: at most
-- trail_budget (300) events of theirs within the last trail_window_seconds
-- (300), counted in the trail itself. A flood fills the flooder's own
-- window, not the trail; and as nothing is written to count, two desks of
-- one person appending at once never conflict. False for anyone who is not
-- a person whose password is their own.
CREATE OR REPLACE FUNCTION dynform_auth.within_budget() RETURNS boolean
LANGUAGE plpgsql STABLE SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    budget integer;
    window_seconds integer;
    since timestamptz;
    used integer;
BEGIN
    IF NOT dynform_auth.is_person(session_user) OR dynform_auth.must_change() THEN
        RETURN false;
    END IF;
    SELECT coalesce(max(s.value) FILTER (WHERE s.name = 'trail_budget'), 300),
           coalesce(max(s.value) FILTER (WHERE s.name = 'trail_window_seconds'), 300)
      INTO budget, window_seconds
      FROM dynform_auth.settings s WHERE s.name IN ('trail_budget', 'trail_window_seconds');
    -- At most budget rows read, by the index on (user_id, at). The window's
    -- start is a value of its own: the clock read in the condition itself
    -- (a volatile call) would bound no index scan, and each append would
    -- read the person's whole history.
    since := clock_timestamp() - window_seconds * interval '1 second';
    SELECT count(*) INTO used FROM (
        SELECT 1 FROM dynform_audit.events e
        WHERE e.user_id = session_user::text AND e.at > since
        LIMIT budget) recent;
    RETURN used < budget;
END
$$;

-- A start as the desk's launch saw it: started, refused (no right) or
-- not_found (no screen). Answers recorded, or refused (no such outcome,
-- not a person, a password still to be changed, or the budget spent).
CREATE OR REPLACE FUNCTION dynform_auth.record_start(p_launch uuid, p_function text, p_outcome text) RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    kind text := CASE p_outcome WHEN 'started' THEN 'function_started'
                                WHEN 'refused' THEN 'start_refused'
                                WHEN 'not_found' THEN 'screen_not_found' END;
BEGIN
    IF kind IS NULL OR p_function IS NULL OR p_launch IS NULL OR NOT dynform_auth.is_person(session_user)
       OR dynform_auth.must_change() THEN
        RETURN 'refused';
    END IF;
    IF EXISTS (SELECT 1 FROM dynform_auth.recorded_launches WHERE person = session_user AND launch_id = p_launch) THEN
        RETURN 'recorded'; -- sent again after a lost answer: recorded the first time
    END IF;
    IF NOT dynform_auth.within_budget() THEN
        RETURN 'refused';
    END IF;
    -- A day's launches are kept. Two desks of one person may clear the
    -- same old rows at once; the one that comes second leaves them to the
    -- first rather than fail its start.
    BEGIN
        DELETE FROM dynform_auth.recorded_launches WHERE person = session_user AND at < now() - interval '1 day';
    EXCEPTION WHEN serialization_failure OR lock_not_available THEN
        NULL;
    END;
    INSERT INTO dynform_auth.recorded_launches (person, launch_id) VALUES (session_user, p_launch);
    PERFORM dynform_auth.record_event(session_user, kind, p_function);
    RETURN 'recorded';
END
$$;

-- An event of an open screen's own, under its function: what the screen
-- says happened, at most 200 characters.
CREATE OR REPLACE FUNCTION dynform_auth.record_screen_event(p_function text, p_detail text) RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    IF p_function IS NULL OR p_detail IS NULL OR length(p_detail) > 200 OR NOT dynform_auth.within_budget() THEN
        RETURN 'refused';
    END IF;
    PERFORM dynform_auth.record_event(session_user, 'screen_event', p_function, NULL, p_detail);
    RETURN 'recorded';
END
$$;

-- The end of a sign-in, as the main form closes.
CREATE OR REPLACE FUNCTION dynform_auth.signout() RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    IF NOT dynform_auth.within_budget() THEN
        RETURN 'refused';
    END IF;
    PERFORM dynform_auth.record_event(session_user, 'signed_out');
    RETURN 'recorded';
END
$$;

-- The functions the person started most in the last p_days, most first
-- (at most p_limit): what the desk's find dialog lists first.
CREATE OR REPLACE FUNCTION dynform_auth.usual_functions(p_days integer, p_limit integer)
    RETURNS TABLE (function_id text, starts bigint)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT e.function_id, count(*) FROM dynform_audit.events e
    WHERE dynform_auth.is_person(session_user) AND e.user_id = session_user
          AND e.at >= now() - least(greatest(p_days, 0), 366) * interval '1 day' AND e.kind = 'function_started'
    GROUP BY e.function_id ORDER BY count(*) DESC, max(e.at) DESC, e.function_id
    LIMIT least(greatest(p_limit, 0), 100)
$$;

REVOKE ALL ON FUNCTION dynform_auth.within_budget(), dynform_auth.record_start(uuid, text, text),
                       dynform_auth.record_screen_event(text, text), dynform_auth.signout(),
                       dynform_auth.usual_functions(integer, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION dynform_auth.record_start(uuid, text, text), dynform_auth.record_screen_event(text, text),
                          dynform_auth.signout(), dynform_auth.usual_functions(integer, integer) TO dynform_people;
