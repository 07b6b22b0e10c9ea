-- The audit trail on the server: who signed in, who was refused or held,
-- who started which function and who was refused it, who set, removed or
-- unlocked whose password.
--
-- Run by the database's owner or a superuser after schema.sql and before
-- people.sql (cluster.sh does, for the test cluster), and again after an upgrade: it
-- keeps every event and changes only the functions and grants.
--
-- The design (docs/security.md says more):
--   * The events live in dynform_audit.events. Nobody but its owner writes
--     it: only the functions here and in people.sql append, as that owner
--     (SECURITY DEFINER, fixed search_path), and nobody may update it.
--     People and the administrators' password role (dynform_passwords) may
--     not even read it. dynform_auditors (no login; granted to the
--     administrators who review it) may read it and prune it from its
--     oldest end, which is itself recorded.
--   * Who did something is who the server knows the session to be
--     (session_user): each person signs in as a login of their own, so a
--     person records only their own events (people.sql).
--   * What a session says about itself is taken from the server's own view
--     of it: inet_client_addr() and application_name. Behind PgBouncer the
--     address is the pooler's, and application_name is whatever the client
--     sent: shown, never trusted.
--   * record_event is the one way in for those functions; nobody else may
--     call it.
SET client_min_messages = warning;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dynform_auditors') THEN
        CREATE ROLE dynform_auditors NOLOGIN;
    END IF;
END
$$;

CREATE SCHEMA IF NOT EXISTS dynform_audit;
REVOKE ALL ON SCHEMA dynform_audit FROM PUBLIC;
CREATE SCHEMA IF NOT EXISTS dynform_auth;
REVOKE ALL ON SCHEMA dynform_auth FROM PUBLIC;

CREATE TABLE IF NOT EXISTS dynform_audit.events (
    id               bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at               timestamptz NOT NULL DEFAULT clock_timestamp(),
    user_id          text NOT NULL,  -- as typed (the sign-in makes it upper case), at most 128 characters
    kind             text NOT NULL,
    function_id      text,           -- for the starts
    client_addr      inet,           -- as the server sees the session (a pooler's own)
    application_name text,           -- as the client named itself
    by_role          text            -- administrative events: the administrator's own login role
);
-- A screen's own events say what happened (added after the first version:
-- a trail made before keeps its events, with no detail).
ALTER TABLE dynform_audit.events ADD COLUMN IF NOT EXISTS detail text;
-- audit --user U --since T reads one range of the first; --since alone the second.
CREATE INDEX IF NOT EXISTS events_user_at ON dynform_audit.events (user_id, at);
CREATE INDEX IF NOT EXISTS events_at ON dynform_audit.events (at);
REVOKE ALL ON ALL TABLES IN SCHEMA dynform_audit FROM PUBLIC;
GRANT USAGE ON SCHEMA dynform_audit TO dynform_auditors;
GRANT SELECT ON dynform_audit.events TO dynform_auditors;

-- The kinds of event, and the one place that appends.
CREATE OR REPLACE FUNCTION dynform_audit.kinds() RETURNS text[]
LANGUAGE sql IMMUTABLE AS $$
    SELECT ARRAY['signin_granted', 'signin_refused', 'signin_held', 'signin_disabled', 'signin_expired',
                 'signed_out', 'password_changed', 'password_change_refused', 'password_set',
                 'password_removed', 'password_unlocked', 'function_started', 'start_refused',
                 'screen_not_found', 'trail_pruned', 'screen_event']
$$;

-- The version before the detail had four arguments; a fifth beside it would
-- make every call of four ambiguous.
DROP FUNCTION IF EXISTS dynform_auth.record_event(text, text, text, text);
CREATE OR REPLACE FUNCTION dynform_auth.record_event(p_user text, p_kind text, p_function text DEFAULT NULL,
                                                     p_by text DEFAULT NULL, p_detail text DEFAULT NULL) RETURNS void
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    IF NOT p_kind = ANY (dynform_audit.kinds()) THEN
        RAISE EXCEPTION 'no such kind of event: %', p_kind;
    END IF;
    INSERT INTO dynform_audit.events (user_id, kind, function_id, client_addr, application_name, by_role, detail)
        VALUES (left(coalesce(p_user, ''), 128), p_kind, left(p_function, 128), inet_client_addr(),
                current_setting('application_name', true), p_by, left(p_detail, 200));
END
$$;

-- Pruning, for the auditors: every event before p_before goes, and the
-- pruning itself is recorded, by whom. Yields how many went.
CREATE OR REPLACE FUNCTION dynform_audit.prune_before(p_before timestamptz) RETURNS bigint
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_audit, pg_temp AS $$
DECLARE
    gone bigint;
BEGIN
    IF p_before IS NULL THEN
        RAISE EXCEPTION 'prune before when?';
    END IF;
    DELETE FROM dynform_audit.events WHERE at < p_before;
    GET DIAGNOSTICS gone = ROW_COUNT;
    PERFORM dynform_auth.record_event('', 'trail_pruned', NULL, session_user);
    RETURN gone;
END
$$;

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA dynform_audit FROM PUBLIC;
REVOKE ALL ON FUNCTION dynform_auth.record_event(text, text, text, text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION dynform_audit.prune_before(timestamptz), dynform_audit.kinds() TO dynform_auditors;
