// The lookups and the query component, through the real ODBC driver.
#include "dataerror.h"
#include "exceptions.h"
#include "fixture.h"
#include "functiontables.h"
#include "query.h"

#include <QtTest>

class TestLookups : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void menuRows_data();
    void menuRows();
    void treeName_data();
    void treeName();
    void permission_data();
    void permission();
    void treeNameCacheReadsTheTreeBoundedTimes();
    void allUsersMenuRowsInEachUsersOrder();
    void failedPermissionLookupKeepsTheOutput();
    void queryComponent();
    void failuresTravel_data();
    void failuresTravel();

private:
    std::unique_ptr<TablesFixture> tables;
};

namespace {
QString connection()
{
    return DataSourceConnection();
}

// tree_id list of the menu rows, in the order they come.
QStringList menuRowIds(const QString& user)
{
    TQuery query(connection());
    OpenMenuRows(query, user);
    QStringList ids;
    for (query.First(); !query.Eof(); query.Next())
        ids << query.FieldByName("TREE_ID").AsString();
    query.Close();
    return ids;
}
} // namespace

void TestLookups::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
}

void TestLookups::menuRows_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("rights");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<bool>("anyOrder"); // rows of equal seq: the source picks the order
    const QString tree = "A,a,,1\nA_B,ab,FB,2\nA_C,ac,FC,3\nX,x,FX,10\nN,nine,FN,9\n";
    QTest::newRow("no rights") << tree << "" << "JOHN" << QStringList{} << false;
    QTest::newRow("sorted on seq as a number")
        << tree << "JOHN,FX,\nJOHN,FN,\nJOHN,FB,\n" << "JOHN" << QStringList{"A_B", "N", "X"} << false;
    QTest::newRow("only the user's rows") << tree << "MARY,FB,\nJOHN,FC,\n" << "JOHN" << QStringList{"A_C"} << false;
    QTest::newRow("two rights rows, the row twice")
        << tree << "JOHN,FB,READ\nJOHN,FB,WRITE\n" << "JOHN" << QStringList{"A_B", "A_B"} << false;
    QTest::newRow("a quote in the name is a plain value")
        << tree << "JOHN,FB,\n" << "' OR '1'='1" << QStringList{} << false;
    QTest::newRow("a user named with SQL text")
        << tree << "\"x' OR 'a'='a\",FC,\n" << "x' OR 'a'='a" << QStringList{"A_C"} << false;
    QTest::newRow("percent and underscore are not patterns")
        << tree << "JO_N,FB,\nJO%,FC,\n" << "JOHN" << QStringList{} << false;
    QTest::newRow("empty user matches an empty user_id") << tree << ",FX,\n" << "" << QStringList{"X"} << false;
    QTest::newRow("Chinese values") << "中,中文,功能,1\n" << "使用者,功能,\n" << "使用者" << QStringList{"中"} << false;
    // Where the sources agree by their nature: "=" tells letter case apart on
    // both (SQLite's binary collation; PostgreSQL's deterministic collations).
    QTest::newRow("letter case counts in user_id on both sources")
        << tree << "john,FB,\nJOHN,FC,\n" << "JOHN" << QStringList{"A_C"} << false;
    QTest::newRow("letter case counts in the func_id join on both sources")
        << "A_B,ab,fb,2\nA_C,ac,FC,3\n" << "JOHN,FB,\nJOHN,fc,\n" << "JOHN" << QStringList{} << false;
    // An empty seq comes last on both, for different reasons: the text
    // tables hand it over as empty text, which SQLite sorts after every
    // number; the loader makes it NULL, which PostgreSQL sorts last.
    QTest::newRow("empty seq: last on both sources")
        << "X,x,FX,10\nE,e,FE,\nN,nine,FN,9\n" << "JOHN,FX,\nJOHN,FE,\nJOHN,FN,\n" << "JOHN"
        << QStringList{"N", "X", "E"} << false;
    // Rows of equal seq: SQLite keeps the order its scan yields them, which
    // for these small tables is that of the tree file; PostgreSQL promises no
    // order at all (it follows the join method its planner picks).
    QTest::newRow("equal seq: tree file order on csv, any order on postgres")
        << "R,r,FR,5\nP,p,FP,5\nQ,q,FQ,5\nA,a,FA,1\n" << "JOHN,FQ,\nJOHN,FA,\nJOHN,FP,\nJOHN,FR,\n" << "JOHN"
        << QStringList{"A", "R", "P", "Q"} << TablesFixture::BySource(false, true);
}

void TestLookups::menuRows()
{
    QFETCH(QString, tree);
    QFETCH(QString, rights);
    QFETCH(QString, user);
    QFETCH(QStringList, ids);
    QFETCH(bool, anyOrder);
    tables->SetTables(tree, rights);
    QStringList got = menuRowIds(user);
    if (anyOrder) {
        // Still sorted on seq across groups: only A can come first.
        QCOMPARE(got.value(0), ids.value(0));
        got.sort();
        ids.sort();
    }
    QCOMPARE(got, ids);
}

void TestLookups::treeName_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::newRow("directory row, whatever its func_id") << "A" << "檔案";
    QTest::newRow("first of two rows") << "D" << "first";
    QTest::newRow("no row") << "Z" << "";
    QTest::newRow("letter case counts") << "d" << "";
    QTest::newRow("quote") << "' OR '1'='1" << "";
    QTest::newRow("caption with comma and quotes") << "Q" << "a, \"b\"";
    // Longer than the 255 characters a server's driver may describe the column with.
    QTest::newRow("caption of 3000 characters") << "L" << QString(1500, u'長') + QString(1500, 'x');
}

void TestLookups::treeName()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    tables->SetTables("A,檔案,ANY,1\nD,first,,2\nD,second,,3\nQ,\"a, \"\"b\"\"\",,4\nL," + QString(1500, u'長') +
                          QString(1500, 'x') + ",,5\n",
                      "");
    TQuery query(connection());
    QCOMPARE(LookupTreeName(query, id), name);
    QVERIFY(query.Active()); // left open; the next lookup replaces it

    // A build's cache answers the same, asking the table alone or having
    // read it whole (after as many other directories as it asks alone).
    TreeNameCache alone(query);
    QCOMPARE(alone.Lookup(id), name);
    TreeNameCache whole(query);
    for (int i = 0; i < TreeNameCache::kDirectLookups; ++i)
        QCOMPARE(whole.Lookup(QString("NONE%1").arg(i)), QString());
    QCOMPARE(whole.Lookup(id), name);
    QCOMPARE(whole.Lookup(id), name);
}

void TestLookups::treeNameCacheReadsTheTreeBoundedTimes()
{
    QString tree;
    for (int i = 0; i < 300; ++i)
        tree += QString("D%1,d%1,,%1\n").arg(i);
    tables->SetTables(tree, "");
    int statements = 0;
    TQuery::SetTrace([&](const QString&, const QVariantList&) { ++statements; });
    TQuery query(connection());
    TreeNameCache names(query);
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 300; i += 1 + round)
            QCOMPARE(names.Lookup(QString("D%1").arg(i)), QString("d%1").arg(i));
    QCOMPARE(names.Lookup("MISSING"), QString());
    TQuery::SetTrace({});
    QCOMPARE(statements, TreeNameCache::kDirectLookups + 1);
}

void TestLookups::allUsersMenuRowsInEachUsersOrder()
{
    // Equal seq, rows without seq, a function in two tree rows, a rights row
    // twice, users not in order: each user's rows as its own lookup has them.
    // A server orders equal seq as it likes, so there every seq differs.
    const QString tie = TablesFixture::BySource(QString("5"), QString("6"));
    tables->SetTables("A,a,FA,5\nB,b,FB," + tie + "\nC,c,FA,\nD,d,FC,1\nE,e,FB,10\nF,f,FD,2\n",
                      "MARY,FB,W\nJOHN,FA,W\nMARY,FA,W\nJOHN,FB,W\nJOHN,FA,W\nMARY,FD,W\nANN,FC,W\n");
    QHash<QString, QStringList> all;
    TQuery query(connection());
    OpenMenuRowsOfAllUsers(query);
    for (query.First(); !query.Eof(); query.Next())
        all[query.FieldByName("USER_ID").AsString()] << query.FieldByName("TREE_ID").AsString();
    QCOMPARE(all.keys().size(), 3);
    for (const QString& user : {"JOHN", "MARY", "ANN"})
        QCOMPARE(all.value(user), menuRowIds(user));
    QCOMPARE(all.value("ANN"), QStringList{"D"});
}

void TestLookups::permission_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("func");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("permission");
    QTest::newRow("write") << "JOHN" << "PVIEW" << true << "WRITE";
    QTest::newRow("empty permission") << "JOHN" << "FNEW" << true << "";
    QTest::newRow("no row") << "JOHN" << "HELP" << false << "";
    QTest::newRow("another user's right") << "MARY" << "FNEW" << false << "";
    QTest::newRow("first of two rows") << "MARY" << "PVIEW" << true << "READ";
    QTest::newRow("injection") << "' OR '1'='1" << "PVIEW" << false << "";
}

void TestLookups::permission()
{
    QFETCH(QString, user);
    QFETCH(QString, func);
    QFETCH(bool, found);
    QFETCH(QString, permission);
    tables->SetTables("", "JOHN,PVIEW,WRITE\nJOHN,FNEW,\nMARY,PVIEW,READ\nMARY,PVIEW,WRITE\n");
    TQuery query(connection());
    QString output = "previous";
    QCOMPARE(ReadPermission(query, user, func, output), found);
    QCOMPARE(output, permission);
    QVERIFY(!query.Active());
}

void TestLookups::failedPermissionLookupKeepsTheOutput()
{
    TQuery query("Provider=MSDASQL.1;Data Source=no_such_dsn_here");
    QString output = "kept";
    QVERIFY(!ReadPermission(query, "JOHN", "PVIEW", output));
    QCOMPARE(output, QString("kept"));
}

void TestLookups::queryComponent()
{
    tables->SetTables("A,a,FA,1\nB,b,FB,2\n", "");
    TQuery query(connection());
    query.SetSQL("select tree_id, TREE_NAME from \"tree.txt\" order by seq");
    query.Open();
    QCOMPARE(query.RecordCount(), 2);
    // Field names match without regard to case.
    QCOMPARE(query.FieldByName("Tree_Id").AsString(), QString("A"));
    query.Next();
    QCOMPARE(query.FieldByName("tree_name").AsString(), QString("b"));
    query.Next();
    QVERIFY(query.Eof());
    query.First();
    QCOMPARE(query.FieldByName("TREE_ID").AsString(), QString("A"));
    QVERIFY_THROWS_EXCEPTION(Exception, query.FieldByName("func_id"));
    // Replacing the text closes the result.
    query.SetSQL("select 1");
    QVERIFY(!query.Active());
    QVERIFY(query.Eof());
    // The snapshot does not follow later changes of the table.
    query.SetSQL("select tree_id from \"tree.txt\"");
    query.Open();
    tables->SetTree("A,a,FA,1\n");
    QCOMPARE(query.RecordCount(), 2);
    query.Open();
    QCOMPARE(query.RecordCount(), 1);
}

// A failure reaches the caller as the data error it is: its kind, and the
// SQLSTATE the driver gave (by which callers decide, never by the words).
void TestLookups::failuresTravel_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("sql"); // empty: the caption lookup
    QTest::addColumn<int>("kind"); // EDataError::Kind
    QTest::addColumn<QString>("textTablesState");
    QTest::addColumn<QString>("serverState");
    QTest::newRow("a column the table lacks") << connection() << "select no_such_column from \"tree.txt\""
                                              << int(EDataError::Kind::Refused) << "HY000" << "42703";
    QTest::newRow("a table that is not there") << connection() << "select * from \"nothing.txt\""
                                               << int(EDataError::Kind::Refused) << "HY000" << "42P01";
    QTest::newRow("a data source nobody defined") << "Provider=MSDASQL.1;Data Source=no_such_dsn_here" << ""
                                                  << int(EDataError::Kind::Unreachable) << "IM002" << "IM002";
    QTest::newRow("no data source named") << "Provider=MSDASQL.1" << "select 1" << int(EDataError::Kind::Refused) << ""
                                          << "";
}

void TestLookups::failuresTravel()
{
    QFETCH(QString, source);
    QFETCH(QString, sql);
    QFETCH(int, kind);
    QFETCH(QString, textTablesState);
    QFETCH(QString, serverState);
    TQuery query(source);
    try {
        if (sql.isEmpty()) {
            LookupTreeName(query, "A");
        } else {
            query.SetSQL(sql);
            query.Open();
        }
        QFAIL("the statement did not fail");
    } catch (const EDataError& e) {
        QCOMPARE(int(e.What()), kind);
        QCOMPARE(e.SqlState(), TablesFixture::OnPostgres() ? serverState : textTablesState);
    }
    QVERIFY(!query.Active());
}

QTEST_GUILESS_MAIN(TestLookups)
#include "test_lookups.moc"
