/*
 * Keeps a process-wide table of form classes, keyed by ClassNameKey so that registration, removal
 * and lookup all match names alike.
 */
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
} // namespace

QStringList RegisteredClassNames()
{
    QStringList names;
    for (const TFormClass& formClass : registry())
        names << formClass.ClassName;
    // QHash iterates in no fixed order, so sorting makes the list repeatable.
    names.sort();
    return names;
}

void RegisterClass(const TFormClass& formClass)
{
    // A second registration under an equal key replaces the first.
    registry().insert(ClassNameKey(formClass.ClassName), formClass);
}

void UnRegisterClass(const TFormClass& formClass)
{
    registry().remove(ClassNameKey(formClass.ClassName));
}

const TFormClass* GetClass(const QString& className)
{
    auto it = registry().constFind(ClassNameKey(className));
    // The pointer refers into the hash itself; a later registration or removal can invalidate it,
    // so don't keep it.
    return it == registry().constEnd() ? nullptr : &it.value();
}

const TFormClass& FindClass(const QString& className)
{
    if (const TFormClass* found = GetClass(className))
        return *found;
    throw Exception(QStringLiteral("Class %1 not found").arg(className));
}
