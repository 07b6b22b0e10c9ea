#pragma once
// Screen classes entered by name at start-up and found by name later, without
// regard to ASCII case. Only what was registered can be found: no other class
// of the framework is reachable by name. Names are matched as menurules.h says
// (SameClassName).
#include "launch.h"
#include "menurules.h"

#include <QString>
#include <QStringList>
#include <functional>

class TComponent;
class TForm;

struct TFormClass {
    using Constructor = std::function<TForm*(TComponent* owner, const TLaunch& launch)>;
    TFormClass(QString className, Constructor construct)
        : ClassName(std::move(className)), Construct(std::move(construct))
    {
    }
    // A form that needs nothing of the launch that opens it.
    TFormClass(QString className, std::function<TForm*(TComponent* owner)> construct)
        : ClassName(std::move(className)),
          Construct([construct = std::move(construct)](TComponent* owner, const TLaunch&) { return construct(owner); })
    {
    }

    QString ClassName;
    // Constructs the form with its owner, for the launch that opens it;
    // OnCreate is run by whoever creates it.
    Constructor Construct;
};

template <class T>
TFormClass FormClassOf(const QString& className)
{
    return {className, std::function<TForm*(TComponent*)>([](TComponent* owner) -> TForm* { return new T(owner); })};
}

void RegisterClass(const TFormClass& formClass);
void UnRegisterClass(const TFormClass& formClass);
// Throws Exception when no screen class is registered under the name.
const TFormClass& FindClass(const QString& className);
// Yields nullptr instead of throwing.
const TFormClass* GetClass(const QString& className);
// Every registered class name, sorted.
QStringList RegisteredClassNames();
// Registers at static initialisation, before main runs, and unregisters at
// static destruction, after the message loop has ended.
class TClassRegistration {
public:
    explicit TClassRegistration(TFormClass formClass) : m_class(std::move(formClass)) { RegisterClass(m_class); }
    ~TClassRegistration() { UnRegisterClass(m_class); }
    TClassRegistration(const TClassRegistration&) = delete;
    TClassRegistration& operator=(const TClassRegistration&) = delete;

private:
    TFormClass m_class;
};
