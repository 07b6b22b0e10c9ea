// The passwords of a desk whose tables are on a database server: that server
// keeps them, counts failures and records every outcome itself
// (serverstore.h, postgres/credentials.sql).
#include "credentialstore.h"

#include "serverstore.h"

using Credentials::SignInRefused;
using Reason = Credentials::SignInRefused::Reason;

namespace {

// A server's refusal of a sign-in or a change, as the desk tells it.
void refuseUnlessSignedIn(const ServerStore::Answer& answer)
{
    switch (answer.outcome) {
    case ServerStore::Outcome::Held: throw Credentials::Refusal(Reason::Held, answer.waitSeconds);
    case ServerStore::Outcome::Disabled: throw Credentials::Refusal(Reason::Disabled);
    case ServerStore::Outcome::Expired: throw Credentials::Refusal(Reason::Expired);
    case ServerStore::Outcome::Wrong: throw Credentials::Refusal(Reason::WrongNameOrPassword);
    case ServerStore::Outcome::SignedIn: return;
    }
}

class ServerStoreAt final : public CredentialStore {
public:
    explicit ServerStoreAt(QString connectionString) : m_connection(std::move(connectionString)) {}

    Credentials::Verified Verify(const QString& user, bool nameUsable, QByteArray& password) override
    {
        const ServerStore::Answer answer = ServerStore::Verify(m_connection, user, password);
        refuseUnlessSignedIn(answer);
        if (!nameUsable)
            throw Credentials::Refusal(Reason::WrongNameOrPassword);
        return {answer.initial, answer.token};
    }

    void ChangePassword(const QString& user, QByteArray& current, QByteArray& next) override
    {
        refuseUnlessSignedIn(ServerStore::Change(m_connection, user, current, next));
    }

    int MinPasswordLength() override { return ServerStore::MinLength(m_connection); }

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
