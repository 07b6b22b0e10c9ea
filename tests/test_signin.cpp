// The sign-in form with real widgets: the password check, the main form it
// builds and shows modally, and what the user sees when things go wrong.
#include "Menu_.h"
#include "application.h"
#include "credentials.h"
#include "fixture.h"
#include "login_.h"
#include "menudump.h"
#include "messageboxes.h"
#include "modalflow.h"
#include "signin.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>

// Drives the sign-in form with key presses and clicks, then checks the main form, the message
// boxes and CurrentUser. Qt Test calls initTestCase once, and init and cleanup around each test
// and data row, so the tables object and its passwords last for the whole run while the
// application and its forms are new each time. A successful sign-in blocks inside the press of OK
// until the main form closes, so checks on the open form run in a callback handed to signIn. Tests
// that damage the tables leave the repair to the next init; the settings file test puts its file
// back itself.
class TestSignIn : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void layoutAndTexts();
    void signInBuildsTheMenuAndShowsItModally_data();
    void signInBuildsTheMenuAndShowsItModally();
    void refusedSignIns_data();
    void refusedSignIns();
    void okCloseOkBuildsAnew();
    void onlyAFocusedButtonAnswersKeys();
    void unreachableDataSource();
    void settingsFileProblems_data();
    void settingsFileProblems();
    void exitEndsTheProgram();

private:
    // Presses OK; `inside` runs while the main form is up, then closes it.
    void signIn(const std::function<void()>& inside);

    // Declared before app, so it is destroyed after it: members go in reverse order, and the
    // application never outlives its data.
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
};

void TestSignIn::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    tables->SetPassword("JOHN", "s3cret-pw");
    tables->SetPassword("MARY", "瑪麗 pass");
    tables->SetReminder("見說明");
}

void TestSignIn::init()
{
    // F has no function of its own and appears only through its child F_NEW. JOHN holds both
    // functions and sees F and V; MARY holds only PVIEW, so her menu is V alone.
    tables->SetTables("F,檔案,,1\nF_NEW,開新檔案,FNEW,2\nV,檢視,PVIEW,3\n",
                      "JOHN,FNEW,WRITE\nJOHN,PVIEW,WRITE\nMARY,PVIEW,READ\n");
    // This global outlives the application. Without the reset, a name left by a successful sign-in
    // would fail the emptiness check in refusedSignIns.
    CurrentUser.clear();
    QVERIFY(StartSignIn(app));
}

void TestSignIn::cleanup()
{
    app.reset();
    // Destroying the application must take the sign-in form with it, so the next init starts
    // without a stale Form2.
    QVERIFY(Form2 == nullptr);
}

void TestSignIn::signIn(const std::function<void()>& inside)
{
    // A failing QVERIFY returns only from the function it stands in, so the calling test carries
    // on with its next line.
    QVERIFY(SignIn(inside));
}

void TestSignIn::layoutAndTexts()
{
    QCOMPARE(Form2->windowTitle(), QString("登入系統"));
    QCOMPARE(Form2->Label1->text(), QString("JOHN"));
    QCOMPARE(Form2->Label2->text(), QString("帳號"));
    QCOMPARE(Form2->Label3->text(), QString("密碼"));
    QCOMPARE(Form2->Label4->text(), QString("見說明"));
    QCOMPARE(Form2->BOK->text(), QString("確定"));
    QCOMPARE(Form2->BEXIT->text(), QString("離開"));
    QCOMPARE(Form2->BOK->geometry(), QRect(36, 100, 75, 26));
    QCOMPARE(Form2->UserName->geometry(), QRect(71, 14, 106, 28));
    QCOMPARE(Form2->pos(), QPoint(399, 263));
    QCOMPARE(Form2->BOK->iconSize(), QSize(16, 16));
    QVERIFY(!Form2->BOK->icon().isNull());
    QVERIFY(!Form2->BEXIT->icon().isNull());
    // Tab order: user name, password, OK, leave.
    Form2->UserName->setFocus();
    // The walk starts on the user name and ends there again, so the fourth Tab also proves that
    // the order is a closed ring.
    QWidget* expected[] = {Form2->Password, Form2->BOK, Form2->BEXIT, Form2->UserName};
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    // Letters become upper case as typed; the password shows as "*".
    TypeCredentials("john.doe", "abc");
    QCOMPARE(Form2->UserName->text(), QString("JOHN.DOE"));
    QCOMPARE(Form2->Password->displayText(), QString("***"));
    QCOMPARE(Form2->Password->echoMode(), QLineEdit::Password);
}

void TestSignIn::signInBuildsTheMenuAndShowsItModally_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("menu");
    QTest::newRow("JOHN, typed in lower case")
        << "john" << "s3cret-pw" << "JOHN" << "F=檔案{F_NEW=開新檔案*[FNEW]} V=檢視*[PVIEW]";
    QTest::newRow("MARY, a Unicode password") << "MARY" << "瑪麗 pass" << "MARY" << "V=檢視*[PVIEW]";
}

void TestSignIn::signInBuildsTheMenuAndShowsItModally()
{
    QFETCH(QString, typed);
    QFETCH(QString, password);
    QFETCH(QString, user);
    QFETCH(QString, menu);
    TypeCredentials(typed, QString());
    Form2->Password->setText(password); // typed characters are ASCII only in Qt Test
    // Has to exist before OK is pressed, so that a box raised during the sign-in is counted.
    MessageBoxRecorder boxes;
    signIn([&] {
        QCOMPARE(CurrentUser, user);
        QCOMPARE(Form1->windowTitle(), user + "的動態表單 (Demo by Dravonel)");
        QVERIFY(Form1->isVisible());
        QVERIFY(!Form2->isEnabled());
        QCOMPARE(Form1->Owner(), Form2);
        // Two links are checked: this line ties the item tree to the table rows, the next ties the
        // drawn menu bar to the item tree.
        QCOMPARE(DumpMenuTree(Form1->MainMenu1->Items()), menu);
        QCOMPARE(DumpMenuBar(Form1->MainMenu1->MenuBar()), DrawnShapeOf(Form1->MainMenu1->Items()));
    });
    QCOMPARE(boxes.boxes.size(), 0);
    QVERIFY(Form2->isEnabled());
    // The form may be freed only when the event loop runs again after the close, so this polls
    // instead of checking once.
    QTRY_VERIFY(Form1.isNull()); // it freed itself
    // The fields stay as they were.
    QCOMPARE(Form2->UserName->text(), user);
    QCOMPARE(Form2->Password->text(), password);
}

void TestSignIn::refusedSignIns_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // A strict prefix of the real password, so a comparison that stops at the shorter text would
    // be caught.
    QTest::newRow("wrong password") << "JOHN" << "s3cret";
    QTest::newRow("another user's password") << "JOHN" << "瑪麗 pass";
    QTest::newRow("empty password") << "JOHN" << "";
    QTest::newRow("unknown user") << "NOBODY" << "s3cret-pw";
    QTest::newRow("empty user") << "" << "s3cret-pw";
    QTest::newRow("quotes in the name") << "' OR '1'='1" << "x";
    QTest::newRow("settings syntax in the name") << "JOHN]\n[x" << "s3cret-pw";
    // Read as an SQL LIKE pattern this would match JOHN: % takes the O and _ takes the H. The name
    // has to be compared literally.
    QTest::newRow("percent and underscore") << "J%_N" << "s3cret-pw";
    QTest::newRow("one megabyte password") << "JOHN" << QString(1 << 20, 'x');
}

void TestSignIn::refusedSignIns()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    Form2->UserName->setText(user);
    Form2->Password->setText(password);
    MessageBoxRecorder boxes;
    // Clicked directly, not through signIn: a refusal opens no main form, so there is nothing for
    // a callback to run in.
    QTest::mouseClick(Form2->BOK, Qt::LeftButton);
    QCOMPARE(boxes.Texts(), QStringList{"帳號或密碼錯誤"});
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::NoIcon);
    QVERIFY(Form1.isNull());
    QVERIFY(CurrentUser.isEmpty());
    // Upper case applies to text set by code as well as typed text: the x after the line break
    // comes back as X.
    QCOMPARE(Form2->UserName->text(), user.toUpper());
    // The field cuts the 1,048,576 characters of the longest row to its maximum length; for
    // shorter passwords left() returns the whole text.
    QCOMPARE(Form2->Password->text(), password.left(Form2->Password->maxLength()));
    QVERIFY(Form2->isEnabled());
}

void TestSignIn::okCloseOkBuildsAnew()
{
    TypeCredentials("john", "s3cret-pw");
    QString first;
    // The dump is copied out as text because the form and its items are gone soon after the
    // callback ends.
    signIn([&] { first = DumpMenuTree(Form1->MainMenu1->Items()); });
    QCOMPARE(first, QString("F=檔案{F_NEW=開新檔案*[FNEW]} V=檢視*[PVIEW]"));
    QTRY_VERIFY(Form1.isNull());
    // The text files are the data: edit one, sign in again, the menu follows.
    tables->SetRights("JOHN,PVIEW,WRITE\n");
    QString second;
    // The fields still hold the first sign-in's name and password, so nothing is retyped. Without
    // the FNEW right, F_NEW drops out, and F goes with it because it has nothing left to hold.
    signIn([&] { second = DumpMenuTree(Form1->MainMenu1->Items()); });
    QCOMPARE(second, QString("V=檢視*[PVIEW]"));
}

void TestSignIn::onlyAFocusedButtonAnswersKeys()
{
    TypeCredentials("john", "s3cret-pw");
    MessageBoxRecorder boxes;
    // No default and no cancel button: Enter and Esc in a field press nothing.
    // Were OK pressed, the main form's modal loop would hold the key press:
    // the watchdog closes it, and the test fails instead of hanging.
    {
        ModalWatchdog watchdog;
        for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Escape)}) {
            QTest::keyClick(Form2->Password, Qt::Key(key));
            QTest::keyClick(Form2->UserName, Qt::Key(key));
        }
        QTest::qWait(20);
        // Read while the watchdog is still alive. The block then ends it, so it cannot interfere
        // with the main forms opened on purpose below.
        QCOMPARE(watchdog.Seen(), QStringList());
    }
    QVERIFY(Form1.isNull());
    QVERIFY(Form2->isVisible());
    QCOMPARE(boxes.boxes.size(), 0);
    // Enter or Space on the focused OK button presses it.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Space)}) {
        // Closed once it is up: the sign-in runs the event loop while it
        // waits for the server's answer, before the main form is made.
        bool shown = false;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (Form1 && Form1->isVisible()) {
                shown = true;
                // Stopped before the close, so no later tick acts on a form that is already
                // closing.
                closer.stop();
                Form1->Close();
            }
        });
        closer.start(10);
        Form2->BOK->setFocus();
        // Does not return until the main form has closed; the timer started above fires inside
        // that modal loop and ends it.
        QTest::keyClick(Form2->BOK, Qt::Key(key));
        QVERIFY2(shown, qPrintable(QString("key %1").arg(key)));
        // The old form must be gone before the next key, or the timer could take it for the new
        // one.
        QTRY_VERIFY(Form1.isNull());
    }
}

void TestSignIn::unreachableDataSource()
{
    // Only the tree goes, so the password check still succeeds and the main form opens with an
    // empty menu. The next init writes the tables again.
    tables->RemoveTable(TablesFixture::Table::Tree);
    TypeCredentials("john", "s3cret-pw");
    MessageBoxRecorder boxes;
    signIn([&] {
        QCOMPARE(Form1->windowTitle(), QString("JOHN的動態表單 (Demo by Dravonel)"));
        QCOMPARE(Form1->MainMenu1->Items()->Count(), 0);
        QCOMPARE(Form1->MainMenu1->MenuBar()->actions().size(), 0);
        QCOMPARE(CurrentUser, QString("JOHN"));
    });
    // Reported once, by the default error report, when the form was created.
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    // The default error report's text: the driver's, with "." appended
    // after a last character that sorts after it.
    const QString report = boxes.boxes.first().text;
    // A text ending in "d" (0x64) sorts after "." (0x2E) and gains the full stop; one ending in
    // ")" (0x29) stays as it is. The size test keeps back() off an empty text and rules out a lone
    // ".".
    QVERIFY(report.size() > 1 && (report.endsWith('.') || report.back() < u'.'));
}

void TestSignIn::settingsFileProblems_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("says");
    // The first column selects a branch in the test. "missing" matches none of them, so the file
    // simply stays removed.
    QTest::newRow("missing") << "missing" << "dynform-admin passwd USER";
    QTest::newRow("no password yet") << "empty" << "dynform-admin passwd USER";
    QTest::newRow("world-readable") << "0644" << "chmod 600";
    QTest::newRow("group-writable") << "0620" << "chmod 600";
    QTest::newRow("unreadable") << "directory" << "無法讀取設定檔";
}

void TestSignIn::settingsFileProblems()
{
    QFETCH(QString, problem);
    QFETCH(QString, says);
    if (TablesFixture::OnPostgres())
        QSKIP("on a server source the credentials are the server's; the settings file holds only the reminder");
    const QString path = Credentials::SettingsPath();
    const QString saved = path + ".saved";
    // QFile::copy does not overwrite, so a copy left by an interrupted run would make the next
    // line fail.
    QFile::remove(saved);
    // Verified before the original is removed, so the passwords are never without a copy on disk.
    QVERIFY(QFile::copy(path, saved));
    QFile::remove(path);
    if (problem == u"0644" || problem == u"0620") {
        QVERIFY(QFile::copy(saved, path));
        QFile::setPermissions(path, problem == u"0644"
                                        ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther
                                        : QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup);
    } else if (problem == u"directory") {
        QVERIFY(QDir().mkpath(path));
    } else if (problem == u"empty") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[signin]\nreminder=x\n");
        file.close();
        // Owner-only access, so the complaint must come from the absent password and not from the
        // file's mode.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }
    TypeCredentials("john", "s3cret-pw");
    MessageBoxRecorder boxes;
    QTest::mouseClick(Form2->BOK, Qt::LeftButton);
    QCOMPARE(boxes.boxes.size(), 1);
    QVERIFY2(boxes.boxes.first().text.contains(says), qPrintable(boxes.boxes.first().text));
    QVERIFY(boxes.boxes.first().text.contains(path));
    QVERIFY(Form1.isNull());
    if (problem == u"directory")
        QDir(path).removeRecursively();
    // QFile::rename refuses an existing target, so whatever the row put at the path has to go
    // first. Later rows need the restored file because the passwords are written only in
    // initTestCase.
    QFile::remove(path);
    QVERIFY(QFile::rename(saved, path));
}

void TestSignIn::exitEndsTheProgram()
{
    // A screen left open from before goes with the program.
    QPointer<TForm> leftOpen = Application->CreateForm<TForm>();
    leftOpen->Show();
    // Queued before Run because Run blocks; the click is delivered once its event loop is turning.
    QTimer::singleShot(0, [] { QTest::mouseClick(Form2->BEXIT, Qt::LeftButton); });
    Application->Run();
    QVERIFY(Application->Terminated());
    QVERIFY(!Form2->isVisible());
    app.reset();
    QVERIFY(leftOpen.isNull());
    app = std::make_unique<TApplication>(); // for cleanup()
}

// Creates the one QApplication for the whole run, while the TApplication is replaced for each
// test.
QTEST_MAIN(TestSignIn)
#include "test_signin.moc"
