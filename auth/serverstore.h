#pragma once
// Passwords kept by a PostgreSQL server (postgres/people.sql): each person
// is a login of the server, and signing in is connecting as them. The
// server proves the password with its own SCRAM-SHA-256; nothing that signs
// in ever reaches it or a statement. A new password leaves the desk only as
// its SCRAM verifier, made here as psql's \password makes it. Failed
// sign-ins are counted by the server itself (postgres/guard): no desk can
// see, reset or spend another person's count.
// Failures throw Exception (an EDataError when the server failed).
#include "signinholds.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

class TDataSession;

namespace ServerStore {

// What a sign-in came to. A wrong password, an unknown name, a person held
// for too many failures and a password an administrator set too long ago
// all get Refused: the server tells none of them apart to a client.
struct Answer {
    bool signedIn = false;
    bool initial = false; // an administrator's password, to be changed before anything else
};

// A name no server gives a login (a person's name never starts with '-'):
// what a name that can be no person's is tried as.
extern const QString kNoPerson;

// Signs user in to connectionString on session: from now on the session's
// connections to it are made as user (TDataSession::SignIn). A refusal
// leaves nobody signed in there. A role that is no person of dynform is
// refused as a wrong password is.
Answer SignIn(TDataSession& session, const QString& connectionString, const QString& user, const QByteArray& password);

// The SCRAM-SHA-256 verifier of password for user, as the server stores it.
QByteArray Verifier(const QString& user, const QByteArray& password);
// The person signed in on session changes their own password to the one
// verifier stands for; it is theirs from then on (no longer initial).
void ChangeOwn(TDataSession& session, const QString& connectionString, const QByteArray& verifier);
// The least length of a new password the server asks for, asked on session.
int MinLength(TDataSession& session, const QString& connectionString);

// Through an administrator's connection; its role must hold dynform_passwords.
// Set makes the person's login when there is none; a reset ends the
// person's open sessions. initial: to be changed at its first use, and
// unusable once unused for a week.
void Set(const QString& connectionString, const QString& user, const QByteArray& password, bool initial);
// Removes the person's login and ends their sessions; yields whether there was one.
bool Remove(const QString& connectionString, const QString& user);
// Every person, sorted.
QStringList Users(const QString& connectionString);
// Every person and where their sign-in stands.
QMap<QString, SignInHolds::Standing> Standings(const QString& connectionString);
// Frees a held or disabled person; yields whether there was anything to free.
bool Unlock(const QString& connectionString, const QString& user);

} // namespace ServerStore
