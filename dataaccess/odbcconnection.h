#pragma once
// One ODBC connection and the statements prepared on it: statements run
// with their values bound by position, results read whole through bound row
// arrays (long values through SQLGetData), and the one transaction of a
// snapshot. Every call blocks until the driver returns; the session runs
// them on the connection's own thread (sourceconnection.h), never on the
// thread that waits for them.
#include "datasession.h"
#include "odbc.h"

#include <QElapsedTimer>
#include <memory>
#include <vector>

class OdbcConnection {
public:
    // Connects, as login's person when it names one; throws EDataError
    // (Unreachable or TimedOut).
    OdbcConnection(const Odbc::Handle& env, const QString& connectionString, const QString& sourceName,
                   const TDataSession::Settings& settings, const TDataSession::Login& login = {});
    ~OdbcConnection();
    OdbcConnection(const OdbcConnection&) = delete;
    OdbcConnection& operator=(const OdbcConnection&) = delete;

    // Runs sql with values bound by position and reads every row. Throws EDataError.
    void Run(const QString& sql, const QVariantList& values, TDataSession::Result& result);

    // Begins the snapshot's transaction (the driver sends BEGIN with the
    // next statement), unless one is running or the source has none to give.
    void BeginSnapshot();
    // Ends it (it only read: rolled back) and goes back to autocommit; false
    // when the connection cannot be trusted any more.
    bool EndSnapshot();
    // A snapshot's transaction is running: a statement now reads its version.
    bool InSnapshot() const { return m_inSnapshot; }
    // The driver knows the connection is gone (SQL_ATTR_CONNECTION_DEAD),
    // whatever state its last failure carried.
    bool Dead() const;

    bool HoldsFiles = false; // let go as soon as the program waits for the user
    TDataSession::Engine EngineName = TDataSession::Engine::Other;

private:
    struct Column {
        SQLULEN chars = 0; // bound buffer, in characters, without the terminator
        std::vector<SQLWCHAR> buffer;
        std::vector<SQLLEN> indicators;
    };
    struct Statement {
        QString sql;
        Odbc::Handle handle;
        std::vector<Column> columns;
        SQLULEN rowArray = 1;
        SQLULEN fetched = 0;
    };

    [[noreturn]] void fail(const Odbc::Handle& handle, const QElapsedTimer* clock);
    void check(SQLRETURN rc, const Odbc::Handle& handle, const QElapsedTimer* clock);
    void execDirect(const QString& sql);
    Statement& prepared(const QString& sql);
    void describe(Statement& statement, TDataSession::Result& result);
    void fetch(Statement& statement, TDataSession::Result& result, const QElapsedTimer& clock);
    QString readWhole(Statement& statement, SQLULEN row, size_t column, bool positioned);

    QString m_source;
    int m_statementTimeout;
    Odbc::Handle m_dbc;
    bool m_connected = false;
    bool m_readBound = false;
    bool m_blockFetch = false;
    bool m_snapshots = false; // the source can read a transaction from one snapshot
    bool m_inSnapshot = false;
    std::vector<std::unique_ptr<Statement>> m_statements; // least recently used first
};
