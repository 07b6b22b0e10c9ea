// The primary dying under running desks: a standby takes over, and the desks
// follow it with nobody touching them. Runs on the test command's replicated
// cluster (a primary, two standbys and their failover manager on loopback),
// whose primary it kills for real: SIGKILL to its keeper and its server at
// once, as when the machine dies. Each case brings the dead node back as a
// standby afterwards. Twice: the desks' DSN naming the nodes, and naming two
// poolers, each with a router beside it that sends the pooler's server
// connections to the node taking writes (postgres/replicated.sh pooler).
#include "Menu_.h"
#include "Unit3.h"
#include "application.h"
#include "datasession.h"
#include "exceptions.h"
#include "fixture.h"
#include "functiontables.h"
#include "login_.h"
#include "menudump.h"
#include "messageboxes.h"
#include "signin.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

class TestFailover : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void commitsWaitForAStandby();
    void theProbeMayAskAndNothingMore();
    void thePoolerComesInByItsCertificateAlone();
    void acknowledgedPasswordSurvives();
    void nextSignInFindsTheNewPrimary();
    void openMainFormFollowsTheNewPrimary();
    void buildCutShortReportsOnce();

private:
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
};

namespace {
const QString kMenu = QStringLiteral("檔案{開新檔案} 檢視");
// The failover manager's own deadlines on loopback add up to about 20 s
// (postgres/replicated.sh); a shared, busy machine may take longer.
constexpr int kFailoverSeconds = 120;

// postgres/replicated.sh on the suite's cluster; its output, trimmed.
QString replicated(const QStringList& args, int seconds = 60)
{
    QProcess process;
    process.start(QStringLiteral(DYNFORM_REPLICATED_SCRIPT),
                  QStringList{args.first(), qEnvironmentVariable("DYNFORM_PG_REPLICATED")} + args.mid(1));
    const bool finished = process.waitForFinished(seconds * 1000);
    if (!finished)
        process.kill();
    const QString err = QString::fromUtf8(process.readAllStandardError());
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        QTest::qFail(qPrintable(QStringLiteral("replicated.sh %1: %2").arg(args.join(u' '), err)), __FILE__, __LINE__);
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Kills the primary; returns once another node takes writes, with the
// seconds that took.
double killPrimaryAndWait()
{
    const QString old = replicated({QStringLiteral("kill-primary")});
    QElapsedTimer clock;
    clock.start();
    const QString now = replicated({QStringLiteral("wait-primary"), QString::number(kFailoverSeconds), old},
                                   kFailoverSeconds + 10);
    const double seconds = clock.elapsed() / 1000.0;
    qInfo("primary on port %s killed; port %s takes writes %.1f s later", qPrintable(old), qPrintable(now), seconds);
    return seconds;
}

// Whether password signs JOHN in, asked as a desk asks once its fresh
// connection reaches the new primary (the DSN's own way there: the nodes,
// or the poolers and their routers); false when none does in time.
bool verifiesAfterFailover(const QString& password)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kFailoverSeconds * 1000) {
        try {
            const bool verified = TablesFixture::Verifies(QStringLiteral("JOHN"), password);
            qInfo("a desk reaches the new primary %.1f s after it took writes", clock.elapsed() / 1000.0);
            return verified;
        } catch (const Exception&) {
            QTest::qWait(250);
        }
    }
    return false;
}

// One statement on the primary as role in database; its output, with its
// error output when withErrors.
QString psqlAs(const QString& role, const QString& database, const QString& sql, bool withErrors = false,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (withErrors)
        process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(DYNFORM_PSQL),
                  {QStringLiteral("-X"), QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-h"),
                   qEnvironmentVariable("DYNFORM_PG_HOST"), QStringLiteral("-p"), qEnvironmentVariable("DYNFORM_PG_PORT"),
                   QStringLiteral("-U"), role, QStringLiteral("-d"), database, QStringLiteral("-c"), sql});
    if (!process.waitForFinished(30000))
        process.kill();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString psqlOnPrimary(const QString& sql)
{
    return psqlAs(QStringLiteral("postgres"), QStringLiteral("menu1"), sql);
}
} // namespace

void TestFailover::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DYNFORM_PG_REPLICATED"),
             "this suite kills the primary of a replicated cluster: run it as NAME.replicated");
    tables = std::make_unique<TablesFixture>();
}

void TestFailover::init()
{
    tables->SetTables("F,檔案,,1\nF_NEW,開新檔案,FNEW,2\nV,檢視,PVIEW,3\n", "JOHN,FNEW,WRITE\nJOHN,PVIEW,READ\n");
    tables->SetPassword("JOHN", "s3cret-pw");
    CurrentUser.clear();
    CurrentPermission.clear();
    QVERIFY(StartSignIn(app));
    TypeCredentials("john", "s3cret-pw");
}

void TestFailover::cleanup()
{
    app.reset();
    // This process's administrator connection may have died with the old
    // primary: its next statement fails once and lets go of it. Let that
    // be here, not in the next case's set-up.
    try {
        TablesFixture::HasPassword(QStringLiteral("JOHN"));
    } catch (const Exception&) {
    }
    // The next case finds three nodes again: the dead one follows the new
    // primary as a standby.
    replicated({QStringLiteral("revive")}, 200);
}

void TestFailover::commitsWaitForAStandby()
{
    // What makes an acknowledged commit outlive the primary: it returns only
    // once one of the two standbys has it on disk.
    QCOMPARE(psqlOnPrimary(QStringLiteral("show synchronous_commit")), QStringLiteral("on"));
    QVERIFY2(psqlOnPrimary(QStringLiteral("show synchronous_standby_names")).startsWith(u"ANY 1 ("),
             qPrintable(psqlOnPrimary(QStringLiteral("show synchronous_standby_names"))));
    QCOMPARE(psqlOnPrimary(QStringLiteral("select string_agg(sync_state, ',' order by sync_state) from pg_stat_replication")),
             QStringLiteral("quorum,quorum"));
}

// The routers' health check signs in without a password: whoever reaches
// a node from a router's host may do as it does, and no more.
void TestFailover::theProbeMayAskAndNothingMore()
{
    const QString probe = QStringLiteral("dynform_probe");
    const QString postgres = QStringLiteral("postgres");
    QCOMPARE(psqlAs(probe, postgres, QStringLiteral("show transaction_read_only")), QStringLiteral("off"));
    const struct {
        const char* sql;
        const char* refusal;
    } refused[] = {
        {"create temporary table hoard (a text)", "permission denied to create temporary tables"},
        {"select pg_sleep(5)", "statement timeout"},
        {"select g from generate_series(1, 2000000) g order by g desc limit 1", "temp_file_limit"},
        {"set temp_file_limit = -1", "permission denied"},
    };
    for (const auto& [sql, refusal] : refused) {
        const QString said = psqlAs(probe, postgres, QLatin1String(sql), true);
        QVERIFY2(said.contains(QLatin1String(refusal)), qPrintable(QLatin1String(sql) + QStringLiteral(": ") + said));
    }
    const QString menu1 = psqlAs(probe, QStringLiteral("menu1"), QStringLiteral("select 1"), true);
    QVERIFY2(menu1.contains(QStringLiteral("permission denied for database")), qPrintable(menu1));
}

// Behind the routers the poolers sign in as dynform_pooler over TCP, by a
// certificate of their own: without it, or without TLS, nobody does, so a
// person on the network cannot fetch secrets as the pooler.
void TestFailover::thePoolerComesInByItsCertificateAlone()
{
    const QString pooler = QStringLiteral("dynform_pooler");
    const QString menu1 = QStringLiteral("menu1");
    const QString tls = qEnvironmentVariable("DYNFORM_PG_REPLICATED") + QStringLiteral("/tls/");
    QProcessEnvironment withCertificate = QProcessEnvironment::systemEnvironment();
    withCertificate.insert(QStringLiteral("PGSSLCERT"), tls + QStringLiteral("pooler.crt"));
    withCertificate.insert(QStringLiteral("PGSSLKEY"), tls + QStringLiteral("pooler.key"));
    QCOMPARE(psqlAs(pooler, menu1, QStringLiteral("select current_user"), false, withCertificate), pooler);

    QProcessEnvironment without = QProcessEnvironment::systemEnvironment();
    without.insert(QStringLiteral("PGSSLCERT"), tls + QStringLiteral("none.crt"));
    without.insert(QStringLiteral("PGSSLKEY"), tls + QStringLiteral("none.key"));
    QProcessEnvironment plain = without;
    plain.insert(QStringLiteral("PGSSLMODE"), QStringLiteral("disable"));
    // The server's certificate is one the authority signed, but for a
    // server: whoever can read it on a node is not let in as the pooler.
    QProcessEnvironment serverCertificate = QProcessEnvironment::systemEnvironment();
    serverCertificate.insert(QStringLiteral("PGSSLCERT"), tls + QStringLiteral("server.crt"));
    serverCertificate.insert(QStringLiteral("PGSSLKEY"), tls + QStringLiteral("server.key"));
    const struct {
        const char* how;
        QProcessEnvironment environment;
        const char* refusal;
    } refused[] = {
        {"TLS without a certificate", without, "connection requires a valid client certificate"},
        {"no TLS", plain, "rejects connection"},
        {"the server's certificate", serverCertificate, "unsupported certificate"},
    };
    for (const auto& [how, environment, refusal] : refused) {
        const QString said = psqlAs(pooler, menu1, QStringLiteral("select current_user"), true, environment);
        QVERIFY2(said.contains(QLatin1String(refusal)), qPrintable(QLatin1String(how) + QStringLiteral(": ") + said));
    }
}

void TestFailover::acknowledgedPasswordSurvives()
{
    // Two changes by the administrator, the primary killed as soon as the
    // second is acknowledged: the new primary has the second.
    tables->SetPassword("JOHN", "first-pw");
    tables->SetPassword("JOHN", "second-pw");
    killPrimaryAndWait();
    QVERIFY(verifiesAfterFailover("second-pw"));
    QVERIFY(!TablesFixture::Verifies("JOHN", "first-pw"));
    // And a desk signs in with it.
    TypeCredentials("john", "second-pw");
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
}

void TestFailover::nextSignInFindsTheNewPrimary()
{
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    QTRY_VERIFY(Form1.isNull());

    // Sign-ins straight after the kill may fail, each with one report; the
    // first that comes through has the whole menu, from the new primary.
    QElapsedTimer clock;
    clock.start();
    replicated({QStringLiteral("kill-primary")});
    int failed = 0;
    bool signedIn = false;
    while (!signedIn && clock.elapsed() < kFailoverSeconds * 1000) {
        const qsizetype before = boxes.boxes.size();
        signedIn = SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); });
        if (!signedIn) {
            ++failed;
            QCOMPARE(boxes.boxes.size(), before + 1);
            QCOMPARE(boxes.boxes.last().icon, QMessageBox::Critical);
            QVERIFY(Form1.isNull());
            QTest::qWait(500);
        }
    }
    qInfo("signed in again %.1f s after the kill, after %d failed sign-ins", clock.elapsed() / 1000.0, failed);
    QVERIFY(signedIn);
    QCOMPARE(boxes.boxes.size(), failed);
}

void TestFailover::openMainFormFollowsTheNewPrimary()
{
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] {
        QAction* entry = MainFormEntry(QStringLiteral("F_NEW"));
        QVERIFY(entry);
        killPrimaryAndWait();
        QVERIFY(verifiesAfterFailover("s3cret-pw"));
        // The form's connection went with the old primary. The first click
        // after the failover finds it gone and reads once more on a fresh
        // connection, which the DSN takes to the new primary: no refusal.
        PressEntry(entry);
        QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
        QCOMPARE(CurrentPermission, QString("WRITE"));
        const QList<TFNEW*> screens = OpenScreens<TFNEW>();
        QCOMPARE(screens.size(), 1);
        screens.first()->Close();
        // A rebuild reads the whole menu from the new primary.
        QVERIFY(Form1->BuildMenu());
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu);
    }));
    QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
}

void TestFailover::buildCutShortReportsOnce()
{
    // A menu of twelve directories, one entry each: its build looks a
    // caption up per directory, and the primary dies under the third.
    QString tree;
    QString fullMenu;
    for (int i = 1; i <= 12; ++i) {
        const QString dir = QStringLiteral("D%1").arg(i, 2, 10, QLatin1Char('0'));
        tree += QStringLiteral("%1,目錄%2,,%3\n%1_1,項目%2,FNEW,%4\n").arg(dir).arg(i).arg(2 * i).arg(2 * i + 1);
        fullMenu += QStringLiteral("%1目錄%2{項目%2}").arg(i > 1 ? QStringLiteral(" ") : QString()).arg(i);
    }
    tables->SetTables(tree, "JOHN,FNEW,WRITE\n");
    const QString captionLookup =
        TablesSql(kTreeNameSql, TDataSession::Default().EngineOf(DataSourceConnection()));
    int lookups = 0;
    QString killed; // the dead primary's port
    TQuery::SetTrace([&](const QString& sql, const QVariantList&) {
        if (!killed.isEmpty() || sql != captionLookup || ++lookups < 3)
            return;
        killed = replicated({QStringLiteral("kill-primary")});
    });
    auto untrace = qScopeGuard([] { TQuery::SetTrace({}); });
    MessageBoxRecorder boxes;
    QString shown;
    const bool signedIn = SignIn([&] {
        shown = DumpMenuBar(Form1->MainMenu1->MenuBar());
        // The main form stays, with what the build inserted.
        QVERIFY(Form1 && Form1->isVisible());
    });
    TQuery::SetTrace({});
    QVERIFY(!killed.isEmpty());
    QVERIFY(signedIn);
    // The reading lost with the primary is read once more, whole, and
    // that finds no primary yet: the build says once that it was cut
    // short, in words, and nothing else is said.
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QVERIFY2(boxes.boxes.first().text.contains(u"menu1"), qPrintable(boxes.boxes.first().text));
    qInfo("the report said: %s", qPrintable(boxes.boxes.first().text.simplified()));
    // What it shows is the start of the user's menu, never a torn one
    // (nothing, when the reading again found no primary at its first
    // statement).
    QVERIFY2(fullMenu.startsWith(shown), qPrintable(shown));
    qInfo("the menu shown: \"%s\"", qPrintable(shown));

    // The next sign-in, once the new primary takes writes, builds the
    // whole menu on it.
    QTRY_VERIFY(Form1.isNull());
    replicated({QStringLiteral("wait-primary"), QString::number(kFailoverSeconds), killed}, kFailoverSeconds + 10);
    QVERIFY(verifiesAfterFailover("s3cret-pw"));
    boxes.boxes.clear();
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), fullMenu); }));
    QVERIFY2(boxes.Texts().isEmpty(), qPrintable(boxes.Texts().join(u'\n')));
}

QTEST_MAIN(TestFailover)
#include "test_failover.moc"

