// The database server going away under a running application, and coming
// back: what the user sees, and that the tables stay as they were. Runs on
// the test's own PostgreSQL cluster, which it stops and starts for real.
#include "Menu_.h"
#include "Unit3.h"
#include "adminrun.h"
#include "application.h"
#include "datasession.h"
#include "fixture.h"
#include "functiontables.h"
#include "login_.h"
#include "menudump.h"
#include "messageboxes.h"
#include "signedindesk.h"
#include "signin.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <csignal>

class TestServerFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void serverStoppedWhileTheMainFormIsOpen();
    void serverUnreachableAtSignIn();
    void firstClickAfterARestart();
    void refusedStatementKeepsItsConnection();
    void signInOpensOneConnectionAndLogsNoError();
    void stoppedBackendDuringAStatement_data();
    void stoppedBackendDuringAStatement();
    void adminAgainstAStoppedServer_data();
    void adminAgainstAStoppedServer();
    void hostileClientsBehindThePooler();
    void roleDefaultsChangedByADesk();
    void serverTakingNoWrites();
    void serverLostInTheMiddleOfABuild_data();
    void serverLostInTheMiddleOfABuild();
    void connectionKilledUnderAStatement_data();
    void connectionKilledUnderAStatement();
    void connectionKilledBetweenTwoClicks();
    void screenEventKilledUnderItsStatement();

private:
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
    QString digest;
};

namespace {
const QString kRefusal = QStringLiteral("您無權限使用此功能,請按確定離開!");
const QString kMenu = QStringLiteral("檔案{開新檔案} 檢視");

// Behind the pooler the desk's server connection is the pooler's to choose.
bool pooled()
{
    return qEnvironmentVariableIsSet("DYNFORM_PG_POOLER_PORT");
}

// Processes stopped as a server stuck on its storage stops, and let go on
// when this goes, whatever happened meanwhile.
class Stopped {
public:
    explicit Stopped(QList<qint64> pids) : m_pids(std::move(pids))
    {
        for (qint64 pid : m_pids)
            ::kill(pid_t(pid), SIGSTOP);
    }
    ~Stopped() { Resume(); }
    void Resume()
    {
        for (qint64 pid : std::exchange(m_pids, {}))
            ::kill(pid_t(pid), SIGCONT);
    }

private:
    QList<qint64> m_pids;
};

qint64 postmasterPid()
{
    QFile pidFile(qEnvironmentVariable("DYNFORM_PG_CLUSTER") + QStringLiteral("/data/postmaster.pid"));
    return pidFile.open(QIODevice::ReadOnly) ? QString::fromLatin1(pidFile.readLine()).trimmed().toLongLong() : 0;
}

QString serverLog()
{
    return qEnvironmentVariable("DYNFORM_PG_CLUSTER") + QStringLiteral("/server.log");
}

// What the server's log gained since it was offset bytes long.
QString logSince(qint64 offset)
{
    QFile log(serverLog());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset))
        return {};
    return QString::fromUtf8(log.readAll());
}

// psql on port: as a person (a hostile desk user with their own login),
// or as the superuser on the pooler's console.
std::unique_ptr<QProcess> psqlOn(const QString& port, const QString& user, const QString& database, const QString& sql)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PGOPTIONS", ""); // the pooler refuses server settings at connect
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QStringLiteral(DYNFORM_PSQL),
                   {"-X", "-q", "-w", "-h", "127.0.0.1", "-p", port, "-U", user, "-d", database, "-c", sql});
    return process;
}

std::unique_ptr<QProcess> pooledPsql(const QString& user, const QString& database, const QString& sql)
{
    return psqlOn(qEnvironmentVariable("DYNFORM_PG_POOLER_PORT"), user, database, sql);
}

// As the person at the desk reaches the server with psql and their own
// password: through the pooler when there is one.
bool asDeskRole(const QString& sql)
{
    qputenv("PGPASSWORD", "s3cret-pw");
    const auto forget = qScopeGuard([] { qunsetenv("PGPASSWORD"); });
    const auto process = pooled() ? pooledPsql("JOHN", "menu1", sql)
                                  : psqlOn(qEnvironmentVariable("DYNFORM_PG_PORT"), "JOHN", "menu1", sql);
    return process->waitForFinished(30000) && process->exitCode() == 0;
}

bool poolerConsole(const QString& command)
{
    const auto process = pooledPsql("postgres", "pgbouncer", command);
    return process->waitForFinished(10000) && process->exitCode() == 0;
}

// Connections opened from now on, the pooler's to the server too, carry the
// person's role defaults as they are now.
bool connectAfresh()
{
    TDataSession::Default().Release();
    return !pooled() || poolerConsole("reconnect menu1");
}

// Takes back a default the test gave JOHN's role, and lets the pooled
// server connections that carry it go.
bool resetRoleDefault(const QString& setting)
{
    TablesFixture::AskServer(QStringLiteral("alter role \"JOHN\" reset %1").arg(setting));
    return !pooled() || poolerConsole("reconnect menu1");
}
} // namespace

void TestServerFaults::initTestCase()
{
    QVERIFY2(TablesFixture::OnPostgres(), "this suite takes a database server away: run it as NAME.postgres");
    tables = std::make_unique<TablesFixture>();
    tables->SetPassword("JOHN", "s3cret-pw");
}

void TestServerFaults::init()
{
    TDataSession::Default().Release(); // each case counts connections of its own
    tables->SetTables("F,檔案,,1\nF_NEW,開新檔案,FNEW,2\nV,檢視,PVIEW,3\n", "JOHN,FNEW,WRITE\nJOHN,PVIEW,READ\n");
    digest = tables->Digest();
    CurrentUser.clear();
    CurrentPermission.clear();
    QVERIFY(StartSignIn(app));
    TypeCredentials("john", "s3cret-pw");
}

void TestServerFaults::cleanup()
{
    // Whatever happened, the next case and the next suite find the server up.
    TablesFixture::StartServer();
    app.reset();
    // The application only ever read.
    QCOMPARE(tables->Digest(), digest);
}

void TestServerFaults::serverStoppedWhileTheMainFormIsOpen()
{
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] {
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu);
        QAction* entry = MainFormEntry(QStringLiteral("F_NEW"));
        QVERIFY(entry);

        // The permission lookup fails: the refusal, no screen, no error report.
        TablesFixture::StopServer();
        PressEntry(entry);
        QCOMPARE(boxes.Texts(), QStringList{kRefusal});
        QCOMPARE(boxes.boxes.first().icon, QMessageBox::NoIcon);
        QVERIFY(OpenScreens<TFNEW>().isEmpty());
        QVERIFY(CurrentPermission.isEmpty());
        QVERIFY(Form1 && Form1->isVisible());
        // A rebuild now fails quietly and leaves an empty bar.
        QVERIFY(!Form1->BuildMenu());
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), QString());

        // Once the server is back the same form reaches it again: its
        // queries let go of the dead connection and open a new one.
        TablesFixture::StartServer();
        QVERIFY(Form1->BuildMenu());
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu);
        entry = MainFormEntry(QStringLiteral("F_NEW"));
        QVERIFY(entry);
        PressEntry(entry);
        QCOMPARE(boxes.Texts(), QStringList{kRefusal});
        QCOMPARE(CurrentPermission, QString("WRITE"));
        const QList<TFNEW*> screens = OpenScreens<TFNEW>();
        QCOMPARE(screens.size(), 1);
        screens.first()->Close();
    }));

    // Signing in again builds the menu afresh.
    QTRY_VERIFY(Form1.isNull());
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    QCOMPARE(boxes.boxes.size(), 1);
}

void TestServerFaults::serverUnreachableAtSignIn()
{
    // The server keeps the credentials: without it nobody can sign in.
    TablesFixture::StopServer();
    MessageBoxRecorder boxes;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!SignIn([] {}));
    qInfo("sign-in with the server down took %lld ms", static_cast<long long>(clock.elapsed()));
    // Reported once, by the default error report; no main form.
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QVERIFY(Form1.isNull());
    QVERIFY(CurrentUser.isEmpty());
    qInfo("the report said: %s", qPrintable(boxes.boxes.first().text));

    TablesFixture::StartServer();
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    QCOMPARE(boxes.boxes.size(), 1);
}

void TestServerFaults::firstClickAfterARestart()
{
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] {
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu);
        // The desk still holds the connection of its build when the server
        // restarts under it; the first click finds it gone.
        QCOMPARE(TDataSession::Default().OpenConnections(), 1);
        TablesFixture::StopServer();
        TablesFixture::StartServer();
        PressEntry(MainFormEntry(QStringLiteral("F_NEW")));
        QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
        QCOMPARE(CurrentPermission, QString("WRITE"));
        const QList<TFNEW*> screens = OpenScreens<TFNEW>();
        QCOMPARE(screens.size(), 1);
        screens.first()->Close();
    }));
}

void TestServerFaults::refusedStatementKeepsItsConnection()
{
    TQuery query(DataSourceConnection());
    auto backend = [&] {
        query.SetSQL(QStringLiteral("select pg_backend_pid() as pid"));
        query.Open();
        return query.FieldByName(QStringLiteral("pid")).AsString();
    };
    const QString before = backend();
    const int held = TablesFixture::ServerConnections();
    // Refusals of several kinds: a bad statement, a missing table, no right.
    for (const char* refused : {"select 1/0", "select * from no_such_table", "select * from dynform_auth.credentials"}) {
        query.SetSQL(QString::fromLatin1(refused));
        try {
            query.Open();
            QFAIL(refused);
        } catch (const EDataError& e) {
            QVERIFY2(e.What() == EDataError::Kind::Refused, qPrintable(e.SqlState() + u' ' + e.Message()));
        }
        QCOMPARE(TDataSession::Default().OpenConnections(), 1);
    }
    QCOMPARE(TablesFixture::ServerConnections(), held);
    if (!pooled())
        QCOMPARE(backend(), before);
    // Inside a snapshot a refusal ends its transaction, and the next
    // statement reads again on the same connection.
    {
        const TDataSession::Snapshot reading;
        query.SetSQL(QStringLiteral("select 1/0"));
        QVERIFY_THROWS_EXCEPTION(EDataError, query.Open());
        QString permission;
        QVERIFY(ReadPermission(query, "JOHN", "FNEW", permission));
        QCOMPARE(permission, QString("WRITE"));
    }
    if (!pooled())
        QCOMPARE(backend(), before);
}

void TestServerFaults::signInOpensOneConnectionAndLogsNoError()
{
    if (pooled())
        QSKIP("behind the pooler the server connections are the pooler's");
    QCOMPARE(TablesFixture::AskServer("alter system set log_connections = on"), QString());
    TablesFixture::AskServer("select pg_reload_conf()");
    auto restore = qScopeGuard([] {
        TablesFixture::AskServer("alter system reset log_connections");
        TablesFixture::AskServer("select pg_reload_conf()");
    });
    QTest::qWait(500); // the postmaster reads its configuration again
    TDataSession::Default().Release();
    // Nor does the server compile a plan for it: a statement priced past the
    // point where it would (a scan the functions keep away from) costs every
    // sign-in tens of milliseconds of the server's time.
    TablesFixture::AskServer("create extension if not exists pg_stat_statements");
    auto dropStatistics = qScopeGuard([] { TablesFixture::AskServer("drop extension pg_stat_statements"); });
    TablesFixture::AskServer("select pg_stat_statements_reset()");
    const qint64 offset = QFileInfo(serverLog()).size();
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    const QString logged = logSince(offset);
    QCOMPARE(logged.count(QStringLiteral("connection authorized: user=JOHN ")), 1);
    QVERIFY2(!logged.contains(QStringLiteral("ERROR:")), qPrintable(logged));
    QVERIFY(TablesFixture::AskServer("select count(*) from pg_stat_statements where query like '%signed_in%'").toInt() > 0);
    const QString compiled = TablesFixture::AskServer(
        "select string_agg(query, ' | ') from pg_stat_statements where jit_functions > 0");
    QVERIFY2(compiled.isEmpty(), qPrintable(compiled));
}

namespace {
// The settings file of the desk, holding text; gone when the result goes.
std::shared_ptr<void> writeSettingsFile(const QByteArray& text)
{
    const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/dynform/dynform.conf");
    QDir().mkpath(QFileInfo(path).path());
    QFile::setPermissions(QFileInfo(path).path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        file.write(text);
    }
    return std::shared_ptr<void>(nullptr, [path](void*) { QFile::remove(path); });
}
} // namespace

void TestServerFaults::stoppedBackendDuringAStatement_data()
{
    QTest::addColumn<QByteArray>("settingsFile"); // empty: the session configured in code, 2 s
    QTest::addColumn<int>("deadline");
    QTest::newRow("2 s") << QByteArray() << 2;
    // 0 once meant no limit: the click waited for the stopped backend for ever.
    QTest::newRow("0 in the settings file") << QByteArray("[data]\nstatementTimeout=0\n") << 1;
}

void TestServerFaults::stoppedBackendDuringAStatement()
{
    QFETCH(QByteArray, settingsFile);
    QFETCH(int, deadline);
    std::shared_ptr<void> written;
    if (settingsFile.isEmpty()) {
        TDataSession::Settings settings;
        settings.statementTimeout = 2;
        TDataSession::Default().Configure(settings);
    } else {
        written = writeSettingsFile(settingsFile);
        TDataSession::Default().Configure(TDataSession::Settings::Stored());
    }
    auto restore = qScopeGuard([] { TDataSession::Default().Configure(TDataSession::Settings()); });
    QCOMPARE(TDataSession::Default().Configuration().statementTimeout, deadline);
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] {
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu);
        // The desk's backend stops (behind the pooler every server
        // connection of the role), as a server stuck on its storage does.
        Stopped backends(TablesFixture::DeskBackends());
        int ticks = 0;
        QTimer heartbeat;
        heartbeat.setInterval(50);
        connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
        heartbeat.start();

        TQuery query(DataSourceConnection());
        query.SetSQL(TablesSql(kPermissionSql, query));
        query.SetParameters({"JOHN", "FNEW"});
        QElapsedTimer clock;
        clock.start();
        try {
            query.Open();
            QFAIL("a stopped backend answered");
        } catch (const EDataError& e) {
            const qint64 waited = clock.elapsed();
            qInfo("stopped backend: reported after %lld ms, %d heartbeats meanwhile", qint64(waited), ticks);
            QVERIFY(e.What() == EDataError::Kind::TimedOut);
            QVERIFY2(e.Message().startsWith(QStringLiteral("資料來源 menu1 在 %1 秒內沒有完成查詢").arg(deadline)),
                     qPrintable(e.Message()));
            QVERIFY2(waited < deadline * 1000 + 2000 + 1000, qPrintable(QString::number(waited)));
        }
        // The window went on: the timer of the GUI thread fired meanwhile.
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
        QCOMPARE(TDataSession::Default().OpenConnections(), 0);

        // The next statement opens a fresh connection: on a new backend at
        // once; behind the pooler once its server connections go on.
        if (pooled())
            backends.Resume();
        QString permission;
        QVERIFY(ReadPermission(query, "JOHN", "PVIEW", permission));
        QCOMPARE(permission, QString("READ"));
        backends.Resume();
        PressEntry(MainFormEntry(QStringLiteral("F_NEW")));
        QCOMPARE(CurrentPermission, QString("WRITE"));
        for (TFNEW* screen : OpenScreens<TFNEW>())
            screen->Close();
    }));
    QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
}

void TestServerFaults::adminAgainstAStoppedServer_data()
{
    QTest::addColumn<QByteArray>("timeouts"); // the [data] lines of the settings file
    QTest::addColumn<int>("deadline");        // seconds each wait may take, as the desk counts them
    QTest::addColumn<int>("raised");          // lines saying a timeout was taken as its least
    QTest::newRow("2 s each") << QByteArray("loginTimeout=2\nstatementTimeout=2\n") << 2 << 0;
    // 0 once meant no limit, and the command never ended.
    QTest::newRow("0: the least") << QByteArray("loginTimeout=0\nstatementTimeout=0\n") << 1 << 2;
    QTest::newRow("below 0: the least") << QByteArray("loginTimeout=2\nstatementTimeout=-5\n") << 2 << 1;
}

void TestServerFaults::adminAgainstAStoppedServer()
{
    QFETCH(QByteArray, timeouts);
    QFETCH(int, deadline);
    QFETCH(int, raised);
    // The timeouts as a desk sets them, in its settings file.
    const std::shared_ptr<void> written = writeSettingsFile("[data]\n" + timeouts);

    // Nothing of the server answers: neither a connection's backend nor
    // the postmaster that would start a new one.
    QList<qint64> pids = TablesFixture::DeskBackends();
    pids << postmasterPid();
    Stopped server(pids);
    QElapsedTimer clock;
    clock.start();
    const AdminRun run = RunAdmin({"menu", "JOHN"});
    const qint64 waited = clock.elapsed();
    server.Resume();
    const QString said = QString::fromUtf8(run.err);
    qInfo("dynform-admin menu on a stopped server: exit %d after %lld ms: %s", run.exitCode, qint64(waited),
          qPrintable(said.simplified()));
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(said.contains(QStringLiteral("沒有回應")) || said.contains(QStringLiteral("沒有完成查詢")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("%1 秒內").arg(deadline)), qPrintable(said));
    QCOMPARE(said.count(QStringLiteral("is below its least; 1 is used")), raised);
    QVERIFY2(waited < deadline * 1000 + 2000 + 3000, qPrintable(QString::number(waited)));
}

void TestServerFaults::hostileClientsBehindThePooler()
{
    if (!pooled())
        QSKIP("the shared pool is the pooler's");
    // Sessions of a person leave search_path on every server connection of
    // their pool (two and one in reserve); the pooler undoes it before the
    // next session gets one. Each says it got in, as a desk does: through
    // the pooler, logins of one person that nothing shows to have succeeded
    // count toward the hold.
    qputenv("PGPASSWORD", "s3cret-pw");
    const auto forget = qScopeGuard([] { qunsetenv("PGPASSWORD"); });
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(pooledPsql("JOHN", "menu1",
                                     "select dynform_auth.signed_in(); set search_path = pg_catalog; "
                                     "select pg_sleep(2)"));
        QTest::qWait(300);
    }
    for (const auto& client : clients) {
        QVERIFY(client->waitForFinished(30000));
        QVERIFY2(client->exitCode() == 0, client->readAll().constData());
    }
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));

    // Ten sessions of another person lift their statement_timeout and sleep
    // on every server connection their own pool may take, a few of the
    // database's: JOHN's desk signs in meanwhile, and the pooler's own
    // limits, shortened here, end the sleepers.
    QVERIFY(poolerConsole("set query_timeout = 5"));
    QVERIFY(poolerConsole("set query_wait_timeout = 3"));
    auto restore = qScopeGuard([] {
        poolerConsole("set query_timeout = 40");
        poolerConsole("set query_wait_timeout = 10");
    });
    clients.clear();
    tables->SetPassword("MARY", "s3cret-pw");
    for (int i = 0; i < 10; ++i)
        clients.push_back(pooledPsql("MARY", "menu1",
                                     "select dynform_auth.signed_in(); set statement_timeout = 0; select pg_sleep(600)"));
    QTest::qWait(1000);
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY(Form1.isNull());
    const bool built = SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); });
    qInfo("sign-in beside ten sleepers of another person: %s after %lld ms%s", built ? "built" : "refused",
          qint64(clock.elapsed()), qPrintable(boxes.Texts().join(u' ').simplified().prepend(u' ')));
    QVERIFY(built);
    QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
    int ended = 0;
    for (const auto& client : clients)
        ended += client->state() == QProcess::NotRunning;
    qInfo("%d of the sleepers ended (cancelled by the pooler)", ended);
    boxes.boxes.clear();
    QTRY_VERIFY(Form1.isNull());
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
}

void TestServerFaults::roleDefaultsChangedByADesk()
{
    // A role may change its own defaults: a person at the desk with psql
    // points every later connection of theirs (the pooler's too) away from
    // the tables. The program's statements name their schema.
    QVERIFY(asDeskRole("alter role \"JOHN\" set search_path = pg_catalog"));
    auto restore = qScopeGuard([] { resetRoleDefault("search_path"); });
    // Connections opened from now on carry it.
    QVERIFY(connectAfresh());
    const QString roleDefaults = TablesFixture::AskServer(
        "select array_to_string(setconfig, ' ') from pg_db_role_setting s join pg_roles r "
        "on r.oid = s.setrole where r.rolname = 'JOHN' and s.setdatabase = 0");
    QVERIFY2(roleDefaults.contains(QStringLiteral("search_path=pg_catalog")), qPrintable(roleDefaults));
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] {
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu);
        PressEntry(MainFormEntry(QStringLiteral("F_NEW")));
        QCOMPARE(CurrentPermission, QString("WRITE"));
        for (TFNEW* screen : OpenScreens<TFNEW>())
            screen->Close();
    }));
    QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
}

void TestServerFaults::serverTakingNoWrites()
{
    // What a desk meets on a node that is a standby, or a new primary not
    // yet taking writes: every write refused as read-only (25006). The
    // sign-in and the menu only read; a launch records its start, a write,
    // so no screen opens until the node takes writes, and the password is
    // never said to be wrong.
    QVERIFY(TablesFixture::AskServer("alter role \"JOHN\" set default_transaction_read_only = on").isEmpty());
    auto restore = qScopeGuard([] { resetRoleDefault("default_transaction_read_only"); });
    QVERIFY(connectAfresh());
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] {
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu);
        PressEntry(MainFormEntry(QStringLiteral("F_NEW")));
        QVERIFY(OpenScreens<TFNEW>().isEmpty());
        // Once the node takes writes, the next click opens it.
        QVERIFY(resetRoleDefault("default_transaction_read_only"));
        TDataSession::Default().Release();
        PressEntry(MainFormEntry(QStringLiteral("F_NEW")));
        QCOMPARE(OpenScreens<TFNEW>().size(), 1);
        for (TFNEW* screen : OpenScreens<TFNEW>())
            screen->Close();
    }));
    restore.dismiss();
    QVERIFY2(!boxes.Texts().join(u'\n').contains(QStringLiteral("密碼")), qPrintable(boxes.Texts().join(u'\n')));
}

void TestServerFaults::serverLostInTheMiddleOfABuild_data()
{
    QTest::addColumn<bool>("comesBack");
    QTest::newRow("restarted") << true;
    QTest::newRow("gone") << false;
}

void TestServerFaults::serverLostInTheMiddleOfABuild()
{
    QFETCH(bool, comesBack);
    // The rows are read; the server goes as the caption of F is looked up.
    const QString captionLookup = TablesSql(kTreeNameSql, TDataSession::Default().EngineOf(DataSourceConnection()));
    bool lost = false;
    TQuery::SetTrace([&](const QString& sql, const QVariantList&) {
        if (lost || sql != captionLookup)
            return;
        lost = true;
        TablesFixture::StopServer();
        if (comesBack)
            TablesFixture::StartServer();
    });
    auto untrace = qScopeGuard([] { TQuery::SetTrace({}); });
    MessageBoxRecorder boxes;
    const bool signedIn = SignIn([&] {
        // Restarted: the build was read again, whole, and nothing is said.
        // Gone: the reading again found no server either; the build says
        // once that it was cut short (its first row needed the caption).
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), comesBack ? kMenu : QString());
    });
    QVERIFY(lost);
    QVERIFY(signedIn);
    if (comesBack) {
        QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
    } else {
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
        qInfo("the report said: %s", qPrintable(boxes.boxes.first().text));
    }
    // The next sign-in, with the server up, builds the whole menu.
    TQuery::SetTrace({});
    TablesFixture::StartServer();
    boxes.boxes.clear();
    QTRY_VERIFY(Form1.isNull());
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
}

namespace {
// A statement that counts its runs on the server, then ends its own
// connection under itself: every run of it breaks its connection.
constexpr char kCountedAndKilled[] = "select nextval('public.statement_runs') as run, "
                                     "pg_terminate_backend(pg_backend_pid()) as ended";

int statementRuns()
{
    return TablesFixture::AskServer("select case when is_called then last_value else 0 end from public.statement_runs")
        .toInt();
}

// The events of kind for funcId the server recorded since at.
int eventsSince(const QString& at, const char* kind, const char* funcId)
{
    return TablesFixture::AskServer(QStringLiteral("select count(*) from dynform_audit.events where at >= '%1' and "
                                                   "kind = '%2' and function_id = '%3'")
                                        .arg(at, QLatin1String(kind), QLatin1String(funcId)))
        .toInt();
}
} // namespace

void TestServerFaults::connectionKilledUnderAStatement_data()
{
    QTest::addColumn<int>("repeat");    // RetryPolicy::Repeat
    QTest::addColumn<bool>("kept");     // the connection was used before, and kept
    QTest::addColumn<QString>("around"); // "", "snapshot" (its second statement), "reading" (Retrying)
    QTest::addColumn<int>("runs");
    using RetryPolicy::Repeat;
    QTest::newRow("kept, the first statement on it") << int(Repeat::WhenFoundGone) << true << "" << 2;
    QTest::newRow("fresh") << int(Repeat::WhenFoundGone) << false << "" << 1;
    QTest::newRow("never repeated, kept") << int(Repeat::Never) << true << "" << 1;
    QTest::newRow("keyed, fresh") << int(Repeat::Keyed) << false << "" << 2;
    QTest::newRow("keyed, mid snapshot") << int(Repeat::Keyed) << true << "snapshot" << 1;
    QTest::newRow("a whole reading, read again") << int(Repeat::Keyed) << false << "reading" << 2;
}

void TestServerFaults::connectionKilledUnderAStatement()
{
    QFETCH(int, repeat);
    QFETCH(bool, kept);
    QFETCH(QString, around);
    QFETCH(int, runs);
    QCOMPARE(TablesFixture::AskServer("create sequence if not exists public.statement_runs; "
                                      "grant usage on sequence public.statement_runs to public; "
                                      "alter sequence public.statement_runs restart"),
             QString());
    QVERIFY(SignIn([&] {
        TDataSession& session = TDataSession::Default();
        TQuery query(DataSourceConnection());
        auto once = [&](const char* sql) {
            query.SetSQL(QString::fromLatin1(sql));
            query.Open();
        };
        if (!kept)
            session.Release();
        query.SetRepeat(RetryPolicy::Repeat(repeat));
        try {
            if (around == u"snapshot") {
                const TDataSession::Snapshot reading;
                once("select 1");
                once(kCountedAndKilled);
            } else if (around == u"reading") {
                session.Retrying([&] {
                    once("select 1");
                    once(kCountedAndKilled);
                });
            } else {
                once(kCountedAndKilled);
            }
            QFAIL("a statement that ends its own connection succeeded");
        } catch (const EDataError& e) {
            QVERIFY2(e.What() == EDataError::Kind::ConnectionLost, qPrintable(e.SqlState() + u' ' + e.Message()));
        }
        QCOMPARE(statementRuns(), runs);
        // The next statement has a fresh connection, as ever.
        QString permission;
        QVERIFY(ReadPermission(query, "JOHN", "FNEW", permission));
    }));
}

void TestServerFaults::connectionKilledBetweenTwoClicks()
{
    const QString since = TablesFixture::AskServer("select clock_timestamp()");
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] {
        QCOMPARE(TDataSession::Default().OpenConnections(), 1);
        // The desk's backend ends between its build and the click (behind
        // the pooler, the pooler's server connections of the role).
        for (const qint64 pid : TablesFixture::DeskBackends())
            TablesFixture::AskServer(QStringLiteral("select pg_terminate_backend(%1)").arg(pid));
        PressEntry(MainFormEntry(QStringLiteral("F_NEW")));
        QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
        QCOMPARE(CurrentPermission, QString("WRITE"));
        const QList<TFNEW*> screens = OpenScreens<TFNEW>();
        QCOMPARE(screens.size(), 1);
        screens.first()->Close();
    }));
    // The start went once more on a fresh connection, and is recorded once.
    QCOMPARE(eventsSince(since, "function_started", "FNEW"), 1);
}

void TestServerFaults::screenEventKilledUnderItsStatement()
{
    const QString since = TablesFixture::AskServer("select clock_timestamp()");
    const QString port = qEnvironmentVariable("DYNFORM_PG_PORT");
    QVERIFY(SignIn([&] {
        // What a screen opened from the form records through.
        TrailRecorder& trail = Form1->Desk().lock()->Trail();
        QVERIFY(trail.RecordScreenEvent(QStringLiteral("FNEW"), QStringLiteral("before")));
        // The trail is locked: the event's statement waits on the server,
        // and its connection is ended under it.
        const auto locker = psqlOn(port, "postgres", "menu1",
                                   "begin; lock table dynform_audit.events; select pg_sleep(4); commit;");
        QTest::qWait(500);
        const auto killer = psqlOn(port, "postgres", "menu1",
                                   "select pg_sleep(1.5); select pg_terminate_backend(pid) from pg_stat_activity "
                                   "where wait_event_type = 'Lock' and query like '%record_screen_event%'");
        QVERIFY(!trail.RecordScreenEvent(QStringLiteral("FNEW"), QStringLiteral("killed")));
        // Either may have ended while the desk waited (its window's events ran).
        for (QProcess* psql : {killer.get(), locker.get()})
            QVERIFY(psql->state() == QProcess::NotRunning || psql->waitForFinished(10000));
        QVERIFY2(killer->readAll().contains(" t\n"), "the event's backend was not ended under it");
        QVERIFY(trail.RecordScreenEvent(QStringLiteral("FNEW"), QStringLiteral("after")));
    }));
    // The event killed under its statement was not run a second time: had
    // it been, it would have waited for the lock and been recorded.
    QCOMPARE(TablesFixture::AskServer(QStringLiteral("select string_agg(detail, ',' order by id) from "
                                                     "dynform_audit.events where at >= '%1' and kind = 'screen_event'")
                                          .arg(since)),
             QStringLiteral("before,after"));
}

QTEST_MAIN(TestServerFaults)
#include "test_serverfaults.moc"
