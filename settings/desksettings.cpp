/*
 * Looks settings up in entries the caller has already read, by one linear search on exact section
 * and key; nothing is cached here.
 */
#include "desksettings.h"

namespace DeskSettings {
namespace {
const SettingsFile::Entry* find(const QList<SettingsFile::Entry>& entries, const char16_t* section,
                                const char16_t* key)
{
    for (const SettingsFile::Entry& entry : entries)
        if (entry.section == QStringView(section) && entry.key == QStringView(key))
            return &entry;
    return nullptr;
}
} // namespace

int Value(const QList<SettingsFile::Entry>& entries, const Number& setting)
{
    const SettingsFile::Entry* entry = find(entries, setting.section, setting.key);
    if (!entry)
        return setting.fallback;
    bool ok = false;
    const int number = entry->value.toInt(&ok);
    // toInt yields 0 on failure, so ok must be tested too: with least 0 and fallback 10, "abc"
    // gives 10, not 0.
    return ok && number >= setting.least ? number : setting.fallback;
}

QString Value(const QList<SettingsFile::Entry>& entries, const Text& setting)
{
    const SettingsFile::Entry* entry = find(entries, setting.section, setting.key);
    return entry ? entry->value : QString();
}

} // namespace DeskSettings
