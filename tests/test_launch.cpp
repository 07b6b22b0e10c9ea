// Launching screens by name from the menu: the right checked again, the
// permission recorded, the screen found in the registry, created, captioned
// and shown; the two sample screens and their lifetimes.
#include "DravonelVCL.h"
#include "Menu_.h"
#include "Unit3.h"
#include "Unit4.h"
#include "application.h"
#include "classregistry.h"
#include "exceptions.h"
#include "fixture.h"
#include "login_.h"
#include "menudump.h"
#include "messageboxes.h"
#include "screens.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>

namespace {
// A screen whose own creation handler fails, registered for these tests only.
class TFAILING : public TForm {
public:
    explicit TFAILING(TComponent* owner) : TForm(owner)
    {
        setWindowTitle("FAILING");
        // Only stored here, not run: the constructor completes, so a form already exists when the
        // handler throws and can still be yielded.
        OnCreate = [](TForm*) { throw Exception("creation failed"); };
    }
};
// Constructed before main() runs, so the name is in the registry for every case, including the one
// that compares the whole registry.
const TClassRegistration failingRegistration(FormClassOf<TFAILING>("TFAILING"));

// The screens the application owns right now, newest last.
QList<TForm*> screens()
{
    // TForm2 is left out because init() makes the application own the sign-in form as well. A main
    // form from buildMainForm() belongs to Form2 instead, so it does not count as a screen either.
    QList<TForm*> found;
    for (int i = 0; i < Application->ComponentCount(); ++i)
        if (auto* form = dynamic_cast<TForm*>(Application->Components(i)))
            if (!dynamic_cast<TForm2*>(form))
                found << form;
    return found;
}
} // namespace

class TestLaunch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void registryFindsOnlyScreens_data();
    void registryFindsOnlyScreens();
    void factorySetsWhatItIsGiven();
    void factoryReportsAnUnknownClassOnce();
    void failingOnCreateIsReportedAndTheScreenYielded();
    void entryOpensItsScreen_data();
    void entryOpensItsScreen();
    void everyClickANewScreen();
    void refusedLaunch_data();
    void refusedLaunch();
    void screenNotRegistered_data();
    void screenNotRegistered();
    void pviewWriteButton_data();
    void pviewWriteButton();
    void pviewScreensKeepTheirOwnState();
    void closedScreenIsFreedAndReopenedAnew();
    void senderMustBeAMenuItem();
    void screensOutliveTheMainForm();

private:
    TForm1* buildMainForm();
    void click(TForm1* form, const QString& itemName);

    std::unique_ptr<TablesFixture> tables;
    // Declared after tables and therefore destroyed before it: the forms never outlive the tables
    // they read.
    std::unique_ptr<TApplication> app;
};

void TestLaunch::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    // Set once for the whole run. Only screensOutliveTheMainForm() signs in with it; the other
    // cases set CurrentUser directly.
    tables->SetPassword("JOHN", "pw");
}

// Gives each case the same tables and a new application. The tables are written again because
// cases replace them, change the rights or remove the rights table.
void TestLaunch::init()
{
    // Tree rows hold identifier, caption, function and order; rights rows hold user, function and
    // permission. FNEW and fnew have separate rights rows, WRITE and empty, so a launch through
    // F_LOW shows which row was read. Form and MenuItem become TForm and TMenuItem once the T is
    // put in front.
    tables->SetTables("F,檔案,,1\nF_NEW,新文件,FNEW,2\nF_VIEW,檢視,PVIEW,3\nF_LOW,小寫,fnew,4\n"
                      "F_FORM,表單,Form,5\nF_ITEM,選單,MenuItem,6\nF_NONE,沒有畫面,NOSCREEN,7\n",
                      "JOHN,FNEW,WRITE\nJOHN,PVIEW,WRITE\nJOHN,fnew,\nJOHN,Form,F\nJOHN,MenuItem,M\n"
                      "JOHN,NOSCREEN,N\n");
    app = std::make_unique<TApplication>();
    Application->Initialize();
    Form2 = Application->CreateForm<TForm2>(); // the main form, as in the program
    // These two are globals that outlive the application, so a value left by the previous case has
    // to be overwritten here.
    CurrentUser = "JOHN";
    CurrentPermission.clear();
}

void TestLaunch::cleanup()
{
    // Released here rather than by the assignment in init(), which would construct the new
    // application while the old one still existed.
    app.reset();
}

// Builds a main form without the sign-in dialogue and without showing it. Form2 owns it, so
// callers must not delete it.
TForm1* TestLaunch::buildMainForm()
{
    TForm1* form = TForm::Create<TForm1>(Form2);
    form->BuildMenu();
    return form;
}

void TestLaunch::click(TForm1* form, const QString& itemName)
{
    QAction* action = form->MainMenu1->ActionFor(FindItemByName(form->MainMenu1->Items(), itemName));
    // A failed check returns from this helper only: the calling case is marked as failed but
    // carries on with nothing pressed.
    QVERIFY2(action, qPrintable(itemName));
    PressEntry(action);
}

void TestLaunch::registryFindsOnlyScreens_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("found");
    QTest::newRow("TFNEW") << "TFNEW" << "TFNEW";
    // Case is ignored in the lookup, yet the name that comes back is the registered spelling:
    // Tfnew finds TFNEW.
    QTest::newRow("lower case") << "Tfnew" << "TFNEW";
    QTest::newRow("mixed case") << "tPvIeW" << "TPVIEW";
    QTest::newRow("a plain form") << "TForm" << "";
    QTest::newRow("a menu item") << "TMenuItem" << "";
    QTest::newRow("the application") << "TApplication" << "";
    QTest::newRow("the main form") << "TForm1" << "";
    QTest::newRow("empty") << "" << "";
    // The lookup adds no T itself; the caller has to pass the full class name.
    QTest::newRow("no T") << "FNEW" << "";
}

void TestLaunch::registryFindsOnlyScreens()
{
    QFETCH(QString, name);
    QFETCH(QString, found);
    const TFormClass* formClass = GetClass(name);
    QCOMPARE(formClass ? formClass->ClassName : QString(), found);
    // The two lookups differ on a miss: GetClass yields null, FindClass throws.
    if (found.isEmpty())
        QVERIFY_THROWS_EXCEPTION(Exception, FindClass(name));
    // The list the administration tool reads instead of the registry: the
    // units' screens, and besides them only this test's own.
    QCOMPARE(IsScreenClassName(name), !found.isEmpty());
    QStringList listed = ScreenClassNames() << "TFAILING";
    // Only this side is sorted, so the comparison below also requires RegisteredClassNames() to
    // yield its names in sorted order.
    listed.sort();
    QStringList registered = RegisteredClassNames();
    registered.removeAll("TPREAD"); // registered by a later case of this test
    QCOMPARE(registered, listed);
}

void TestLaunch::factorySetsWhatItIsGiven()
{
    MessageBoxRecorder boxes;
    // An empty caption means "keep the screen's own", while the empty hint and the zero tag are
    // simply what the form ends up with.
    TForm* plain = CreateFunctionForm("TFNEW", "", "", 0);
    QVERIFY(dynamic_cast<TFNEW*>(plain));
    QCOMPARE(plain->Caption(), QString("FNEW")); // the stored caption stays
    QCOMPARE(plain->Tag(), 0);
    QVERIFY(plain->Hint().isEmpty());
    QCOMPARE(plain->Owner(), Application);
    QVERIFY(!plain->isVisible()); // yielded, not shown
    TForm* given = CreateFunctionForm("tpview", "標題", "PVIEW", 42);
    QVERIFY(dynamic_cast<TPVIEW*>(given));
    QCOMPARE(given->Caption(), QString("標題"));
    QCOMPARE(given->Hint(), QString("PVIEW"));
    QCOMPARE(given->Tag(), 42);
    QCOMPARE(boxes.boxes.size(), 0);
}

void TestLaunch::factoryReportsAnUnknownClassOnce()
{
    MessageBoxRecorder boxes;
    // Counted beforehand to show that a failed launch leaves no half-made component with the
    // application.
    const int before = Application->ComponentCount();
    QCOMPARE(CreateFunctionForm("TNOSUCH", "x", "NOSUCH", 0), nullptr);
    QCOMPARE(boxes.Texts(), QStringList{"找不到此功能畫面"});
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::NoIcon);
    QCOMPARE(Application->ComponentCount(), before);
}

void TestLaunch::failingOnCreateIsReportedAndTheScreenYielded()
{
    MessageBoxRecorder boxes;
    TForm* form = CreateFunctionForm("TFAILING", "標題", "FAILING", 0);
    QVERIFY(form);
    QCOMPARE(form->Caption(), QString("標題"));
    // The report ends the exception's text with a full stop: "creation failed" is shown as
    // "creation failed.".
    QCOMPARE(boxes.Texts(), QStringList{"creation failed."});
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
}

void TestLaunch::entryOpensItsScreen_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("caption"); // the entry's, not the screen's own "FNEW"
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("permission");
    QTest::newRow("FNEW") << "F_NEW" << "新文件" << "FNEW" << "WRITE";
    QTest::newRow("identifier case does not matter") << "F_LOW" << "小寫" << "fnew" << "";
}

void TestLaunch::entryOpensItsScreen()
{
    QFETCH(QString, item);
    QFETCH(QString, caption);
    QFETCH(QString, function);
    QFETCH(QString, permission);
    TForm1* form = buildMainForm();
    // A marker that no rights row contains. For F_LOW the expected permission is empty, and only a
    // launch that really overwrites the global gets from OLD to empty.
    CurrentPermission = "OLD";
    MessageBoxRecorder boxes;
    click(form, item);
    QCOMPARE(boxes.boxes.size(), 0);
    QCOMPARE(screens().size(), 1);
    auto* screen = dynamic_cast<TFNEW*>(screens().first());
    QVERIFY(screen);
    QCOMPARE(screen->Caption(), caption);
    QCOMPARE(screen->Hint(), function);
    QCOMPARE(screen->FNEW->text(), QString("開新檔案"));
    QVERIFY(screen->isVisible());
    QVERIFY(!screen->Modal());
    QCOMPARE(screen->Owner(), Application); // not the main form
    QCOMPARE(CurrentPermission, permission);
}

void TestLaunch::everyClickANewScreen()
{
    TForm1* form = buildMainForm();
    click(form, "F_NEW");
    click(form, "F_NEW");
    QCOMPARE(screens().size(), 2);
    QVERIFY(screens().at(0) != screens().at(1));
    QVERIFY(screens().at(0)->isVisible() && screens().at(1)->isVisible());
}

void TestLaunch::refusedLaunch_data()
{
    // After the menu was built: the entry stays, the click refuses.
    QTest::addColumn<bool>("tableGone");
    QTest::addColumn<QString>("permission");
    // Here the lookup succeeds and finds nothing, so OLD becomes empty; in the next row the lookup
    // itself fails and OLD stays. The user sees the same refusal in both.
    QTest::newRow("the right is gone: no row, emptied") << false << "";
    QTest::newRow("the rights table is gone: the lookup failed, unchanged") << true << "OLD";
}

void TestLaunch::refusedLaunch()
{
    QFETCH(bool, tableGone);
    QFETCH(QString, permission);
    // Built while the right still exists, so that the entry is there to be pressed after the right
    // is taken away.
    TForm1* form = buildMainForm();
    CurrentPermission = "OLD";
    if (tableGone)
        tables->RemoveTable(TablesFixture::Table::Rights);
    else
        tables->SetRights("JOHN,PVIEW,WRITE\n");
    MessageBoxRecorder boxes;
    click(form, "F_NEW");
    QCOMPARE(boxes.Texts(), QStringList{"您無權限使用此功能,請按確定離開!"});
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::NoIcon);
    QCOMPARE(screens().size(), 0);
    QCOMPARE(CurrentPermission, permission);
}

void TestLaunch::screenNotRegistered_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("permission");
    QTest::newRow("no such screen") << "F_NONE" << "N";
    // TForm and TMenuItem are real classes but not registered as screens, so they must fail just
    // like a name that does not exist.
    QTest::newRow("a framework form") << "F_FORM" << "F";
    QTest::newRow("a framework menu item") << "F_ITEM" << "M";
}

void TestLaunch::screenNotRegistered()
{
    QFETCH(QString, item);
    QFETCH(QString, permission);
    TForm1* form = buildMainForm();
    MessageBoxRecorder boxes;
    click(form, item);
    QCOMPARE(boxes.Texts(), QStringList{"找不到此功能畫面"});
    QCOMPARE(screens().size(), 0);
    QCOMPARE(CurrentPermission, permission); // kept the value just read
}

void TestLaunch::pviewWriteButton_data()
{
    QTest::addColumn<QString>("permission");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("WRITE") << "WRITE" << true;
    QTest::newRow("Write") << "Write" << false;
    QTest::newRow("write") << "write" << false;
    QTest::newRow("READ") << "READ" << false;
    QTest::newRow("empty") << "" << false;
    // The quotes belong to the table format and keep the trailing space in the value. The button
    // needs exactly WRITE, so neither this nor another letter case enables it.
    QTest::newRow("WRITE with a space") << "\"WRITE \"" << false;
}

void TestLaunch::pviewWriteButton()
{
    QFETCH(QString, permission);
    QFETCH(bool, enabled);
    tables->SetRights("JOHN,PVIEW," + permission + "\n");
    TForm1* form = buildMainForm();
    click(form, "F_VIEW");
    QCOMPARE(screens().size(), 1);
    auto* screen = dynamic_cast<TPVIEW*>(screens().first());
    QVERIFY(screen);
    QCOMPARE(screen->Caption(), QString("檢視"));
    QCOMPARE(screen->Button2->isEnabled(), enabled);
    QVERIFY(screen->Button1->isEnabled());
    QCOMPARE(screen->Button1->text(), QString("READ"));
    QCOMPARE(screen->Button2->text(), QString("WRITE"));
}

void TestLaunch::pviewScreensKeepTheirOwnState()
{
    tables->SetTables("A,寫,PVIEW,1\nB,讀,PREAD,2\n", "JOHN,PVIEW,WRITE\nJOHN,PREAD,READ\n");
    // PREAD opens a PVIEW screen too, under another function identifier.
    static const TClassRegistration alias({"TPREAD", [](TComponent* owner) -> TForm* { return new TPVIEW(owner); }});
    TForm1* form = buildMainForm();
    click(form, "A");
    click(form, "B");
    QCOMPARE(screens().size(), 2);
    auto* writable = dynamic_cast<TPVIEW*>(screens().at(0));
    auto* readable = dynamic_cast<TPVIEW*>(screens().at(1));
    QVERIFY(writable && readable);
    QVERIFY(writable->Button2->isEnabled()); // does not follow the later launch
    QVERIFY(!readable->Button2->isEnabled());
    // The global now holds the later launch's value while the first screen's button is still
    // enabled, so each screen must have settled its state when it was opened.
    QCOMPARE(CurrentPermission, QString("READ"));
}

void TestLaunch::closedScreenIsFreedAndReopenedAnew()
{
    TForm1* form = buildMainForm();
    click(form, "F_VIEW");
    // A QPointer turns null when the form is destroyed, which lets the wait below see the deletion
    // without touching freed memory.
    QPointer<TPVIEW> first = dynamic_cast<TPVIEW*>(screens().first());
    QVERIFY(first && first->Button2->isEnabled());
    first->Close();
    QTRY_VERIFY(first.isNull());
    QCOMPARE(screens().size(), 0);
    // The menu is not rebuilt: the same entry now yields a read-only screen because the right is
    // read at the click.
    tables->SetRights("JOHN,PVIEW,READ\n");
    click(form, "F_VIEW");
    QCOMPARE(screens().size(), 1);
    auto* second = dynamic_cast<TPVIEW*>(screens().first());
    QVERIFY(!second->Button2->isEnabled()); // decided anew
}

void TestLaunch::senderMustBeAMenuItem()
{
    TForm1* form = buildMainForm();
    MessageBoxRecorder boxes;
    // The form passes itself as sender, and the cast to a menu item throws. Dispatch turns the
    // exception into one error box and a false result instead of letting it reach the test.
    QVERIFY(!Application->Dispatch([form] { form->MenuItemClick(form); }));
    QCOMPARE(boxes.Texts(), QStringList{"Invalid class typecast."});
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(screens().size(), 0);
}

void TestLaunch::screensOutliveTheMainForm()
{
    Form2->Show();
    Form2->UserName->setText("JOHN");
    Form2->Password->setText("pw");
    QPointer<TForm> earlier;
    QPointer<TForm> later;
    int step = 0;
    QTimer poll;
    // A click on BOK does not return until the main form has closed, so the work inside each
    // session is done from this timer, which keeps firing in the nested event loop.
    connect(&poll, &QTimer::timeout, [&] {
        // Waits until the main form is up and in its modal state. A Qt modal widget, such as a
        // message box, also holds the steps back.
        if (!Form1 || !Form1->Modal() || QApplication::activeModalWidget())
            return;
        if (step == 0) {
            click(Form1, "F_NEW");
            earlier = screens().last();
            QVERIFY(earlier->isEnabled());
            step = 1;
            Form1->Close();
        } else if (step == 1) {
            // The screen of the earlier main form is unusable under this one.
            QVERIFY(earlier && earlier->isVisible());
            QVERIFY(!earlier->isEnabled());
            click(Form1, "F_VIEW");
            later = screens().last();
            QVERIFY(later->isEnabled()); // opened from the current main form
            // Neither branch handles 2, so later ticks do nothing although the timer is still
            // running.
            step = 2;
            Form1->Close();
        }
    });
    poll.start(5);
    QTest::mouseClick(Form2->BOK, Qt::LeftButton); // first main form
    // Still 1: the second step has not run against the first main form.
    QCOMPARE(step, 1);
    QTRY_VERIFY(Form1.isNull());
    QVERIFY(earlier && earlier->isVisible() && earlier->isEnabled()); // outlived it
    QTest::mouseClick(Form2->BOK, Qt::LeftButton); // second main form
    QCOMPARE(step, 2);
    QVERIFY(earlier->isEnabled());
    QVERIFY(later && later->isEnabled());
    // Leaving the sign-in form takes every screen with the program.
    QTimer::singleShot(0, [] { QTest::mouseClick(Form2->BEXIT, Qt::LeftButton); });
    // Blocks until the sign-in form closes, which is why the click on BEXIT is queued before this
    // call.
    Application->Run();
    app.reset();
    // Both screens belong to the application, so destroying it must have cleared both pointers.
    QVERIFY(earlier.isNull());
    QVERIFY(later.isNull());
    app = std::make_unique<TApplication>();
}

QTEST_MAIN(TestLaunch)
#include "test_launch.moc"
