/*
 * Walks an identifier from one "_" to the next, so that "a_b_c" counts as three levels named "a",
 * "a_b" and "a_b_c".
 */
#include "levels.h"

#include "menurules.h"

#include <QStringView>

int CountLevels(const QString& id)
{
    int count = 1;
    QStringView rest(id);
    for (qsizetype sep; (sep = rest.indexOf(u'_')) >= 0;) {
        ++count;
        rest = rest.mid(sep + 1, kMaxIdLength);
    }
    return count;
}

QString LevelPrefix(int level, const QString& id)
{
    if (level >= kMaxLevels)
        return {};
    qsizetype windowStart = 0; // just after the previous separator found
    qsizetype prefixLength = 0;
    for (int step = 1; step <= level; ++step) {
        // Level 2 of "a_b_c" finds separators at 1 and 3 and yields "a_b"; an identifier without
        // "_" yields "".
        const qsizetype found = QStringView(id).mid(windowStart, kMaxLevelLength + 1).indexOf(u'_');
        if (found < 0)
            break; // every later step searches the same window and fails too
        prefixLength = windowStart + found;
        windowStart = prefixLength + 1;
    }
    return id.left(prefixLength);
}

QString LevelId(int level, int levels, const QString& id)
{
    // No "_" closes the leaf, so a prefix search would stop one level short.
    return level < levels ? LevelPrefix(level, id) : id;
}
