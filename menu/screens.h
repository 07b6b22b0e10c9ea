#pragma once
// The screens built into the program, by function: one list, from which the
// units import their modules (units/ModuleScreen_.cpp) and the
// administration tool knows the screens without linking any widget. Each
// is a unit's screen module named T<function>Module whose metadata (the
// unit's JSON) names the class T<function>; a test holds the modules linked
// in against this list.
#include "menurules.h"

#include <QString>
#include <QStringList>

// X(function) for each built-in screen.
#define DYNFORM_BUILT_IN_SCREENS(X) \
    X(FNEW)                         \
    X(PVIEW)

#define DYNFORM_SCREEN_CLASS_NAME(function) u"T" #function,
inline constexpr const char16_t* kScreenClassNames[] = {DYNFORM_BUILT_IN_SCREENS(DYNFORM_SCREEN_CLASS_NAME)};
#undef DYNFORM_SCREEN_CLASS_NAME

inline QStringList ScreenClassNames()
{
    QStringList names;
    for (const char16_t* name : kScreenClassNames)
        names << QString::fromUtf16(name);
    return names;
}

// Whether a screen is registered under className, matched as the registry
// matches it (ASCII letter case aside). A report asks once per entry: the
// names are compared in place.
inline bool IsScreenClassName(QStringView className)
{
    for (const char16_t* name : kScreenClassNames)
        if (SameClassName(className, QStringView(name)))
            return true;
    return false;
}
