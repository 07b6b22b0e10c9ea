-- The first recorded version of dynform's server objects: the two tables,
-- the trail, and the people, each a login of the server.
--
-- On a database set up before versions were recorded (a shared login for
-- every desk, the keys in dynform_auth.credentials, the attempts, sessions
-- and nonces of the sign-in protocol) it drops what the people replace and
-- keeps the tree, the rights and the trail; every person then needs an
-- initial password from an administrator (dynform-admin passwd).
--
-- Released: it never changes (migrations/released holds it to its
-- checksum). The files it includes are schema.sql, audit.sql and people.sql
-- as they stood when it was released, byte for byte; what they define that
-- a later version changes is changed in ../audit.sql and ../people.sql,
-- which setup.sh applies after the migrations, or in a later migration.
\ir 0001-people/schema.sql
\ir 0001-people/audit.sql
\ir 0001-people/people.sql
