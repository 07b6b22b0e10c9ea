-- Sign-in credentials on the server, for every desk whose menu1 points here.
--
-- Run once per database by its owner or a superuser (cluster.sh does, for
-- the test cluster), and again after an upgrade: it keeps every stored
-- password and changes only the functions and grants. load.sh never touches
-- it: the tables it reloads are others.
--
-- The design (docs/postgres.md says more):
--   * A desk never sends a password. It asks signin_salt(user) for the
--     user's salt, derives a 32-byte key with Argon2id (libsodium, 64 MiB,
--     two passes) and sends that key to signin_verify(user, key). The server
--     keeps only the salt and SHA-256 of the key: it does one cheap hash per
--     sign-in, and a stolen table still costs a full Argon2id per guess.
--   * An unknown user gets a salt as well: HMAC-SHA-256 of the name under a
--     secret of this database, so it looks like a real one, is the same
--     every time, and the check takes the same steps as a wrong password.
--   * The table and the secret live in the schema dynform_auth, which no one
--     but its owner may read or write; the functions run as that owner
--     (SECURITY DEFINER) with a fixed search_path. The desks' role
--     (dynform) may execute signin_salt and signin_verify, nothing else.
--     set_password, remove_password and password_users belong to the role
--     dynform_passwords, to be granted to administrators' own login roles.
SET client_min_messages = warning;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dynform_passwords') THEN
        CREATE ROLE dynform_passwords NOLOGIN;
    END IF;
END
$$;

CREATE SCHEMA IF NOT EXISTS dynform_auth;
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
REVOKE ALL ON ALL TABLES IN SCHEMA dynform_auth FROM PUBLIC;

-- Hex text in and out: every ODBC driver passes text unchanged.
CREATE OR REPLACE FUNCTION dynform_auth.signin_salt(p_user text) RETURNS text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT encode(coalesce(
        (SELECT c.salt FROM dynform_auth.credentials c WHERE c.user_id = p_user),
        substring(dynform_auth.hmac(convert_to(p_user, 'UTF8'),
                  (SELECT s.secret FROM dynform_auth.server_secret s), 'sha256') FROM 1 FOR 16)), 'hex')
$$;

-- 1 for the right key, 0 for anything else; an unknown user is compared
-- with a verifier nobody has, in the same steps.
CREATE OR REPLACE FUNCTION dynform_auth.signin_verify(p_user text, p_key text) RETURNS integer
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
DECLARE
    stored bytea;
    offered bytea;
BEGIN
    SELECT c.verifier INTO stored FROM dynform_auth.credentials c WHERE c.user_id = p_user;
    IF p_key IS NULL OR p_key !~ '^[0-9a-f]{64}$' THEN
        RETURN 0;
    END IF;
    offered := sha256(decode(p_key, 'hex'));
    RETURN CASE WHEN offered = coalesce(stored, '\x'::bytea) THEN 1 ELSE 0 END;
END
$$;

CREATE OR REPLACE FUNCTION dynform_auth.set_password(p_user text, p_salt text, p_key text) RETURNS integer
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
BEGIN
    IF p_user IS NULL OR p_user = '' THEN
        RAISE EXCEPTION 'the user name is empty';
    END IF;
    IF p_salt !~ '^[0-9a-f]{32}$' OR p_key !~ '^[0-9a-f]{64}$' THEN
        RAISE EXCEPTION 'a salt of 16 bytes and a key of 32 bytes, in hex, are needed';
    END IF;
    INSERT INTO dynform_auth.credentials AS c (user_id, salt, verifier)
        VALUES (p_user, decode(p_salt, 'hex'), sha256(decode(p_key, 'hex')))
        ON CONFLICT (user_id) DO UPDATE SET salt = excluded.salt, verifier = excluded.verifier, set_at = now();
    RETURN 1;
END
$$;

CREATE OR REPLACE FUNCTION dynform_auth.remove_password(p_user text) RETURNS integer
LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    WITH gone AS (DELETE FROM dynform_auth.credentials WHERE user_id = p_user RETURNING 1)
    SELECT count(*)::integer FROM gone
$$;

CREATE OR REPLACE FUNCTION dynform_auth.password_users() RETURNS SETOF text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = dynform_auth, pg_temp AS $$
    SELECT user_id FROM dynform_auth.credentials ORDER BY user_id
$$;

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA dynform_auth FROM PUBLIC;
GRANT USAGE ON SCHEMA dynform_auth TO dynform_passwords;
GRANT EXECUTE ON FUNCTION dynform_auth.set_password(text, text, text),
                          dynform_auth.remove_password(text),
                          dynform_auth.password_users() TO dynform_passwords;
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dynform') THEN
        GRANT USAGE ON SCHEMA dynform_auth TO dynform;
        GRANT EXECUTE ON FUNCTION dynform_auth.signin_salt(text),
                                  dynform_auth.signin_verify(text, text) TO dynform;
    END IF;
END
$$;
