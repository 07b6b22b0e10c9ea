#pragma once
// Every setting of the desk's settings file, with its section, key and
// default, in one table: the data session's timeouts, the sign-in's
// reminder and the desk's own password rules. Readers ask this table for a
// value; a key that is missing, not a number or out of its range gives the
// default. (The password store's own sections, [credentials], [initial] and
// [failures], are keyed by user and live with the store.)
#include "settingsfile.h"

#include <QList>
#include <QString>

namespace DeskSettings {

struct Number {
    const char16_t* section;
    const char16_t* key;
    int fallback; // the default
    int least;    // the smallest value taken
    // A value below least: the default applies, or (a deadline, which may
    // be short but never missing) least itself, said once on the error output.
    enum class Below { Fallback, Least } below = Below::Fallback;
};

struct Text {
    const char16_t* section;
    const char16_t* key;
};

// [data]: seconds to connect and for one statement, each at least 1 (a 0 or
// less is taken as 1: every wait has a deadline); and seconds idle before a
// server connection is closed, where 0 closes it as soon as the action that
// used it ends (it is no wait: nothing waits on it).
inline constexpr Number kLoginTimeout{u"data", u"loginTimeout", 10, 1, Number::Below::Least};
inline constexpr Number kStatementTimeout{u"data", u"statementTimeout", 30, 1, Number::Below::Least};
inline constexpr Number kIdleRelease{u"data", u"idleRelease", 30, 0};
// [passwords]: days an initial password may stay unused, and the least
// length of a new one (never below the rules' own least).
inline constexpr Number kInitialDays{u"passwords", u"initialDays", 7, 1};
inline constexpr Number kMinLength{u"passwords", u"minLength", 8, 1};
// [signin]: the reminder shown beside the password field, as written.
inline constexpr Text kReminder{u"signin", u"reminder"};

inline constexpr Number kNumbers[] = {kLoginTimeout, kStatementTimeout, kIdleRelease, kInitialDays, kMinLength};

// The value of setting among entries (SettingsFile::Read), or its default;
// or its least, as the setting says of a value below it.
int Value(const QList<SettingsFile::Entry>& entries, const Number& setting);
// A value the settings file gives that is below setting's least: least.
int AtLeast(const Number& setting, int value);
// The text of setting among entries; "" when missing.
QString Value(const QList<SettingsFile::Entry>& entries, const Text& setting);

} // namespace DeskSettings
