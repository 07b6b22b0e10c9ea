#include "generatedpassword.h"

#include "exceptions.h"
#include "passwordquality.h"

#include <sodium.h>

namespace {

constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr int kGroupLength = 5;
constexpr int kLeastGroups = 4;

int groupsFor(int minLength)
{
    int groups = kLeastGroups;
    // (each group after the first brings its separator too)
    while (groups * (kGroupLength + 1) - 1 < minLength)
        ++groups;
    return groups;
}

} // namespace

Secret GeneratePassword(const QString& user, int minLength)
{
    const int least = PasswordQuality::LeastLength(minLength);
    const int groups = groupsFor(least);
    const qsizetype length = groups * (kGroupLength + 1) - 1;
    if (sodium_init() < 0)
        throw Exception(QStringLiteral("the random number generator could not be set up"));
    // Random groups of this alphabet almost never fall foul of the rules;
    // one that does is drawn again rather than handed out.
    for (;;) {
        Secret password;
        // Allocated once at full size: no reallocation leaves a copy behind.
        password.Bytes() = QByteArray(length, '-');
        char* bytes = password.Bytes().data();
        for (qsizetype i = 0; i < length; ++i)
            if ((i + 1) % (kGroupLength + 1) != 0)
                bytes[i] = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
        if (PasswordQuality::Refusal(user, password.Bytes(), QByteArray(), least).isEmpty())
            return password;
    }
}
