// The passwords of a desk whose tables are on a database server: each person
// is a login of that server, which checks the password, counts failures and
// records every outcome itself (serverstore.h, postgres/people.sql).
#include "credentialstore.h"

#include "datasession.h"
#include "passwordhash.h"
#include "passwordquality.h"
#include "serverstore.h"

#include <QScopeGuard>

using Credentials::SignInRefused;
using Reason = Credentials::SignInRefused::Reason;

namespace {

class ServerStoreAt final : public CredentialStore {
public:
    explicit ServerStoreAt(QString connectionString) : m_connection(std::move(connectionString)) {}

    Credentials::Verified Verify(const QString& user, bool nameUsable, QByteArray& password) override
    {
        const ServerStore::Answer answer =
            // A name that can be no person's is tried as none, so that it
            // costs what any other refusal costs and never reaches a
            // connection string as typed.
            ServerStore::SignIn(TDataSession::Default(), m_connection, nameUsable ? user : ServerStore::kNoPerson,
                                password);
        if (!answer.signedIn || !nameUsable)
            throw Credentials::Refusal(Reason::WrongNameOrPassword);
        return {answer.initial, true};
    }

    void ChangePassword(const QString& user, QByteArray& current, QByteArray& next, int checkedLength) override
    {
        // Proved with the current password on a connection of its own, as a
        // sign-in is (a wrong one counts toward the hold), so that a desk
        // left signed in changes nothing without it.
        TDataSession proof(TDataSession::Default().Configuration());
        if (!Credentials::IsUserName(user) || !ServerStore::SignIn(proof, m_connection, user, current).signedIn)
            throw Credentials::Refusal(Reason::WrongNameOrPassword);
        // Its own least length the server tells a person once they are
        // proved; the rest of the rules were checked before.
        const int minLength = ServerStore::MinLength(proof, m_connection);
        if (minLength > checkedLength)
            if (const QString refusal = PasswordQuality::LengthRefusal(next, minLength); !refusal.isEmpty())
                throw Credentials::PasswordRefused(refusal);
        QByteArray verifier = ServerStore::Verifier(user, next);
        const auto wipe = qScopeGuard([&] { PasswordHash::Wipe(verifier); });
        ServerStore::ChangeOwn(proof, m_connection, verifier);
        // The desk signed in as this person reconnects with the new one.
        TDataSession& desk = TDataSession::Default();
        if (desk.SignedInUser(m_connection) == user)
            desk.SignIn(m_connection, user, next);
    }

    int MinPasswordLength() override
    {
        // Asked as the person signed in; before a sign-in the server tells
        // nobody, and the change checks its length once signed in.
        TDataSession& desk = TDataSession::Default();
        if (desk.SignedInUser(m_connection).isEmpty())
            return PasswordQuality::kMinLength;
        return ServerStore::MinLength(desk, m_connection);
    }

    void SetPassword(const QString& user, QByteArray& password, bool initial) override
    {
        ServerStore::Set(m_connection, user, password, initial);
    }

    bool RemovePassword(const QString& user) override { return ServerStore::Remove(m_connection, user); }
    QStringList Users() override { return ServerStore::Users(m_connection); }
    QMap<QString, SignInHolds::Standing> Standings() override { return ServerStore::Standings(m_connection); }
    bool Unlock(const QString& user) override { return ServerStore::Unlock(m_connection, user); }

private:
    QString m_connection;
};

} // namespace

std::unique_ptr<CredentialStore> ServerCredentials(const QString& connectionString)
{
    return std::make_unique<ServerStoreAt>(connectionString);
}
