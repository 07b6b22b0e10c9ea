// The main form's menu, built from the tables through the real ODBC path and
// drawn in its menu bar: one table of cases, each a pair of small tables.
#include "Menu_.h"
#include "application.h"
#include "fixture.h"
#include "menudump.h"
#include "messageboxes.h"

#include <QMenuBar>
#include <QtTest>

// Runs the main form's menu build against small tree and rights tables and compares the results:
// the item tree and the drawn bar as text, the message boxes, and the return value. The fixture
// and the application are shared by all tests, so each test starts by writing both tables whole
// and does not depend on what an earlier one left broken. Only then does it create its own form,
// because creation already reads the tables for the current user. The failure tests damage a table
// either before the form exists or from inside a message box in mid-build.
class TestMenuBuild : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void build_data();
    void build();
    void rebuildReplacesTheMenu();
    void brokenTablesEndTheBuild_data();
    void brokenTablesEndTheBuild();
    void tablesBrokenDuringTheBuildKeepWhatWasBuilt_data();
    void tablesBrokenDuringTheBuildKeepWhatWasBuilt();
    void insertMenuPathBelowAnyParent();

private:
    std::unique_ptr<TApplication> app;
    std::unique_ptr<TablesFixture> tables;
};

void TestMenuBuild::initTestCase()
{
    // The tables come first, so that the application is constructed with them already in place.
    tables = std::make_unique<TablesFixture>();
    app = std::make_unique<TApplication>();
}

void TestMenuBuild::cleanupTestCase()
{
    // Members are destroyed in reverse order, which would take the tables away before the
    // application; the reset here ends the application while they still exist.
    app.reset();
}

void TestMenuBuild::build_data()
{
    // A line holds tree_id, tree_name, func_id and seq. Each underscore in tree_id starts a deeper
    // level, so A_B_C lies in A_B, which lies in A.
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("rights");
    // In the dump, A_B=ab*[FB] is an item named A_B with caption ab, a click action (the star) and
    // the hint FB; braces hold its children.
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QStringList>("messages");
    // What BuildMenu returns: false when the build ended early, true even if single rows were
    // refused with a message.
    QTest::addColumn<bool>("built");

    QTest::newRow("one level is an entry on the bar")
        << "FNEW,開新檔案,FNEW,1\n" << "JOHN,FNEW,WRITE\n"
        << "FNEW=開新檔案*[FNEW]" << QStringList{} << true;
    QTest::newRow("shared directory captioned from its own row")
        << "A,檔案,,1\nA_B,b,FB,2\nA_C,c,FC,3\n" << "JOHN,FC,\nJOHN,FB,\n"
        << "A=檔案{A_B=b*[FB] A_C=c*[FC]}" << QStringList{} << true;
    QTest::newRow("three levels")
        << "A,a,,1\nA_B,ab,,2\nA_B_C,abc,FC,3\n" << "JOHN,FC,\n"
        << "A=a{A_B=ab{A_B_C=abc*[FC]}}" << QStringList{} << true;
    QTest::newRow("directory caption whatever its func_id")
        << "A,a,OTHER,1\nA_B,ab,FB,2\n" << "JOHN,FB,\n"
        << "A=a{A_B=ab*[FB]}" << QStringList{} << true;
    QTest::newRow("directory without tree row: row skipped silently")
        << "A_B,b,FB,1\nX,x,FX,2\n" << "JOHN,FB,\nJOHN,FX,\n"
        << "X=x*[FX]" << QStringList{} << true;
    // A is inserted before A_B turns out to have no tree row. The row for A_B_C is then dropped,
    // but A stays, empty.
    QTest::newRow("directories above the missing level stay")
        << "A,a,,1\nA_B_C,c,FC,2\nY,y,FY,3\n" << "JOHN,FC,\nJOHN,FY,\n"
        << "A=a Y=y*[FY]" << QStringList{} << true;
    // The message names the directory 1A with the caption of the row that needed it, b. Y comes
    // later in seq and is never reached.
    QTest::newRow("directory that is no identifier ends the build")
        << "X,x,FX,1\n1A,目錄,,5\n1A_B,b,F1,2\nY,y,FY,3\n" << "JOHN,FX,\nJOHN,F1,\nJOHN,FY,\n"
        << "X=x*[FX]" << QStringList{"目錄 1A ->b 無法插入"} << false;
    QTest::newRow("item that is no identifier: message, build goes on")
        << "X,x,FX,1\n1A,item,F1,2\nY,y,FY,3\n" << "JOHN,FX,\nJOHN,F1,\nJOHN,FY,\n"
        << "X=x*[FX] Y=y*[FY]" << QStringList{"細項 1A ->item 無法插入"} << true;
    QTest::newRow("two messages in row order")
        << "1A,one,F1,1\nX,x,FX,2\nB-2,two,F2,3\n" << "JOHN,F1,\nJOHN,FX,\nJOHN,F2,\n"
        << "X=x*[FX]" << QStringList{"細項 1A ->one 無法插入", "細項 B-2 ->two 無法插入"} << true;
    // The join yields FB twice. The second row finds the item the first one made, and a found item
    // loses its click action but keeps its hint.
    QTest::newRow("duplicate rights row: the entry starts nothing")
        << "FB,b,FB,1\n" << "JOHN,FB,READ\nJOHN,FB,WRITE\n"
        << "FB=b[FB]" << QStringList{} << true;
    QTest::newRow("A_B then A_B_C: A_B loses its click action")
        << "A,a,,1\nA_B,ab,FAB,2\nA_B_C,abc,FC,3\n" << "JOHN,FAB,\nJOHN,FC,\n"
        << "A=a{A_B=ab[FAB]{A_B_C=abc*[FC]}}" << QStringList{} << true;
    // A_B_C has seq 2, so A_B is first made as a plain directory with the caption of its tree row.
    // Its own row, seq 3, finds it there and adds neither hint nor click action.
    QTest::newRow("A_B_C then A_B: A_B made a directory, then found")
        << "A,a,,1\nA_B,ab,FAB,3\nA_B_C,abc,FC,2\n" << "JOHN,FAB,\nJOHN,FC,\n"
        << "A=a{A_B=ab{A_B_C=abc*[FC]}}" << QStringList{} << true;
    // Only rows with a right drive the order: B_2 (3), A_1 (4), B_1 (5). B is therefore made
    // before A, although A's own row has the lower seq.
    QTest::newRow("children in the order first needed")
        << "A,a,,1\nB,b,,2\nB_2,b2,F2,3\nA_1,a1,F1,4\nB_1,b1,F3,5\n" << "JOHN,F1,\nJOHN,F2,\nJOHN,F3,\n"
        << "B=b{B_2=b2*[F2] B_1=b1*[F3]} A=a{A_1=a1*[F1]}" << QStringList{} << true;
    QTest::newRow("seq sorts as a number")
        << "T,ten,F10,10\nN,nine,F9,9\n" << "JOHN,F10,\nJOHN,F9,\n"
        << "N=nine*[F9] T=ten*[F10]" << QStringList{} << true;
    // The first caption is quoted in the table because it holds a comma. The ampersand, the markup
    // and the lone dash must all arrive as ordinary text, and the dash entry still has its click
    // action.
    QTest::newRow("captions handed over unchanged")
        << "A,\"&File, <b>x</b>\",,1\nA_L,-,L,2\nA_P,100%,P,3\n" << "JOHN,L,\nJOHN,P,\n"
        << "A=&File, <b>x</b>{A_L=-*[L] A_P=100%*[P]}" << QStringList{} << true;
    QTest::newRow("no rows")
        << "A,a,FA,1\n" << "MARY,FA,\n" << "" << QStringList{} << true;
}

void TestMenuBuild::build()
{
    QFETCH(QString, tree);
    QFETCH(QString, rights);
    QFETCH(QString, menu);
    QFETCH(QStringList, messages);
    QFETCH(bool, built);
    tables->SetTables(tree, rights);
    CurrentUser = "JOHN";
    // Recording starts before the form is created, so an unexpected message from creation would
    // fail the comparison too.
    MessageBoxRecorder boxes;
    std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
    QCOMPARE(form->BuildMenu(), built);
    QCOMPARE(DumpMenuTree(form->MainMenu1->Items()), menu);
    QCOMPARE(boxes.Texts(), messages);
    for (const SeenBox& box : boxes.boxes)
        QCOMPARE(box.icon, QMessageBox::NoIcon);
    // The bar draws exactly that tree.
    QCOMPARE(DumpMenuBar(form->MainMenu1->MenuBar()), DrawnShapeOf(form->MainMenu1->Items()));
}

void TestMenuBuild::rebuildReplacesTheMenu()
{
    tables->SetTables("A,a,FA,1\nB,b,FB,2\n", "JOHN,FA,\nJOHN,FB,\n");
    CurrentUser = "JOHN";
    std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
    QVERIFY(form->BuildMenu());
    QCOMPARE(DumpMenuTree(form->MainMenu1->Items()), QString("A=a*[FA] B=b*[FB]"));
    tables->SetRights("JOHN,FB,\n");
    // The same form builds again. If the old items were kept, A would remain and B, found a second
    // time, would lose its star.
    QVERIFY(form->BuildMenu());
    QCOMPARE(DumpMenuTree(form->MainMenu1->Items()), QString("B=b*[FB]"));
    QCOMPARE(DumpMenuBar(form->MainMenu1->MenuBar()), QString("b"));
}

void TestMenuBuild::brokenTablesEndTheBuild_data()
{
    using Table = TablesFixture::Table;
    QTest::addColumn<Table>("table");
    QTest::addColumn<QString>("column"); // empty: the whole table is gone
    QTest::newRow("tree table missing") << Table::Tree << "";
    QTest::newRow("rights table missing") << Table::Rights << "";
    QTest::newRow("tree without tree_name column") << Table::Tree << "tree_name";
    QTest::newRow("rights without user_id column") << Table::Rights << "user_id";
}

void TestMenuBuild::brokenTablesEndTheBuild()
{
    QFETCH(TablesFixture::Table, table);
    QFETCH(QString, column);
    tables->SetTables("A,a,FA,1\n", "JOHN,FA,\n");
    if (column.isEmpty())
        tables->RemoveTable(table);
    else
        tables->RenameColumn(table, column, "renamed");
    // Taken after the damage, so that the last comparison shows only what the form and the build
    // did.
    const QString digest = tables->Digest();
    CurrentUser = "JOHN";
    MessageBoxRecorder boxes;
    // Creating the form runs its stored menu lookup: the failure is reported
    // once, with the error icon, and the form is created all the same.
    std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QVERIFY(!boxes.boxes.first().text.isEmpty());
    // The build fails on the same lookup, without a further message.
    QVERIFY(!form->BuildMenu());
    QCOMPARE(form->MainMenu1->Items()->Count(), 0);
    QCOMPARE(boxes.boxes.size(), 1);
    // Nothing was written: the tables are as the test left them.
    QCOMPARE(tables->Digest(), digest);
}

void TestMenuBuild::tablesBrokenDuringTheBuildKeepWhatWasBuilt_data()
{
    using Table = TablesFixture::Table;
    QTest::addColumn<Table>("table");
    QTest::addColumn<QString>("column");
    // Both cases hit the tree table, since that is where directory captions are still looked up
    // once the menu rows have been read.
    QTest::newRow("tree table gone") << Table::Tree << "";
    QTest::newRow("tree_name column gone") << Table::Tree << "tree_name";
}

void TestMenuBuild::tablesBrokenDuringTheBuildKeepWhatWasBuilt()
{
    QFETCH(TablesFixture::Table, table);
    QFETCH(QString, column);
    // The menu rows are read; while the message about 1A is up the table
    // breaks, so the caption lookup for directory A is the first to fail.
    // On a server this also shows that the build's transaction does not wait
    // with the message: the table could not be dropped under its locks.
    tables->SetTables("X,x,FX,1\n1A,item,F1,2\nA_B,ab,FB,3\nA,a,,4\nY,y,FY,5\n",
                      "JOHN,FX,\nJOHN,F1,\nJOHN,FB,\nJOHN,FY,\n");
    CurrentUser = "JOHN";
    std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
    // Created after the form, whose own lookup ran on intact tables, so only the build's boxes are
    // counted.
    MessageBoxRecorder boxes;
    QString digest;
    boxes.whileUp = [&](QMessageBox*) {
        // The hook also runs for the error report that follows. The filled digest stops it from
        // breaking the table twice and from taking a new digest that would hide a write.
        if (!digest.isEmpty())
            return;
        if (column.isEmpty())
            tables->RemoveTable(table);
        else
            tables->RenameColumn(table, column, "renamed");
        digest = tables->Digest();
    };
    QVERIFY(!form->BuildMenu());
    // X needed no directory and was in before the break. A_B fails on the caption of A, and Y is
    // not reached.
    QCOMPARE(DumpMenuTree(form->MainMenu1->Items()), QString("X=x*[FX]"));
    QCOMPARE(DumpMenuBar(form->MainMenu1->MenuBar()), QString("x"));
    // The row's message as it came, then one error report: the menu is cut short.
    QCOMPARE(boxes.boxes.size(), 2);
    QCOMPARE(boxes.boxes[0].text, QString("細項 1A ->item 無法插入"));
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::NoIcon);
    QCOMPARE(boxes.boxes[1].icon, QMessageBox::Critical);
    QVERIFY(!boxes.boxes[1].text.isEmpty());
    QCOMPARE(tables->Digest(), digest);
}

void TestMenuBuild::insertMenuPathBelowAnyParent()
{
    tables->SetTables("A,a,,1\n", "");
    std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
    // An item outside any menu bar: the path is inserted below whatever parent is given.
    TMenuItem parent;
    // The tree table has no row for A_B, so its caption b can only come from the argument, while
    // that of A is looked up. The 5 becomes the tag of the last item alone; the directory made on
    // the way keeps 0.
    form->InsertMenuPath(&parent, "A_B", "FB", "b", 5);
    QCOMPARE(DumpMenuTree(&parent), QString("A=a{A_B=b*[FB]}"));
    QCOMPARE(parent.Items(0)->Items(0)->Tag(), 5);
    QCOMPARE(parent.Items(0)->Tag(), 0);
}

// The form, its menu bar and the message boxes are widgets, so this main creates a full
// QApplication, unlike the guiless one used for the lookups.
QTEST_MAIN(TestMenuBuild)
#include "test_menubuild.moc"
