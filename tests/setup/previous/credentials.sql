-- Sign-in credentials on the server, for every desk whose menu1 points here.
--
-- Run once per database by its owner or a superuser (cluster.sh does, for
-- the test cluster), and again after an upgrade: it keeps every stored
-- password and changes only the functions and grants. load.sh never touches
-- it: the tables it reloads are others.
--
-- The design (docs/security.md says more):
--   * A desk never sends a password, nor anything that signs in twice. It
--     asks signin_begin(user) for the user's salt and a fresh one-time
--     nonce, derives a 32-byte key with Argon2id (libsodium, 64 MiB, two
--     passes) and sends signin_verify(user, nonce, proof), where
--     proof = key XOR HMAC-SHA-256(SHA-256(key), "user,nonce,salt"), in the
--     shape of SCRAM (RFC 5802). The server keeps only the salt and SHA-256
--     of the key (the verifier): it recomputes the HMAC from the verifier,
--     recovers the key, compares its SHA-256 and consumes the nonce. What a
--     statement log or pg_stat_activity shows is useless once the nonce is
--     gone, and does not give the key away; a stolen table still costs a
--     full Argon2id per guess.
--   * An unknown name gets a salt as well (HMAC-SHA-256 of the name under a
--     secret of this database) and is checked in the same steps against a
--     verifier nobody has: the same rows, indexes and hashes either way.
--   * Failures are counted per name, known or not (attempts): from the 5th
--     in a row the name is held, 30 s doubling to an hour, and a held name
--     compares nothing; at 100 it is disabled until unlock_name. A success
--     clears the count.
--   * Everything lives in the schema dynform_auth, which no one but its
--     owner may read or write; the functions run as that owner (SECURITY
--     DEFINER) with a fixed search_path. The desks' role (dynform) may
--     execute signin_begin and signin_verify, nothing else here (audit.sql,
--     loaded after this file, adds the trail and its own grants).
--     set_password, remove_password, password_users and the administration
--     of holds belong to the role dynform_passwords, to be granted to
--     administrators' own login roles.
SET client_min_messages = warning;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dynform_passwords') THEN
        CREATE ROLE dynform_passwords NOLOGIN;
    END IF;
END
$$;

CREATE SCHEMA IF NOT EXISTS dynform_auth;
-- The functions of the sign-in before nonces: what they answered could be replayed.
DROP FUNCTION IF EXISTS dynform_auth.signin_salt(text);
DROP FUNCTION IF EXISTS dynform_auth.signin_verify(text, text);
REVOKE ALL ON SCHEMA dynform_auth FROM PUBLIC;
-- HMAC for the salts of unknown users; a trusted extension since
-- PostgreSQL 13, so the database owner may create it.
CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA dynform_auth;

CREATE TABLE IF NOT EXISTS dynform_auth.credentials (
    user_id  text PRIMARY KEY,
    salt     bytea NOT NULL CHECK (length(salt) = 16),
    verifier bytea NOT NULL CHECK (length(verifier) = 32),  -- sha256(key)
    set_at   timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS dynform_auth.server_secret (
    only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
    secret   bytea NOT NULL
);
INSERT INTO dynform_auth.server_secret (secret)
    VALUES (dynform_auth.gen_random_bytes(32)) ON CONFLICT DO NOTHING;
-- A name that sorts after every user name in byte order (U+10FFFF is no
-- letter, so no user can have it): its row makes "the first row at or after
-- a name" exist for every name. Nobody knows a key for its verifier.
CREATE OR REPLACE FUNCTION dynform_auth.last_row_name() RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT chr(1114111) $$;
CREATE INDEX IF NOT EXISTS credentials_byte_order ON dynform_auth.credentials (user_id COLLATE "C");
INSERT INTO dynform_auth.credentials (user_id, salt, verifier)
    VALUES (dynform_auth.last_row_name(), dynform_auth.gen_random_bytes(16), dynform_auth.gen_random_bytes(32))
    ON CONFLICT DO NOTHING;
ALTER TABLE dynform_auth.credentials ADD COLUMN IF NOT EXISTS initial boolean NOT NULL DEFAULT false;

-- The rules of the sign-in a server may change (UPDATE as the owner).
CREATE TABLE IF NOT EXISTS dynform_auth.settings (
    name  text PRIMARY KEY,
    value integer NOT NULL
);
INSERT INTO dynform_auth.settings VALUES
    ('attempt_rows', 10000),    -- names whose failures are kept, beyond those held
    ('nonce_seconds', 60),      -- how long a challenge may be answered
    ('nonces_per_name', 8),     -- challenges outstanding per name
    ('initial_days', 7),        -- an unused initial password signs in no more after this
    ('min_length', 8)           -- of a new password, in characters
    ON CONFLICT DO NOTHING;

-- Failed sign-ins per name, known or unknown alike. A row is made by the
-- first challenge for a name; rows of names not held are dropped, oldest
-- first, once there are more than attempt_rows of them.
CREATE TABLE IF NOT EXISTS dynform_auth.attempts (
    user_id    text PRIMARY KEY,
    failures   integer NOT NULL DEFAULT 0,   -- consecutive
    held_until timestamptz,
    disabled   boolean NOT NULL DEFAULT false,
    last_seen  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS attempts_last_seen ON dynform_auth.attempts (last_seen);
-- One-time challenges: each answers one proof, then is gone.
CREATE TABLE IF NOT EXISTS dynform_auth.nonces (
    nonce      bytea PRIMARY KEY,
    user_id    text NOT NULL REFERENCES dynform_auth.attempts ON DELETE CASCADE,
    expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS nonces_of_user ON dynform_auth.nonces (user_id, expires_at);
REVOKE ALL ON ALL TABLES IN SCHEMA dynform_auth FROM PUBLIC;

CREATE OR REPLACE FUNCTION dynform_auth.setting(p_name text) RETURNS integer
LANGUAGE sql STABLE SET search_path = dynform_auth, pg_temp AS $$
    SELECT value FROM dynform_auth.settings WHERE name = p_name
$$;

-- The functions that read by name keep to their indexes (enable_seqscan =
-- off): a plan that changes with the tables' statistics would read
-- different rows for different names. They also never compile a plan
-- (jit = off): the one-row table of the server's secret has no index to
-- keep to, so its scan is priced as a disabled one, far above what makes
-- the server compile a query, and every sign-in would pay 20-30 ms of
-- compiling for one row.
--
-- What the server keeps of a name, in one read of one row by the byte-order
-- index whether the name is a user or not: the name's own row, or the next
-- one (never used as the name's). The same tables, indexes and rows are read
-- either way, so neither the time nor the statistics views tell them apart.
CREATE OR REPLACE FUNCTION dynform_auth.credential_of(p_user text,
    OUT known boolean, OUT salt bytea, OUT verifier bytea, OUT initial boolean, OUT set_at timestamptz)
LANGUAGE sql STABLE SET search_path = dynform_auth, pg_temp SET enable_seqscan = off SET jit = off AS $$
    SELECT c.user_id = p_user, c.salt, c.verifier, c.initial, c.set_at
    FROM dynform_auth.credentials c
    WHERE c.user_id COLLATE "C" >= p_user COLLATE "C"
    ORDER BY c.user_id COLLATE "C"
    LIMIT 1
$$;

-- The salt and verifier a name is checked with: the user's, or for an
-- unknown name ones made from the name and the secret (the same every time,
-- shaped like real ones, with no key anyone knows). Both are always computed.
CREATE OR REPLACE FUNCTION dynform_auth.check_values(p_user text,
    OUT known boolean, OUT salt bytea, OUT verifier bytea, OUT initial boolean, OUT set_at timestamptz)
LANGUAGE plpgsql STABLE SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    c record;
    secret bytea;
    fake_salt bytea;
    fake_verifier bytea;
BEGIN
    c := dynform_auth.credential_of(p_user);
    SELECT s.secret INTO secret FROM dynform_auth.server_secret s;
    fake_salt := substring(dynform_auth.hmac(convert_to(p_user, 'UTF8'), secret, 'sha256') FROM 1 FOR 16);
    fake_verifier := dynform_auth.hmac(convert_to('verifier:' || p_user, 'UTF8'), secret, 'sha256');
    known := coalesce(c.known, false);
    salt := CASE WHEN known THEN c.salt ELSE fake_salt END;
    verifier := CASE WHEN known THEN c.verifier ELSE fake_verifier END;
    initial := known AND c.initial;
    set_at := CASE WHEN known THEN c.set_at END;
END
$$;

CREATE OR REPLACE FUNCTION dynform_auth.xor32(a bytea, b bytea) RETURNS bytea
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    r bytea := a;
BEGIN
    FOR i IN 0..31 LOOP
        r := set_byte(r, i, get_byte(a, i) # get_byte(b, i));
    END LOOP;
    RETURN r;
END
$$;

-- The name under which failures are counted: at most 128 characters, as a
-- user name is; a longer name can be no user's.
CREATE OR REPLACE FUNCTION dynform_auth.attempt_key(p_user text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT left(coalesce(p_user, ''), 128) $$;

-- The name's row, made when missing, locked until the transaction ends: two
-- desks failing at once on one name are counted one after the other.
CREATE OR REPLACE FUNCTION dynform_auth.attempt_row(p_key text) RETURNS dynform_auth.attempts
LANGUAGE plpgsql VOLATILE SET search_path = dynform_auth, pg_temp SET enable_seqscan = off SET jit = off AS $$
DECLARE
    a dynform_auth.attempts;
    made boolean;
    rows bigint;
BEGIN
    INSERT INTO dynform_auth.attempts AS t (user_id) VALUES (p_key)
        ON CONFLICT (user_id) DO UPDATE SET last_seen = now()
        RETURNING t.*, (t.xmax = 0) INTO a.user_id, a.failures, a.held_until, a.disabled, a.last_seen, made;
    IF made THEN
        SELECT count(*) INTO rows FROM dynform_auth.attempts;
        IF rows > dynform_auth.setting('attempt_rows') THEN
            -- Rows of held or disabled names stay (they are what the hold
            -- is); every other name's, known or not, may go.
            DELETE FROM dynform_auth.attempts WHERE user_id IN (
                SELECT t.user_id FROM dynform_auth.attempts t
                WHERE t.user_id <> p_key AND NOT t.disabled AND coalesce(t.held_until <= now(), true)
                ORDER BY t.last_seen
                LIMIT rows - dynform_auth.setting('attempt_rows')
                FOR UPDATE SKIP LOCKED);
        END IF;
    END IF;
    RETURN a;
END
$$;

-- The wait after a failure: none before the 5th in a row, then 30 s,
-- doubling with each further failure up to an hour.
CREATE OR REPLACE FUNCTION dynform_auth.hold_after(p_failures integer) RETURNS interval
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN p_failures < 5 THEN NULL
                ELSE least(30 * power(2, least(p_failures - 5, 20)), 3600) * interval '1 second' END
$$;
CREATE OR REPLACE FUNCTION dynform_auth.disabling_failures() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 100 $$;

-- A sign-in, first step: the name's salt and a fresh one-time nonce. Hex
-- text in and out: every ODBC driver passes text unchanged.
CREATE OR REPLACE FUNCTION dynform_auth.signin_begin(p_user text, OUT salt text, OUT nonce text)
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp SET enable_seqscan = off SET jit = off AS $$
DECLARE
    k text := dynform_auth.attempt_key(p_user);
    v record;
    fresh bytea := dynform_auth.gen_random_bytes(16);
BEGIN
    PERFORM dynform_auth.attempt_row(k);
    v := dynform_auth.check_values(coalesce(p_user, ''));
    DELETE FROM dynform_auth.nonces n WHERE n.user_id = k AND (n.expires_at <= now() OR n.nonce IN (
        SELECT o.nonce FROM dynform_auth.nonces o WHERE o.user_id = k
        ORDER BY o.expires_at DESC OFFSET dynform_auth.setting('nonces_per_name') - 1));
    INSERT INTO dynform_auth.nonces VALUES
        (fresh, k, now() + dynform_auth.setting('nonce_seconds') * interval '1 second');
    salt := encode(v.salt, 'hex');
    nonce := encode(fresh, 'hex');
END
$$;

-- The message a proof is bound to.
CREATE OR REPLACE FUNCTION dynform_auth.auth_message(p_user text, p_nonce text, p_salt bytea) RETURNS bytea
LANGUAGE sql IMMUTABLE AS $$ SELECT convert_to(p_user || ',' || p_nonce || ',' || encode(p_salt, 'hex'), 'UTF8') $$;

-- Checks a proof against the name's verifier and consumes the nonce, all in
-- the caller's transaction with the name's row locked. The proof is
-- key XOR HMAC(verifier, message): the server recovers the key and compares
-- its SHA-256 with the verifier. Yields whether it holds; failures are
-- counted, holds and disabling set. A held or disabled name compares nothing.
-- p_bound: what else the proof vouches for, appended to the message (a
-- password change binds its new salt and masked verifier; a sign-in, nothing).
DROP FUNCTION IF EXISTS dynform_auth.check_proof(text, text, text);
CREATE OR REPLACE FUNCTION dynform_auth.check_proof(p_user text, p_nonce text, p_proof text,
    p_bound text DEFAULT '', OUT outcome text, OUT wait_seconds integer, OUT initial boolean)
LANGUAGE plpgsql VOLATILE SET search_path = dynform_auth, pg_temp SET enable_seqscan = off SET jit = off AS $$
DECLARE
    k text := dynform_auth.attempt_key(p_user);
    a dynform_auth.attempts;
    v record;
    fresh boolean;
    offered bytea;
    signature bytea;
    matches boolean;
    n text := CASE WHEN p_nonce ~ '^[0-9a-f]{32}$' THEN p_nonce ELSE repeat('0', 32) END;
BEGIN
    a := dynform_auth.attempt_row(k);
    WITH gone AS (DELETE FROM dynform_auth.nonces o WHERE o.nonce = decode(n, 'hex') AND o.user_id = k
                  RETURNING o.expires_at)
    SELECT coalesce(bool_or(g.expires_at > now()), false) INTO fresh FROM gone g;
    initial := false;
    IF a.disabled THEN
        outcome := 'disabled';
        RETURN;
    END IF;
    IF a.held_until > now() THEN
        outcome := 'held';
        wait_seconds := ceil(extract(epoch FROM a.held_until - now()));
        RETURN;
    END IF;
    v := dynform_auth.check_values(coalesce(p_user, ''));
    offered := CASE WHEN p_proof ~ '^[0-9a-f]{64}$' THEN decode(p_proof, 'hex') ELSE decode(repeat('0', 64), 'hex') END;
    signature := dynform_auth.hmac(dynform_auth.auth_message(coalesce(p_user, ''), n, v.salt) ||
                                   convert_to(coalesce(p_bound, ''), 'UTF8'), v.verifier, 'sha256');
    matches := sha256(dynform_auth.xor32(offered, signature)) = v.verifier AND fresh AND v.known;
    IF matches THEN
        UPDATE dynform_auth.attempts SET failures = 0, held_until = NULL WHERE user_id = k;
        initial := v.initial;
        IF v.initial AND v.set_at < now() - dynform_auth.setting('initial_days') * interval '1 day' THEN
            outcome := 'expired';
        ELSE
            outcome := 'ok';
        END IF;
        RETURN;
    END IF;
    a.failures := a.failures + 1;
    a.disabled := a.failures >= dynform_auth.disabling_failures();
    a.held_until := CASE WHEN NOT a.disabled THEN now() + dynform_auth.hold_after(a.failures) END;
    UPDATE dynform_auth.attempts SET failures = a.failures, held_until = a.held_until, disabled = a.disabled
        WHERE user_id = k;
    outcome := CASE WHEN a.disabled THEN 'disabled' WHEN a.held_until IS NOT NULL THEN 'held' ELSE 'wrong' END;
    wait_seconds := CASE WHEN outcome = 'held' THEN ceil(extract(epoch FROM a.held_until - now())) END;
END
$$;

-- A sign-in, second step. outcome: ok (signed in; initial says whether the
-- password must be changed now), wrong (the one answer for a wrong password
-- and an unknown name), held (try again after wait_seconds), disabled (until
-- an administrator unlocks the name), expired (an initial password unused
-- for too long).
-- token: for ok, the session the desk signs its starts with (audit.sql),
-- else NULL.
DO $$
BEGIN
    -- Its answer gained token: an older one must go before it is made again.
    IF EXISTS (SELECT 1 FROM pg_proc WHERE oid = to_regprocedure('dynform_auth.signin_verify(text, text, text)')
               AND NOT 'token' = ANY (proargnames)) THEN
        DROP FUNCTION dynform_auth.signin_verify(text, text, text);
    END IF;
END
$$;
CREATE OR REPLACE FUNCTION dynform_auth.signin_verify(p_user text, p_nonce text, p_proof text,
    OUT outcome text, OUT wait_seconds integer, OUT initial boolean, OUT token text)
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    SELECT c.outcome, c.wait_seconds, c.initial INTO outcome, wait_seconds, initial
        FROM dynform_auth.check_proof(p_user, p_nonce, p_proof) c;
    token := dynform_auth.signin_recorded(p_user, outcome);
END
$$;

-- p_initial: set by an administrator for a person, to be changed at first
-- use and unusable after initial_days; false for a kiosk or a demonstration.
CREATE OR REPLACE FUNCTION dynform_auth.set_password(p_user text, p_salt text, p_key text, p_initial boolean)
    RETURNS integer
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    IF p_user IS NULL OR p_user = '' THEN
        RAISE EXCEPTION 'the user name is empty';
    END IF;
    IF p_user = dynform_auth.last_row_name() THEN
        RAISE EXCEPTION 'that name is the store''s own';
    END IF;
    IF p_salt !~ '^[0-9a-f]{32}$' OR p_key !~ '^[0-9a-f]{64}$' THEN
        RAISE EXCEPTION 'a salt of 16 bytes and a key of 32 bytes, in hex, are needed';
    END IF;
    INSERT INTO dynform_auth.credentials AS c (user_id, salt, verifier, initial)
        VALUES (p_user, decode(p_salt, 'hex'), sha256(decode(p_key, 'hex')), coalesce(p_initial, true))
        ON CONFLICT (user_id) DO UPDATE SET salt = excluded.salt, verifier = excluded.verifier,
                                            initial = excluded.initial, set_at = now();
    PERFORM dynform_auth.record_event(p_user, 'password_set', NULL, session_user);
    RETURN 1;
END
$$;
-- Before initial passwords: what it set was never initial.
CREATE OR REPLACE FUNCTION dynform_auth.set_password(p_user text, p_salt text, p_key text) RETURNS integer
LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT dynform_auth.set_password(p_user, p_salt, p_key, false)
$$;

-- What a desk checks a new password against before it sends a change: the
-- server never sees the password, so only the desk can measure it.
CREATE OR REPLACE FUNCTION dynform_auth.password_rules(OUT min_length integer)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT greatest(coalesce(dynform_auth.setting('min_length'), 8), 8)
$$;

-- The mask of a new verifier on its way from the desk: HMAC under the
-- current verifier, which only the user's desk (from the password) and the
-- server know, bound to this change's user, nonce and new salt.
CREATE OR REPLACE FUNCTION dynform_auth.change_mask(p_user text, p_nonce text, p_new_salt text, p_verifier bytea)
    RETURNS bytea
LANGUAGE sql IMMUTABLE AS $$
    SELECT dynform_auth.hmac(convert_to('change,' || p_user || ',' || p_nonce || ',' || p_new_salt, 'UTF8'),
                             p_verifier, 'sha256')
$$;

-- A user changes their own password: proved with the current one over a
-- fresh nonce from signin_begin, exactly as a sign-in (it counts toward the
-- hold, and a held, disabled or expired name changes nothing). The proof
-- also binds the new salt and the masked verifier, so neither can be
-- altered on the way, and it never serves as a sign-in's. The new verifier
-- travels as p_masked_verifier = SHA-256(new key) XOR change_mask(...).
-- outcome: ok (changed: no longer initial), or the sign-in's refusals.
CREATE OR REPLACE FUNCTION dynform_auth.password_change(p_user text, p_nonce text, p_proof text,
    p_masked_verifier text, p_new_salt text, OUT outcome text, OUT wait_seconds integer)
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp SET enable_seqscan = off SET jit = off AS $$
DECLARE
    r record;
    v record;
    well_formed boolean := p_masked_verifier ~ '^[0-9a-f]{64}$' AND p_new_salt ~ '^[0-9a-f]{32}$';
BEGIN
    r := dynform_auth.check_proof(p_user, p_nonce, p_proof,
                                  ',change,' || coalesce(p_new_salt, '') || ',' || coalesce(p_masked_verifier, ''));
    outcome := r.outcome;
    wait_seconds := r.wait_seconds;
    IF r.outcome <> 'ok' THEN
        PERFORM dynform_auth.record_event(p_user, 'password_change_refused');
        RETURN;
    END IF;
    IF NOT well_formed THEN
        -- Only a desk of another program sends this; the nonce is spent and
        -- nothing changes. An answer, not an error, so the spending commits.
        outcome := 'malformed';
        PERFORM dynform_auth.record_event(p_user, 'password_change_refused');
        RETURN;
    END IF;
    v := dynform_auth.credential_of(p_user);
    UPDATE dynform_auth.credentials
        SET salt = decode(p_new_salt, 'hex'),
            verifier = dynform_auth.xor32(decode(p_masked_verifier, 'hex'),
                                          dynform_auth.change_mask(p_user, p_nonce, p_new_salt, v.verifier)),
            initial = false, set_at = now()
        WHERE user_id = p_user;
    PERFORM dynform_auth.record_event(p_user, 'password_changed');
END
$$;

-- plpgsql, so that the trail's record_event (audit.sql, loaded after this
-- file) is looked up when it runs.
CREATE OR REPLACE FUNCTION dynform_auth.remove_password(p_user text) RETURNS integer
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    DELETE FROM dynform_auth.credentials WHERE user_id = p_user AND p_user <> dynform_auth.last_row_name();
    IF NOT FOUND THEN
        RETURN 0;
    END IF;
    PERFORM dynform_auth.record_event(p_user, 'password_removed', NULL, session_user);
    RETURN 1;
END
$$;

CREATE OR REPLACE FUNCTION dynform_auth.password_users() RETURNS SETOF text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT user_id FROM dynform_auth.credentials WHERE user_id <> dynform_auth.last_row_name() ORDER BY user_id
$$;

-- Frees a held or disabled name (an unknown one too). Yields whether it was
-- held, disabled or had failures.
CREATE OR REPLACE FUNCTION dynform_auth.unlock_name(p_user text) RETURNS integer
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    UPDATE dynform_auth.attempts SET failures = 0, held_until = NULL, disabled = false
        WHERE user_id = dynform_auth.attempt_key(p_user) AND (failures > 0 OR disabled);
    IF NOT FOUND THEN
        RETURN 0;
    END IF;
    PERFORM dynform_auth.record_event(dynform_auth.attempt_key(p_user), 'password_unlocked', NULL, session_user);
    RETURN 1;
END
$$;

-- Every user with a password and where their sign-in stands.
CREATE OR REPLACE FUNCTION dynform_auth.password_report()
    RETURNS TABLE (user_id text, failures integer, held_until timestamptz, disabled boolean, initial boolean,
                   set_at timestamptz)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT c.user_id, coalesce(a.failures, 0), CASE WHEN a.held_until > now() THEN a.held_until END,
           coalesce(a.disabled, false), c.initial, c.set_at
    FROM dynform_auth.credentials c LEFT JOIN dynform_auth.attempts a ON a.user_id = c.user_id
    WHERE c.user_id <> dynform_auth.last_row_name()
    ORDER BY c.user_id
$$;

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA dynform_auth FROM PUBLIC;
GRANT USAGE ON SCHEMA dynform_auth TO dynform_passwords;
GRANT EXECUTE ON FUNCTION dynform_auth.set_password(text, text, text),
                          dynform_auth.set_password(text, text, text, boolean),
                          dynform_auth.remove_password(text),
                          dynform_auth.password_users(),
                          dynform_auth.password_report(),
                          dynform_auth.unlock_name(text) TO dynform_passwords;
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dynform') THEN
        GRANT USAGE ON SCHEMA dynform_auth TO dynform;
        GRANT EXECUTE ON FUNCTION dynform_auth.signin_begin(text),
                                  dynform_auth.signin_verify(text, text, text) TO dynform;
        GRANT EXECUTE ON FUNCTION dynform_auth.password_change(text, text, text, text, text),
                                  dynform_auth.password_rules() TO dynform;
    END IF;
END
$$;
