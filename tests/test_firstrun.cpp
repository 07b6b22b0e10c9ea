// The run command's first run, as a person meets it: its account step in a
// fresh configuration prints JOHN's initial password once, which signs him
// in through the real sign-in form and the dialog 變更密碼 to his menu; a
// later run prints a fresh one while he has not signed in, and nothing once
// he has chosen his own.
#include "ChangePassword_.h"
#include "credentials.h"
#include "fixture.h"
#include "menudump.h"
#include "messageboxes.h"
#include "modalflow.h"
#include "signin.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

const QString kOwnPassword = QStringLiteral("Harbour-Lamp-Tide-4");

struct AccountRun {
    int exitCode = -1;
    QString out, err;
};

// scripts/demo-account.sh, as the run command runs it, in this suite's
// configuration (the fixture's XDG_CONFIG_HOME and embedded source).
AccountRun runAccountStep()
{
    QProcess process;
    process.start(QStringLiteral("bash"), {QStringLiteral(DYNFORM_DEMO_ACCOUNT_SCRIPT), QStringLiteral(DYNFORM_BIN_DIR)});
    process.closeWriteChannel();
    if (!process.waitForFinished(60'000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// The password the run printed, or "" when it printed none.
QString printedPassword(const AccountRun& run)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^Initial password of JOHN: (\\S+)$"), QRegularExpression::MultilineOption)
            .match(run.out);
    return match.captured(1);
}

TChangePasswordForm* changeForm()
{
    return qobject_cast<TChangePasswordForm*>(ModalWindow());
}

QByteArray settingsText()
{
    QFile file(Credentials::SettingsPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestFirstRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void printedPasswordSignsJohnIn();
    void laterRunWhileJohnHasNotSignedIn_data();
    void laterRunWhileJohnHasNotSignedIn();

private:
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
};

void TestFirstRun::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    tables->SetTables("F,檔案,,1\nF_NEW,開新檔案,FNEW,2\n", "JOHN,FNEW,WRITE\n");
}

void TestFirstRun::init()
{
    // A fresh configuration: no settings file at all, as on a new desk.
    TablesFixture::ClearPasswords();
    QVERIFY(!QFile::exists(Credentials::SettingsPath()));
}

void TestFirstRun::cleanup()
{
    app.reset();
}

// The printed password is shown once and kept nowhere; it signs JOHN in, the
// program asks for his own, and the menu follows. Then the run is silent.
void TestFirstRun::printedPasswordSignsJohnIn()
{
    const AccountRun first = runAccountStep();
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    const QString password = printedPassword(first);
    QVERIFY2(!password.isEmpty(), qPrintable(first.out));
    QCOMPARE(first.out.count(password), 1);
    QVERIFY2(first.out.contains("asks JOHN for a new password"), qPrintable(first.out));
    QVERIFY2(!first.out.contains("has not signed in yet"), qPrintable(first.out));
    QVERIFY(!first.err.contains(password));
    QVERIFY(!settingsText().isEmpty());
    QVERIFY(!settingsText().contains(password.toUtf8()));

    QVERIFY(StartSignIn(app));
    // The reminder is the setting the run wrote, not the password.
    QCOMPARE(Form2->Label4->text(), QString("見說明"));
    TypeCredentials("john", password);
    MessageBoxRecorder boxes;
    QString menu;
    ModalFlow flow;
    flow.Wait(QStringLiteral("the dialog 變更密碼"), [] { return changeForm() != nullptr; });
    flow.Do(QStringLiteral("a password of his own"), [&] {
        TChangePasswordForm* form = changeForm();
        flow.Check(Form1.isNull(), QStringLiteral("no main form before the change"));
        flow.Check(form->UserName->text() == u"JOHN", QStringLiteral("JOHN's change"));
        form->NewPassword->setText(kOwnPassword);
        form->ConfirmPassword->setText(kOwnPassword);
        QTest::mouseClick(form->BOK, Qt::LeftButton);
    });
    flow.Wait(QStringLiteral("the main form"), [] { return Form1 && Form1->Modal() && !QApplication::activeModalWidget(); });
    flow.Do(QStringLiteral("read the menu"), [&] {
        menu = DumpMenuTree(Form1->MainMenu1->Items());
        Form1->Close();
    });
    flow.Start(60'000);
    QTest::mouseClick(Form2->BOK, Qt::LeftButton);
    QVERIFY2(flow.Finished() && flow.failures.isEmpty(), qPrintable(flow.failures.join('\n')));
    QCOMPARE(menu, QString("F=檔案{F_NEW=開新檔案*[FNEW]}"));
    QCOMPARE(boxes.Texts(), QStringList{"密碼已變更。"});

    // He has chosen his own: a later run prints nothing and changes nothing.
    const AccountRun later = runAccountStep();
    QVERIFY2(later.exitCode == 0, qPrintable(later.err));
    QCOMPARE(later.out, QString());
    QVERIFY(TablesFixture::Verifies("JOHN", kOwnPassword));
}

void TestFirstRun::laterRunWhileJohnHasNotSignedIn_data()
{
    QTest::addColumn<int>("ageDays");
    QTest::newRow("unused") << 0;
    QTest::newRow("unused past its week") << 8;
}

// Until JOHN signs in, every run says so and prints a fresh password, which
// replaces the one before.
void TestFirstRun::laterRunWhileJohnHasNotSignedIn()
{
    QFETCH(int, ageDays);
    const AccountRun first = runAccountStep();
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    const QString before = printedPassword(first);
    QVERIFY2(!before.isEmpty(), qPrintable(first.out));
    if (ageDays)
        TablesFixture::AgePassword("JOHN", ageDays);

    const AccountRun later = runAccountStep();
    QVERIFY2(later.exitCode == 0, qPrintable(later.err));
    QVERIFY2(later.out.contains("JOHN has not signed in yet"), qPrintable(later.out));
    const QString fresh = printedPassword(later);
    QVERIFY2(!fresh.isEmpty() && fresh != before, qPrintable(later.out));
    QVERIFY(TablesFixture::Verifies("JOHN", fresh));
    QVERIFY(!TablesFixture::Verifies("JOHN", before));
    QVERIFY(!settingsText().contains(fresh.toUtf8()));
}

QTEST_MAIN(TestFirstRun)
#include "test_firstrun.moc"
