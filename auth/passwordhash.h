#pragma once
// Argon2id through libsodium, at one cost for every password of the system
// (64 MiB, two passes: libsodium's "interactive" limits), and the wiping of
// secrets. Failures throw Exception.
#include <QByteArray>

namespace PasswordHash {

// A salt of the key derivation, and the key it gives.
constexpr qsizetype kSaltBytes = 16;
constexpr qsizetype kKeyBytes = 32;

// The derived key of password under salt (raw bytes, kKeyBytes long).
QByteArray DeriveKey(const QByteArray& password, const QByteArray& salt);
QByteArray RandomSalt();

// libsodium's self-describing string ("$argon2id$v=19$m=65536,t=2,p=1$..."),
// the form the settings file keeps.
QByteArray HashString(const QByteArray& password);
// Whether password matches hashString. A string that is no hash at all
// costs the same as a real one, so that an unknown user cannot be told apart.
bool Matches(const QByteArray& hashString, const QByteArray& password);

// Overwrites a secret with zeros before the buffer lets it go.
void Wipe(QByteArray& secret);

} // namespace PasswordHash
