#include "passwordinput.h"

#include "exceptions.h"
#include "passwordhash.h"

#include <QScopeGuard>
#include <array>
#include <bsd/readpassphrase.h>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <sodium.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxLength = 1024;

// The bytes the terminal sent, as UTF-8. The locale names the terminal's
// encoding; the C locale's ASCII is taken to mean UTF-8, as a terminal
// of today sends it. Bytes that are not text in that encoding are refused:
// a password that would never match what the sign-in form is given.
QByteArray toUtf8(const char* bytes, size_t length)
{
    const char* codeset = ::nl_langinfo(CODESET);
    const bool ascii = std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0;
    const char* from = ascii ? "UTF-8" : codeset;
    const iconv_t converter = ::iconv_open("UTF-8", from);
    if (converter == iconv_t(-1))
        throw Exception(QStringLiteral("cannot convert the terminal's encoding %1 to UTF-8").arg(QLatin1String(codeset)));
    const auto close = qScopeGuard([&] { ::iconv_close(converter); });
    // Every character of any encoding fits in four UTF-8 bytes; allocated once
    // at full size, so no reallocation leaves a copy of the password behind.
    QByteArray utf8(qsizetype(length * 4), Qt::Uninitialized);
    char* in = const_cast<char*>(bytes);
    size_t inLeft = length;
    char* out = utf8.data();
    size_t outLeft = size_t(utf8.size());
    if (::iconv(converter, &in, &inLeft, &out, &outLeft) == size_t(-1) ||
        ::iconv(converter, nullptr, nullptr, &out, &outLeft) == size_t(-1)) {
        PasswordHash::Wipe(utf8);
        throw Exception(QStringLiteral("the password is not valid %1 text (the terminal's encoding); nothing was changed")
                            .arg(QLatin1String(from)));
    }
    utf8.truncate(utf8.size() - qsizetype(outLeft));
    return utf8;
}

// One line through libbsd's readpassphrase, which turns echo off on the
// terminal, gives it back on every way out (signals included) and reads
// byte by byte, so no stdio buffer keeps a copy. Its buffer holds one byte
// more than the limit (and the NUL): a longer line fills it, and is refused
// rather than cut short.
Secret readLine(const char* prompt, int flags)
{
    std::array<char, kMaxLength + 2> buffer{};
    const auto wipe = qScopeGuard([&] { sodium_memzero(buffer.data(), buffer.size()); });
    if (!::readpassphrase(prompt, buffer.data(), buffer.size(), flags))
        throw Exception(QStringLiteral("cannot read the password: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    const size_t length = std::strlen(buffer.data());
    if (length > kMaxLength)
        throw Exception(QStringLiteral("the password is longer than %1 bytes").arg(kMaxLength));
    Secret line;
    line.Bytes() = toUtf8(buffer.data(), length);
    return line;
}

// On the controlling terminal, twice; the two must agree.
Secret readFromTerminal(const QString& user)
{
    const QByteArray prompt = QStringLiteral("New password for %1: ").arg(user).toLocal8Bit();
    Secret first = readLine(prompt.constData(), RPP_REQUIRE_TTY);
    if (first.Bytes().isEmpty())
        return first;
    Secret second = readLine("Retype the new password: ", RPP_REQUIRE_TTY);
    const QByteArray& a = first.Bytes();
    const QByteArray& b = second.Bytes();
    if (a.size() != b.size() || sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) != 0)
        throw Exception(QStringLiteral("the two passwords differ; nothing was changed"));
    return first;
}

} // namespace

Secret::~Secret()
{
    PasswordHash::Wipe(m_bytes);
}

Secret ReadNewPassword(const QString& user)
{
    Secret password = ::isatty(STDIN_FILENO) ? readFromTerminal(user) : readLine("", RPP_STDIN);
    if (password.Bytes().isEmpty())
        throw Exception(QStringLiteral("an empty password is not accepted; nothing was changed"));
    return password;
}
