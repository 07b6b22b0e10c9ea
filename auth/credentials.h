#pragma once
// Passwords of the sign-in, kept as libsodium Argon2id strings in the
// application's settings file ([credentials], one key per upper-case user).
// The password itself is never stored, shown or logged.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Credentials {

// $XDG_CONFIG_HOME/dynform/dynform.conf (or ~/.config/dynform/dynform.conf).
QString SettingsPath();

struct Verdict {
    bool accepted = false;
    QString reason; // why not, in the user's language; empty when accepted
};

// Checks password for user. The password buffer is wiped before returning.
// An unknown user costs the same as a known one, so names cannot be probed.
Verdict Verify(const QString& user, QByteArray& password);

// The reminder shown beside the password field ([signin] reminder).
QString Reminder();

// Stores the Argon2id string of password for user, atomically, mode 0600.
// The password buffer is wiped. Throws Exception on failure.
void SetPassword(const QString& user, QByteArray& password);
// Yields whether a password was there to remove. Throws Exception on failure.
bool RemovePassword(const QString& user);
bool HasPassword(const QString& user);
// Every user (upper case, as stored) that has a password, sorted.
QStringList Users();

// Overwrites a secret with zeros before the buffer lets it go.
void Wipe(QByteArray& secret);

// A settings file that others can read or anyone but its owner can write
// cannot be trusted with credentials; yields the reason or "".
QString UnsafeFileReason(const QString& path);

} // namespace Credentials
