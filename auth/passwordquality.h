#pragma once
// What a new password must be, checked on the desk before it is stored or
// sent (a server never sees a password, so only the desk can measure one).
// The rules follow NIST SP 800-63B: long enough, not the user's name, not a
// word of the dictionary or a common or systematic password, not the
// current one; no rules of composition and no expiry. The dictionary and
// the checks are libpwquality's (with cracklib's dictionary); its English
// texts never reach the user: each of its answers has a sentence of ours.
#include "desksettings.h"

#include <QByteArray>
#include <QString>

namespace PasswordQuality {

// In characters (code points), whatever their script.
// The default of the desk's setting; a store's setting may raise it, never
// lower it.
constexpr int kMinLength = DeskSettings::kMinLength.fallback;
constexpr int kMaxLength = 256;

// The least length of a new password where a store asks for storeMinLength.
constexpr int LeastLength(int storeMinLength)
{
    return storeMinLength > kMinLength ? storeMinLength : kMinLength;
}

// Why newPassword cannot be user's next password, in the desk's words; ""
// when it can. current: the password it replaces (it may not stay the same).
// minLength: the store's minimum (LeastLength applies).
QString Refusal(const QString& user, const QByteArray& newPassword, const QByteArray& current, int minLength);
// Its length alone: for a store that tells its own minimum only once the
// current password is proved, after the rules were checked with the
// minimum it told before.
QString LengthRefusal(const QByteArray& newPassword, int minLength);

} // namespace PasswordQuality
