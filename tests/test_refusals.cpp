// A server, or the pooler in front of it, that turns a desk away: the
// sign-in gives one error report carrying the refusal's own words, no main
// form opens (the password cannot be checked while the server that holds it
// cannot be reached), and once the cause is gone the next sign-in works.
// Runs on the test's own cluster, directly and through its pooler
// (NAME.pgbouncer).
#include "Menu_.h"
#include "fixture.h"
#include "menudump.h"
#include "messageboxes.h"
#include "signin.h"

#include <QProcess>
#include <QtTest>

class TestRefusals : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void tooManyConnections();
    void poolerFull();

private:
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
};

namespace {
const QString kMenu = QStringLiteral("檔案{開新檔案} 檢視");

bool throughPooler()
{
    return qEnvironmentVariableIsSet("DYNFORM_PG_POOLER_PORT");
}

// An administration session kept open while the desk signs in, on the
// server itself or on the pooler's console.
class AdminSession {
public:
    AdminSession(const QString& port, const QString& database)
    {
        m_psql.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("PGOPTIONS")); // the pooler refuses it
        env.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
        m_psql.setProcessEnvironment(env);
        m_psql.start(QStringLiteral(DYNFORM_PSQL),
                     {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
                      QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port,
                      QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"), database});
    }
    ~AdminSession()
    {
        m_psql.closeWriteChannel();
        if (!m_psql.waitForFinished(10000))
            m_psql.kill();
    }
    // Runs one command and waits for its answer; the answer's text.
    QString Run(const QString& command)
    {
        m_psql.write((command + QStringLiteral(";\n\\echo done\n")).toUtf8());
        QString out;
        for (int i = 0; i < 100 && !out.contains(QStringLiteral("done\n")); ++i) {
            m_psql.waitForReadyRead(100);
            out += QString::fromUtf8(m_psql.readAll());
        }
        return out;
    }

private:
    QProcess m_psql;
};

// Signs in with the cause of a refusal in place: one error report, which
// must carry one of the expected words, and no main form.
void signInRefused(const QStringList& expected)
{
    MessageBoxRecorder boxes;
    QVERIFY(!SignIn([] {}));
    QVERIFY(Form1.isNull());
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    const QString text = boxes.boxes.first().text;
    qInfo("the report said: %s", qPrintable(text));
    QVERIFY2(std::any_of(expected.begin(), expected.end(), [&](const QString& e) { return text.contains(e); }),
             qPrintable(text));
}

void signInWorks()
{
    MessageBoxRecorder boxes;
    QVERIFY(SignIn([&] { QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), kMenu); }));
    QTRY_VERIFY(Form1.isNull());
    QCOMPARE(boxes.Texts(), QStringList());
}
} // namespace

void TestRefusals::initTestCase()
{
    QVERIFY2(TablesFixture::OnPostgres(), "this suite needs a database server: run it as NAME.postgres");
    tables = std::make_unique<TablesFixture>();
    tables->SetPassword("JOHN", "s3cret-pw");
    tables->SetTables("F,檔案,,1\nF_NEW,開新檔案,FNEW,2\nV,檢視,PVIEW,3\n", "JOHN,FNEW,WRITE\nJOHN,PVIEW,READ\n");
}

void TestRefusals::init()
{
    QVERIFY(StartSignIn(app));
    TypeCredentials("john", "s3cret-pw");
}

void TestRefusals::cleanup()
{
    app.reset();
}

// The server has no connection left for the person: as when every
// slot of max_connections is taken, the server says so at the login.
void TestRefusals::tooManyConnections()
{
    {
        AdminSession server(qEnvironmentVariable("DYNFORM_PG_PORT"), QStringLiteral("menu1"));
        QVERIFY(server.Run(QStringLiteral("alter role \"JOHN\" connection limit 0")).contains(u"done"));
        // A pooler keeps serving desks on the server connections it holds;
        // it meets the limit when it has to log in again.
        QVERIFY(server.Run(QStringLiteral("select count(pg_terminate_backend(pid)) from pg_stat_activity "
                                          "where usename = 'JOHN'")).contains(u"done"));
        // Behind the pooler the refusal reaches the desk as the pooler's
        // report of a failing server login, or of waiting for one in vain.
        signInRefused({QStringLiteral("too many connections"), QStringLiteral("server login has been failing"),
                       QStringLiteral("query_wait_timeout")});
        QVERIFY(server.Run(QStringLiteral("alter role \"JOHN\" connection limit 8")).contains(u"done"));
    }
    // Through the pooler: once it has logged in to the server again.
    TablesFixture::StartServer();
    app.reset();
    QVERIFY(StartSignIn(app));
    TypeCredentials("john", "s3cret-pw");
    signInWorks();
}

// The pooler takes no more desks (max_client_conn): the desk is told at
// once, and gets in once there is room again.
void TestRefusals::poolerFull()
{
    if (!throughPooler())
        QSKIP("only a run through the pooler has a pooler to fill");
    // A desk still connected from the test before keeps its place in the
    // pooler: this one comes to a pooler that is already full.
    TDataSession::Default().Release();
    {
        AdminSession console(qEnvironmentVariable("DYNFORM_PG_POOLER_PORT"), QStringLiteral("pgbouncer"));
        // The console's own session is the one client left room for.
        QVERIFY(console.Run(QStringLiteral("set max_client_conn = 1")).contains(u"done"));
        signInRefused({QStringLiteral("no more connections allowed")});
        QVERIFY(console.Run(QStringLiteral("set max_client_conn = 3000")).contains(u"done"));
    }
    app.reset();
    QVERIFY(StartSignIn(app));
    TypeCredentials("john", "s3cret-pw");
    signInWorks();
}

QTEST_MAIN(TestRefusals)
#include "test_refusals.moc"
