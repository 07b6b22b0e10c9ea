#pragma once
// Screen classes entered by name at start-up and found by name later, without
// regard to ASCII case. Only what was registered can be found: no other class
// of the framework is reachable by name.
#include <QString>
#include <QStringList>

class TComponent;
class TForm;

struct TFormClass {
    QString ClassName;
    // Constructs the form with its owner; OnCreate is run by whoever creates it.
    TForm* (*Construct)(TComponent* owner);
};

template <class T>
TFormClass FormClassOf(const QString& className)
{
    return {className, [](TComponent* owner) -> TForm* { return new T(owner); }};
}

void RegisterClass(const TFormClass& formClass);
void UnRegisterClass(const TFormClass& formClass);
// Throws Exception when no screen class is registered under the name.
const TFormClass& FindClass(const QString& className);
// Yields nullptr instead of throwing.
const TFormClass* GetClass(const QString& className);
// Every registered class name, sorted.
QStringList RegisteredClassNames();
// How names are matched: ASCII letter case aside (the names are identifiers).
inline char16_t ClassNameKeyChar(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}
inline QString ClassNameKey(const QString& name)
{
    QString key = name;
    for (QChar& c : key)
        c = QChar(ClassNameKeyChar(c.unicode()));
    return key;
}
// Whether two names have one key, found without making either.
inline bool SameClassName(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (ClassNameKeyChar(a[i].unicode()) != ClassNameKeyChar(b[i].unicode()))
            return false;
    return true;
}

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
