#pragma once
// A data session: one ODBC environment and, within it, one shared connection
// per data source, used by every TQuery of the session.
//
//  - A connection is opened when a statement needs it and closed once it has
//    been idle for IdleRelease seconds; the next statement opens it again, so
//    a desk holds one server connection while it works and none while idle.
//    A connection to the text tables lives only as long as one action (an
//    Attempt, or else one statement) and goes as soon as the program waits
//    for the user: the SQLite driver sees a changed file only on a new one.
//  - A statement that fails because the connection is gone (a connection-
//    class SQLSTATE, or the driver says the connection is dead) drops it,
//    and the next statement starts afresh; a statement the source refused
//    keeps it. Whether it is run once more on a fresh one before anything
//    is reported is the retry policy's (retrypolicy.h): a statement that
//    found a kept connection gone (a server restarted since) is, unless it
//    is in the middle of a snapshot or marked never to be repeated.
//  - Every connection gets the session's login and statement timeouts, and
//    every call on it a deadline kept by the desk itself: the call runs on
//    the connection's own thread and the caller stops waiting at the
//    timeout plus a short grace, whatever the server does; the connection
//    is then given up (a TimedOut EDataError) and the next statement opens
//    a fresh one. How the caller waits meanwhile is the wait indicator's
//    (datawait.h): a window keeps painting and shows that it is working.
//  - Within an Attempt (one user action, such as a sign-in), a data source
//    that could not be reached or did not answer in time fails again at once
//    with the same report, instead of making the user wait a second time.
//  - Within a Snapshot (one reading made of many statements, such as a menu
//    build), a database server answers every statement from the same
//    version of the tables, so a reload committed halfway through cannot
//    give rows of one version and captions of the other.
//
// The program uses TDataSession::Default(), made on first use with the
// settings file's [data] values. A caller that needs sessions of its own (a
// load tester simulating many desks in one process) makes one per desk and
// hands it to that desk's queries: TQuery(connectionString, &session). A
// session and its queries belong to the thread that made the session; the
// idle release runs from that thread's event loop, or, in a thread without
// one, from ReleaseIdle() or Release().
#include "dataerror.h"
#include "retrypolicy.h"

#include "desksettings.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

class GuardedSecret;
class QTimer;
class TWaitIndicator;
namespace Odbc {
class Handle;
}

// The connection string that names an ODBC data source, in the form the main
// form's two queries store it ("Provider=MSDASQL.1;…;Data Source=menu1"):
// the one place that writes it. The session reads it back into ODBC's terms.
QString ConnectionStringFor(const QString& dsn);
// The data source the desks read: menu1.
QString DataSourceConnection();

class TDataSession {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // Seconds to connect, and for one statement: each at least 1, as the
        // settings file's are; a session given less takes 1, so that no
        // call waits without a deadline.
        int loginTimeout = DeskSettings::kLoginTimeout.fallback;
        int statementTimeout = DeskSettings::kStatementTimeout.fallback;
        // Seconds idle before a server connection closes; 0: once the action that used it ends.
        int idleRelease = DeskSettings::kIdleRelease.fallback;
        // The [data] keys of the settings file, as its table of settings
        // reads them (desksettings.h).
        static Settings Stored();
    };

    TDataSession(); // with the defaults
    explicit TDataSession(const Settings& settings);
    ~TDataSession();
    TDataSession(const TDataSession&) = delete;
    TDataSession& operator=(const TDataSession&) = delete;

    static TDataSession& Default();

    // The data source a connection string names (its DSN, or its driver when
    // it names no DSN), for messages; empty when it names neither.
    static QString SourceNameOf(const QString& connectionString);

    const Settings& Configuration() const { return m_settings; }
    // Applies from the next connection (timeouts) and the next statement (idle).
    void Configure(const Settings& settings);

    // Connections open now.
    int OpenConnections() const;

    // A person signed in to a data source: every connection to it is made
    // as them, the password handed to the driver's connect call alone
    // (UID and PWD), never to a statement, a DSN or a log. It is kept, in
    // guarded memory, so that a connection lost to the idle release, a
    // restart or a failover opens again without asking the person: a desk
    // then holds no server connection while idle, which a pooler and a
    // server's connection limit count on.
    struct Login {
        QString user;
        std::shared_ptr<const GuardedSecret> password;
    };
    // Connections to the source from now on are made as user; any open one
    // is closed first. Connects nothing itself. The caller wipes password.
    void SignIn(const QString& connectionString, const QString& user, const QByteArray& password);
    // Forgets every person signed in, wiping their passwords, and closes
    // their connections.
    void SignOut();
    // The person connections to the source are made as; "" for the DSN's own.
    QString SignedInUser(const QString& connectionString) const;

    // The database engine behind a connection string, asked of the driver
    // (SQL_DBMS_NAME) once the connection is open: no statement is run.
    // Opens the connection when the session has not asked yet, and then
    // knows it until Release(). Throws EDataError.
    enum class Engine { Other, SQLite, PostgreSQL };
    Engine EngineOf(const QString& connectionString);
    // The engine a connection string's driver serves, read from the ODBC
    // configuration (the DSN's Driver, then the driver's library) without
    // connecting: a server that takes only its people's passwords tells
    // nothing before a sign-in. Other when the source is not configured.
    static Engine DriverEngineOf(const QString& connectionString);
    // The engine a name says: the driver's SQL_DBMS_NAME answer ("SQLite",
    // "PostgreSQL"), or a driver's name and library ("SQLite3",
    // "psqlodbcw.so"). The one place either is compared.
    static Engine EngineNamed(const QString& name);
    // Closes every connection idle for IdleRelease or longer.
    void ReleaseIdle();
    // Closes every connection now, and lets the driver manager go: the next
    // statement reads the data sources' configuration (ODBCINI) afresh.
    void Release();

    // One action of the user (a sign-in, a menu build, a command). While one
    // lives, a data source that failed to connect or timed out fails again
    // at once. Attempts nest; the outermost one forgets.
    class Attempt {
    public:
        explicit Attempt(TDataSession& session = Default());
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;

    private:
        TDataSession& m_session;
    };

    // One consistent reading, and an Attempt too. On a database server its
    // statements run in one repeatable-read transaction (on PostgreSQL: one
    // snapshot of the data), begun at its first statement and rolled back
    // when it ends; it holds no lock that a loader waits for, and through a
    // transaction-pooling pooler it holds one server connection only while
    // it lasts. The text tables have none: the SQLite driver reads the files
    // as they are. Snapshots nest; the outermost one counts. For reading
    // only: whatever a statement inside one writes is undone. A snapshot
    // never waits for a person: see BeforeWaitingForUser.
    class Snapshot {
    public:
        explicit Snapshot(TDataSession& session = Default());
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

    private:
        Attempt m_attempt;
        TDataSession& m_session;
    };

    // The program is about to wait for a person (a message box in the middle
    // of a menu build). A snapshot's transaction of the program's session
    // ends here, so that no server connection, which a pooler shares among
    // desks, and none of the locks the reading holds wait with it; the
    // reading goes on in a fresh transaction, from the data as it is then.
    static void BeforeWaitingForUser();

    // Reads once more, from its start, what lost its connection. reading()
    // runs in a Snapshot of this session; when a connection broke under it
    // (EDataError::Kind::ConnectionLost: a server restarted or a pooler
    // reconnected), reading() runs once more, whole, in a new snapshot on a
    // fresh connection, so that no reading mixes two versions of the tables.
    // reading() must therefore start from nothing each time (clear what it
    // filled). Only the outermost snapshot reads again; inside another one
    // the failure travels to it. Other failures travel at once. What is read
    // again, and how often, is RetryPolicy::ReadAgain's.
    template <class Reading>
    decltype(auto) Retrying(Reading&& reading)
    {
        for (int run = 1;; ++run) {
            try {
                const Snapshot snapshot(*this);
                return reading();
            } catch (const EDataError& failure) {
                if (!RetryPolicy::ReadAgain(failure, run, InSnapshot()))
                    throw;
            }
        }
    }

    // Whether a snapshot is running: a reading begun now is part of it, and
    // only the outermost one may be read again.
    bool InSnapshot() const { return m_snapshots > 0; }

    // How the program's threads wait for a data source (datawait.h): the
    // one the window registers, or none (each caller blocks until its
    // deadline). Not owned; unregister with nullptr before it goes.
    static void SetWaitIndicator(TWaitIndicator* indicator);
    static TWaitIndicator* WaitIndicator();

    // A result held whole: field names and the values row by row.
    struct Result {
        QStringList fieldNames;
        std::vector<QString> values;
    };
    // Runs sql with values bound by position on the connection for
    // connectionString (ADO style: "...;Data Source=NAME" or ODBC keys) and
    // reads every row. A broken connection runs it once more as repeat
    // allows (RetryPolicy). Throws EDataError with the failure's report.
    void Run(const QString& connectionString, const QString& sql, const QVariantList& values, Result& result,
             RetryPolicy::Repeat repeat = RetryPolicy::Repeat::WhenFoundGone);

private:
    class Connection;
    Connection& connectionFor(const QString& connectionString);
    void scheduleRelease();
    void endSnapshots();
    std::chrono::steady_clock::time_point releaseDue(const Connection& connection) const;

    Settings m_settings;
    std::shared_ptr<Odbc::Handle> m_env; // made on first use; held by its connections too
    std::map<QString, std::unique_ptr<Connection>> m_connections; // by ODBC connection string
    int m_attempts = 0;
    int m_snapshots = 0;
    int m_busy = 0; // calls running: their connections are not idle
    std::map<QString, QString> m_unreachable; // within an attempt: connection string -> report
    std::map<QString, Engine> m_engines;      // as the drivers said, until Release()
    std::map<QString, Login> m_logins;        // by connection string, until SignOut()
    std::unique_ptr<QTimer> m_idleTimer;
};
