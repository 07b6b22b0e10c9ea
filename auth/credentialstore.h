#pragma once
// Where passwords are kept and checked: one interface, and the two stores
// behind it, the desk's settings file and the database server that serves
// menu1. Credentials (credentials.h) chooses the store once, from the data
// source, and everything else asks the interface; a store's rules and words
// live in its own file.
//
// Every function wipes the passwords it is given once it is done with them;
// refusals of a sign-in throw Credentials::SignInRefused, other failures
// Exception.
#include "credentials.h"

#include <memory>

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The sign-in. nameUsable: false for a name that can have no password,
    // which is checked all the same, at the same cost, and refused.
    virtual Credentials::Verified Verify(const QString& user, bool nameUsable, QByteArray& password) = 0;
    // A user's own change, once next has passed the rules with the least
    // length the store told (MinPasswordLength) as checkedLength.
    virtual void ChangePassword(const QString& user, QByteArray& current, QByteArray& next, int checkedLength) = 0;
    // The store's own least length of a new password (the rules' least aside).
    virtual int MinPasswordLength() = 0;

    // Administration.
    virtual void SetPassword(const QString& user, QByteArray& password, bool initial) = 0;
    virtual bool RemovePassword(const QString& user) = 0;
    virtual QStringList Users() = 0;
    virtual QMap<QString, SignInHolds::Standing> Standings() = 0;
    virtual bool Unlock(const QString& user) = 0;
};

// The desk's settings file (deskcredentials.cpp).
std::unique_ptr<CredentialStore> DeskCredentials();
// A database server, through connectionString (servercredentials.cpp).
std::unique_ptr<CredentialStore> ServerCredentials(const QString& connectionString);

namespace Credentials {
// The refusal of a sign-in for reason, in the desk's words; waitSeconds for
// a held name.
SignInRefused Refusal(SignInRefused::Reason reason, int waitSeconds = 0);
} // namespace Credentials
