#include "passwordhash.h"

#include "exceptions.h"

#include <sodium.h>

namespace PasswordHash {
namespace {

const unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
const size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

void initSodium()
{
    if (sodium_init() < 0)
        throw Exception(QStringLiteral("libsodium could not be initialised"));
}

// A well-formed hash of a random password nobody knows, with the same cost
// as the real ones: what an unknown user's attempt is checked against. Made
// once per process, on the first attempt.
const QByteArray& decoyHash()
{
    static const QByteArray hash = [] {
        QByteArray random(32, Qt::Uninitialized);
        randombytes_buf(random.data(), size_t(random.size()));
        return HashString(random);
    }();
    return hash;
}

} // namespace

QByteArray DeriveKey(const QByteArray& password, const QByteArray& salt)
{
    initSodium();
    if (salt.size() != kSaltBytes)
        throw Exception(QStringLiteral("a salt of %1 bytes is not one of this system").arg(salt.size()));
    QByteArray key(kKeyBytes, Qt::Uninitialized);
    if (crypto_pwhash(reinterpret_cast<unsigned char*>(key.data()), size_t(key.size()), password.constData(),
                      size_t(password.size()), reinterpret_cast<const unsigned char*>(salt.constData()), kOpsLimit,
                      kMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw Exception(QStringLiteral("Out of memory while hashing the password"));
    return key;
}

QByteArray RandomSalt()
{
    initSodium();
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    randombytes_buf(salt.data(), size_t(salt.size()));
    return salt;
}

QByteArray HashString(const QByteArray& password)
{
    initSodium();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.constData(), size_t(password.size()), kOpsLimit, kMemLimit) != 0)
        throw Exception(QStringLiteral("Out of memory while hashing the password"));
    return QByteArray(hash);
}

bool Matches(const QByteArray& hashString, const QByteArray& password)
{
    initSodium();
    const QByteArray& decoy = decoyHash();
    // Anything libsodium would turn away at once (a hand-edited value, a
    // hash of another cost) is checked against the decoy instead, and fails.
    const bool usable = hashString.startsWith("$argon2id$") &&
                        crypto_pwhash_str_needs_rehash(hashString.constData(), kOpsLimit, kMemLimit) >= 0;
    const QByteArray& against = usable ? hashString : decoy;
    const bool matches =
        crypto_pwhash_str_verify(against.constData(), password.constData(), size_t(password.size())) == 0;
    return usable && matches;
}

void Wipe(QByteArray& secret)
{
    if (!secret.isEmpty())
        sodium_memzero(secret.data(), size_t(secret.size()));
    secret.clear();
}

} // namespace PasswordHash
