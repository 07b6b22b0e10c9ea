#pragma once
// The few pieces of the unixODBC C API the data layer needs, made safe to
// hold: handles that free themselves, and text in and out of the wide API.
// Only the data layer includes this, or calls unixODBC at all; everything
// above it speaks TQuery (scripts/check-layers.sh fails otherwise).
#include <QString>

#include <sql.h>
#include <sqlext.h>

#include <mutex>
#include <utility>

// unixODBC's SQLWCHAR is UTF-16, as QChar is, so text passes without conversion.
static_assert(sizeof(SQLWCHAR) == sizeof(QChar));

namespace Odbc {

// Held around every call of the process that makes, ends or frees a
// connection or an environment, whichever part makes it. unixODBC reads its
// configuration files there (the driver's library in odbcinst.ini, a data
// source in odbc.ini, its pooling settings), and those readings are not safe
// across threads: a connect beside another thread's one failed now and then
// with "Can't open lib 'SQLite3' : file not found" or "Data source name not
// found". The PostgreSQL driver also sets the process's LC_CTYPE on every
// connect (setlocale is not thread-safe). Statements go on in parallel.
// Recursive: a handle may be freed while its owner holds it.
[[nodiscard]] std::unique_lock<std::recursive_mutex> OneConnectAtATime();

// One ODBC handle, freed with its owner. Moving hands it over.
class Handle {
public:
    Handle() = default;
    Handle(SQLSMALLINT type, SQLHANDLE handle) : m_type(type), m_handle(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : m_type(other.m_type), m_handle(std::exchange(other.m_handle, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_type = other.m_type;
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    SQLHANDLE get() const { return m_handle; }
    SQLSMALLINT type() const { return m_type; }
    explicit operator bool() const { return m_handle != nullptr; }
    void reset()
    {
        if (!m_handle)
            return;
        if (m_type == SQL_HANDLE_STMT) {
            SQLFreeHandle(m_type, std::exchange(m_handle, nullptr));
            return;
        }
        const auto oneAtATime = OneConnectAtATime();
        SQLFreeHandle(m_type, std::exchange(m_handle, nullptr));
    }

private:
    SQLSMALLINT m_type = 0;
    SQLHANDLE m_handle = nullptr;
};

inline SQLWCHAR* Wide(const QString& text)
{
    return reinterpret_cast<SQLWCHAR*>(const_cast<QChar*>(text.constData()));
}

inline QString FromWide(const SQLWCHAR* text, qsizetype length)
{
    return QString(reinterpret_cast<const QChar*>(text), length);
}

// The diagnostic records of a handle as unixODBC gives them, one a line:
// the driver's own words, with the state code kept for the few that need it.
struct Diagnostics {
    QString text;
    QString firstState;
};
Diagnostics Diagnose(const Handle& handle);

} // namespace Odbc
