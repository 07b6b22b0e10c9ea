#include "guardedsecret.h"

#include "exceptions.h"

#include <QString>
#include <cstring>
#include <sodium.h>

GuardedSecret::GuardedSecret(const QByteArray& bytes) : m_size(std::size_t(bytes.size()))
{
    if (sodium_init() < 0)
        throw Exception(QStringLiteral("libsodium could not be initialised"));
    // sodium_malloc of 0 bytes gives a region all the same; it is read as empty.
    m_bytes = sodium_malloc(m_size == 0 ? 1 : m_size);
    if (!m_bytes)
        throw Exception(QStringLiteral("no locked memory is left to keep the password in"));
    if (m_size > 0)
        std::memcpy(m_bytes, bytes.constData(), m_size);
    sodium_mprotect_noaccess(m_bytes);
}

GuardedSecret::~GuardedSecret()
{
    // sodium_free wipes the region before it lets it go.
    sodium_free(m_bytes);
}

GuardedSecret::Readable::Readable(const GuardedSecret& secret) : secret(secret)
{
    sodium_mprotect_readonly(secret.m_bytes);
}

GuardedSecret::Readable::~Readable()
{
    sodium_mprotect_noaccess(secret.m_bytes);
}
