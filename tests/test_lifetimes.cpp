// The whole GUI flow with real widgets, watched for what it leaves behind:
// sign in, build, open the two screens twice and close them, close the main
// form, sign in again, exit. Forms must be gone once closed, menu items once
// cleared, and in the sanitized build LeakSanitizer checks the rest at exit.
#include "Menu_.h"
#include "application.h"
#include "fixture.h"
#include "login_.h"
#include "menudump.h"
#include "menutree.h"
#include "messageboxes.h"
#include "modalflow.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <memory>

namespace {
// The forms of one class that are shown now.
QList<TForm*> visibleForms(const char* className)
{
    QList<TForm*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm*>(widget); form && form->isVisible() && form->inherits(className))
            found << form;
    return found;
}

int formsAlive()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += qobject_cast<TForm*>(widget) != nullptr;
    return count;
}

// A click action that only holds a token: the token expires exactly when the
// item that holds the action has been freed.
std::weak_ptr<int> addSentinel(TMenuItem* parent)
{
    auto token = std::make_shared<int>(0);
    AddChildItem(parent, QStringLiteral("SENTINEL"), QString(), QStringLiteral("sentinel"), 0,
                 [token](TObject*) {});
    return token;
}
} // namespace

class TestLifetimes : public QObject {
    Q_OBJECT
private slots:
    void signInScreensSignInAgainExit();
};

void TestLifetimes::signInScreensSignInAgainExit()
{
    TablesFixture tables;
    tables.SetTables(QStringLiteral("F,檔案(&F),,1\n"
                                    "F_NEW,開新檔案,FNEW,2\n"
                                    "F_LINE,-,LINE,3\n"
                                    "F_VIEW,權限檢視,PVIEW,4\n"),
                     QStringLiteral("JOHN,FNEW,WRITE\nJOHN,PVIEW,WRITE\nJOHN,LINE,\n"));
    tables.SetPassword(QStringLiteral("JOHN"), QStringLiteral("secret pass"));
    // As assistive technology reads it.
    const QString expectedBar = QStringLiteral("檔案(F){開新檔案 - 權限檢視}");

    auto app = std::make_unique<TApplication>();
    Application->Initialize();
    QPointer<TForm2> signIn = Application->CreateForm<TForm2>();
    Form2 = signIn;
    MessageBoxRecorder boxes;
    ModalFlow flow;

    QPointer<TForm1> mains[2];
    QList<QPointer<TForm>> screens;
    std::weak_ptr<int> clearedSentinel, closedSentinel;

    auto signInAs = [&](const QString& password) {
        flow.Do(QStringLiteral("sign in"), [&, password] {
            signIn->UserName->clear();
            signIn->Password->clear();
            QTest::keyClicks(signIn->UserName, QStringLiteral("john"));
            QTest::keyClicks(signIn->Password, password);
            flow.Check(signIn->UserName->text() == u"JOHN", QStringLiteral("user name not upper-cased"));
            // Returns once the main form has closed: the following steps
            // run inside it.
            QTest::mouseClick(signIn->BOK, Qt::LeftButton);
        });
    };
    auto mainFormUp = [&](int session) {
        flow.Wait(QStringLiteral("main form %1").arg(session), [&, session] {
            if (!Form1 || !Form1->isVisible() || !Form1->Modal())
                return false;
            mains[session] = Form1;
            return true;
        });
        flow.Do(QStringLiteral("menu of main form %1").arg(session), [&, session] {
            const QString bar = DumpMenuBar(mains[session]->MainMenu1->MenuBar());
            flow.Check(bar == expectedBar, QStringLiteral("menu bar %1").arg(bar));
            flow.Check(!signIn->isEnabled(), QStringLiteral("sign-in form usable under the main form"));
        });
    };
    auto openScreen = [&](const QString& entry, const char* screenClass) {
        flow.Do(QStringLiteral("open ") + entry, [&, entry, screenClass] {
            auto* action = Form1 ? Form1->MainMenu1->ActionFor(FindItemByName(Form1->MainMenu1->Items(), entry))
                                 : nullptr;
            flow.Check(action != nullptr, QStringLiteral("no menu entry ") + entry);
            if (action)
                PressEntry(action);
            const QList<TForm*> open = visibleForms(screenClass);
            flow.Check(open.size() == 1, QStringLiteral("%1 screens of %2 open").arg(open.size()).arg(entry));
            if (!open.isEmpty())
                screens << open.first();
        });
    };
    auto closeLastScreen = [&] {
        flow.Do(QStringLiteral("close screen"), [&] {
            if (!screens.isEmpty() && screens.last())
                screens.last()->Close();
        });
        flow.Wait(QStringLiteral("screen freed"), [&] { return screens.isEmpty() || screens.last().isNull(); });
    };

    // First session: both screens twice, each closed and freed; a rebuild
    // clears the old items.
    signInAs(QStringLiteral("secret pass"));
    mainFormUp(0);
    for (int round = 0; round < 2; ++round) {
        openScreen(QStringLiteral("F_NEW"), "TFNEW");
        closeLastScreen();
        openScreen(QStringLiteral("F_VIEW"), "TPVIEW");
        closeLastScreen();
    }
    flow.Do(QStringLiteral("rebuild"), [&] {
        TMenuItem* file = FindChildItem(mains[0]->MainMenu1->Items(), QStringLiteral("F"));
        clearedSentinel = addSentinel(file);
        flow.Check(!clearedSentinel.expired(), QStringLiteral("sentinel not added"));
        flow.Check(mains[0]->BuildMenu(), QStringLiteral("rebuild failed"));
        flow.Check(clearedSentinel.expired(), QStringLiteral("items outlived the Clear of a rebuild"));
        flow.Check(DumpMenuBar(mains[0]->MainMenu1->MenuBar()) == expectedBar, QStringLiteral("bar after rebuild"));
    });
    flow.Do(QStringLiteral("close main form 0"), [&] { mains[0]->Close(); });
    flow.Wait(QStringLiteral("main form 0 freed"), [&] { return mains[0].isNull() && Form1.isNull(); });

    // Second session: a screen is left open when the main form closes, and
    // the main form's items must go with it.
    signInAs(QStringLiteral("secret pass"));
    mainFormUp(1);
    openScreen(QStringLiteral("F_NEW"), "TFNEW");
    flow.Do(QStringLiteral("close main form 1"), [&] {
        closedSentinel = addSentinel(mains[1]->MainMenu1->Items());
        mains[1]->Close();
    });
    flow.Wait(QStringLiteral("main form 1 freed"), [&] { return mains[1].isNull(); });
    flow.Do(QStringLiteral("items freed with the form"), [&] {
        flow.Check(closedSentinel.expired(), QStringLiteral("items outlived their main form"));
        flow.Check(!screens.isEmpty() && screens.last() && screens.last()->isVisible(),
                   QStringLiteral("open screen went away"));
    });
    flow.Do(QStringLiteral("exit"), [&] { QTest::mouseClick(signIn->BEXIT, Qt::LeftButton); });

    flow.Start();
    signIn->Show();
    Application->Run(); // until the sign-in form, the main one, closes
    // A step that waits in vain says what was on the screen: a message box
    // the program showed meanwhile tells why.
    QVERIFY2(flow.failures.isEmpty(),
             qPrintable(flow.failures.join(u'\n') + QStringLiteral("; message boxes: ") + boxes.Texts().join(u" | ")));
    QVERIFY(flow.Finished());
    QVERIFY(Application->Terminated());
    QCOMPARE(boxes.Texts(), QStringList());
    QCOMPARE(screens.size(), 5);

    // The screen left open and the sign-in form go with the application.
    app.reset();
    QVERIFY(signIn.isNull());
    QCOMPARE(Form2, nullptr);
    for (const QPointer<TForm>& screen : screens)
        QVERIFY(screen.isNull());
    QCOMPARE(formsAlive(), 0);
}

QTEST_MAIN(TestLifetimes)
#include "test_lifetimes.moc"
