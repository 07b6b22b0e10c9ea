// The layer over Qt: the application object's rules, message boxes, the
// dispatch point, modality and the menu bar that mirrors the item tree.
#include "application.h"
#include "dialogs.h"
#include "exceptions.h"
#include "form.h"
#include "mainmenu.h"
#include "menudump.h"
#include "menutree.h"
#include "messageboxes.h"

#include <QAccessible>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>

// Exercises the widget layer without a database: one TApplication is built for each test function
// run and torn down after it, and the tests reach it through the global Application. Message boxes
// are watched by a MessageBoxRecorder, which must be alive before the call that raises a box.
// Blocking calls such as ShowModal() and Run() are driven by a zero timer queued beforehand, which
// fires inside their event loop. Work that finishes later through the event loop is awaited with
// QTRY_ macros, while plain QCOMPARE marks what must hold at once.
class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void titleRule_data();
    void titleRule();
    void errorReportText_data();
    void errorReportText();
    void showMessageIsPlainAndAnswersEnterAndEsc();
    void dispatchReportsFailuresAndSwallowsAbort();
    void showModalDisablesExactlyTheWindowsItFound();
    void closeActionsAndOwnership();
    void mainFormCloseEndsTheApplication();
    void formIsAWindowToAssistiveTechnology();
    void menuBarMirrorsTheTree();
    void submenusAreFilledWhenFirstNeeded();
    void menuClickRunsTheItemsCurrentAction();

private:
    // Owned here so that a test can destroy the application early and look at what went with it.
    std::unique_ptr<TApplication> app;
};

// Qt Test calls this before each test function, and again for each data row, so forms left by one
// case can't reach the next.
void TestPlatform::init()
{
    app = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestPlatform::cleanup()
{
    app.reset();
}

// The rule the rows pin down: take what follows the last slash, cut it at the first dot, keep the
// first character and lower the rest. "/x/DYNFORM.v2.bin" gives "DYNFORM.v2.bin", then "DYNFORM",
// then "Dynform".
void TestPlatform::titleRule_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/dynform" << "dynform";
    QTest::newRow("cut at first dot") << "/opt/Menu1.exe" << "Menu1";
    QTest::newRow("lower case after the first") << "/x/DYNFORM.v2.bin" << "Dynform";
    QTest::newRow("first kept as is") << "c/dYNFORM" << "dynform";
    // The first dot is also the first character, so nothing is left in front of it.
    QTest::newRow("leading dot") << "/x/.hidden" << "";
}

void TestPlatform::titleRule()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitleFor(path), title);
}

// A dot is added only when the last character sorts after '.' (0x2E). '!' is 0x21 and ')' is 0x29,
// so both stay bare; '/' is 0x2F, so "a/" becomes "a/.". Letters, digits and Chinese characters
// all sort higher and get the dot.
void TestPlatform::errorReportText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Table missing" << "Table missing.";
    QTest::newRow("already a dot") << "Done." << "Done.";
    QTest::newRow("exclamation sorts before the dot") << "Stop!" << "Stop!";
    QTest::newRow("closing paren sorts before") << "(x)" << "(x)";
    QTest::newRow("slash sorts after") << "a/" << "a/.";
    QTest::newRow("digit") << "Error 42" << "Error 42.";
    QTest::newRow("Chinese") << "找不到資料" << "找不到資料.";
    // With no last character to compare, the text stays empty instead of becoming a lone dot.
    QTest::newRow("empty") << "" << "";
}

void TestPlatform::errorReportText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorReportText(message), shown);
}

void TestPlatform::showMessageIsPlainAndAnswersEnterAndEsc()
{
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
        MessageBoxRecorder boxes;
        // Set before ShowMessage(), which blocks until the box has been answered.
        boxes.answerKey = key;
        ShowMessage("<b>細項</b> & more"); // returns only once answered
        QCOMPARE(boxes.boxes.size(), 1);
        const SeenBox& box = boxes.boxes.first();
        QCOMPARE(box.title, Application->Title());
        QCOMPARE(box.text, QString("<b>細項</b> & more"));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
        QCOMPARE(box.buttons, 1);
    }
    // Markup in a message is shown as text, never interpreted.
    MessageBoxRecorder boxes;
    // The format is checked while the box is still up, through the pointer handed to the callback.
    boxes.whileUp = [](QMessageBox* box) { QCOMPARE(box->textFormat(), Qt::PlainText); };
    ShowMessage("<i>x</i>");
    QCOMPARE(boxes.boxes.size(), 1);
}

void TestPlatform::dispatchReportsFailuresAndSwallowsAbort()
{
    MessageBoxRecorder boxes;
    // An abort counts as a failure for the caller, hence false, yet it raises no box.
    QVERIFY(!Application->Dispatch([] { Abort(); }));
    QCOMPARE(boxes.boxes.size(), 0);
    QVERIFY(!Application->Dispatch([] { throw Exception("Table not found"); }));
    QVERIFY(!Application->Dispatch([] { throw std::runtime_error("bad"); }));
    // A thrown value that is no std::exception must be caught as well; it accounts for the third
    // box, whose wording is left open here.
    QVERIFY(!Application->Dispatch([] { throw 42; }));
    QVERIFY(Application->Dispatch([] {}));
    QCOMPARE(boxes.boxes.size(), 3);
    QCOMPARE(boxes.boxes[0].text, QString("Table not found."));
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.boxes[0].title, Application->Title());
    QCOMPARE(boxes.boxes[1].text, QString("bad."));
}

void TestPlatform::showModalDisablesExactlyTheWindowsItFound()
{
    auto* main = Application->CreateForm<TForm>();
    auto* visibleEnabled = Application->CreateForm<TForm>();
    auto* visibleDisabled = Application->CreateForm<TForm>();
    auto* hidden = Application->CreateForm<TForm>();
    main->Show();
    visibleEnabled->Show();
    visibleDisabled->Show();
    // Disabled before the modal form opens, so that the end of the test can tell restoring the
    // earlier state from enabling everything.
    visibleDisabled->setEnabled(false);
    auto* modal = TForm::Create<TForm>(main);
    TForm* later = nullptr;
    bool checked = false;
    // Queued before ShowModal(), which doesn't return until the form is closed; the lambda runs
    // within the modal loop and closes the form itself.
    QTimer::singleShot(0, [&] {
        QVERIFY(modal->Modal());
        QVERIFY(!main->isEnabled());
        QVERIFY(!visibleEnabled->isEnabled());
        QVERIFY(hidden->isEnabled()); // not visible: left alone
        // A window opened while the modal form is up stays usable.
        later = Application->CreateForm<TForm>();
        later->Show();
        QVERIFY(later->isEnabled());
        // A failing QVERIFY leaves only the lambda, so this flag shows the outer function that
        // every check in it was reached.
        checked = true;
        modal->Close();
    });
    modal->ShowModal();
    QVERIFY(checked);
    QVERIFY(main->isEnabled());
    QVERIFY(visibleEnabled->isEnabled());
    QVERIFY(!visibleDisabled->isEnabled()); // was disabled before: stays so
    QVERIFY(later->isEnabled());
    QVERIFY(!modal->isVisible());
}

void TestPlatform::closeActionsAndOwnership()
{
    auto* owner = Application->CreateForm<TForm>();
    // A QPointer turns null when its object is destroyed, which lets the test ask about a form
    // that may be gone.
    QPointer<TForm> freed = TForm::Create<TForm>(owner);
    freed->OnClose = [](TForm*, TCloseAction& action) { action = TCloseAction::caFree; };
    QPointer<TForm> kept = TForm::Create<TForm>(owner);
    kept->OnClose = [](TForm*, TCloseAction& action) { action = TCloseAction::caNone; };
    // Has no OnClose handler, so it shows the default for such a form: hidden but not destroyed.
    QPointer<TForm> hiddenOnly = TForm::Create<TForm>(owner);
    for (TForm* form : {freed.data(), kept.data(), hiddenOnly.data()}) {
        // Owned, yet a window of its own: no Qt parent.
        QVERIFY(form->isWindow() && !form->parentWidget());
        form->Show();
        form->Close();
    }
    // Polled, since the form may be destroyed only after Close() has returned.
    QTRY_VERIFY(freed.isNull());
    QVERIFY(kept->isVisible());
    QVERIFY(!hiddenOnly->isVisible());
    // A failing close handler keeps the form open and is reported.
    MessageBoxRecorder boxes;
    kept->OnClose = [](TForm*, TCloseAction&) { throw Exception("cannot close"); };
    kept->Close();
    QVERIFY(kept->isVisible());
    QCOMPARE(boxes.Texts(), QStringList{"cannot close."});
    // The owner takes what it owns with it.
    delete owner;
    // Qt's parent links can't have done this, as these forms have no parent; the owner itself
    // destroys them.
    QVERIFY(kept.isNull());
    QVERIFY(hiddenOnly.isNull());
}

void TestPlatform::mainFormCloseEndsTheApplication()
{
    // The first form created becomes the main form, so the order of these two lines matters.
    auto* main = Application->CreateForm<TForm>();
    QPointer<TForm> other = Application->CreateForm<TForm>();
    QCOMPARE(Application->MainForm(), main);
    QVERIFY(!Application->Terminated());
    QTimer::singleShot(0, main, [main] { main->Close(); });
    Application->Run(); // returns once the main form has closed
    QVERIFY(Application->Terminated());
    // The later reset in cleanup() then finds an empty pointer and does nothing.
    app.reset(); // the application destroys the forms it owns
    QVERIFY(other.isNull());
}

void TestPlatform::formIsAWindowToAssistiveTechnology()
{
    auto* form = Application->CreateForm<TForm>();
    form->SetCaption("標題");
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form);
    QVERIFY(window);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), QString("標題"));
}

void TestPlatform::menuBarMirrorsTheTree()
{
    QMenuBar bar;
    TMainMenu menu(&bar);
    TMenuItem* root = menu.Items();
    // Items are reached by position from here on: Items(0) is this one, Items(1) the empty
    // directory and Items(2) the top-level entry, in the order they are added.
    QVERIFY(AddChildItem(root, "F", QString(), "檔案(&F)", 0, nullptr));
    QVERIFY(AddChildItem(root->Items(0), "F_NEW", "FNEW", "開新", 0, [](TObject*) {}));
    // A caption of "-" becomes a separator, although the item has a handler.
    QVERIFY(AddChildItem(root->Items(0), "F_LINE", "LINE", "-", 0, [](TObject*) {}));
    QVERIFY(AddChildItem(root->Items(0), "F_AMP", "AMP", "A && B", 0, nullptr));
    QVERIFY(AddChildItem(root->Items(0), "F_SUB", QString(), "更多", 0, nullptr));
    QVERIFY(AddChildItem(root->Items(0)->Items(3), "F_SUB_X", "X", "深處", 0, nullptr));
    QVERIFY(AddChildItem(root, "EMPTY", QString(), "空目錄", 0, nullptr));
    QVERIFY(AddChildItem(root, "TOP", "TOP", "頂層", 0, [](TObject*) {}));
    menu.Sync();
    // Read as assistive technology reads it: the whole tree, nothing opened.
    QCOMPARE(DumpMenuBar(&bar), QString("檔案(F){開新 - A & B 更多{深處}} 空目錄 頂層"));
    QCOMPARE(DumpMenuBar(&bar), DrawnShapeOf(root));
    QCOMPARE(bar.actions().first()->text(), QString("檔案(&F)")); // the caption as given
    // An item is a submenu only while it has children.
    QVERIFY(AddChildItem(root->Items(1), "EMPTY_X", "X", "x", 0, nullptr));
    // No Sync() is called after the change: the tree's own notice brings the bar up to date once
    // events run, hence the polling.
    QTRY_COMPARE(DumpMenuBar(&bar), QString("檔案(F){開新 - A & B 更多{深處}} 空目錄{x} 頂層"));
    root->Items(1)->Clear();
    // Clearing one submenu empties the whole bar, so no action is left that refers to an item
    // about to be destroyed. The bar is filled again from the event loop.
    QCOMPARE(bar.actions().size(), 0); // dropped at once, before the items go
    QTRY_COMPARE(DumpMenuBar(&bar), QString("檔案(F){開新 - A & B 更多{深處}} 空目錄 頂層"));
    root->Clear();
    QCOMPARE(bar.actions().size(), 0);
}

void TestPlatform::submenusAreFilledWhenFirstNeeded()
{
    QMenuBar bar;
    TMainMenu menu(&bar);
    TMenuItem* root = menu.Items();
    QVERIFY(AddChildItem(root, "D", QString(), "目錄", 0, nullptr));
    for (int i = 0; i < 1000; ++i)
        QVERIFY(AddChildItem(root->Items(0), QString("D_%1").arg(i), "F", QString::number(i), 0, nullptr));
    menu.Sync();
    QMenu* popup = bar.actions().first()->menu();
    QVERIFY(popup);
    QCOMPARE(popup->actions().size(), 0); // nobody has looked yet
    // Emitted by hand, so the filling is tested without showing a popup.
    emit popup->aboutToShow();            // opening it fills it
    QCOMPARE(popup->actions().size(), 1000);
    QCOMPARE(popup->actions().at(999)->text(), QString("999"));
}

void TestPlatform::menuClickRunsTheItemsCurrentAction()
{
    QMenuBar bar;
    TMainMenu menu(&bar);
    TMenuItem* root = menu.Items();
    QList<TObject*> senders;
    auto record = [&](TObject* sender) { senders << sender; };
    QVERIFY(AddChildItem(root, "A", "FA", "a", 0, record));
    QVERIFY(AddChildItem(root, "B", "FB", "b", 0, [](TObject*) { throw Exception("broken handler"); }));
    QVERIFY(AddChildItem(root, "C", QString(), "c", 0, nullptr));
    QVERIFY(AddChildItem(root->Items(2), "C_D", QString(), "d", 0, nullptr));
    QVERIFY(AddChildItem(root->Items(2)->Items(0), "C_D_E", "FE", "e", 0, record));
    menu.Sync();
    MessageBoxRecorder boxes;
    // Whoever triggers the action gets control back before the click runs:
    // a screen reader's press waits for it, and a handler may show a box.
    menu.ActionFor(root->Items(0))->trigger();
    QCOMPARE(senders.size(), 0);
    QTRY_COMPARE(senders, QList<TObject*>{root->Items(0)});
    // Looks the action up anew for each press, since a Sync() may have replaced it, then runs the
    // events that deliver the delayed click.
    auto press = [&](TMenuItem* item) {
        menu.ActionFor(item)->trigger();
        QCoreApplication::processEvents();
    };
    press(root->Items(1)); // the failure goes to the error report, not into Qt
    QCOMPARE(boxes.Texts(), QStringList{"broken handler."});
    // Deep in submenus, a click runs its action once, not once per menu on the way.
    TMenuItem* deep = root->Items(2)->Items(0)->Items(0);
    press(deep);
    // Compares the whole list: a click also reported by the menus C and C_D on the way down would
    // add further entries.
    QCOMPARE(senders, (QList<TObject*>{root->Items(0), deep}));
    root->Items(0)->SetOnClick(nullptr);
    menu.Sync();
    press(root->Items(0));
    QCOMPARE(senders.size(), 2);
    // A click still on its way when the menu is rebuilt reaches nothing.
    menu.ActionFor(deep)->trigger();
    // Rebuilds between the trigger and its delivery; the count must stay at 2 although the item
    // still has its handler.
    menu.Sync();
    QCoreApplication::processEvents();
    QCOMPARE(senders.size(), 2);
    QCOMPARE(menu.ActionFor(nullptr), nullptr);
    // An item that was never put in this menu's tree has no action, and asking for one gives null.
    TMenuItem stranger;
    QCOMPARE(menu.ActionFor(&stranger), nullptr);
}

QTEST_MAIN(TestPlatform)
#include "test_platform.moc"
