-- The audit trail on the server: who signed in, who was refused or held,
-- who started which function and who was refused it, who set, removed or
-- unlocked whose password.
--
-- The trail's functions and grants, as this version has them. The events'
-- table, its schema and the auditors' role are the migrations' to make
-- (migrations/); this file only replaces functions (CREATE OR REPLACE) and
-- gives grants, so it may be applied again and again: setup.sh applies it
-- after the migrations on every run, before people.sql. A change here needs
-- no migration; a change to a table, a column or a row does.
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

REVOKE ALL ON SCHEMA dynform_audit FROM PUBLIC;
REVOKE ALL ON SCHEMA dynform_auth FROM PUBLIC;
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
