#include "screenlist.h"

#include "menurules.h"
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
    if (IsScreenClassName(className))
        return true;
    for (const QString& name : Modules().Classes())
        if (SameClassName(name, className))
            return true;
    return false;
}

} // namespace ScreenList
