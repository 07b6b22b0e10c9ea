#include "odbcconnection.h"

#include "datafailures.h"
#include "guardedsecret.h"

#include <algorithm>
#include <mutex>
#include <sodium.h>
#include <thread>

namespace {
// Rows fetched at a time where the driver can read a long value of any row
// of the block afterwards; elsewhere one row at a time.
constexpr SQLULEN kRowArray = 128;
// A column's bound buffer holds this many characters at most; a longer value
// is read whole with SQLGetData, so nothing is ever cut.
constexpr SQLULEN kBoundChars = 256;
// Statements kept prepared per connection; the program runs three texts.
constexpr size_t kPreparedLimit = 16;

// Between logins a pooler refused for now.
constexpr std::chrono::milliseconds kLoginRetryPause{250};

// The connection string with the person's name and password added, for the
// connect call alone: built in a buffer wiped as soon as the call returns.
// The password goes in braces, the closing one doubled, so that no
// character of it ends the value; the name is one of a person's, which
// has no separator in it.
class ConnectText {
public:
    ConnectText(const QString& connectionString, const TDataSession::Login& login)
    {
        append(connectionString);
        if (login.password) {
            append(QStringLiteral(";UID=") + login.user + QStringLiteral(";PWD={"));
            login.password->Read([&](const char* bytes, std::size_t size) {
                QString password = QString::fromUtf8(bytes, qsizetype(size));
                for (const QChar c : password) {
                    m_text.push_back(c.unicode());
                    if (c == u'}')
                        m_text.push_back(c.unicode());
                }
                sodium_memzero(password.data(), size_t(password.size()) * sizeof(QChar));
            });
            m_text.push_back(u'}');
        }
        m_text.push_back(0);
    }
    ~ConnectText() { sodium_memzero(m_text.data(), m_text.size() * sizeof(char16_t)); }
    ConnectText(const ConnectText&) = delete;
    ConnectText& operator=(const ConnectText&) = delete;

    SQLWCHAR* Wide() { return reinterpret_cast<SQLWCHAR*>(m_text.data()); }

private:
    void append(const QString& text)
    {
        for (const QChar c : text)
            m_text.push_back(c.unicode());
    }

    std::vector<char16_t> m_text;
};
} // namespace

OdbcConnection::OdbcConnection(const Odbc::Handle& env, const QString& connectionString, const QString& sourceName,
                               const TDataSession::Settings& settings, const TDataSession::Login& login)
    : m_source(sourceName), m_statementTimeout(settings.statementTimeout)
{
    SQLHANDLE dbc = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env.get(), &dbc)))
        throw EDataError(Odbc::Diagnose(env).text);
    m_dbc = Odbc::Handle(SQL_HANDLE_DBC, dbc);
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(settings.loginTimeout)),
                       SQL_IS_UINTEGER);
    QElapsedTimer clock; // the driver's own time, without the waits for the lock
    clock.start();
    SQLRETURN rc = SQL_ERROR;
    Odbc::Diagnostics why;
    for (;;) {
        {
            const auto oneAtATime = Odbc::OneConnectAtATime();
            // Built under the lock: a guarded password is readable while one
            // connect call of the process reads it, and no longer.
            ConnectText text(connectionString, login);
            rc = SQLDriverConnectW(dbc, nullptr, text.Wide(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        }
        if (SQL_SUCCEEDED(rc))
            break;
        why = Odbc::Diagnose(m_dbc);
        // A pooler refuses every login for a moment after one of its own
        // logins to the server failed (PgBouncer's server_login_retry, a
        // second here): a server back from a restart, or a person's
        // password just set anew. Tried again within the login timeout.
        const qint64 limit = qint64(settings.loginTimeout) * 1000;
        if (!why.text.contains(u"server_login_retry") || clock.elapsed() + kLoginRetryPause.count() >= limit)
            break;
        std::this_thread::sleep_for(kLoginRetryPause);
    }
    if (!SQL_SUCCEEDED(rc))
        throw DataFailures::ConnectFailure(m_source, settings.loginTimeout, why, clock);
    m_connected = true;

    SQLUINTEGER extensions = 0;
    SQLGetInfoW(dbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr);
    m_readBound = extensions & SQL_GD_BOUND;
    m_blockFetch = m_readBound && (extensions & SQL_GD_BLOCK);

    SQLUSMALLINT transactions = SQL_TC_NONE;
    SQLGetInfoW(dbc, SQL_TXN_CAPABLE, &transactions, sizeof transactions, nullptr);
    SQLUINTEGER isolations = 0;
    SQLGetInfoW(dbc, SQL_TXN_ISOLATION_OPTION, &isolations, sizeof isolations, nullptr);
    m_snapshots = transactions != SQL_TC_NONE && (isolations & SQL_TXN_REPEATABLE_READ);

    SQLWCHAR dbms[128] = {};
    SQLSMALLINT length = 0;
    SQLGetInfoW(dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &length);
    EngineName = TDataSession::EngineNamed(
        Odbc::FromWide(dbms, std::min<qsizetype>(length / 2, qsizetype(std::size(dbms)) - 1)));
    if (EngineName == TDataSession::Engine::SQLite) {
        // The text tables' module keeps each file open, and the column
        // names it read, for as long as the connection lives: an edited
        // or replaced file shows only on a new connection.
        HoldsFiles = true;
        // The SQLite driver ignores the statement timeout: a statement
        // waits on a locked database for its busy timeout instead.
        execDirect(QStringLiteral("PRAGMA busy_timeout = %1").arg(qint64(settings.statementTimeout) * 1000));
        // Nothing to gain: the module reads the files as they are.
        m_snapshots = false;
    }
}

OdbcConnection::~OdbcConnection()
{
    m_statements.clear(); // statements go before their connection
    if (m_connected) {
        const auto oneAtATime = Odbc::OneConnectAtATime();
        SQLDisconnect(m_dbc.get());
    }
}

void OdbcConnection::Run(const QString& sql, const QVariantList& values, TDataSession::Result& result)
{
    Statement& statement = prepared(sql);
    const SQLHANDLE h = statement.handle.get();
    std::vector<QString> texts;
    texts.reserve(size_t(values.size()));
    std::vector<SQLLEN> lengths(size_t(values.size()));
    for (qsizetype i = 0; i < values.size(); ++i) {
        // Every value is text here; an empty string and no string are
        // the same value (a null would reach the driver as SQL NULL).
        texts.push_back(values.at(i).toString());
        const QString& text = texts.back();
        lengths[size_t(i)] = SQLLEN(text.size() * sizeof(SQLWCHAR));
        check(SQLBindParameter(h, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                               SQLULEN(std::max<qsizetype>(text.size(), 1)), 0,
                               text.isEmpty() ? static_cast<SQLPOINTER>(const_cast<char*>(""))
                                              : static_cast<SQLPOINTER>(Odbc::Wide(text)),
                               lengths[size_t(i)], &lengths[size_t(i)]),
              statement.handle, nullptr);
    }
    QElapsedTimer clock;
    clock.start();
    const SQLRETURN rc = SQLExecute(h);
    if (rc != SQL_NO_DATA)
        check(rc, statement.handle, &clock);
    describe(statement, result);
    fetch(statement, result, clock);
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
}

// Begins the snapshot's transaction (the driver sends BEGIN with the
// next statement), unless one is running or the source has none to give.
//
// The isolation is the session's: a desk's DSN may be read-only in the
// driver (psqlODBC's ReadOnly=1 refuses a SET TRANSACTION statement), and
// the ODBC attribute sets it for the session. Best is a server that makes
// repeatable read its role's default (ALTER ROLE ... SET
// default_transaction_isolation), which holds through a transaction
// pooler too; where it does not, the attribute raises it here, which
// holds on a connection of the desk's own.
void OdbcConnection::BeginSnapshot()
{
    if (!m_snapshots || m_inSnapshot)
        return;
    SQLUINTEGER isolation = 0;
    SQLGetConnectAttrW(m_dbc.get(), SQL_ATTR_TXN_ISOLATION, &isolation, SQL_IS_UINTEGER, nullptr);
    if (!(isolation & (SQL_TXN_REPEATABLE_READ | SQL_TXN_SERIALIZABLE)))
        check(SQLSetConnectAttrW(m_dbc.get(), SQL_ATTR_TXN_ISOLATION,
                                 reinterpret_cast<SQLPOINTER>(SQLULEN(SQL_TXN_REPEATABLE_READ)), SQL_IS_UINTEGER),
              m_dbc, nullptr);
    check(SQLSetConnectAttrW(m_dbc.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                             SQL_IS_UINTEGER),
          m_dbc, nullptr);
    m_inSnapshot = true;
}

// Ends it (it only read: rolled back) and goes back to autocommit; false
// when the connection cannot be trusted any more.
bool OdbcConnection::EndSnapshot()
{
    if (!m_inSnapshot)
        return true;
    m_inSnapshot = false;
    return SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_dbc.get(), SQL_ROLLBACK)) &&
           SQL_SUCCEEDED(SQLSetConnectAttrW(m_dbc.get(), SQL_ATTR_AUTOCOMMIT,
                                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER));
}


void OdbcConnection::fail(const Odbc::Handle& handle, const QElapsedTimer* clock)
{
    // Read before the driver is asked anything else, which would clear them.
    const Odbc::Diagnostics why = Odbc::Diagnose(handle);
    throw DataFailures::StatementFailure(m_source, m_statementTimeout, why, clock, Dead());
}

void OdbcConnection::check(SQLRETURN rc, const Odbc::Handle& handle, const QElapsedTimer* clock)
{
    if (!SQL_SUCCEEDED(rc))
        fail(handle, clock);
}

void OdbcConnection::execDirect(const QString& sql)
{
    SQLHANDLE stmt = nullptr;
    check(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc.get(), &stmt), m_dbc, nullptr);
    const Odbc::Handle statement(SQL_HANDLE_STMT, stmt);
    check(SQLExecDirectW(stmt, Odbc::Wide(sql), SQL_NTS), statement, nullptr);
}

OdbcConnection::Statement& OdbcConnection::prepared(const QString& sql)
{
    for (auto it = m_statements.begin(); it != m_statements.end(); ++it)
        if ((*it)->sql == sql) {
            if (it + 1 != m_statements.end()) // most recently used last
                std::rotate(it, it + 1, m_statements.end());
            return *m_statements.back();
        }
    if (m_statements.size() >= kPreparedLimit)
        m_statements.erase(m_statements.begin());
    auto statement = std::make_unique<Statement>();
    statement->sql = sql;
    SQLHANDLE stmt = nullptr;
    check(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc.get(), &stmt), m_dbc, nullptr);
    statement->handle = Odbc::Handle(SQL_HANDLE_STMT, stmt);
    SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(m_statementTimeout)), 0);
    QElapsedTimer clock; // a server may plan (and wait for a lock) here
    clock.start();
    check(SQLPrepareW(stmt, Odbc::Wide(sql), SQL_NTS), statement->handle, &clock);
    m_statements.push_back(std::move(statement));
    return *m_statements.back();
}

// Field names, and a bound buffer per column sized by what the driver
// declares (capped: a longer value is read whole afterwards).
void OdbcConnection::describe(Statement& statement, TDataSession::Result& result)
{
    const SQLHANDLE h = statement.handle.get();
    SQLSMALLINT count = 0;
    check(SQLNumResultCols(h, &count), statement.handle, nullptr);
    result.fieldNames.clear();
    std::vector<SQLULEN> widths;
    for (SQLUSMALLINT c = 1; c <= count; ++c) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        check(SQLDescribeColW(h, c, name, SQLSMALLINT(std::size(name)), &nameLength, &type, &size, &digits,
                              &nullable),
              statement.handle, nullptr);
        result.fieldNames << Odbc::FromWide(name, std::min<SQLSMALLINT>(nameLength, std::size(name) - 1));
        widths.push_back(std::clamp<SQLULEN>(size, 1, kBoundChars));
    }
    const bool same = widths.size() == statement.columns.size() &&
                      std::equal(widths.begin(), widths.end(), statement.columns.begin(),
                                 [](SQLULEN w, const Column& column) { return w == column.chars; });
    if (same || !m_readBound)
        return;
    SQLFreeStmt(h, SQL_UNBIND);
    statement.rowArray = m_blockFetch ? kRowArray : 1;
    statement.columns.assign(widths.size(), Column());
    check(SQLSetStmtAttrW(h, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0),
          statement.handle, nullptr);
    if (SQLSetStmtAttrW(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(statement.rowArray), 0) !=
        SQL_SUCCESS)
        statement.rowArray = 1; // the driver would change the size: take no chances
    check(SQLSetStmtAttrW(h, SQL_ATTR_ROWS_FETCHED_PTR, &statement.fetched, 0), statement.handle, nullptr);
    for (size_t c = 0; c < widths.size(); ++c) {
        Column& column = statement.columns[c];
        column.chars = widths[c];
        column.buffer.resize((column.chars + 1) * statement.rowArray);
        column.indicators.resize(statement.rowArray);
        check(SQLBindCol(h, SQLUSMALLINT(c + 1), SQL_C_WCHAR, column.buffer.data(),
                         SQLLEN((column.chars + 1) * sizeof(SQLWCHAR)), column.indicators.data()),
              statement.handle, nullptr);
    }
}

void OdbcConnection::fetch(Statement& statement, TDataSession::Result& result, const QElapsedTimer& clock)
{
    const SQLHANDLE h = statement.handle.get();
    const size_t columns = size_t(result.fieldNames.size());
    if (columns == 0)
        return;
    const bool bound = m_readBound && statement.columns.size() == columns;
    // Drivers that hold the whole result (psqlODBC does) know its size;
    // a figure past any real table is not taken at its word.
    SQLLEN expected = 0;
    if (SQL_SUCCEEDED(SQLRowCount(h, &expected)) && expected > 0)
        result.values.reserve(size_t(std::min<SQLLEN>(expected, 1 << 20)) * columns);
    for (SQLRETURN rc; (rc = SQLFetch(h)) != SQL_NO_DATA;) {
        check(rc, statement.handle, &clock);
        const SQLULEN rows = bound ? statement.fetched : 1;
        for (SQLULEN row = 0; row < rows; ++row)
            for (size_t c = 0; c < columns; ++c) {
                if (!bound) {
                    result.values.push_back(readWhole(statement, row, c, false));
                    continue;
                }
                const Column& column = statement.columns[c];
                const SQLLEN indicator = column.indicators[row];
                if (indicator == SQL_NULL_DATA)
                    result.values.emplace_back();
                else if (indicator == SQL_NO_TOTAL || indicator > SQLLEN(column.chars * sizeof(SQLWCHAR)))
                    result.values.push_back(readWhole(statement, row, c, true));
                else
                    result.values.push_back(Odbc::FromWide(column.buffer.data() + row * (column.chars + 1),
                                                           indicator / SQLLEN(sizeof(SQLWCHAR))));
            }
    }
}

// One value of the current block, whole, through SQLGetData.
QString OdbcConnection::readWhole(Statement& statement, SQLULEN row, size_t column, bool positioned)
{
    const SQLHANDLE h = statement.handle.get();
    if (positioned && statement.rowArray > 1)
        check(SQLSetPos(h, SQLSETPOSIROW(row + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE), statement.handle, nullptr);
    QString value;
    SQLWCHAR chunk[4096];
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(h, SQLUSMALLINT(column + 1), SQL_C_WCHAR, chunk, sizeof chunk, &indicator);
        if (rc == SQL_NO_DATA)
            break;
        check(rc, statement.handle, nullptr);
        if (indicator == SQL_NULL_DATA)
            return {};
        const qsizetype room = qsizetype(std::size(chunk)) - 1;
        const qsizetype got = indicator == SQL_NO_TOTAL || indicator / SQLLEN(sizeof(SQLWCHAR)) > room
                                  ? room
                                  : qsizetype(indicator / SQLLEN(sizeof(SQLWCHAR)));
        if (value.isEmpty() && indicator != SQL_NO_TOTAL && got == room)
            value.reserve(qsizetype(indicator / SQLLEN(sizeof(SQLWCHAR))));
        value.append(reinterpret_cast<const QChar*>(chunk), got);
        if (rc == SQL_SUCCESS)
            break;
    }
    return value;
}


bool OdbcConnection::Dead() const
{
    SQLUINTEGER dead = SQL_CD_FALSE;
    return SQL_SUCCEEDED(SQLGetConnectAttrW(m_dbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr)) &&
           dead == SQL_CD_TRUE;
}
