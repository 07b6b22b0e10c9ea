#include "datasession.h"

#include "odbc.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTimer>
#include <algorithm>

using Clock = std::chrono::steady_clock;

namespace Odbc {
Diagnostics Diagnose(const Handle& handle)
{
    Diagnostics result;
    QStringList lines;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(handle.type(), handle.get(), record, state, &native, nullptr, 0, &length)))
            break;
        std::vector<SQLWCHAR> text(size_t(length) + 1);
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(handle.type(), handle.get(), record, state, &native, text.data(),
                                          SQLSMALLINT(text.size()), &length)))
            break;
        if (record == 1)
            result.firstState = FromWide(state, 5);
        const QString line = FromWide(text.data(), std::min<qsizetype>(length, qsizetype(text.size()) - 1)).trimmed();
        if (!line.isEmpty() && !lines.contains(line))
            lines << line;
    }
    result.text = lines.isEmpty() ? QStringLiteral("Unknown data access error") : lines.join(u'\n');
    return result;
}
} // namespace Odbc

namespace {
// Rows fetched at a time where the driver can read a long value of any row
// of the block afterwards; elsewhere one row at a time.
constexpr SQLULEN kRowArray = 128;
// A column's bound buffer holds this many characters at most; a longer value
// is read whole with SQLGetData, so nothing is ever cut.
constexpr SQLULEN kBoundChars = 256;
// Statements kept prepared per connection; the program runs three texts.
constexpr size_t kPreparedLimit = 16;

// What the user reads first: the cause in plain words, then the driver's own.
QString unreachableReport(const QString& source, int timeout, bool timedOut, const QString& driverText)
{
    const QString cause = timedOut ? QStringLiteral("無法連線到資料來源 %1:%2 秒內沒有回應。").arg(source).arg(timeout)
                                   : QStringLiteral("無法連線到資料來源 %1。").arg(source);
    return cause + u'\n' + driverText;
}

QString timeoutReport(const QString& source, int timeout, const QString& driverText)
{
    return QStringLiteral("資料來源 %1 在 %2 秒內沒有完成查詢(資料表可能正被鎖定,或伺服器忙碌)。")
               .arg(source)
               .arg(timeout) +
           u'\n' + driverText;
}

// A wait that ran into its limit: the driver said so (HYT00/HYT01, or
// PostgreSQL's 57014 for its statement_timeout), or it took the whole time
// (SQLite's busy wait on a locked database ends with a plain error).
bool timedOut(const Odbc::Diagnostics& diagnostics, const QElapsedTimer& clock, int limit)
{
    if (diagnostics.firstState == u"HYT00" || diagnostics.firstState == u"HYT01" || diagnostics.firstState == u"57014")
        return true;
    return limit > 0 && clock.elapsed() >= qint64(limit) * 1000 - 250;
}

// "Provider=...;Data Source=menu1" (the form's ADO string) becomes
// "DSN=menu1"; ODBC keys pass through. Empty when no source is named.
QString odbcConnectionString(const QString& connectionString, QString& sourceName)
{
    QStringList parts;
    bool named = false;
    for (const QString& part : connectionString.split(u';', Qt::SkipEmptyParts)) {
        const qsizetype eq = part.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString key = part.left(eq).trimmed();
        const QString value = part.mid(eq + 1).trimmed();
        if (key.compare(u"Provider", Qt::CaseInsensitive) == 0 ||
            key.compare(u"Persist Security Info", Qt::CaseInsensitive) == 0)
            continue;
        if (key.compare(u"Data Source", Qt::CaseInsensitive) == 0 || key.compare(u"DSN", Qt::CaseInsensitive) == 0) {
            if (value.isEmpty())
                continue;
            // Drivers read their DSN's keys by the name as given, so it goes
            // in bare; the split above already ended it at any ";".
            parts << QStringLiteral("DSN=") + value;
            sourceName = value;
            named = true;
        } else if (key.compare(u"Driver", Qt::CaseInsensitive) == 0) {
            parts << part.trimmed();
            if (sourceName.isEmpty())
                sourceName = value;
            named = true;
        } else {
            parts << part.trimmed();
        }
    }
    return named ? parts.join(u';') : QString();
}

TDataSession* defaultSession = nullptr;
} // namespace

// One connection and the statements prepared on it.
class TDataSession::Connection {
public:
    Connection(const Odbc::Handle& env, const QString& connectionString, const QString& sourceName,
               const Settings& settings)
        : m_source(sourceName), m_statementTimeout(settings.statementTimeout)
    {
        SQLHANDLE dbc = nullptr;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env.get(), &dbc)))
            throw EDataError(Odbc::Diagnose(env).text);
        m_dbc = Odbc::Handle(SQL_HANDLE_DBC, dbc);
        if (settings.loginTimeout > 0)
            SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(settings.loginTimeout)),
                               SQL_IS_UINTEGER);
        QElapsedTimer clock;
        clock.start();
        const SQLRETURN rc =
            SQLDriverConnectW(dbc, nullptr, Odbc::Wide(connectionString), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) {
            const Odbc::Diagnostics why = Odbc::Diagnose(m_dbc);
            const bool late = timedOut(why, clock, settings.loginTimeout);
            throw EDataError(unreachableReport(m_source, settings.loginTimeout, late, why.text), why.firstState,
                             late ? EDataError::Kind::TimedOut : EDataError::Kind::Unreachable);
        }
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
        const QString dbmsName = Odbc::FromWide(dbms, std::min<qsizetype>(length / 2, qsizetype(std::size(dbms)) - 1));
        if (dbmsName.contains(u"sqlite", Qt::CaseInsensitive))
            EngineName = Engine::SQLite;
        else if (dbmsName.contains(u"postgres", Qt::CaseInsensitive))
            EngineName = Engine::PostgreSQL;
        if (EngineName == Engine::SQLite) {
            // The text tables' module keeps each file open, and the column
            // names it read, for as long as the connection lives: an edited
            // or replaced file shows only on a new connection.
            HoldsFiles = true;
            // The SQLite driver ignores the statement timeout: a statement
            // waits on a locked database for its busy timeout instead.
            if (settings.statementTimeout > 0)
                execDirect(QStringLiteral("PRAGMA busy_timeout = %1").arg(qint64(settings.statementTimeout) * 1000));
            // Nothing to gain: the module reads the files as they are.
            m_snapshots = false;
        }
    }

    ~Connection()
    {
        m_statements.clear(); // statements go before their connection
        if (m_connected)
            SQLDisconnect(m_dbc.get());
    }

    void Run(const QString& sql, const QVariantList& values, Result& result)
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
    void BeginSnapshot()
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
    bool EndSnapshot()
    {
        if (!m_inSnapshot)
            return true;
        m_inSnapshot = false;
        return SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_dbc.get(), SQL_ROLLBACK)) &&
               SQL_SUCCEEDED(SQLSetConnectAttrW(m_dbc.get(), SQL_ATTR_AUTOCOMMIT,
                                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER));
    }

    Clock::time_point lastUse = Clock::now();
    bool HoldsFiles = false; // let go as soon as the program waits for the user
    Engine EngineName = Engine::Other;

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

    [[noreturn]] void fail(const Odbc::Handle& handle, const QElapsedTimer* clock)
    {
        const Odbc::Diagnostics why = Odbc::Diagnose(handle);
        if (clock && timedOut(why, *clock, m_statementTimeout))
            throw EDataError(timeoutReport(m_source, m_statementTimeout, why.text), why.firstState,
                             EDataError::Kind::TimedOut);
        throw EDataError(why.text, why.firstState);
    }

    void check(SQLRETURN rc, const Odbc::Handle& handle, const QElapsedTimer* clock)
    {
        if (!SQL_SUCCEEDED(rc))
            fail(handle, clock);
    }

    void execDirect(const QString& sql)
    {
        SQLHANDLE stmt = nullptr;
        check(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc.get(), &stmt), m_dbc, nullptr);
        const Odbc::Handle statement(SQL_HANDLE_STMT, stmt);
        check(SQLExecDirectW(stmt, Odbc::Wide(sql), SQL_NTS), statement, nullptr);
    }

    Statement& prepared(const QString& sql)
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
        if (m_statementTimeout > 0)
            SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(m_statementTimeout)), 0);
        QElapsedTimer clock; // a server may plan (and wait for a lock) here
        clock.start();
        check(SQLPrepareW(stmt, Odbc::Wide(sql), SQL_NTS), statement->handle, &clock);
        m_statements.push_back(std::move(statement));
        return *m_statements.back();
    }

    // Field names, and a bound buffer per column sized by what the driver
    // declares (capped: a longer value is read whole afterwards).
    void describe(Statement& statement, Result& result)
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

    void fetch(Statement& statement, Result& result, const QElapsedTimer& clock)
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
    QString readWhole(Statement& statement, SQLULEN row, size_t column, bool positioned)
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

TDataSession::Settings TDataSession::Settings::Stored()
{
    Settings settings;
    const QSettings stored(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("dynform"),
                           QStringLiteral("dynform"));
    auto read = [&](const char* key, int& value) {
        bool ok = false;
        const int number = stored.value(QStringLiteral("data/") + QLatin1String(key)).toString().toInt(&ok);
        if (ok && number >= 0)
            value = number;
    };
    read("loginTimeout", settings.loginTimeout);
    read("statementTimeout", settings.statementTimeout);
    read("idleRelease", settings.idleRelease);
    return settings;
}

TDataSession::TDataSession() = default;

TDataSession::TDataSession(const Settings& settings) : m_settings(settings) {}

TDataSession::~TDataSession()
{
    if (defaultSession == this)
        defaultSession = nullptr;
    m_connections.clear(); // before the environment
    m_env.reset();
}

TDataSession& TDataSession::Default()
{
    static TDataSession session(Settings::Stored());
    if (!defaultSession) {
        defaultSession = &session;
        // Connections close while the program can still unload its drivers
        // in order, and the idle timer goes with the event loop it runs in.
        qAddPostRoutine([] {
            if (defaultSession) {
                defaultSession->Release();
                defaultSession->m_idleTimer.reset();
            }
        });
    }
    return session;
}

void TDataSession::Configure(const Settings& settings)
{
    const bool timeoutsChanged =
        settings.loginTimeout != m_settings.loginTimeout || settings.statementTimeout != m_settings.statementTimeout;
    m_settings = settings;
    if (timeoutsChanged)
        Release(); // the next connection carries the new timeouts
}

int TDataSession::OpenConnections() const
{
    return int(m_connections.size());
}

void TDataSession::Release()
{
    m_connections.clear();
    m_env.reset(); // the driver manager reads the data sources' settings afresh
    if (m_idleTimer)
        m_idleTimer->stop();
}

Clock::time_point TDataSession::releaseDue(const Connection& connection) const
{
    return connection.lastUse + std::chrono::seconds(connection.HoldsFiles ? 0 : m_settings.idleRelease);
}

void TDataSession::ReleaseIdle()
{
    const auto now = Clock::now() + std::chrono::milliseconds(50);
    for (auto it = m_connections.begin(); it != m_connections.end();)
        it = releaseDue(*it->second) <= now ? m_connections.erase(it) : std::next(it);
    scheduleRelease();
}

// One timer for the session, due when the first connection is; a connection
// due now goes at the next turn of the event loop, that is once the program
// waits for the user, never in the middle of what it is doing.
void TDataSession::scheduleRelease()
{
    if (m_connections.empty() || !QAbstractEventDispatcher::instance()) {
        if (m_idleTimer)
            m_idleTimer->stop();
        return; // without an event loop: ReleaseIdle() or Release() by hand
    }
    if (!m_idleTimer) {
        m_idleTimer = std::make_unique<QTimer>();
        m_idleTimer->setSingleShot(true);
        QObject::connect(m_idleTimer.get(), &QTimer::timeout, [this] { ReleaseIdle(); });
    }
    auto due = Clock::time_point::max();
    for (const auto& [key, connection] : m_connections)
        due = std::min(due, releaseDue(*connection));
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    m_idleTimer->start(int(std::clamp<qint64>(wait, 0, 24 * 3600 * 1000)));
}

QString TDataSession::SourceNameOf(const QString& connectionString)
{
    QString source;
    odbcConnectionString(connectionString, source);
    return source;
}

TDataSession::Connection& TDataSession::connectionFor(const QString& connectionString)
{
    if (auto it = m_connections.find(connectionString); it != m_connections.end())
        return *it->second;
    QString source;
    const QString odbc = odbcConnectionString(connectionString, source);
    if (odbc.isEmpty())
        throw EDataError(QStringLiteral("The connection string names no data source"));
    if (auto it = m_unreachable.find(connectionString); it != m_unreachable.end())
        throw EDataError(it->second);
    if (!m_env) {
        SQLHANDLE env = nullptr;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
            throw EDataError(QStringLiteral("The ODBC driver manager cannot be used"));
        m_env = std::make_unique<Odbc::Handle>(SQL_HANDLE_ENV, env);
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    try {
        auto connection = std::make_unique<Connection>(*m_env, odbc, source, m_settings);
        return *m_connections.emplace(connectionString, std::move(connection)).first->second;
    } catch (const EDataError& failure) {
        if (m_attempts > 0)
            m_unreachable.emplace(connectionString, failure.Message());
        throw;
    }
}

TDataSession::Engine TDataSession::EngineOf(const QString& connectionString)
{
    Connection& connection = connectionFor(connectionString);
    const Engine engine = connection.EngineName;
    if (connection.HoldsFiles && m_attempts == 0)
        m_connections.erase(connectionString); // as after a statement outside an action
    scheduleRelease();
    return engine;
}

void TDataSession::Run(const QString& connectionString, const QString& sql, const QVariantList& values,
                       Result& result)
{
    result.fieldNames.clear();
    result.values.clear();
    Connection& connection = connectionFor(connectionString);
    try {
        if (m_snapshots > 0)
            connection.BeginSnapshot();
        connection.Run(sql, values, result);
    } catch (const EDataError& failure) {
        result.fieldNames.clear();
        result.values.clear();
        // The connection may be gone with the server: the next statement
        // opens a fresh one.
        m_connections.erase(connectionString);
        scheduleRelease();
        if (m_attempts > 0 && failure.Unreachable())
            m_unreachable.emplace(connectionString, failure.Message());
        throw;
    }
    connection.lastUse = Clock::now();
    if (connection.HoldsFiles && m_attempts == 0)
        m_connections.erase(connectionString); // outside an action: this statement was all of it
    scheduleRelease();
}

// A connection whose transaction cannot be ended cleanly is not trusted again.
void TDataSession::endSnapshots()
{
    for (auto it = m_connections.begin(); it != m_connections.end();)
        it = it->second->EndSnapshot() ? std::next(it) : m_connections.erase(it);
}

void TDataSession::BeforeWaitingForUser()
{
    if (defaultSession && defaultSession->m_snapshots > 0)
        defaultSession->endSnapshots();
}

TDataSession::Snapshot::Snapshot(TDataSession& session) : m_attempt(session), m_session(session)
{
    ++m_session.m_snapshots;
}

TDataSession::Snapshot::~Snapshot()
{
    if (--m_session.m_snapshots > 0)
        return;
    m_session.endSnapshots();
    // the Attempt ends after this, and lets go of what it held
}

TDataSession::Attempt::Attempt(TDataSession& session) : m_session(session)
{
    ++m_session.m_attempts;
}

TDataSession::Attempt::~Attempt()
{
    if (--m_session.m_attempts > 0)
        return;
    m_session.m_unreachable.clear();
    auto& connections = m_session.m_connections;
    for (auto it = connections.begin(); it != connections.end();)
        it = it->second->HoldsFiles ? connections.erase(it) : std::next(it);
    m_session.scheduleRelease();
}
