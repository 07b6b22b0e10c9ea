#pragma once
// Failures travel as exceptions. Where each kind is caught, and what the
// catch turns it into (the default error report at the event dispatch point,
// TApplication::Dispatch; a result; a second try), docs/architecture.md
// tells under "How a failure travels".
// Installed for screen modules as <dynform/exceptions.h>, beside
// <dynform/dataerror.h>: the very types the program throws, so that a module
// catches them by name. Only Qt's and the standard library's headers here.
#include <QByteArray>
#include <QString>
#include <exception>

class Exception : public std::exception {
public:
    explicit Exception(QString message)
        : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString& Message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The silent abort: an event handler that has already told the user what went
// wrong ends with it, and the dispatch point swallows it without a report.
class EAbort : public Exception {
public:
    EAbort() : Exception(QStringLiteral("Operation aborted")) {}
};

[[noreturn]] inline void Abort() { throw EAbort(); }
