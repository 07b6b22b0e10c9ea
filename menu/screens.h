#pragma once
// The screens the program registers, by class name. The units register under
// these names, and the administration tool asks this list whether a screen
// exists, so that it needs no widget to answer. A test holds the list against
// the registry the units fill.
#include "classregistry.h"

#include <QString>
#include <QStringList>

inline constexpr char16_t kFNEWClassName[] = u"TFNEW";
inline constexpr char16_t kPVIEWClassName[] = u"TPVIEW";

inline QStringList ScreenClassNames()
{
    return {QString::fromUtf16(kFNEWClassName), QString::fromUtf16(kPVIEWClassName)};
}

// Whether a screen is registered under className, matched as the registry
// matches it (ASCII letter case aside).
inline bool IsScreenClassName(const QString& className)
{
    for (const QString& name : ScreenClassNames())
        if (ClassNameKey(name) == ClassNameKey(className))
            return true;
    return false;
}
