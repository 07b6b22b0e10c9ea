#pragma once
// A failure of a data source, as opposed to a failure of the program's own
// rules: it keeps the SQLSTATE the driver gave and the driver's own words,
// so callers decide by the state (the connection is gone, no privilege),
// never by matching text, which changes with the server's language.
#include "exceptions.h"

class EDataError : public Exception {
public:
    enum class Kind {
        Refused,        // the source answered with an error (a missing table, a bad statement, no right)
        Unreachable,    // no connection could be made
        LoginRefused,   // the source refused the name or the password it was given
        TimedOut,       // a statement or a connection ran past its deadline
        ConnectionLost, // the connection broke under a statement (08..., 57P...), or its node took no writes (25006)
    };

    // The kind is decided once, where the driver's diagnostics are read
    // (DataFailures::StatementFailure, ConnectFailure); it is taken here as given.
    explicit EDataError(QString message, QString sqlState = {}, Kind kind = Kind::Refused)
        : Exception(std::move(message)), m_sqlState(std::move(sqlState)), m_kind(kind)
    {
    }

    // The five-character SQLSTATE of the driver's first record; empty when
    // the failure did not come from a driver.
    const QString& SqlState() const { return m_sqlState; }
    Kind What() const { return m_kind; }

    // The source could not be reached, or did not answer in time.
    bool Unreachable() const { return m_kind == Kind::Unreachable || m_kind == Kind::TimedOut; }
    // The connection cannot be trusted any more: the next statement needs a fresh one.
    bool ConnectionLost() const { return m_kind != Kind::Refused; }
    // The source took no connection for the name and password given.
    bool LoginRefused() const { return m_kind == Kind::LoginRefused; }
    // The server's "insufficient privilege".
    bool PermissionDenied() const { return m_sqlState == u"42501"; }
    // Objects the server does not have (one set up by an older version, or
    // without them): undefined_function, invalid_schema_name, undefined_table.
    bool UndefinedFunction() const { return m_sqlState == u"42883"; }
    bool UndefinedSchema() const { return m_sqlState == u"3F000"; }
    bool UndefinedTable() const { return m_sqlState == u"42P01"; }

    // Connection exceptions (class 08) and PostgreSQL's operator
    // interventions that end a session (57P01 admin shutdown, 57P02 crash
    // shutdown, 57P03 cannot connect now, 57P04 database dropped). And a
    // write refused as read-only: in a replicated setup the connection
    // reached a node that is a standby now, or a new primary not yet taking
    // writes; the statement wrote nothing, and a fresh connection is taken
    // to the node that does (the router behind the pooler, or libpq's
    // read-write check), so it is given up like a broken one.
    static bool IsConnectionState(const QString& state)
    {
        return state.startsWith(u"08") || state.startsWith(u"57P") || state == kReadOnlyState;
    }
    // PostgreSQL's read_only_sql_transaction.
    static constexpr char16_t kReadOnlyState[] = u"25006";
    bool ReadOnlyNode() const { return m_sqlState == kReadOnlyState; }

private:
    QString m_sqlState;
    Kind m_kind;
};
