/*
 * Turns entries already parsed from the settings file into usable numbers and text. Both Value
 * overloads look up an entry through find; a number is then converted and held against its
 * setting's least, and tellRaised reports one that had to be raised. The only state kept between
 * calls is the set of names already reported.
 */
#include "desksettings.h"

#include <QCoreApplication>
#include <QSet>
#include <algorithm>
#include <cstdio>

namespace DeskSettings {
namespace {
// The first match wins. The pointer leads into entries, so it is valid only while that list lives
// unchanged.
const SettingsFile::Entry* find(const QList<SettingsFile::Entry>& entries, const char16_t* section,
                                const char16_t* key)
{
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == QStringView(section) && entry.key == QStringView(key))
            return &entry;
    return nullptr;
}

// Told once a process per setting, however often the file is read.
void tellRaised(const Number& setting, const QString& written)
{
    static QSet<QString> told;
    const QString name = QString::fromUtf16(setting.section) + u'.' + QString::fromUtf16(setting.key);
    if (told.contains(name))
        return;
    told.insert(name);
    const QString program = QCoreApplication::applicationName().isEmpty() ? QStringLiteral("dynform")
                                                                          : QCoreApplication::applicationName();
    std::fprintf(stderr, "%s: %s\n", program.toLocal8Bit().constData(),
                 qPrintable(QStringLiteral("the settings file's [%1] %2=%3 is below its least; %4 is used")
                                .arg(QString::fromUtf16(setting.section), QString::fromUtf16(setting.key), written)
                                .arg(setting.least)));
}
} // namespace

int AtLeast(const Number& setting, int value)
{
    return std::max(value, setting.least);
}

int Value(const QList<SettingsFile::Entry>& entries, const Number& setting)
{
    const SettingsFile::Entry* entry = find(entries, setting.section, setting.key);
    if (!entry)
        return setting.fallback;
    // toInt gives 0 for text that is no number, so ok is what tells "abc" from a written 0.
    bool ok = false;
    const int number = entry->value.toInt(&ok);
    if (!ok)
        return setting.fallback;
    if (number >= setting.least)
        return number;
    // With loginTimeout=0 the result is 1 and a message; with initialDays=0 it is silently 7.
    // idleRelease=0 has already returned above, its least being 0.
    if (setting.below == Number::Below::Fallback)
        return setting.fallback;
    tellRaised(setting, entry->value);
    return setting.least;
}

QString Value(const QList<SettingsFile::Entry>& entries, const Text& setting)
{
    const SettingsFile::Entry* entry = find(entries, setting.section, setting.key);
    return entry ? entry->value : QString();
}

} // namespace DeskSettings
