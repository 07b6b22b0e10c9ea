// The passwords of a desk that reads its own text tables: its settings file,
// [credentials] USER="Argon2id string", [initial] USER=when an administrator
// set it, [failures] USER=the sign-in's standing. The desk's trail records
// what happens to them (the server keeps its own).
#include "credentialstore.h"

#include "desksettings.h"
#include "desktrail.h"
#include "passwordhash.h"
#include "settingsfile.h"

#include <QDateTime>
#include <QScopeGuard>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

using Credentials::SignInRefused;
using Reason = Credentials::SignInRefused::Reason;

namespace {

const QString kCredentials = QStringLiteral("credentials");
const QString kFailures = QStringLiteral("failures");
// [initial] USER=seconds since 1970 when an administrator set it.
const QString kInitial = QStringLiteral("initial");

// Values in [credentials] are written quoted.
QString unquoted(const QString& value)
{
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        return value.mid(1, value.size() - 2);
    return value;
}

QString quoted(const QByteArray& hash)
{
    return u'"' + QString::fromLatin1(hash) + u'"';
}

QByteArray storedHash(const QList<SettingsFile::Entry>& entries, const QString& user)
{
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == kCredentials && entry.key == user)
            return unquoted(entry.value).toLatin1();
    return {};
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

// Under the settings file's lock, a held or disabled name is refused before
// any comparison, and the outcome is counted. An initial password unused too
// long is refused once matched. onMatch: what else to write, in the same
// step, when the password matched and may be used.
DeskCheck checkCounted(const QString& user, const QByteArray& password,
                       const std::function<QList<SettingsFile::Edit>()>& onMatch = {})
{
    std::optional<SignInRefused> refused;
    DeskCheck check;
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
            refused.emplace(Credentials::Refusal(Reason::Disabled));
            return {};
        }
        if (standing.HeldAt(now)) {
            refused.emplace(Credentials::Refusal(Reason::Held, int(now.secsTo(standing.heldUntil))));
            return {};
        }
        check.matches = PasswordHash::Matches(storedHash(entries, user), password);
        if (check.matches) {
            QList<SettingsFile::Edit> changes;
            if (counted)
                changes << SettingsFile::Edit{kFailures, user, std::nullopt};
            const QDateTime since = initialSince(entries, user);
            check.initial = since.isValid();
            if (check.initial && since.addDays(DeskSettings::Value(entries, DeskSettings::kInitialDays)) < now)
                refused.emplace(Credentials::Refusal(Reason::Expired));
            else if (onMatch)
                changes << onMatch();
            return changes;
        }
        standing = SignInHolds::Failed(standing, now);
        if (standing.disabled)
            refused.emplace(Credentials::Refusal(Reason::Disabled));
        else if (standing.HeldAt(now))
            refused.emplace(Credentials::Refusal(Reason::Held, int(now.secsTo(standing.heldUntil))));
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
void requireCredentials()
{
    QList<SettingsFile::Entry> entries;
    try {
        entries = SettingsFile::Read();
    } catch (const SettingsFile::Missing&) {
        throw SignInRefused(Reason::NoCredentials, noCredentialsYet());
    } catch (const Exception& e) {
        throw SignInRefused(Reason::UnusableStore, e.Message());
    }
    if (std::none_of(entries.cbegin(), entries.cend(),
                     [](const SettingsFile::Entry& entry) { return entry.section == kCredentials; }))
        throw SignInRefused(Reason::NoCredentials, noCredentialsYet());
}

// The desk's own trail of a sign-in refused for reason.
QString refusedKind(Reason reason)
{
    switch (reason) {
    case Reason::Held: return AuditKind::SignInHeld;
    case Reason::Disabled: return AuditKind::SignInDisabled;
    case Reason::Expired: return AuditKind::SignInExpired;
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

class DeskStore final : public CredentialStore {
public:
    Credentials::Verified Verify(const QString& user, bool nameUsable, QByteArray& password) override
    {
        Credentials::Verified verified;
        try {
            requireCredentials();
            bool matches = false;
            if (!nameUsable) {
                PasswordHash::Matches(QByteArray(), password);
            } else {
                const DeskCheck check = checkCounted(user, password);
                matches = check.matches;
                verified.initial = check.initial;
            }
            if (!matches)
                throw Credentials::Refusal(Reason::WrongNameOrPassword);
        } catch (const SignInRefused& refused) {
            DeskTrail::Append({{}, user, refusedKind(refused.Why())});
            throw;
        }
        DeskTrail::Append({{}, user, AuditKind::SignInGranted});
        return verified;
    }

    // The desk's trail records the change or its refusal by the current
    // password, as a server's does.
    void ChangePassword(const QString& user, QByteArray& current, QByteArray& next, int) override
    {
        try {
            requireCredentials();
            if (!Credentials::IsUserName(user)) {
                PasswordHash::Matches(QByteArray(), current);
                throw Credentials::Refusal(Reason::WrongNameOrPassword);
            }
            // Hashed before the file's lock is taken; written only if current matches.
            const QString hash = quoted(PasswordHash::HashString(next));
            const DeskCheck check = checkCounted(user, current, [&] {
                return QList<SettingsFile::Edit>{{kCredentials, user, hash}, {kInitial, user, std::nullopt}};
            });
            if (!check.matches)
                throw Credentials::Refusal(Reason::WrongNameOrPassword);
        } catch (const SignInRefused&) {
            DeskTrail::Append({{}, user, AuditKind::PasswordChangeRefused});
            throw;
        }
        DeskTrail::Append({{}, user, AuditKind::PasswordChanged});
    }

    int MinPasswordLength() override
    {
        try {
            return DeskSettings::Value(SettingsFile::Read(), DeskSettings::kMinLength);
        } catch (const Exception&) {
            // The change itself says what is wrong with the file.
            return DeskSettings::kMinLength.fallback;
        }
    }

    void SetPassword(const QString& user, QByteArray& password, bool initial) override
    {
        const QByteArray hash = PasswordHash::HashString(password);
        const QString since = QString::number(QDateTime::currentSecsSinceEpoch());
        // Two changes, each under the file's lock (Change, not Update: root
        // may set a password in another user's file), ordered so that a
        // sign-in between them is asked for a new password once too often,
        // never let through with an initial one: the mark of an initial
        // password goes first and leaves last.
        if (initial)
            SettingsFile::Change(kInitial, user, since);
        SettingsFile::Change(kCredentials, user, quoted(hash));
        if (!initial)
            SettingsFile::Change(kInitial, user, std::nullopt);
        recordChange(user, AuditKind::PasswordSet);
    }

    bool RemovePassword(const QString& user) override
    {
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

    QStringList Users() override
    {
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

    QMap<QString, SignInHolds::Standing> Standings() override
    {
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

    bool Unlock(const QString& user) override
    {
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
};

} // namespace

std::unique_ptr<CredentialStore> DeskCredentials()
{
    return std::make_unique<DeskStore>();
}
