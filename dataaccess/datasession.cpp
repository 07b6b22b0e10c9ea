#include "datasession.h"

#include "datawait.h"
#include "guardedsecret.h"
#include "odbc.h"
#include "odbcconfig.h"
#include "sourceconnection.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>

namespace {
// "Provider=...;Data Source=menu1" (the form's ADO string) becomes
// "DSN=menu1"; ODBC keys pass through. Empty when no source is named.
// The driver's own logs are always off: psqlODBC's (CommLog, Debug), which
// Debian's odbcinst.ini turns on for every DSN that does not turn it off,
// write every statement with its values, and the connection's password,
// to /tmp, readable by every account of the machine. Keys of the string
// outweigh the DSN's and the driver's.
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
    parts << QStringLiteral("CommLog=0") << QStringLiteral("Debug=0");
    return named ? parts.join(u';') : QString();
}

TDataSession* defaultSession = nullptr;
} // namespace

QString ConnectionStringFor(const QString& dsn)
{
    return QStringLiteral("Provider=MSDASQL.1;Persist Security Info=False;Data Source=") + dsn;
}

QString DataSourceConnection()
{
    return ConnectionStringFor(QStringLiteral("menu1"));
}

namespace {
TWaitIndicator* waitIndicator = nullptr;
} // namespace

TDataSession::Settings TDataSession::Settings::Stored()
{
    Settings settings;
    QList<SettingsFile::Entry> entries;
    try {
        entries = SettingsFile::Read();
    } catch (const SettingsFile::Missing&) {
        return settings;
    } catch (const Exception& refused) {
        // The file's own checks refuse it whole (the sign-in says why where
        // it keeps the passwords); the timeouts then are the defaults, never
        // half of what it says.
        qWarning("%s", qPrintable(refused.Message()));
        return settings;
    }
    settings.loginTimeout = DeskSettings::Value(entries, DeskSettings::kLoginTimeout);
    settings.statementTimeout = DeskSettings::Value(entries, DeskSettings::kStatementTimeout);
    settings.idleRelease = DeskSettings::Value(entries, DeskSettings::kIdleRelease);
    return settings;
}

namespace {
// The least deadlines hold for a session made in code (a load tester's) as
// for the settings file's.
TDataSession::Settings withDeadlines(TDataSession::Settings settings)
{
    settings.loginTimeout = DeskSettings::AtLeast(DeskSettings::kLoginTimeout, settings.loginTimeout);
    settings.statementTimeout = DeskSettings::AtLeast(DeskSettings::kStatementTimeout, settings.statementTimeout);
    return settings;
}
} // namespace

TDataSession::TDataSession() = default;

TDataSession::TDataSession(const Settings& settings) : m_settings(withDeadlines(settings)) {}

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

void TDataSession::Configure(const Settings& given)
{
    const Settings settings = withDeadlines(given);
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
    m_engines.clear(); // a data source may name another engine then
    m_env.reset(); // the driver manager reads the data sources' settings afresh
    if (m_idleTimer)
        m_idleTimer->stop();
}

TDataSession::Clock::time_point TDataSession::releaseDue(const Connection& connection) const
{
    return connection.lastUse + std::chrono::seconds(connection.HoldsFiles ? 0 : m_settings.idleRelease);
}

void TDataSession::ReleaseIdle()
{
    // An action is running (its caller may wait for a statement in an event
    // loop that fires this timer): nothing it holds is idle. Its end
    // schedules the release again.
    if (m_busy > 0 || m_attempts > 0)
        return;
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
        const auto oneAtATime = Odbc::OneConnectAtATime();
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
            throw EDataError(QStringLiteral("The ODBC driver manager cannot be used"));
        m_env = std::make_shared<Odbc::Handle>(SQL_HANDLE_ENV, env);
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    try {
        const auto login = m_logins.find(connectionString);
        auto connection = std::make_unique<Connection>(m_env, odbc, source, m_settings,
                                                       login == m_logins.end() ? Login() : login->second);
        m_engines[connectionString] = connection->EngineName;
        return *m_connections.emplace(connectionString, std::move(connection)).first->second;
    } catch (const EDataError& failure) {
        if (m_attempts > 0)
            m_unreachable.emplace(connectionString, failure.Message());
        throw;
    }
}

void TDataSession::SignIn(const QString& connectionString, const QString& user, const QByteArray& password)
{
    m_connections.erase(connectionString); // made as someone else
    m_unreachable.erase(connectionString);
    m_logins[connectionString] = Login{user, std::make_shared<const GuardedSecret>(password)};
    scheduleRelease();
}

void TDataSession::SignOut()
{
    for (const auto& [connectionString, login] : m_logins)
        m_connections.erase(connectionString);
    m_logins.clear(); // the last reference wipes each password
    scheduleRelease();
}

QString TDataSession::SignedInUser(const QString& connectionString) const
{
    const auto found = m_logins.find(connectionString);
    return found == m_logins.end() ? QString() : found->second.user;
}

TDataSession::Engine TDataSession::DriverEngineOf(const QString& connectionString)
{
    QString source;
    const QString odbc = odbcConnectionString(connectionString, source);
    QString driver;
    for (const QString& part : odbc.split(u';')) {
        if (part.startsWith(u"Driver=", Qt::CaseInsensitive))
            driver = part.mid(7);
        else if (part.startsWith(u"DSN=", Qt::CaseInsensitive) && driver.isEmpty())
            driver = OdbcConfig::DriverOf(part.mid(4));
    }
    if (driver.isEmpty())
        return Engine::Other;
    // A driver named as the driver manager knows it ("SQLite3"), or by its
    // library's path; either way its library says what it serves.
    const QString library = driver.contains(u'/') ? driver : OdbcConfig::LibraryOf(driver);
    return EngineNamed(driver + u' ' + library.section(u'/', -1));
}

TDataSession::Engine TDataSession::EngineNamed(const QString& name)
{
    if (name.contains(u"sqlite", Qt::CaseInsensitive))
        return Engine::SQLite;
    if (name.contains(u"postgres", Qt::CaseInsensitive) || name.contains(u"psqlodbc", Qt::CaseInsensitive))
        return Engine::PostgreSQL;
    return Engine::Other;
}

TDataSession::Engine TDataSession::EngineOf(const QString& connectionString)
{
    if (const auto known = m_engines.find(connectionString); known != m_engines.end())
        return known->second;
    Connection& connection = connectionFor(connectionString);
    const Engine engine = connection.EngineName;
    if (connection.HoldsFiles && m_attempts == 0)
        m_connections.erase(connectionString); // as after a statement outside an action
    scheduleRelease();
    return engine;
}

void TDataSession::Run(const QString& connectionString, const QString& sql, const QVariantList& values,
                       Result& result, RetryPolicy::Repeat repeat)
{
    result.fieldNames.clear();
    result.values.clear();
    for (int run = 1;; ++run) {
        const bool reused = m_connections.count(connectionString) > 0;
        Connection& connection = connectionFor(connectionString);
        // A statement inside a snapshot's running transaction reads that
        // transaction's version: on another connection it would read another
        // one (TDataSession::Retrying reads a whole snapshot again).
        const bool midSnapshot = connection.InSnapshot();
        try {
            ++m_busy;
            const auto done = qScopeGuard([this] { --m_busy; });
            connection.Run(sql, values, result, m_snapshots > 0);
        } catch (const EDataError& failure) {
            result.fieldNames.clear();
            result.values.clear();
            // The text tables' connection keeps the files as it first read
            // them: after a refusal (a table changed under it) it goes too.
            if (failure.ConnectionLost() || connection.Lost() || connection.HoldsFiles) {
                // Gone with the server, or given up: the next statement
                // opens a fresh one.
                m_connections.erase(connectionString);
                scheduleRelease();
                // Once more on a fresh one before anything is reported, where
                // the policy allows it: a connection kept from before that
                // broke under the first statement that used it (a server
                // restarted meanwhile), or a statement keyed to be repeated.
                if (RetryPolicy::RunStatementAgain(failure, repeat, run, reused, midSnapshot))
                    continue;
            } else if (connection.InSnapshot() && !connection.EndSnapshot()) {
                // A refused statement keeps its connection, but not a
                // failed transaction: it is rolled back before the next
                // statement, which begins a new one.
                m_connections.erase(connectionString);
            }
            if (m_attempts > 0 && failure.Unreachable())
                m_unreachable.emplace(connectionString, failure.Message());
            throw;
        }
        connection.lastUse = Clock::now();
        if (connection.HoldsFiles && m_attempts == 0)
            m_connections.erase(connectionString); // outside an action: this statement was all of it
        scheduleRelease();
        return;
    }
}

void TDataSession::SetWaitIndicator(TWaitIndicator* indicator)
{
    waitIndicator = indicator;
}

TWaitIndicator* TDataSession::WaitIndicator()
{
    return waitIndicator;
}

// A connection whose transaction cannot be ended cleanly is not trusted again.
void TDataSession::endSnapshots()
{
    std::vector<QString> untrusted;
    for (const auto& [key, connection] : m_connections)
        if (!connection->EndSnapshot())
            untrusted.push_back(key);
    for (const QString& key : untrusted)
        m_connections.erase(key);
}

void TDataSession::BeforeWaitingForUser()
{
    if (!defaultSession || defaultSession->m_busy > 0)
        return;
    if (defaultSession->m_snapshots > 0)
        defaultSession->endSnapshots();
    // The text tables may change while the person looks at the message: the
    // SQLite driver sees a changed file only on a new connection.
    auto& connections = defaultSession->m_connections;
    for (auto it = connections.begin(); it != connections.end();)
        it = it->second->HoldsFiles ? connections.erase(it) : std::next(it);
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
