#include "credentials.h"

#include "credentialstore.h"
#include "datasession.h"
#include "desksettings.h"
#include "passwordhash.h"
#include "passwordquality.h"
#include "signedindesk.h"

#include <QDateTime>
#include <QScopeGuard>
#include <algorithm>

namespace Credentials {
namespace {

constexpr qsizetype kMaxUserName = 128;

// Where a desk's passwords and its trail are kept, both decided by the one
// choice of store (StoreOf): the desk's own files, or the server at
// connectionString.
std::unique_ptr<CredentialStore> credentialsIn(Store store, const QString& connectionString)
{
    return store == Store::Server ? ServerCredentials(connectionString) : DeskCredentials();
}

std::unique_ptr<TrailRecorder> trailIn(Store store, const QString& user, TDataSession& data,
                                       const QString& connectionString)
{
    return store == Store::Server ? ServerTrailRecorder(user, data, connectionString) : DeskTrailRecorder(user);
}

std::unique_ptr<CredentialStore> storeOfDataSource()
{
    return credentialsIn(StoreOfDataSource(), DataSourceConnection());
}

// The store an administration command writes: the server named, or menu1's
// when that is the settings file.
std::unique_ptr<CredentialStore> administered(const QString& adminConnection)
{
    CheckAdministration(adminConnection);
    return credentialsIn(AdministeredStore(adminConnection), adminConnection);
}

} // namespace

SignInRefused Refusal(SignInRefused::Reason reason, int waitSeconds)
{
    switch (reason) {
    case SignInRefused::Reason::Held: return {reason, HeldMessage(waitSeconds)};
    case SignInRefused::Reason::Disabled:
        return {reason, QStringLiteral("此帳號因連續多次密碼錯誤已停用,請洽管理者解除 (dynform-admin unlock)。")};
    case SignInRefused::Reason::Expired:
        return {reason, QStringLiteral("管理者設定的初始密碼已逾期未使用,請洽管理者重新設定密碼。")};
    default: return {SignInRefused::Reason::WrongNameOrPassword, QStringLiteral("帳號或密碼錯誤")};
    }
}

QString HeldMessage(int waitSeconds)
{
    const QDateTime when = QDateTime::currentDateTime().addSecs(std::max(waitSeconds, 1));
    return QStringLiteral("密碼錯誤次數過多,此帳號暫停登入,請於 %1 (約 %2 秒後) 再試。")
        .arg(when.toString(QStringLiteral("HH:mm:ss")))
        .arg(std::max(waitSeconds, 1));
}

void CheckUserName(const QString& user)
{
    if (user.isEmpty())
        throw Exception(QStringLiteral("the user name is empty"));
    if (!IsUserName(user))
        throw Exception(QStringLiteral("the user name '%1' cannot have a password: a name is at most %2 letters, "
                                       "digits and _ - . @ (no spaces, slashes, brackets, quotes or '=')")
                            .arg(user.left(kMaxUserName))
                            .arg(kMaxUserName));
}

Store AdministeredStore(const QString& adminConnection)
{
    // An administrator's own connection is always a server's: the desk's
    // file is administered on the desk, without one.
    return adminConnection.isEmpty() ? StoreOfDataSource() : Store::Server;
}

bool NeedsAdministrator(const QString& adminConnection)
{
    return adminConnection.isEmpty() && StoreOfDataSource() == Store::Server;
}

void CheckAdministration(const QString& adminConnection)
{
    if (NeedsAdministrator(adminConnection))
        throw Exception(QStringLiteral("the data source %1 is a database server, which keeps the passwords itself; "
                                       "they are set through an administrator's own data source, never the desks' "
                                       "menu1: give it with --dsn NAME")
                            .arg(TDataSession::SourceNameOf(DataSourceConnection())));
}

Store StoreOfDataSource()
{
    return StoreOf(DataSourceConnection());
}

Store StoreOf(const QString& connectionString)
{
    // Only SQLite, the engine of the desk's embedded source, keeps its
    // credentials in the desk's settings file. Every other source serves its
    // tables from elsewhere and must hold the credentials too; a desk file
    // never stands in for it. One that is not configured at all is tried as
    // a server, whose connection then says what is missing.
    return TDataSession::DriverEngineOf(connectionString) == TDataSession::Engine::SQLite ? Store::SettingsFile
                                                                                           : Store::Server;
}

bool IsUserName(const QString& user)
{
    if (user.isEmpty() || user.size() > kMaxUserName)
        return false;
    for (const QChar c : user)
        if (!c.isLetterOrNumber() && c != u'_' && c != u'-' && c != u'.' && c != u'@')
            return false;
    return true;
}

Verified Verify(const QString& user, QByteArray& password)
{
    const auto wipe = qScopeGuard([&] { PasswordHash::Wipe(password); });
    const Store store = StoreOfDataSource();
    const QString source = DataSourceConnection();
    // A name that can have no password is checked all the same, so that it
    // costs what any other refusal costs.
    Verified verified = credentialsIn(store, source)->Verify(user, IsUserName(user), password);
    TDataSession& data = TDataSession::Default();
    verified.desk = std::make_shared<SignedInDesk>(user, data, source, trailIn(store, user, data, source));
    return verified;
}

void ChangePassword(const QString& user, QByteArray& current, QByteArray& next)
{
    const auto wipe = qScopeGuard([&] {
        PasswordHash::Wipe(current);
        PasswordHash::Wipe(next);
    });
    const std::unique_ptr<CredentialStore> store = storeOfDataSource();
    // The rules, once, on the desk and before the store is asked, so that a
    // refused password counts nothing toward a hold.
    const int minLength = store->MinPasswordLength();
    const QString refusal = PasswordQuality::Refusal(user, next, current, minLength);
    if (!refusal.isEmpty())
        throw PasswordRefused(refusal);
    store->ChangePassword(user, current, next, minLength);
}

int MinPasswordLength()
{
    return PasswordQuality::LeastLength(storeOfDataSource()->MinPasswordLength());
}

QString Reminder()
{
    try {
        return DeskSettings::Value(SettingsFile::Read(), DeskSettings::kReminder);
    } catch (const Exception&) {
        // The sign-in says what is wrong with the file; the form just shows no reminder.
    }
    return {};
}

void SetPassword(const QString& user, QByteArray& password, const QString& adminConnection, PasswordKind kind)
{
    const auto wipe = qScopeGuard([&] { PasswordHash::Wipe(password); });
    CheckUserName(user);
    if (password.isEmpty())
        throw Exception(QStringLiteral("an empty password is not accepted"));
    administered(adminConnection)->SetPassword(user, password, kind == PasswordKind::Initial);
}

bool RemovePassword(const QString& user, const QString& adminConnection)
{
    CheckUserName(user);
    return administered(adminConnection)->RemovePassword(user);
}

QStringList Users(const QString& adminConnection)
{
    return administered(adminConnection)->Users();
}

bool HasPassword(const QString& user, const QString& adminConnection)
{
    if (NeedsAdministrator(adminConnection))
        return false;
    return Users(adminConnection).contains(user);
}

QMap<QString, SignInHolds::Standing> Standings(const QString& adminConnection)
{
    return administered(adminConnection)->Standings();
}

bool Unlock(const QString& user, const QString& adminConnection)
{
    return administered(adminConnection)->Unlock(user);
}

QString SettingsPath()
{
    return SettingsFile::Path();
}

} // namespace Credentials
