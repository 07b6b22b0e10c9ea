-- The audit trail on the server: who signed in, who was refused or held,
-- who started which function and who was refused it, who set, removed or
-- unlocked whose password.
--
-- Run by the database's owner or a superuser right after credentials.sql
-- (cluster.sh does, for the test cluster), and again after an upgrade: it
-- keeps every event and changes only the functions and grants.
--
-- The design (docs/security.md says more):
--   * The events live in dynform_audit.events. Nobody but its owner writes
--     it: only the functions here append, as that owner (SECURITY DEFINER,
--     fixed search_path), and nobody may update it. The desks' role (dynform)
--     and the administrators' password role (dynform_passwords) may not even
--     read it. dynform_auditors (no login; granted to the administrators who
--     review it) may read it and prune it from its oldest end, which is
--     itself recorded.
--   * What a session says about itself is taken from the server's own view
--     of it: inet_client_addr() and application_name. Behind PgBouncer the
--     address is the pooler's, and application_name is whatever the client
--     sent: shown, never trusted.
--   * A desk records a start only under a sign-in of its own. A successful
--     signin_verify opens a session and hands the desk its token (32 random
--     bytes): a handle (the first 16) and a key (the last 16). The server
--     keeps the handle and SHA-256 of the key, never the token. Each start
--     the desk sends is signed: HMAC-SHA-256 under SHA-256(key) of
--     "seq,function_id,outcome", seq rising with every call. Every desk signs
--     in as the one desk role and sees the others' statements in
--     pg_stat_activity, so what a statement shows must sign nothing more: a
--     seen start cannot be sent again (its seq is spent), nor changed (its
--     signature would not match). A session ends with signout, or after
--     session_minutes.
--   * record_event is the one way in for the functions of credentials.sql;
--     nobody else may call it.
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

-- Open sessions: what a desk's starts are checked against.
CREATE TABLE IF NOT EXISTS dynform_auth.sessions (
    handle     bytea PRIMARY KEY CHECK (length(handle) = 16),
    mac_key    bytea NOT NULL CHECK (length(mac_key) = 32),  -- sha256(the token's key)
    user_id    text NOT NULL,
    last_seq   bigint NOT NULL DEFAULT 0,
    expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_of_user ON dynform_auth.sessions (user_id, expires_at);
CREATE INDEX IF NOT EXISTS sessions_expiry ON dynform_auth.sessions (expires_at);
REVOKE ALL ON dynform_auth.sessions FROM PUBLIC;
INSERT INTO dynform_auth.settings VALUES
    ('session_minutes', 720),   -- a desk's starts are recorded this long after its sign-in
    ('sessions_per_name', 32)   -- open at once per name; the oldest ends first
    ON CONFLICT DO NOTHING;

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

-- A sign-in's outcome, recorded; for a granted one, a new session and its
-- token (hex), else NULL. Called by signin_verify.
CREATE OR REPLACE FUNCTION dynform_auth.signin_recorded(p_user text, p_outcome text) RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    k text := dynform_auth.attempt_key(p_user);
    t bytea;
BEGIN
    PERFORM dynform_auth.record_event(k, CASE p_outcome WHEN 'ok' THEN 'signin_granted'
                                                        WHEN 'held' THEN 'signin_held'
                                                        WHEN 'disabled' THEN 'signin_disabled'
                                                        WHEN 'expired' THEN 'signin_expired'
                                                        ELSE 'signin_refused' END);
    IF p_outcome IS DISTINCT FROM 'ok' THEN
        RETURN NULL;
    END IF;
    -- Bounded: ended sessions go on the way, a few at a time, and a name
    -- keeps at most sessions_per_name open.
    DELETE FROM dynform_auth.sessions WHERE handle IN (
        SELECT s.handle FROM dynform_auth.sessions s WHERE s.expires_at <= now()
        ORDER BY s.expires_at LIMIT 100 FOR UPDATE SKIP LOCKED);
    DELETE FROM dynform_auth.sessions WHERE handle IN (
        SELECT s.handle FROM dynform_auth.sessions s WHERE s.user_id = k
        ORDER BY s.expires_at DESC OFFSET dynform_auth.setting('sessions_per_name') - 1);
    t := dynform_auth.gen_random_bytes(32);
    INSERT INTO dynform_auth.sessions (handle, mac_key, user_id, expires_at)
        VALUES (substring(t FROM 1 FOR 16), sha256(substring(t FROM 17 FOR 16)), k,
                now() + dynform_auth.setting('session_minutes') * interval '1 minute');
    RETURN encode(t, 'hex');
END
$$;

-- The live session of a handle whose signature of message under seq holds,
-- locked, its seq spent; NULL when any of it fails.
CREATE OR REPLACE FUNCTION dynform_auth.signed_session(p_handle text, p_seq bigint, p_message text, p_mac text)
    RETURNS dynform_auth.sessions
LANGUAGE plpgsql VOLATILE SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    s dynform_auth.sessions;
BEGIN
    IF p_handle !~ '^[0-9a-f]{32}$' OR p_mac !~ '^[0-9a-f]{64}$' OR p_seq IS NULL OR p_message IS NULL THEN
        RETURN NULL;
    END IF;
    SELECT * INTO s FROM dynform_auth.sessions
        WHERE handle = decode(p_handle, 'hex') AND expires_at > now() FOR UPDATE;
    IF NOT FOUND OR p_seq <= s.last_seq
       OR dynform_auth.hmac(convert_to(p_seq || ',' || p_message, 'UTF8'), s.mac_key, 'sha256')
          <> decode(p_mac, 'hex') THEN
        RETURN NULL;
    END IF;
    UPDATE dynform_auth.sessions SET last_seq = p_seq WHERE handle = s.handle;
    RETURN s;
END
$$;

-- A start, as the desk's launch saw it: outcome started, refused (no right)
-- or not_found (no screen). Answers recorded, or refused when the session is
-- not live or the signature does not hold; a refused start records nothing.
CREATE OR REPLACE FUNCTION dynform_auth.record_start(p_handle text, p_seq bigint, p_function text, p_outcome text,
                                                     p_mac text) RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    kind text := CASE p_outcome WHEN 'started' THEN 'function_started'
                                WHEN 'refused' THEN 'start_refused'
                                WHEN 'not_found' THEN 'screen_not_found' END;
    s dynform_auth.sessions;
BEGIN
    IF kind IS NULL OR p_function IS NULL THEN
        RETURN 'refused';
    END IF;
    s := dynform_auth.signed_session(p_handle, p_seq, p_function || ',' || p_outcome, p_mac);
    IF s.handle IS NULL THEN
        RETURN 'refused';
    END IF;
    PERFORM dynform_auth.record_event(s.user_id, kind, p_function);
    RETURN 'recorded';
END
$$;

-- An event of an open screen's own, under the screen's function: what the
-- screen says happened, at most 200 characters. Signed as a start is, over
-- "screen_event,function,detail".
CREATE OR REPLACE FUNCTION dynform_auth.record_screen_event(p_handle text, p_seq bigint, p_function text,
                                                            p_detail text, p_mac text) RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    s dynform_auth.sessions;
BEGIN
    IF p_function IS NULL OR p_detail IS NULL OR length(p_detail) > 200 THEN
        RETURN 'refused';
    END IF;
    s := dynform_auth.signed_session(p_handle, p_seq, 'screen_event,' || p_function || ',' || p_detail, p_mac);
    IF s.handle IS NULL THEN
        RETURN 'refused';
    END IF;
    PERFORM dynform_auth.record_event(s.user_id, 'screen_event', p_function, NULL, p_detail);
    RETURN 'recorded';
END
$$;

-- The end of a session, as the main form closes.
CREATE OR REPLACE FUNCTION dynform_auth.signout(p_handle text, p_seq bigint, p_mac text) RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    s dynform_auth.sessions := dynform_auth.signed_session(p_handle, p_seq, 'signout', p_mac);
BEGIN
    IF s.handle IS NULL THEN
        RETURN 'refused';
    END IF;
    DELETE FROM dynform_auth.sessions WHERE handle = s.handle;
    PERFORM dynform_auth.record_event(s.user_id, 'signed_out');
    RETURN 'recorded';
END
$$;

-- The functions the session's user started most in the last p_days, most
-- first (at most p_limit): what the desk's find dialog lists first. Signed
-- as a start is, with the message "usual": only the user's own desk asks.
CREATE OR REPLACE FUNCTION dynform_auth.usual_functions(p_handle text, p_seq bigint, p_mac text, p_days integer,
                                                        p_limit integer)
    RETURNS TABLE (function_id text, starts bigint)
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    s dynform_auth.sessions := dynform_auth.signed_session(p_handle, p_seq, 'usual', p_mac);
BEGIN
    IF s.handle IS NULL THEN
        RETURN;
    END IF;
    RETURN QUERY
        SELECT e.function_id, count(*) FROM dynform_audit.events e
        WHERE e.user_id = s.user_id AND e.at >= now() - least(greatest(p_days, 0), 366) * interval '1 day'
              AND e.kind = 'function_started'
        GROUP BY e.function_id ORDER BY count(*) DESC, max(e.at) DESC, e.function_id
        LIMIT least(greatest(p_limit, 0), 100);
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
REVOKE ALL ON FUNCTION dynform_auth.record_event(text, text, text, text, text),
                       dynform_auth.record_screen_event(text, bigint, text, text, text),
                       dynform_auth.signin_recorded(text, text),
                       dynform_auth.signed_session(text, bigint, text, text),
                       dynform_auth.record_start(text, bigint, text, text, text),
                       dynform_auth.signout(text, bigint, text),
                       dynform_auth.usual_functions(text, bigint, text, integer, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION dynform_audit.prune_before(timestamptz), dynform_audit.kinds() TO dynform_auditors;
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dynform') THEN
        GRANT EXECUTE ON FUNCTION dynform_auth.record_start(text, bigint, text, text, text),
                                  dynform_auth.record_screen_event(text, bigint, text, text, text),
                                  dynform_auth.signout(text, bigint, text),
                                  dynform_auth.usual_functions(text, bigint, text, integer, integer) TO dynform;
    END IF;
END
$$;
