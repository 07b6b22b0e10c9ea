#pragma once
// Credentials kept on a PostgreSQL server (postgres/credentials.sql): the
// server hands out the user's salt and a one-time nonce, the desk derives a
// key from the password with Argon2id and answers with a proof bound to the
// nonce, and the server checks it against the hash of the key it keeps. The
// password and the key never leave the desk; a proof signs in once. The
// server counts failures per name and holds a name that fails too often.
// Each call opens its own query on the connection string it is given: the
// desks' data source to sign in, an administrator's own to set passwords.
// Failures throw Exception.
#include <QByteArray>
#include <QString>
#include <QMap>
#include <QStringList>
#include "signinholds.h"

class TDataSession;

namespace ServerStore {

// The first trip: the salt to derive the key under, and the nonce to bind
// the proof to.
struct Challenge {
    QByteArray salt;
    QString nonce; // hex, as the server gave it
};
// The server's answer to a proof. A wrong password and an unknown name get
// the same one.
enum class Outcome { SignedIn, Wrong, Held, Disabled, Expired };
// Of a password change, SignedIn means changed; the refusals are a sign-in's.
struct Answer {
    Outcome outcome = Outcome::Wrong;
    int waitSeconds = 0;  // Held: how long until the name may try again
    bool initial = false; // SignedIn: with a password an administrator set, to be changed now
    QString token;        // SignedIn: the session the desk's starts are recorded under (trailrecorder.h)
};

// Both trips for a password. An unknown user takes the same steps.
Answer Verify(const QString& connectionString, const QString& user, const QByteArray& password);

// The trips apart, for a caller that derives the key itself (a load tester:
// many desks of one process, one key derivation). session: the desk's own,
// or the program's when null.
Challenge Begin(const QString& connectionString, const QString& user, TDataSession* session = nullptr);
Answer Prove(const QString& connectionString, const QString& user, const Challenge& challenge, const QByteArray& key,
             TDataSession* session = nullptr);
// key XOR HMAC-SHA-256(SHA-256(key), "user,nonce,salt-in-hex"): what Prove sends.
QByteArray Proof(const QString& user, const Challenge& challenge, const QByteArray& key);

// The same trips for a user's own change of password: proved with the
// current password over a fresh nonce (so it counts toward the hold like a
// sign-in), the new verifier sent masked under the current one (see
// postgres/credentials.sql, password_change).
Answer Change(const QString& connectionString, const QString& user, const QByteArray& current,
              const QByteArray& next);
// The least length of a new password the server asks for.
int MinLength(const QString& connectionString);

// Through an administrator's connection; its role must hold dynform_passwords.
// initial: to be changed at its first use, and unusable once unused too long.
void Set(const QString& connectionString, const QString& user, const QByteArray& password, bool initial);
// Yields whether the user had a password.
bool Remove(const QString& connectionString, const QString& user);
// Every user with a password, sorted.
QStringList Users(const QString& connectionString);
// Every user with a password and where their sign-in stands.
QMap<QString, SignInHolds::Standing> Standings(const QString& connectionString);
// Frees a held or disabled name; yields whether it was held, disabled or had failures.
bool Unlock(const QString& connectionString, const QString& user);

} // namespace ServerStore
