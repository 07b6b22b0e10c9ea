// Finding a function by typing (Ctrl+F on the main form): what the list shows
// for a table of queries on tables built through the real data source, and
// that starting an entry from it is exactly a click on that entry in the menu.
#include "Find_.h"
#include "Menu_.h"
#include "application.h"
#include "fixture.h"
#include "login_.h"
#include "menudump.h"
#include "messageboxes.h"

#include <QAction>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>

namespace {
// JOHN's menu holds, in menu order:
//   檔案(F) > 開新檔案(N) | 權限&檢視 | 小寫   (and a separator line)
//   報表(R) > 月報 > 銷售月報 | 月報檢視 | 兩次 (starts nothing) | 舊報表 > 新報表
//   最後
// The rows below 說明, the separator S, the directory Q without a tree row and
// MARY's function are in no part of it.
const char kTree[] = "F,檔案(&F),,1\n"
                     "F_NEW,開新檔案(&N),FNEW,2\n"
                     "F_LINE,-,LINE,3\n"
                     "F_VIEW,權限&&檢視,PVIEW,4\n"
                     "F_LOW,小寫,fnew,5\n"
                     "R,報表(&R),,10\n"
                     "R_M,月報,,11\n"
                     "R_M_SALES,銷售月報,RSALES,12\n"
                     "R_M_VIEW,月報檢視,PVIEW,13\n"
                     "R_M_TWICE,兩次,TWICE,14\n"
                     "R_M_OLD,舊報表,OLDF,15\n"
                     "R_M_OLD_NEW,新報表,FNEW,16\n"
                     "S,-,,20\n"
                     "S_HID,線下項目,FNEW,21\n"
                     "Q_A,沒有目錄,FNEW,30\n"
                     "H,說明(&H),HELP,40\n"
                     "MONLY,瑪麗的,MARYF,50\n"
                     "B,最後,BLAST,60\n";
const char kRights[] = "JOHN,FNEW,WRITE\nJOHN,PVIEW,WRITE\nJOHN,LINE,\nJOHN,fnew,\nJOHN,RSALES,READ\n"
                       "JOHN,TWICE,READ\nJOHN,TWICE,READ\nJOHN,OLDF,READ\nJOHN,BLAST,READ\n"
                       "MARY,MARYF,READ\nMARY,HELP,READ\n";

const QString kOpen = QStringLiteral("報表(R) > 月報 > 舊報表 > 新報表");

// The list as the user sees it: one path per row, "~" before a greyed one.
QStringList shownRows(const QListView* list)
{
    QStringList rows;
    const QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        const bool greyed = !(model->flags(index) & Qt::ItemIsEnabled);
        rows << (greyed ? QStringLiteral("~") : QString()) + index.data().toString();
    }
    return rows;
}

// What a start did: the message boxes, the screens that opened and the
// permission recorded, in one line to compare.
QString outcome(const MessageBoxRecorder& boxes, const QString& permissionBefore)
{
    QStringList parts = boxes.Texts();
    for (int i = 0; i < Application->ComponentCount(); ++i) {
        auto* form = dynamic_cast<TForm*>(Application->Components(i));
        if (form && !dynamic_cast<TForm2*>(form))
            parts << QStringLiteral("%1 '%2' %3").arg(form->metaObject()->className(), form->Caption(), form->Hint());
    }
    if (CurrentPermission != permissionBefore)
        parts << "permission " + CurrentPermission;
    return parts.join(" | ");
}
} // namespace

class TestFind : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void hotkeyMarks_data();
    void hotkeyMarks();
    void findList_data();
    void findList();
    void startingIsTheMenusClick_data();
    void startingIsTheMenusClick();
    void greyedEntriesCannotBeStarted();
    void ctrlFOpensTheDialogAndLeavesTheMenuAlone();

private:
    TFindForm* openFind();
    void type(const QString& text);

    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
    TForm1* form = nullptr;
    TFindForm* find = nullptr;
};

void TestFind::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
}

void TestFind::init()
{
    tables->SetTables(kTree, kRights);
    app = std::make_unique<TApplication>();
    Application->Initialize();
    Form2 = Application->CreateForm<TForm2>();
    CurrentUser = "JOHN";
    CurrentPermission = "BEFORE";
    form = TForm::Create<TForm1>(Form2);
    QVERIFY(form->BuildMenu());
    find = nullptr;
}

void TestFind::cleanup()
{
    app.reset();
}

TFindForm* TestFind::openFind()
{
    form->FindFunction();
    find = form->findChild<TFindForm*>();
    return find;
}

void TestFind::type(const QString& text)
{
    auto* edit = find->findChild<QLineEdit*>("FindText");
    edit->clear();
    // One keystroke at a time, as typed; a Chinese character comes as the
    // text of its key, as an input method hands it over.
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void TestFind::hotkeyMarks_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << "月報" << "月報";
    QTest::newRow("a mark") << "檔案(&F)" << "檔案(F)";
    QTest::newRow("a doubled mark is an &") << "A&&B" << "A&B";
    QTest::newRow("a mark at the end") << "AB&" << "AB";
    QTest::newRow("marks in a row") << "&&&x" << "&x";
}

void TestFind::hotkeyMarks()
{
    QFETCH(QString, caption);
    QFETCH(QString, shown);
    QCOMPARE(TMenuItem::StripHotkey(caption), shown);
}

void TestFind::findList_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("backspaces");
    QTest::addColumn<QStringList>("rows");
    const QString newFile = "檔案(F) > 開新檔案(N)";
    const QString rights = "檔案(F) > 權限&檢視";
    const QString lower = "檔案(F) > 小寫";
    const QString sales = "報表(R) > 月報 > 銷售月報";
    const QString view = "報表(R) > 月報 > 月報檢視";
    const QString twice = "~報表(R) > 月報 > 兩次";
    const QString last = "最後";

    QTest::newRow("nothing typed: the whole menu, in menu order")
        << "" << 0 << QStringList{newFile, rights, lower, sales, view, twice, kOpen, last};
    QTest::newRow("a caption's part, not the path's") << "月報" << 0 << QStringList{sales, view};
    QTest::newRow("function identifier, either case") << "fnew" << 0 << QStringList{newFile, lower, kOpen};
    QTest::newRow("function identifier, upper case") << "FNew" << 0 << QStringList{newFile, lower, kOpen};
    QTest::newRow("a caption without regard to case") << "檔案(n)" << 0 << QStringList{newFile};
    QTest::newRow("accelerator marks are not typed") << "(&N" << 0 << QStringList{};
    QTest::newRow("a doubled mark is an &") << "&" << 0 << QStringList{rights};
    QTest::newRow("an entry that starts nothing, greyed") << "兩次" << 0 << QStringList{twice};
    QTest::newRow("an entry on the bar itself") << "最後" << 0 << QStringList{last};
    QTest::newRow("spaces around the text") << "  月報檢視 " << 0 << QStringList{view};
    QTest::newRow("typed too far and taken back") << "月報xx" << 2 << QStringList{sales, view};
    QTest::newRow("no match") << "zzz" << 0 << QStringList{};
    // Nothing the menu does not show.
    QTest::newRow("separators") << "-" << 0 << QStringList{};
    QTest::newRow("a separator's function") << "line" << 0 << QStringList{};
    QTest::newRow("below a separator") << "線下" << 0 << QStringList{};
    QTest::newRow("a row whose directory has no tree row") << "沒有目錄" << 0 << QStringList{};
    QTest::newRow("a function without the user's right") << "說明" << 0 << QStringList{};
    QTest::newRow("another user's function") << "maryf" << 0 << QStringList{};
    QTest::newRow("an entry that became a submenu") << "舊報表" << 0 << QStringList{};
    QTest::newRow("... and its function") << "oldf" << 0 << QStringList{};
    QTest::newRow("... and what hangs below it") << "新報表" << 0 << QStringList{kOpen};
    QTest::newRow("a directory") << "報表(R)" << 0 << QStringList{};
}

void TestFind::findList()
{
    QFETCH(QString, text);
    QFETCH(int, backspaces);
    QFETCH(QStringList, rows);
    QVERIFY(openFind());
    auto* list = find->findChild<QListView*>("FoundList");
    // The full list first, then narrowed keystroke by keystroke.
    type(text);
    for (int i = 0; i < backspaces; ++i)
        QTest::keyClick(find->findChild<QLineEdit*>("FindText"), Qt::Key_Backspace);
    QCOMPARE(shownRows(list), rows);
    // The first entry that starts something is the one Enter starts.
    int ready = 0;
    while (ready < rows.size() && rows[ready].startsWith(u'~'))
        ++ready;
    if (ready == rows.size())
        ready = -1;
    QCOMPARE(list->currentIndex().row(), ready);
    QCOMPARE(find->findChild<QPushButton*>("BOPEN")->isEnabled(), ready >= 0);
}

void TestFind::startingIsTheMenusClick_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("downs");
    QTest::addColumn<bool>("rightTaken");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a screen") << "F_NEW" << "開新" << 0 << false << "TFNEW '開新檔案(&N)' FNEW | permission WRITE";
    QTest::newRow("the second match") << "R_M_VIEW" << "PVIEW" << 1 << false
                                      << "TPVIEW '月報檢視' PVIEW | permission WRITE";
    QTest::newRow("an identifier in lower case") << "F_LOW" << "小寫" << 0 << false
                                                 << "TFNEW '小寫' fnew | permission ";
    QTest::newRow("a screen that is not there") << "R_M_SALES" << "rsales" << 0 << false
                                                << "找不到此功能畫面 | permission READ";
    QTest::newRow("a right taken away after the build") << "F_VIEW" << "權限" << 0 << true
                                                        << "您無權限使用此功能,請按確定離開! | permission ";
}

// The same entry started from the menu and, keyboard only, from the list:
// the same messages, screens and permission, and what they are is checked too.
void TestFind::startingIsTheMenusClick()
{
    QFETCH(QString, entry);
    QFETCH(QString, text);
    QFETCH(int, downs);
    QFETCH(bool, rightTaken);
    QFETCH(QString, expected);
    if (rightTaken)
        tables->SetRights("JOHN,FNEW,WRITE\n");

    QString fromMenu;
    {
        MessageBoxRecorder boxes;
        PressEntry(form->MainMenu1->ActionFor(FindItemByName(form->MainMenu1->Items(), entry)));
        fromMenu = outcome(boxes, "BEFORE");
    }
    // Back to the state before the click: no screens, the old permission.
    for (int i = Application->ComponentCount() - 1; i >= 0; --i)
        if (auto* screen = dynamic_cast<TForm*>(Application->Components(i)); screen && screen != Form2)
            delete screen;
    CurrentPermission = "BEFORE";

    QVERIFY(openFind());
    MessageBoxRecorder boxes;
    type(text);
    auto* edit = find->findChild<QLineEdit*>("FindText");
    for (int i = 0; i < downs; ++i)
        QTest::keyClick(edit, Qt::Key_Down);
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(!find->isVisible()); // it steps aside for what it started
    QTRY_COMPARE(outcome(boxes, "BEFORE"), fromMenu);
    QCOMPARE(fromMenu, expected);
}

void TestFind::greyedEntriesCannotBeStarted()
{
    QVERIFY(openFind());
    MessageBoxRecorder boxes;
    type("兩次");
    auto* list = find->findChild<QListView*>("FoundList");
    const QModelIndex greyed = list->model()->index(0, 0);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(greyed).center());
    QTest::keyClick(find->findChild<QLineEdit*>("FindText"), Qt::Key_Return);
    QCoreApplication::processEvents();
    QVERIFY(find->isVisible());
    QCOMPARE(outcome(boxes, "BEFORE"), QString());
}

void TestFind::ctrlFOpensTheDialogAndLeavesTheMenuAlone()
{
    form->Show();
    QVERIFY(QTest::qWaitForWindowActive(form));
    const QString bar = DumpMenuBar(form->MainMenu1->MenuBar());
    QTest::keyClick(form, Qt::Key_F, Qt::ControlModifier);
    find = form->findChild<TFindForm*>();
    QVERIFY(find && find->isVisible());
    QCOMPARE(find->windowTitle(), QString("尋找功能"));
    QVERIFY(QTest::qWaitForWindowActive(find));
    auto* edit = find->findChild<QLineEdit*>("FindText");
    QTRY_COMPARE(QApplication::focusWidget(), edit);
    type("月報");
    QTest::keyClick(edit, Qt::Key_Escape);
    QVERIFY(!find->isVisible());
    QCOMPARE(DumpMenuBar(form->MainMenu1->MenuBar()), bar);
    QCOMPARE(form->MainMenu1->MenuBar()->actions().size(), 4); // 檔案, 報表, the line S, 最後: nothing added

    // Again: the same dialog, its text ready to be typed over.
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form));
    QTest::keyClick(form, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(form->findChild<TFindForm*>(), find);
    QVERIFY(find->isVisible());
    QCOMPARE(edit->selectedText(), QString("月報"));

    // A rebuilt menu takes the dialog with the entries it listed.
    QPointer<TFindForm> old = find;
    QVERIFY(form->BuildMenu());
    QVERIFY(old.isNull());
}

QTEST_MAIN(TestFind)
#include "test_find.moc"
