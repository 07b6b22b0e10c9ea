// CountLevels and LevelPrefix against the model's reading of their rules: the
// number of levels, the 1000- and 100-character limits, and every prefix.
//
// Input: four bytes of a level, any int at all, then the identifier's bytes
// (runs expanded, see fuzzinput.h; invalid UTF-8 and NULs decoded as the
// tables' text would be).
#include "fuzzinput.h"
#include "levels.h"
#include "menumodel.h"

#include <QString>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Nothing new happens past 12,000 characters: LevelPrefix reads at most 99
// windows of 100, CountLevels at most 1000 after the first "_" (which a
// longer identifier only pushes further out).
constexpr size_t kMaxIdBytes = 12 * 1024;

QString describe(const QString& id)
{
    return QStringLiteral("id of %1 characters, %2 '_', starting \"%3\"")
        .arg(id.size())
        .arg(id.count(u'_'))
        .arg(id.left(60));
}

[[noreturn]] void fail(const char* what, int level, const QString& id, const QString& got, const QString& want)
{
    std::fprintf(stderr, "%s mismatch at level %d for %s\n  got  (%lld) \"%s\"\n  want (%lld) \"%s\"\n", what, level,
                 qPrintable(describe(id)), static_cast<long long>(got.size()), qPrintable(got.left(80)),
                 static_cast<long long>(want.size()), qPrintable(want.left(80)));
    std::abort();
}

void checkPrefix(int level, const QString& id)
{
    const QString got = LevelPrefix(level, id);
    const QString want = menumodel::LevelPrefix(level, id);
    if (got != want)
        fail("LevelPrefix", level, id, got, want);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    int32_t level;
    std::memcpy(&level, data, sizeof level);
    const std::string& bytes = ExpandInput(data + 4, size - 4, kMaxIdBytes);
    const QString id = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));

    const int levels = CountLevels(id);
    const int wantLevels = menumodel::CountLevels(id);
    if (levels != wantLevels)
        fail("CountLevels", 0, id, QString::number(levels), QString::number(wantLevels));

    // The level the input asks for, the edges of the limits, the far ends of
    // int, and the levels around the identifier's own last one; the fuzzer
    // explores the levels between through the first four bytes.
    for (int k : {level, 0, 1, 2, 98, 99, 100, levels - 1, levels, levels + 1, INT_MIN, INT_MAX})
        checkPrefix(k, id);
    return 0;
}
