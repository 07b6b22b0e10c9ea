// Changing one's own password with real widgets: the dialog 變更密碼 from the
// sign-in form's Ctrl+P, each refusal in the user's words, the hold it
// counts toward, and the change forced after an administrator's passwd
// before the menu is reached.
#include "ChangePassword_.h"
#include "adminrun.h"
#include "credentials.h"
#include "fixture.h"
#include "messageboxes.h"
#include "modalflow.h"
#include "signin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

const QString kJohnPassword = QStringLiteral("s3cret-pw");
const QString kNewPassword = QStringLiteral("Lantern-Quiet-7");

TChangePasswordForm* changeForm()
{
    return qobject_cast<TChangePasswordForm*>(ModalWindow());
}

void fill(TChangePasswordForm* form, const QString& current, const QString& next, const QString& confirm)
{
    if (!form->CurrentPassword->isReadOnly())
        form->CurrentPassword->setText(current);
    form->NewPassword->setText(next);
    form->ConfirmPassword->setText(confirm);
}

int failuresOf(const QString& user)
{
    return Credentials::Standings(TablesFixture::AdminConnection()).value(user).failures;
}

} // namespace

class TestPassword : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void ctrlPOpensTheDialog();
    void changes_data();
    void changes();
    void theStoreRaisesTheMinimum();
    void wrongCurrentPasswordsHoldTheName();
    void initialPasswordIsChangedBeforeTheMenu();

private:
    // Ctrl+P on the sign-in form; inside runs with the dialog up, which is
    // closed afterwards if it is still there.
    bool withDialog(const std::function<void(TChangePasswordForm*)>& inside);

    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
};

void TestPassword::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    tables->SetTables("F,檔案,,1\nF_NEW,開新檔案,FNEW,2\nV,檢視,PVIEW,3\n",
                      "JOHN,FNEW,WRITE\nJOHN,PVIEW,WRITE\nANNA,PVIEW,READ\n");
}

void TestPassword::init()
{
    TablesFixture::ClearPasswords();
    tables->SetPassword("JOHN", kJohnPassword);
    QVERIFY(StartSignIn(app));
    Form2->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(Form2));
}

void TestPassword::cleanup()
{
    app.reset();
}

bool TestPassword::withDialog(const std::function<void(TChangePasswordForm*)>& inside)
{
    bool ran = false;
    ModalFlow flow;
    flow.Wait(QStringLiteral("the dialog 變更密碼"), [] { return changeForm() != nullptr; });
    flow.Do(QStringLiteral("inside the dialog"), [&] {
        TChangePasswordForm* form = changeForm();
        inside(form);
        ran = true;
        if (form->isVisible())
            form->Close();
    });
    flow.Start(60'000);
    QTest::keyClick(Form2->Password, Qt::Key_P, Qt::ControlModifier);
    return ran && flow.failures.isEmpty();
}

void TestPassword::ctrlPOpensTheDialog()
{
    QVERIFY2(Form2->Password->toolTip().contains("Ctrl+P"), qPrintable(Form2->Password->toolTip()));
    Form2->UserName->setText("JOHN");
    QVERIFY(withDialog([](TChangePasswordForm* form) {
        QCOMPARE(form->windowTitle(), QString("變更密碼"));
        QCOMPARE(form->Label1->text(), QString("帳號"));
        QCOMPARE(form->Label2->text(), QString("目前密碼"));
        QCOMPARE(form->Label3->text(), QString("新密碼"));
        QCOMPARE(form->Label4->text(), QString("確認新密碼"));
        QVERIFY2(form->Label5->text().contains("至少 8 個字元"), qPrintable(form->Label5->text()));
        QCOMPARE(form->UserName->text(), QString("JOHN"));
        QVERIFY(!form->UserName->isReadOnly());
        for (QLineEdit* secret : {form->CurrentPassword, form->NewPassword, form->ConfirmPassword})
            QCOMPARE(secret->echoMode(), QLineEdit::Password);
        QVERIFY(!Form2->isEnabled()); // modal over the sign-in form
        // Esc leaves, as 取消 does.
        QTest::keyClick(form->NewPassword, Qt::Key_Escape);
        QVERIFY(!form->isVisible());
    }));
    QVERIFY(Form2->isEnabled());
    QCOMPARE(Form2->geometry().size(), QSize(251, 140));
}

void TestPassword::changes_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<QString>("says");   // part of the one message box
    QTest::addColumn<int>("failures");   // JOHN's failures afterwards
    const QString ok = QStringLiteral("密碼已變更。");
    const QString wrong = QStringLiteral("帳號或密碼錯誤");
    const QString k64 = QStringLiteral("Violet-Otter-42-").repeated(4);
    QTest::newRow("a good one") << "JOHN" << kJohnPassword << kNewPassword << kNewPassword << ok << 0;
    QTest::newRow("64 characters") << "JOHN" << kJohnPassword << k64 << k64 << ok << 0;
    QTest::newRow("8 Chinese characters") << "JOHN" << kJohnPassword << "藍色的水獺在跳舞" << "藍色的水獺在跳舞" << ok << 0;
    // Refused on the desk, before the store is asked: nothing counted.
    QTest::newRow("confirmation differs") << "JOHN" << kJohnPassword << kNewPassword << "Lantern-Quiet-8" << "不一致" << 0;
    QTest::newRow("7 characters") << "JOHN" << kJohnPassword << "Vk7-q2x" << "Vk7-q2x" << "至少要 8 個字元" << 0;
    QTest::newRow("7 Chinese characters (21 bytes)")
        << "JOHN" << kJohnPassword << "藍色的水獺跳舞" << "藍色的水獺跳舞" << "至少要 8 個字元" << 0;
    QTest::newRow("257 characters") << "JOHN" << kJohnPassword << k64.repeated(4) + "x" << k64.repeated(4) + "x"
                                    << "最多 256 個字元" << 0;
    QTest::newRow("the user name in it") << "JOHN" << kJohnPassword << "xJohn9876q" << "xJohn9876q" << "帳號名稱" << 0;
    QTest::newRow("a dictionary word") << "JOHN" << kJohnPassword << "password1" << "password1" << "字典" << 0;
    QTest::newRow("systematic") << "JOHN" << kJohnPassword << "abcdefgh" << "abcdefgh" << "字典" << 0;
    QTest::newRow("a palindrome") << "JOHN" << kJohnPassword << "aaaaaaaaaa" << "aaaaaaaaaa" << "規律" << 0;
    QTest::newRow("the current one") << "JOHN" << kJohnPassword << kJohnPassword << kJohnPassword << "相同" << 0;
    // Refused by the store, as a sign-in is: counted toward the hold.
    QTest::newRow("wrong current password") << "JOHN" << "s3cret-px" << kNewPassword << kNewPassword << wrong << 1;
    QTest::newRow("unknown user") << "NOBODY" << kJohnPassword << kNewPassword << kNewPassword << wrong << 0;
}

void TestPassword::changes()
{
    QFETCH(QString, user);
    QFETCH(QString, current);
    QFETCH(QString, next);
    QFETCH(QString, confirm);
    QFETCH(QString, says);
    QFETCH(int, failures);
    const bool changed = says == u"密碼已變更。";
    Form2->UserName->setText(user);
    MessageBoxRecorder boxes;
    QVERIFY(withDialog([&](TChangePasswordForm* form) {
        fill(form, current, next, confirm);
        QTest::mouseClick(form->BOK, Qt::LeftButton);
        // A refusal leaves the dialog up to try again; a change closes it.
        QCOMPARE(form->isVisible(), !changed);
    }));
    QCOMPARE(boxes.Texts().size(), 1);
    QVERIFY2(boxes.Texts().first().contains(says), qPrintable(boxes.Texts().first()));
    // Never the library's English.
    QVERIFY2(!boxes.Texts().first().contains(QRegularExpression("[A-Za-z]{4}")), qPrintable(boxes.Texts().first()));
    // Through a pooler the server learns of a failure when the next attempt
    // comes (test_people): counted straight to the server here.
    if (!qEnvironmentVariableIsSet("DYNFORM_PG_POOLER_PORT"))
        QCOMPARE(failuresOf("JOHN"), failures);
    if (next != kJohnPassword)
        QCOMPARE(TablesFixture::Verifies("JOHN", next), changed);
    QCOMPARE(TablesFixture::Verifies("JOHN", kJohnPassword), !changed);
}

// A store may ask for longer passwords than 8 characters, never shorter.
void TestPassword::theStoreRaisesTheMinimum()
{
    const auto restore = qScopeGuard([] { TablesFixture::SetPasswordsMinLength(std::nullopt); });
    // A server tells its least length to a person signed in: the dialog
    // opened from the sign-in form says the desk's, and the change itself,
    // once the current password is proved, the server's.
    const bool server = TablesFixture::OnPostgres();
    for (const int asked : {4, 16}) {
        TablesFixture::SetPasswordsMinLength(asked);
        QCOMPARE(Credentials::MinPasswordLength(), server ? 8 : std::max(asked, 8));
    }
    Form2->UserName->setText("JOHN");
    MessageBoxRecorder boxes;
    QVERIFY(withDialog([&](TChangePasswordForm* form) {
        const QString said = server ? "至少 8 個字元" : "至少 16 個字元";
        QVERIFY2(form->Label5->text().contains(said), qPrintable(form->Label5->text()));
        fill(form, kJohnPassword, kNewPassword, kNewPassword); // 15
        QTest::mouseClick(form->BOK, Qt::LeftButton);
        fill(form, kJohnPassword, kNewPassword + "!", kNewPassword + "!");
        QTest::mouseClick(form->BOK, Qt::LeftButton);
    }));
    QCOMPARE(boxes.Texts(), QStringList({"新密碼至少要 16 個字元。", "密碼已變更。"}));
}

// The current password is checked as a sign-in is: the 5th wrong one in a
// row holds the name, for the dialog and the sign-in alike.
void TestPassword::wrongCurrentPasswordsHoldTheName()
{
    Form2->UserName->setText("JOHN");
    MessageBoxRecorder boxes;
    QVERIFY(withDialog([&](TChangePasswordForm* form) {
        for (int i = 0; i < 5; ++i) {
            fill(form, "s3cret-px", kNewPassword, kNewPassword);
            QTest::mouseClick(form->BOK, Qt::LeftButton);
        }
        fill(form, kJohnPassword, kNewPassword, kNewPassword);
        QTest::mouseClick(form->BOK, Qt::LeftButton);
    }));
    // A server says no more of a held person than of a wrong password.
    const QString held = TablesFixture::OnPostgres() ? "帳號或密碼錯誤" : "暫停登入";
    const QStringList texts = boxes.Texts();
    QCOMPARE(texts.size(), 6);
    QCOMPARE(texts.mid(0, 4), QStringList(4, "帳號或密碼錯誤"));
    QVERIFY2(texts[4].contains(held) && texts[5].contains(held), qPrintable(texts.join('\n')));
    QVERIFY(!TablesFixture::Verifies("JOHN", kNewPassword));
    TypeCredentials("john", kJohnPassword);
    QTest::mouseClick(Form2->BOK, Qt::LeftButton);
    QCOMPARE(boxes.Texts().size(), 7);
    QVERIFY(boxes.Texts().last().contains(held));
    QVERIFY(Form1.isNull());
}

// After an administrator's passwd, the first sign-in brings the dialog up
// before the main form: cancelled, it returns to the sign-in form; with a
// new password, the menu follows, and the old one is gone.
void TestPassword::initialPasswordIsChangedBeforeTheMenu()
{
    const AdminRun passwd = RunAdmin(QStringList{"passwd"} + TablesFixture::AdminOptions() + QStringList{"anna"},
                                     "Anna-initial-1\n");
    QVERIFY2(passwd.exitCode == 0, passwd.err.constData());
    QVERIFY2(passwd.err.contains("initial"), passwd.err.constData());

    TypeCredentials("anna", "Anna-initial-1");
    MessageBoxRecorder boxes;
    {
        ModalFlow flow;
        flow.Wait(QStringLiteral("the dialog"), [] { return changeForm() != nullptr; });
        flow.Do(QStringLiteral("cancel it"), [&] {
            TChangePasswordForm* form = changeForm();
            flow.Check(Form1.isNull(), QStringLiteral("no main form yet"));
            flow.Check(form->UserName->text() == u"ANNA" && form->UserName->isReadOnly(), QStringLiteral("the user, fixed"));
            flow.Check(form->CurrentPassword->isReadOnly(), QStringLiteral("the current password, given"));
            flow.Check(form->Label5->text().contains("初始密碼"), QStringLiteral("why it comes up"));
            // The whole reason shows, over nothing else, inside the dialog.
            QLabel* why = form->Label5;
            flow.Check(why->height() >= why->heightForWidth(why->width()), QStringLiteral("the reason, whole"));
            for (QWidget* other : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                flow.Check(other == why || !other->geometry().intersects(why->geometry()),
                           QStringLiteral("nothing over the reason: ") + other->objectName());
            flow.Check(form->rect().contains(form->childrenRect()), QStringLiteral("everything inside the dialog"));
            // Over the sign-in form, not at the screen's corner.
            const QPoint offset = form->frameGeometry().center() - Form2->frameGeometry().center();
            // (within a window frame's width: the frame is known only once shown)
            flow.Check(offset.manhattanLength() <= 8, QStringLiteral("centred over the sign-in form, not %1,%2 off")
                                                          .arg(offset.x())
                                                          .arg(offset.y()));
            QTest::mouseClick(form->BCANCEL, Qt::LeftButton);
        });
        flow.Start(60'000);
        QTest::mouseClick(Form2->BOK, Qt::LeftButton);
        QVERIFY2(flow.Finished() && flow.failures.isEmpty(), qPrintable(flow.failures.join('\n')));
    }
    QVERIFY(Form1.isNull());
    QVERIFY(CurrentUser.isEmpty());
    QVERIFY(Form2->isEnabled());
    QCOMPARE(boxes.Texts(), QStringList());

    QString menu;
    {
        ModalFlow flow;
        flow.Wait(QStringLiteral("the dialog again"), [] { return changeForm() != nullptr; });
        flow.Do(QStringLiteral("a refused password, then a good one"), [&] {
            TChangePasswordForm* form = changeForm();
            fill(form, {}, "password1", "password1");
            QTest::mouseClick(form->BOK, Qt::LeftButton);
            flow.Check(form->isVisible() && Form1.isNull(), QStringLiteral("still asked after a refusal"));
            fill(form, {}, kNewPassword, kNewPassword);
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
    }
    QCOMPARE(menu, QString("V=檢視*[PVIEW]"));
    QCOMPARE(CurrentUser, QString("ANNA"));
    QCOMPARE(boxes.Texts().size(), 2);
    QVERIFY(boxes.Texts()[0].contains("字典"));
    QCOMPARE(boxes.Texts()[1], QString("密碼已變更。"));
    QVERIFY(Form2->Password->text().isEmpty()); // the old one would now be refused

    // No longer initial: the next sign-in goes straight to the menu.
    const AdminRun users = RunAdmin(QStringList{"users", "--json"} + TablesFixture::AdminOptions());
    QStringList initial;
    for (const QJsonValue& entry : QJsonDocument::fromJson(users.out).object()["users"].toArray())
        initial << entry.toObject()["user"].toString() + ' ' + (entry.toObject()["initial"].toBool() ? "yes" : "no");
    QVERIFY2(initial.contains("ANNA no"), users.out.constData());
    TypeCredentials("anna", kNewPassword);
    QVERIFY(SignIn([] { QVERIFY(changeForm() == nullptr); }));
    QVERIFY(!TablesFixture::Verifies("ANNA", "Anna-initial-1"));
}

QTEST_MAIN(TestPassword)
#include "test_password.moc"
