#include "credentials.h"

#include "desktrail.h"
#include "functiontables.h"
#include "passwordhash.h"
#include "passwordquality.h"
#include "serverstore.h"
#include "settingsfile.h"
#include "signinholds.h"

#include <QDateTime>
#include <QScopeGuard>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace Credentials {
namespace {

const QString kCredentials = QStringLiteral("credentials");
const QString kSignIn = QStringLiteral("signin");
const QString kReminder = QStringLiteral("reminder");
const QString kFailures = QStringLiteral("failures");
// [initial] USER=seconds since 1970 when an administrator set it.
const QString kInitial = QStringLiteral("initial");
// [passwords] initialDays, minLength: the desk's own rules' numbers.
const QString kPasswords = QStringLiteral("passwords");
constexpr int kInitialDays = 7;
constexpr qsizetype kMaxUserName = 128;

// Values in [credentials] are written quoted, as they always were.
QString unquoted(const QString& value)
{
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        return value.mid(1, value.size() - 2);
    return value;
}

QByteArray storedHash(const QList<SettingsFile::Entry>& entries, const QString& user)
{
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == kCredentials && entry.key == user)
            return unquoted(entry.value).toLatin1();
    return {};
}

QString disabledMessage()
{
    return QStringLiteral("此帳號因連續多次密碼錯誤已停用,請洽管理者解除 (dynform-admin unlock)。");
}

QString wrongNameOrPassword()
{
    return QStringLiteral("帳號或密碼錯誤");
}

QString expiredMessage()
{
    return QStringLiteral("管理者設定的初始密碼已逾期未使用,請洽管理者重新設定密碼。");
}

// A fresh installation has no account at all: the refusal says how to make one.
QString noCredentialsYet()
{
    return QStringLiteral("尚未設定任何密碼(設定檔 %1 中沒有任何帳號)。請由管理者執行 dynform-admin passwd USER "
                          "為使用者設定密碼。")
        .arg(SettingsFile::Path());
}

QList<SettingsFile::Edit> forgetOldest(const QList<SettingsFile::Entry>& entries, const QString& keep,
                                         const QDateTime& now)
{
    QList<std::pair<QDateTime, QString>> evictable;
    int names = 0;
    for (const SettingsFile::Entry& entry : entries) {
        if (entry.section != kFailures)
            continue;
        ++names;
        const SignInHolds::Standing standing = SignInHolds::Parse(entry.value, now);
        if (entry.key != keep && !standing.disabled && !standing.HeldAt(now))
            evictable.append({standing.lastSeen, entry.key});
    }
    std::sort(evictable.begin(), evictable.end());
    QList<SettingsFile::Edit> changes;
    for (qsizetype i = 0; i < evictable.size() && names - i > SignInHolds::kMaxNames; ++i)
        changes << SettingsFile::Edit{kFailures, evictable[i].second, std::nullopt};
    return changes;
}

// A number of [passwords], or its default when missing or not a number.
int passwordsSetting(const QList<SettingsFile::Entry>& entries, const QString& key, int fallback)
{
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == kPasswords && entry.key == key) {
            bool ok = false;
            const int value = entry.value.toInt(&ok);
            return ok && value > 0 ? value : fallback;
        }
    return fallback;
}

// When user's password was set as an initial one; invalid when it is not.
QDateTime initialSince(const QList<SettingsFile::Entry>& entries, const QString& user)
{
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == kInitial && entry.key == user)
            return QDateTime::fromSecsSinceEpoch(entry.value.toLongLong(), Qt::UTC);
    return {};
}

struct DeskCheck {
    bool matches = false;
    bool initial = false;
};

// The desk's own store: under the settings file's lock, a held or disabled
// name is refused before any comparison, and the outcome is counted. An
// initial password unused too long is refused once matched. onMatch: what
// else to write, in the same step, when the password matched and may be used.
DeskCheck checkCounted(const QString& user, const QByteArray& password,
                       const std::function<QList<SettingsFile::Edit>()>& onMatch = {})
{
    std::optional<SignInRefused> refused;
    DeskCheck check;
    bool& matches = check.matches;
    SettingsFile::Update([&](const QList<SettingsFile::Entry>& entries) -> QList<SettingsFile::Edit> {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        SignInHolds::Standing standing;
        bool counted = false;
        for (const SettingsFile::Entry& entry : entries)
            if (entry.section == kFailures && entry.key == user) {
                standing = SignInHolds::Parse(entry.value, now);
                counted = true;
            }
        if (standing.disabled) {
            refused.emplace(SignInRefused::Reason::Disabled, disabledMessage());
            return {};
        }
        if (standing.HeldAt(now)) {
            refused.emplace(SignInRefused::Reason::Held, HeldMessage(int(now.secsTo(standing.heldUntil))));
            return {};
        }
        matches = PasswordHash::Matches(storedHash(entries, user), password);
        if (matches) {
            QList<SettingsFile::Edit> changes;
            if (counted)
                changes << SettingsFile::Edit{kFailures, user, std::nullopt};
            const QDateTime since = initialSince(entries, user);
            check.initial = since.isValid();
            if (check.initial && since.addDays(passwordsSetting(entries, QStringLiteral("initialDays"), kInitialDays)) < now)
                refused.emplace(SignInRefused::Reason::Expired, expiredMessage());
            else if (onMatch)
                changes << onMatch();
            return changes;
        }
        standing = SignInHolds::Failed(standing, now);
        if (standing.disabled)
            refused.emplace(SignInRefused::Reason::Disabled, disabledMessage());
        else if (standing.HeldAt(now))
            refused.emplace(SignInRefused::Reason::Held, HeldMessage(int(now.secsTo(standing.heldUntil))));
        QList<SettingsFile::Edit> changes{{kFailures, user, SignInHolds::Format(standing)}};
        if (!counted)
            changes << forgetOldest(entries, user, now);
        return changes;
    });
    if (refused)
        throw *refused;
    return check;
}

// The sign-in's refusal when the settings file has no password to check.
void requireDeskCredentials()
{
    QList<SettingsFile::Entry> entries;
    try {
        entries = SettingsFile::Read();
    } catch (const SettingsFile::Missing&) {
        throw SignInRefused(SignInRefused::Reason::NoCredentials, noCredentialsYet());
    } catch (const Exception& e) {
        throw SignInRefused(SignInRefused::Reason::UnusableStore, e.Message());
    }
    if (std::none_of(entries.cbegin(), entries.cend(),
                     [](const SettingsFile::Entry& entry) { return entry.section == kCredentials; }))
        throw SignInRefused(SignInRefused::Reason::NoCredentials, noCredentialsYet());
}

// A server's refusal of a sign-in or a change, as the desk tells it.
void refuseUnlessSignedIn(const ServerStore::Answer& answer)
{
    switch (answer.outcome) {
    case ServerStore::Outcome::Held:
        throw SignInRefused(SignInRefused::Reason::Held, HeldMessage(answer.waitSeconds));
    case ServerStore::Outcome::Disabled:
        throw SignInRefused(SignInRefused::Reason::Disabled, disabledMessage());
    case ServerStore::Outcome::Expired:
        throw SignInRefused(SignInRefused::Reason::Expired, expiredMessage());
    case ServerStore::Outcome::Wrong:
        throw SignInRefused(SignInRefused::Reason::WrongNameOrPassword, wrongNameOrPassword());
    case ServerStore::Outcome::SignedIn:
        return;
    }
}

// The desk's own trail of a sign-in refused for reason.
QString refusedKind(SignInRefused::Reason reason)
{
    switch (reason) {
    case SignInRefused::Reason::Held: return AuditKind::SignInHeld;
    case SignInRefused::Reason::Disabled: return AuditKind::SignInDisabled;
    case SignInRefused::Reason::Expired: return AuditKind::SignInExpired;
    default: return AuditKind::SignInRefused;
    }
}

// An administrative change of the settings file, in the desk's trail, by
// the account that made it.
void recordChange(const QString& user, const QString& kind)
{
    const struct passwd* account = ::getpwuid(::geteuid());
    DeskTrail::Append({{}, user, kind, {}, {}, {},
                       account ? QString::fromLocal8Bit(account->pw_name) : QString::number(::geteuid())});
}

} // namespace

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

void CheckAdministration(const QString& adminConnection)
{
    if (adminConnection.isEmpty() && StoreOfDataSource() == Store::Server)
        throw Exception(QStringLiteral("the data source %1 is a database server, which keeps the passwords itself; "
                                       "they are set through an administrator's own data source, never the desks' "
                                       "role: give it with --dsn NAME")
                            .arg(TQuery::DataSourceOf(DataSourceConnection())));
}

namespace {
// Where an administration command goes: the server named, or the store of
// menu1 when it is the settings file.
bool toServer(const QString& adminConnection)
{
    CheckAdministration(adminConnection);
    return !adminConnection.isEmpty();
}
} // namespace

QString DataSourceConnection()
{
    return QString::fromUtf16(kConnectionString);
}

QString ConnectionFor(const QString& dsn)
{
    return QStringLiteral("Provider=MSDASQL.1;Data Source=") + dsn;
}

Store StoreOfDataSource()
{
    return StoreOf(TDataSession::Default(), DataSourceConnection());
}

Store StoreOf(TDataSession& session, const QString& connectionString)
{
    // Asked of the driver: only SQLite, the engine of the desk's embedded
    // source, keeps its credentials in the desk's settings file. Every other
    // source serves its tables from elsewhere and must hold the credentials
    // too; a desk file never stands in for it. One that cannot be reached at
    // all is a failure, not a choice.
    return session.EngineOf(connectionString) == TDataSession::Engine::SQLite
               ? Store::SettingsFile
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
    // A name that can have no password is checked all the same, so that it
    // costs what any other refusal costs.
    const bool nameUsable = IsUserName(user);
    Verified verified;
    if (StoreOfDataSource() == Store::Server) {
        const ServerStore::Answer answer = ServerStore::Verify(DataSourceConnection(), user, password);
        refuseUnlessSignedIn(answer);
        if (!nameUsable)
            throw SignInRefused(SignInRefused::Reason::WrongNameOrPassword, wrongNameOrPassword());
        verified.initial = answer.initial;
        verified.token = answer.token;
        return verified;
    }
    // The settings file: the server records its own sign-ins, the desk's
    // trail these.
    try {
        requireDeskCredentials();
        bool matches = false;
        if (!nameUsable) {
            PasswordHash::Matches(QByteArray(), password);
        } else {
            const DeskCheck check = checkCounted(user, password);
            matches = check.matches;
            verified.initial = check.initial;
        }
        if (!matches)
            throw SignInRefused(SignInRefused::Reason::WrongNameOrPassword, wrongNameOrPassword());
    } catch (const SignInRefused& refused) {
        DeskTrail::Append({{}, user, refusedKind(refused.Why())});
        throw;
    }
    DeskTrail::Append({{}, user, AuditKind::SignInGranted});
    return verified;
}

void ChangePassword(const QString& user, QByteArray& current, QByteArray& next)
{
    const auto wipe = qScopeGuard([&] {
        PasswordHash::Wipe(current);
        PasswordHash::Wipe(next);
    });
    const bool onServer = StoreOfDataSource() == Store::Server;
    const QString refusal = PasswordQuality::Refusal(user, next, current, MinPasswordLength());
    if (!refusal.isEmpty())
        throw PasswordRefused(refusal);
    if (onServer) {
        refuseUnlessSignedIn(ServerStore::Change(DataSourceConnection(), user, current, next));
        return;
    }
    // The settings file: the desk's trail records the change or its refusal
    // by the current password, as the server's does.
    try {
        requireDeskCredentials();
        if (!IsUserName(user)) {
            PasswordHash::Matches(QByteArray(), current);
            throw SignInRefused(SignInRefused::Reason::WrongNameOrPassword, wrongNameOrPassword());
        }
        // Hashed before the file's lock is taken; written only if current matches.
        const QString hash = u'"' + QString::fromLatin1(PasswordHash::HashString(next)) + u'"';
        const DeskCheck check = checkCounted(user, current, [&] {
            return QList<SettingsFile::Edit>{{kCredentials, user, hash}, {kInitial, user, std::nullopt}};
        });
        if (!check.matches)
            throw SignInRefused(SignInRefused::Reason::WrongNameOrPassword, wrongNameOrPassword());
    } catch (const SignInRefused&) {
        DeskTrail::Append({{}, user, AuditKind::PasswordChangeRefused});
        throw;
    }
    DeskTrail::Append({{}, user, AuditKind::PasswordChanged});
}

int MinPasswordLength()
{
    if (StoreOfDataSource() == Store::Server)
        return std::max(ServerStore::MinLength(DataSourceConnection()), PasswordQuality::kMinLength);
    try {
        return std::max(passwordsSetting(SettingsFile::Read(), QStringLiteral("minLength"), PasswordQuality::kMinLength),
                        PasswordQuality::kMinLength);
    } catch (const Exception&) {
        // The change itself says what is wrong with the file.
        return PasswordQuality::kMinLength;
    }
}

QString Reminder()
{
    try {
        for (const SettingsFile::Entry& entry : SettingsFile::Read())
            if (entry.section == kSignIn && entry.key == kReminder)
                return entry.value;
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
    const bool initial = kind == PasswordKind::Initial;
    if (toServer(adminConnection)) {
        ServerStore::Set(adminConnection, user, password, initial);
        return;
    }
    const QByteArray hash = PasswordHash::HashString(password);
    const QString since = QString::number(QDateTime::currentSecsSinceEpoch());
    // Two changes, each under the file's lock (Change, not Update: root may
    // set a password in another user's file), ordered so that a sign-in
    // between them is asked for a new password once too often, never let
    // through with an initial one: the mark of an initial password goes
    // first and leaves last.
    if (initial)
        SettingsFile::Change(kInitial, user, since);
    SettingsFile::Change(kCredentials, user, u'"' + QString::fromLatin1(hash) + u'"');
    if (!initial)
        SettingsFile::Change(kInitial, user, std::nullopt);
    recordChange(user, AuditKind::PasswordSet);
}

bool RemovePassword(const QString& user, const QString& adminConnection)
{
    CheckUserName(user);
    if (toServer(adminConnection))
        return ServerStore::Remove(adminConnection, user);
    try {
        if (storedHash(SettingsFile::Read(), user).isEmpty())
            return false;
    } catch (const SettingsFile::Missing&) {
        return false;
    }
    SettingsFile::Change(kCredentials, user, std::nullopt);
    SettingsFile::Change(kInitial, user, std::nullopt);
    recordChange(user, AuditKind::PasswordRemoved);
    return true;
}

QStringList Users(const QString& adminConnection)
{
    if (toServer(adminConnection))
        return ServerStore::Users(adminConnection);
    QStringList users;
    try {
        for (const SettingsFile::Entry& entry : SettingsFile::Read())
            if (entry.section == kCredentials && !unquoted(entry.value).isEmpty())
                users << entry.key;
    } catch (const SettingsFile::Missing&) {
    }
    users.sort();
    return users;
}

bool HasPassword(const QString& user, const QString& adminConnection)
{
    if (adminConnection.isEmpty() && StoreOfDataSource() == Store::Server)
        return false;
    return Users(adminConnection).contains(user);
}

QMap<QString, SignInHolds::Standing> Standings(const QString& adminConnection)
{
    if (toServer(adminConnection))
        return ServerStore::Standings(adminConnection);
    QMap<QString, SignInHolds::Standing> standings;
    QList<SettingsFile::Entry> entries;
    try {
        entries = SettingsFile::Read();
    } catch (const SettingsFile::Missing&) {
        return standings;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == kCredentials && !unquoted(entry.value).isEmpty())
            standings[entry.key];
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == kInitial && standings.contains(entry.key)) {
            standings[entry.key].initial = true;
            standings[entry.key].setAt = initialSince(entries, entry.key);
        }
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == kFailures && standings.contains(entry.key)) {
            SignInHolds::Standing standing = SignInHolds::Parse(entry.value, now);
            if (!standing.HeldAt(now))
                standing.heldUntil = QDateTime();
            standing.initial = standings[entry.key].initial;
            standing.setAt = standings[entry.key].setAt;
            standings[entry.key] = standing;
        }
    return standings;
}

bool Unlock(const QString& user, const QString& adminConnection)
{
    if (toServer(adminConnection))
        return ServerStore::Unlock(adminConnection, user);
    bool freed = false;
    try {
        SettingsFile::Update([&](const QList<SettingsFile::Entry>& entries) -> QList<SettingsFile::Edit> {
            for (const SettingsFile::Entry& entry : entries)
                if (entry.section == kFailures && entry.key == user) {
                    freed = true;
                    return {{kFailures, user, std::nullopt}};
                }
            return {};
        });
    } catch (const SettingsFile::Missing&) {
    }
    if (freed)
        recordChange(user, AuditKind::PasswordUnlocked);
    return freed;
}

QString SettingsPath()
{
    return SettingsFile::Path();
}

} // namespace Credentials
