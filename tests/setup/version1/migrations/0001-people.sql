-- The first recorded version of dynform's server objects: the two tables,
-- the trail, and the people, each a login of the server.
--
-- On a database set up before versions were recorded (a shared login for
-- every desk, the keys in dynform_auth.credentials, the attempts, sessions
-- and nonces of the sign-in protocol) it drops what the people replace and
-- keeps the tree, the rights and the trail; every person then needs an
-- initial password from an administrator (dynform-admin passwd).
--
-- setup.sh applies it in one transaction; the files it includes count
-- toward its checksum.
\ir ../schema.sql
\ir ../audit.sql
\ir ../people.sql
