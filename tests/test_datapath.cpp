// The data path under the query component: values of any length read whole
// through the bound row arrays, one shared connection that is let go when
// idle, and the timeouts that keep a silent server or a locked table from
// freezing a sign-in.
#include "Menu_.h"
#include "credentials.h"
#include "datasession.h"
#include "fixture.h"
#include "functiontables.h"
#include "menudump.h"
#include "messageboxes.h"
#include "query.h"
#include "signin.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <latch>
#include <thread>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class TestDataPath : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void valuesOfAnyLengthAcrossRowBlocks();
    void oneConnectionWhileWorkingNoneWhenIdle();
    void sessionsOfTheirOwn();
    void sessionsConnectingAtOnce();
    void silentServerAtSignIn();
    void lockedTableAtSignIn();
    void noDriverLogKeepsWhatWasSent();

private:
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
};

// Every setlocale of the process, the drivers' included, passes through
// here on its way to the C library's: how many run at once, at most.
namespace {
struct {
    std::atomic<int> calls{0}, running{0}, most{0};
    std::atomic<int> holdMs{0};
} localeWatch;
} // namespace

extern "C" char* setlocale(int category, const char* locale)
{
    using Setlocale = char* (*)(int, const char*);
    static const auto real = reinterpret_cast<Setlocale>(dlsym(RTLD_NEXT, "setlocale"));
    ++localeWatch.calls;
    const int now = ++localeWatch.running;
    for (int most = localeWatch.most; now > most && !localeWatch.most.compare_exchange_weak(most, now);) {
    }
    if (const int hold = localeWatch.holdMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    char* const name = real(category, locale);
    --localeWatch.running;
    return name;
}

namespace {
const QString kTree = QStringLiteral("F,檔案,,1\nF_NEW,開新檔案,FNEW,2\nV,檢視,PVIEW,3\n");
const QString kRights = QStringLiteral("JOHN,FNEW,WRITE\nJOHN,PVIEW,READ\n");
const QString kMenu = QStringLiteral("檔案{開新檔案} 檢視");

TDataSession& session()
{
    return TDataSession::Default();
}

// Connections the server holds for the role when this program holds none
// (a pooler beside the test cluster keeps some of its own).
int serverBaseline = 0;

// Connections of this program: the server's count where there is a server.
int connectionsHeld()
{
    return TablesFixture::OnPostgres() ? TablesFixture::ServerConnections() - serverBaseline
                                       : session().OpenConnections();
}

// A loopback port that accepts connections (the kernel completes them) and
// never says a word, as a hung server or a black-holing firewall does.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(m_fd, 16) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

void writeFile(const QString& path, const QString& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}
} // namespace

void TestDataPath::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    // The silent server's own run must not reach menu1 before its data source
    // is swapped in (see silentServerAtSignIn); its sign-in stops at the
    // password check, so it needs no password.
    if (!qEnvironmentVariableIsSet("DYNFORM_SILENT_INI"))
        tables->SetPassword("JOHN", "s3cret-pw");
}

void TestDataPath::init()
{
    tables->SetTables(kTree, kRights);
    session().Release();
    session().Configure(TDataSession::Settings());
    if (TablesFixture::OnPostgres())
        serverBaseline = TablesFixture::ServerConnections();
    CurrentUser.clear();
    QVERIFY(StartSignIn(app));
}

void TestDataPath::cleanup()
{
    app.reset();
    session().Release();
    session().Configure(TDataSession::Settings());
}

void TestDataPath::valuesOfAnyLengthAcrossRowBlocks()
{
    // 300 rows: more than one block of the row array. Long values sit at the
    // first row, around the block's edge and at the end, so that each is read
    // whole from the middle of a fetched block; others are empty or short.
    QMap<int, QString> longValues{{0, QString(1000, u'長')},
                                  {127, QString(5000, 'a')},
                                  {128, QString(100000, u'字')},
                                  {129, QString(257, 'b')},
                                  {299, QString(256, 'c')}};
    QString tree;
    QStringList expected;
    for (int i = 0; i < 300; ++i) {
        const QString caption = longValues.value(i, i % 7 == 0 ? QString() : QStringLiteral("c%1").arg(i));
        tree += QStringLiteral("R%1,%2,F%1,%1\n").arg(i).arg(caption);
        expected << QStringLiteral("R%1=%2").arg(i).arg(caption);
    }
    tables->SetTables(tree, "");
    TQuery query(DataSourceConnection());
    query.SetSQL("select tree_id, tree_name from \"tree.txt\" order by seq");
    query.Open();
    QStringList got;
    for (query.First(); !query.Eof(); query.Next())
        got << query.FieldByName("tree_id").AsString() + u'=' + query.FieldByName("tree_name").AsString();
    QCOMPARE(got.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(got[i] == expected[i], qPrintable(QStringLiteral("row %1: %2 characters, expected %3")
                                                       .arg(i)
                                                       .arg(got[i].size())
                                                       .arg(expected[i].size())));
}

void TestDataPath::oneConnectionWhileWorkingNoneWhenIdle()
{
    TDataSession::Settings settings;
    settings.idleRelease = 1;
    session().Configure(settings);
    TypeCredentials("john", "s3cret-pw");
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] {
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu);
        // Both queries of the main form, the menu's and the lookups', on one
        // (the text tables' is already gone: the program waits for the user).
        QCOMPARE(session().OpenConnections(), TablesFixture::BySource(0, 1));
        QCOMPARE(connectionsHeld(), TablesFixture::BySource(0, 1));
        // Idle: let go, on the server too.
        QTRY_COMPARE_WITH_TIMEOUT(session().OpenConnections(), 0, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(connectionsHeld(), 0, 5000);
        // The next statement opens it again, unseen by the user.
        Form1->OpenFunction("FNEW", nullptr);
        QCOMPARE(CurrentPermission, QString("WRITE"));
        // Outside an action nothing holds the text tables.
        QCOMPARE(session().OpenConnections(), TablesFixture::BySource(0, 1));
        QCOMPARE(connectionsHeld(), TablesFixture::BySource(0, 1));
    }));
    QVERIFY(boxes.boxes.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(connectionsHeld(), 0, 5000);
}

void TestDataPath::sessionsOfTheirOwn()
{
    // As a load tester simulating desks in one process does: each session
    // holds its own connection, apart from the program's.
    TQuery shared(DataSourceConnection());
    shared.SetSQL("select permission from \"userfunc.txt\" where func_id = ?");
    shared.SetParameters({"PVIEW"});
    shared.Open();
    {
        TDataSession desk;
        TQuery own(DataSourceConnection(), &desk);
        own.SetSQL(shared.SQL());
        own.SetParameters({"FNEW"});
        own.Open();
        QCOMPARE(own.FieldByName("permission").AsString(), QString("WRITE"));
        QCOMPARE(shared.FieldByName("permission").AsString(), QString("READ"));
        if (TablesFixture::OnPostgres()) {
            QCOMPARE(desk.OpenConnections(), 1);
            QCOMPARE(session().OpenConnections(), 1);
            QCOMPARE(connectionsHeld(), 2);
        }
    }
    if (TablesFixture::OnPostgres())
        QTRY_COMPARE_WITH_TIMEOUT(connectionsHeld(), 1, 5000);
}

void TestDataPath::sessionsConnectingAtOnce()
{
    // Desks simulated in one process connect at the same moment. The
    // PostgreSQL driver sets the process's locale while connecting, and two
    // setlocale calls at once free each other's locale name: the watch above
    // counts how many run at the same time and holds each a moment so that
    // an overlap cannot slip by.
    constexpr int kDesks = 12;
    constexpr int kRounds = 3;
    localeWatch.holdMs = 2;
    localeWatch.calls = 0;
    localeWatch.most = 0;
    std::atomic<int> answered{0};
    std::vector<QString> failures(kDesks);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> desks;
        std::latch ready(kDesks);
        for (int d = 0; d < kDesks; ++d)
            desks.emplace_back([&, d] {
                ready.arrive_and_wait();
                try {
                    TDataSession desk;
                    TQuery query(DataSourceConnection(), &desk);
                    query.SetSQL("select permission from \"userfunc.txt\" where func_id = ?");
                    query.SetParameters({"FNEW"});
                    query.Open();
                    if (query.FieldByName("permission").AsString() == u"WRITE")
                        ++answered;
                } catch (const Exception& e) {
                    failures[d] = e.Message();
                }
            });
        for (std::thread& desk : desks)
            desk.join();
        for (const QString& failure : failures)
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    localeWatch.holdMs = 0;
    QCOMPARE(answered.load(), kDesks * kRounds);
    if (TablesFixture::OnPostgres())
        QVERIFY(localeWatch.calls >= kDesks * kRounds); // the watch saw the driver's calls
    QCOMPARE(localeWatch.most.load(), localeWatch.calls > 0 ? 1 : 0);
}

void TestDataPath::silentServerAtSignIn()
{
    if (TablesFixture::OnPostgres())
        QSKIP("the silent server has a data source of its own: one run is enough");
    // The driver manager reads which driver serves a DSN once per process,
    // so the silent server's data source is tried in a run of its own.
    if (!qEnvironmentVariableIsSet("DYNFORM_SILENT_INI")) {
        SilentListener silent;
        QVERIFY(silent.Port() > 0);
        QTemporaryDir dir;
        writeFile(dir.filePath("odbc.ini"),
                  QStringLiteral("[menu1]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=%1\n"
                                 "Database=menu1\nSSLMode=disable\n")
                      .arg(silent.Port()));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DYNFORM_SILENT_INI", dir.filePath("odbc.ini"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"silentServerAtSignIn"});
        QVERIFY(child.waitForFinished(120000));
        const QString said = QString::fromUtf8(child.readAll());
        for (const QString& line : said.split(u'\n'))
            if (line.startsWith("QINFO") || line.startsWith("FAIL") || line.startsWith("   "))
                qInfo("%s", qPrintable(line));
        QVERIFY2(child.exitCode() == 0, qPrintable(said));
        return;
    }
    qputenv("ODBCINI", qgetenv("DYNFORM_SILENT_INI"));
    // The login timeout as a desk sets it, in the settings file.
    {
        QSettings stored(Credentials::SettingsPath(), QSettings::IniFormat);
        stored.setValue("data/loginTimeout", 2);
    }
    QFile::setPermissions(Credentials::SettingsPath(), QFile::ReadOwner | QFile::WriteOwner);
    session().Configure(TDataSession::Settings::Stored());
    QCOMPARE(session().Configuration().loginTimeout, 2);
    auto forget = qScopeGuard([] { QSettings(Credentials::SettingsPath(), QSettings::IniFormat).remove("data"); });

    // The query alone: the failure comes with the timeout, and within one
    // attempt a second statement fails at once with the same report.
    {
        TDataSession::Attempt attempt;
        TQuery query(DataSourceConnection());
        query.SetSQL("select 1");
        QElapsedTimer clock;
        clock.start();
        QString first;
        try {
            query.Open();
        } catch (const EDataError& e) {
            first = e.Message();
        }
        const qint64 waited = clock.restart();
        qInfo("silent server: reported after %lld ms", static_cast<long long>(waited));
        QVERIFY2(waited >= 1500 && waited < 3000, qPrintable(QString::number(waited) + ": " + first));
        QVERIFY2(first.startsWith(QStringLiteral("無法連線到資料來源 menu1:2 秒內沒有回應。\n")), qPrintable(first));
        QVERIFY2(first.contains("timeout expired"), qPrintable(first)); // the driver's own words follow
        QVERIFY_THROWS_EXCEPTION(EDataError, query.Open());
        QVERIFY(clock.elapsed() < 500);
    }

    // The sign-in: the password cannot be checked against a server that does
    // not answer, so one report after the login timeout and no main form.
    TypeCredentials("john", "s3cret-pw");
    MessageBoxRecorder boxes;
    QElapsedTimer signInClock;
    signInClock.start();
    QVERIFY(!SignIn([] {}));
    const qint64 signInWaited = signInClock.elapsed();
    qInfo("sign-in on the silent server: reported after %lld ms", static_cast<long long>(signInWaited));
    QVERIFY(Form1.isNull());
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QVERIFY2(boxes.boxes.first().text.contains(QStringLiteral("2 秒內沒有回應")), qPrintable(boxes.boxes.first().text));
    // The login timeout and a second at most.
    QVERIFY2(signInWaited < 3000, qPrintable(QString::number(signInWaited)));

    // The administration tool, which reads the same settings file.
    QProcess admin;
    admin.start(QStringLiteral(DYNFORM_ADMIN_BINARY), {"menu", "JOHN"});
    QElapsedTimer clock;
    clock.start();
    QVERIFY(admin.waitForFinished(20000));
    qInfo("dynform-admin menu on the silent server: %lld ms", static_cast<long long>(clock.elapsed()));
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(admin.exitCode() != 0);
    const QString said = QString::fromUtf8(admin.readAllStandardError());
    QCOMPARE(said.count(QStringLiteral("2 秒內沒有回應")), 1);
}

void TestDataPath::lockedTableAtSignIn()
{
    TDataSession::Settings settings;
    settings.statementTimeout = 2;
    session().Configure(settings);
    std::shared_ptr<void> lock = tables->LockTables();
    TypeCredentials("john", "s3cret-pw");
    MessageBoxRecorder boxes;
    QElapsedTimer sinceReport;
    boxes.whileUp = [&](QMessageBox*) { sinceReport.start(); };
    QVERIFY(SignIn([&] { QCOMPARE(Form1->MainMenu1->Items()->Count(), 0); }));
    QCOMPARE(boxes.boxes.size(), 1);
    const QString report = boxes.boxes.first().text;
    QVERIFY2(report.startsWith(QStringLiteral("資料來源 menu1 在 2 秒內沒有完成查詢")), qPrintable(report));
    QVERIFY2(report.section(u'\n', 1).size() > 5, qPrintable(report)); // the driver's text follows
    QVERIFY2(sinceReport.elapsed() < 1000, qPrintable(QString::number(sinceReport.elapsed())));

    // Once the lock is gone, the next sign-in reads the menu.
    lock.reset();
    QTRY_VERIFY(Form1.isNull());
    boxes.boxes.clear();
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    QVERIFY(boxes.boxes.isEmpty());
}

QTEST_MAIN(TestDataPath)
// A DSN that leaves psqlODBC's log on, with the drivers as Debian registers
// them (their logs on too): nothing the desk sends may reach a file in /tmp,
// where every account of the machine reads it.
void TestDataPath::noDriverLogKeepsWhatWasSent()
{
    if (!TablesFixture::OnPostgres())
        QSKIP("the driver that logs is PostgreSQL's");
    // The driver manager reads the DSNs once per process: the loud ones are
    // used by a run of its own.
    if (!qEnvironmentVariableIsSet("DYNFORM_LOUD_INI")) {
        QFile cluster(qEnvironmentVariable("ODBCINI"));
        QVERIFY(cluster.open(QIODevice::ReadOnly));
        QString ini = QString::fromUtf8(cluster.readAll());
        QVERIFY(ini.contains(QStringLiteral("CommLog=0")));
        ini.replace(QStringLiteral("CommLog=0"), QStringLiteral("CommLog=1\nDebug=1"));
        QTemporaryDir dir;
        writeFile(dir.filePath("odbc.ini"), ini);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DYNFORM_LOUD_INI", "1");
        env.insert("ODBCINI", dir.filePath("odbc.ini"));
        env.insert("ODBCSYSINI", "/etc");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"noDriverLogKeepsWhatWasSent"});
        QVERIFY(child.waitForFinished(120000));
        const QString said = QString::fromUtf8(child.readAll());
        QVERIFY2(child.exitCode() == 0, qPrintable(said));
        return;
    }
    const QByteArray probe = "probe-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    {
        TDataSession own;
        TQuery query(DataSourceConnection(), &own);
        query.SetSQL(QStringLiteral("select tree_id from \"tree.txt\" where tree_name = ?"));
        query.SetParameters({QString::fromLatin1(probe)});
        query.Open();
    }
    // CommLog writes psqlodbc_*, Debug mylog_*.
    const QStringList logs{QStringLiteral("psqlodbc_*"), QStringLiteral("mylog_*")};
    for (const QFileInfo& log : QDir(QStringLiteral("/tmp")).entryInfoList(logs, QDir::Files)) {
        QFile file(log.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(probe), qPrintable(log.filePath() + " holds a value the desk sent"));
    }
}

#include "test_datapath.moc"
