#pragma once
// Credentials kept on a PostgreSQL server (postgres/credentials.sql): the
// desk derives a key from the password with Argon2id under a salt the server
// hands out, and the server compares a hash of that key. The password never
// leaves the desk. Each call opens its own query on the connection string it
// is given: the desks' data source to sign in, an administrator's own to set
// passwords. Failures throw Exception.
#include <QByteArray>
#include <QString>
#include <QStringList>

class TDataSession;

namespace ServerStore {

// Whether password is user's. An unknown user takes the same steps.
bool Verify(const QString& connectionString, const QString& user, const QByteArray& password);

// Verify's two trips to the server, apart, for a caller that derives the key
// itself (a load tester: many desks of one process, one key derivation).
// session: the desk's own, or the program's when null.
QByteArray Salt(const QString& connectionString, const QString& user, TDataSession* session = nullptr);
bool MatchesKey(const QString& connectionString, const QString& user, const QByteArray& key,
                TDataSession* session = nullptr);

// Through an administrator's connection; its role must hold dynform_passwords.
void Set(const QString& connectionString, const QString& user, const QByteArray& password);
// Yields whether the user had a password.
bool Remove(const QString& connectionString, const QString& user);
// Every user with a password, sorted.
QStringList Users(const QString& connectionString);

} // namespace ServerStore
