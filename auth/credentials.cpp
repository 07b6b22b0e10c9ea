#include "credentials.h"

#include "exceptions.h"

#include <QFile>
#include <functional>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <sodium.h>
#include <sys/stat.h>

namespace Credentials {
namespace {

const QString kGroup = QStringLiteral("credentials");

void initSodium()
{
    if (sodium_init() < 0)
        throw Exception(QStringLiteral("libsodium could not be initialised"));
}

QString keyFor(const QString& user)
{
    return kGroup + u'/' + user.toUpper();
}

// QSettings quotes a value with commas when it writes it; one written by hand
// without quotes comes back as a list. Both mean the same string.
QString storedString(const QVariant& value)
{
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(u',');
    return value.toString();
}

// A well-formed hash of a random password nobody knows, with the same cost
// parameters as real ones: unknown users are verified against it.
const char* decoyHash()
{
    static const QByteArray hash = [] {
        char out[crypto_pwhash_STRBYTES];
        unsigned char random[32];
        randombytes_buf(random, sizeof random);
        if (crypto_pwhash_str(out, reinterpret_cast<const char*>(random), sizeof random,
                              crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            return QByteArray();
        return QByteArray(out);
    }();
    return hash.constData();
}

QSettings open()
{
    return QSettings(SettingsPath(), QSettings::IniFormat);
}

void writeSecurely(const std::function<void(QSettings&)>& change)
{
    const QString path = SettingsPath();
    if (QFileInfo::exists(path)) {
        const QString unsafe = UnsafeFileReason(path);
        if (!unsafe.isEmpty())
            throw Exception(unsafe);
    }
    // QSettings writes through a temporary file and a rename, so a crash never
    // leaves half a file; the umask makes that file 0600 from its first byte.
    const mode_t previous = ::umask(077);
    {
        QSettings settings(path, QSettings::IniFormat);
        change(settings);
        settings.sync();
        const QSettings::Status status = settings.status();
        ::umask(previous);
        if (status != QSettings::NoError)
            throw Exception(QStringLiteral("無法寫入設定檔 %1").arg(path));
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

void Wipe(QByteArray& secret)
{
    if (!secret.isEmpty())
        sodium_memzero(secret.data(), static_cast<size_t>(secret.size()));
    secret.clear();
}

QString SettingsPath()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("dynform"),
                     QStringLiteral("dynform"))
        .fileName();
}

QString UnsafeFileReason(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    if (st.st_mode & (S_IWGRP | S_IWOTH | S_IROTH))
        return QStringLiteral("設定檔 %1 可被其他使用者讀取或寫入,為安全起見不予使用。請執行 chmod 600 %1").arg(path);
    return {};
}

Verdict Verify(const QString& user, QByteArray& password)
{
    Verdict verdict;
    const QString path = SettingsPath();
    QFileInfo info(path);
    if (!info.exists()) {
        Wipe(password);
        verdict.reason = QStringLiteral("找不到設定檔 %1,無法驗證密碼。").arg(path);
        return verdict;
    }
    if (!info.isReadable() || !info.isFile()) {
        Wipe(password);
        verdict.reason = QStringLiteral("無法讀取設定檔 %1,無法驗證密碼。").arg(path);
        return verdict;
    }
    const QString unsafe = UnsafeFileReason(path);
    if (!unsafe.isEmpty()) {
        Wipe(password);
        verdict.reason = unsafe;
        return verdict;
    }
    QSettings settings = open();
    if (settings.status() != QSettings::NoError) {
        Wipe(password);
        verdict.reason = QStringLiteral("無法讀取設定檔 %1,無法驗證密碼。").arg(path);
        return verdict;
    }
    try {
        initSodium();
    } catch (const Exception& e) {
        Wipe(password);
        verdict.reason = e.Message();
        return verdict;
    }
    QByteArray stored = storedString(settings.value(keyFor(user))).toLatin1();
    const bool known = !user.isEmpty() && !stored.isEmpty();
    // Verify even for an unknown user, so both take the same time.
    const char* hash = known ? stored.constData() : decoyHash();
    const bool matches =
        crypto_pwhash_str_verify(hash, password.constData(), static_cast<unsigned long long>(password.size())) == 0;
    Wipe(password);
    verdict.accepted = known && matches;
    if (!verdict.accepted)
        verdict.reason = QStringLiteral("帳號或密碼錯誤");
    return verdict;
}

QString Reminder()
{
    if (!QFileInfo::exists(SettingsPath()))
        return {};
    return open().value(QStringLiteral("signin/reminder")).toString();
}

void SetPassword(const QString& user, QByteArray& password)
{
    initSodium();
    if (user.isEmpty()) {
        Wipe(password);
        throw Exception(QStringLiteral("使用者名稱不可為空白"));
    }
    if (password.isEmpty())
        throw Exception(QStringLiteral("密碼不可為空白"));
    char hash[crypto_pwhash_STRBYTES];
    const int rc = crypto_pwhash_str(hash, password.constData(), static_cast<unsigned long long>(password.size()),
                                     crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
    Wipe(password);
    if (rc != 0)
        throw Exception(QStringLiteral("Out of memory while hashing the password"));
    const QString value = QString::fromLatin1(hash);
    writeSecurely([&](QSettings& settings) { settings.setValue(keyFor(user), value); });
}

bool RemovePassword(const QString& user)
{
    if (!HasPassword(user))
        return false;
    writeSecurely([&](QSettings& settings) { settings.remove(keyFor(user)); });
    return true;
}

bool HasPassword(const QString& user)
{
    if (user.isEmpty() || !QFileInfo::exists(SettingsPath()))
        return false;
    return !storedString(open().value(keyFor(user))).isEmpty();
}

QStringList Users()
{
    if (!QFileInfo::exists(SettingsPath()))
        return {};
    QSettings settings = open();
    settings.beginGroup(kGroup);
    QStringList users;
    for (const QString& key : settings.childKeys())
        if (!storedString(settings.value(key)).isEmpty())
            users << key;
    users.sort();
    return users;
}

} // namespace Credentials
