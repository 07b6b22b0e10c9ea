#include "classregistry.h"

#include "exceptions.h"

#include <QHash>

namespace {
// Function-local, so it exists before the first registration at static
// initialisation and outlives the last unregistration.
QHash<QString, TFormClass>& registry()
{
    static QHash<QString, TFormClass> classes;
    return classes;
}

// ASCII case only: the names are identifiers.
QString keyOf(const QString& name)
{
    QString key = name;
    for (QChar& c : key)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    return key;
}
} // namespace

void RegisterClass(const TFormClass& formClass)
{
    registry().insert(keyOf(formClass.ClassName), formClass);
}

void UnRegisterClass(const TFormClass& formClass)
{
    registry().remove(keyOf(formClass.ClassName));
}

const TFormClass* GetClass(const QString& className)
{
    auto it = registry().constFind(keyOf(className));
    return it == registry().constEnd() ? nullptr : &it.value();
}

const TFormClass& FindClass(const QString& className)
{
    if (const TFormClass* found = GetClass(className))
        return *found;
    throw Exception(QStringLiteral("Class %1 not found").arg(className));
}
