// The database server going away under a running application, and coming
// back: what the user sees, and that the tables stay as they were. Runs on
// the test's own PostgreSQL cluster, which it stops and starts for real.
#include "Menu_.h"
#include "Unit3.h"
#include "application.h"
#include "fixture.h"
#include "login_.h"
#include "menudump.h"
#include "messageboxes.h"
#include "signin.h"

#include <QElapsedTimer>
#include <QtTest>

class TestServerFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void serverStoppedWhileTheMainFormIsOpen();
    void serverUnreachableAtSignIn();

private:
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
    QString digest;
};

namespace {
const QString kRefusal = QStringLiteral("您無權限使用此功能,請按確定離開!");
const QString kMenu = QStringLiteral("檔案{開新檔案} 檢視");

} // namespace

void TestServerFaults::initTestCase()
{
    QVERIFY2(TablesFixture::OnPostgres(), "this suite takes a database server away: run it as NAME.postgres");
    tables = std::make_unique<TablesFixture>();
    tables->SetPassword("JOHN", "s3cret-pw");
}

void TestServerFaults::init()
{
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

QTEST_MAIN(TestServerFaults)
#include "test_serverfaults.moc"
