#pragma once
// The screens the program registers, by class name. The units register under
// these names, and the administration tool asks this list whether a screen
// exists, so that it needs no widget to answer. A test holds the list against
// the registry the units fill.
#include "menurules.h"

#include <QString>
#include <QStringList>

inline constexpr char16_t kFNEWClassName[] = u"TFNEW";
inline constexpr char16_t kPVIEWClassName[] = u"TPVIEW";

inline constexpr const char16_t* kScreenClassNames[] = {kFNEWClassName, kPVIEWClassName};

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
