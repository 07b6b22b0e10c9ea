/*
 * Decides whether a class name is a known screen: built-in names first, then the lazily built
 * module directory.
 */
#include "screenlist.h"

#include "moduledirectory.h"
#include "screens.h"

namespace ScreenList {

ModuleDirectory& Modules()
{
    static ModuleDirectory modules(ModuleDirectory::TrustedPlaces());
    return modules;
}

bool Provided(QStringView className)
{
    return IsScreenClassName(className) || Modules().Provides(className);
}

} // namespace ScreenList
