// The menu session as its readers use it: the load tester's desk sends
// exactly the statements of the program's own sign-in, and dynform-admin
// menu draws what a build cut short by the data source inserted, then says
// why it is partial.
#include "cli.h"
#include "fixture.h"
#include "loadtestrun.h"
#include "menusession.h"
#include "passwordhash.h"
#include "query.h"
#include "serverstore.h"
#include "signin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QRegularExpression>
#include <QtTest>
#include <cstdio>
#include <unistd.h>

namespace {
const char kPassword[] = "Secret12";

// Every statement that runs while action does, with its bound values. A
// value drawn afresh each time (32 hex digits or more) differs from one run
// to the next by design: it is shown as what it is, not as its value.
QStringList traced(const std::function<void()>& action)
{
    QStringList statements;
    TQuery::SetTrace([&statements](const QString& sql, const QVariantList& values) {
        static const QRegularExpression oneTime(QStringLiteral("^[0-9a-f]{32,}$"));
        QStringList line{sql};
        for (const QVariant& value : values)
            line << (oneTime.match(value.toString()).hasMatch() ? QStringLiteral("<one-time hex>") : value.toString());
        statements << line.join(QStringLiteral(" | "));
    });
    action();
    TQuery::SetTrace({});
    return statements;
}

// A statement of the tables as the program sends it to menu1, its schema
// named for the engine behind it.
QString programSql(const char16_t* sql)
{
    return TablesSql(sql, TDataSession::Default().EngineOf(DataSourceConnection()));
}

// A menu of more directories than the caption cache looks up one by one, so
// that its read of the whole tree is among the statements.
void writeManyDirectories(TablesFixture& tables)
{
    QString tree, rights;
    for (int d = 0; d < TreeNameCache::kDirectLookups + 4; ++d) {
        tree += QStringLiteral("D%1,dir %1,,%2\nD%1_E,entry %1,F%1,%3\n").arg(d).arg(2 * d).arg(2 * d + 1);
        rights += QStringLiteral("JOHN,F%1,WRITE\n").arg(d);
    }
    tables.SetTables(tree, rights);
}

// A statement as the cluster's superuser; "" or the server's refusal.
QString asSuperuser(const QString& sql)
{
    QProcess psql;
    psql.setProcessChannelMode(QProcess::MergedChannels);
    psql.start(QStringLiteral(DYNFORM_PSQL),
               {"-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-h", qEnvironmentVariable("DYNFORM_PG_HOST"), "-p",
                qEnvironmentVariable("DYNFORM_PG_PORT"), "-U", "postgres", "-d", "menu1", "-c", sql});
    if (!psql.waitForFinished(60000))
        psql.kill();
    return QString::fromUtf8(psql.readAll()).trimmed();
}

// The tree goes from under a reading that has begun: the reading holds the
// table against a drop, so the reader (the administrators' group, whom the
// suite reads as) loses the right to read it instead (given back by
// restoreTree).
void takeTreeAway()
{
    QCOMPARE(asSuperuser(R"(revoke select on "tree.txt" from dynform_passwords)"), QString());
}

void restoreTree()
{
    QCOMPARE(asSuperuser(R"(grant select on "tree.txt" to dynform_passwords)"), QString());
}

// What dynform-admin writes on standard output while it runs in this process.
struct CapturedOutput {
    QByteArray out;
    int exitCode = -1;
};
CapturedOutput runAdminHere(const QStringList& args)
{
    QTemporaryFile file;
    if (!file.open())
        return {};
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    CapturedOutput captured;
    captured.exitCode = RunAdmin(QStringList{"dynform-admin"} + args);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    file.seek(0);
    captured.out = file.readAll();
    return captured;
}
} // namespace

class TestMenuSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void loadTesterSendsTheProgramsStatements();
    void menuCutShortIsDrawnAndSaidSo_data();
    void menuCutShortIsDrawnAndSaidSo();
    void severalMenusInOneReading();
    void checkReportsOldMacTables();

private:
    std::unique_ptr<TablesFixture> tables;
};

void TestMenuSession::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
}

void TestMenuSession::loadTesterSendsTheProgramsStatements()
{
    writeManyDirectories(*tables);
    tables->SetPassword("JOHN", kPassword);
    std::unique_ptr<TApplication> app;
    QVERIFY(StartSignIn(app));
    TypeCredentials("JOHN", kPassword);
    bool signedIn = false;
    const QStringList program = traced([&] { signedIn = SignIn([] {}); });
    QVERIFY(signedIn);
    app.reset();

    // A load-test desk signs in as its person on a server; on the text
    // tables the password is the desk's settings file's.
    LoadPassword password{QByteArray(kPassword)};
    const LoadPassword* deskKey = TablesFixture::OnPostgres() ? &password : nullptr;
    QString why;
    const QStringList desk = traced([&] { why = SignInAsDesk("JOHN", "menu1", deskKey); });
    QCOMPARE(why, QString());
    QCOMPARE(desk, program);
    QVERIFY2(program.filter(programSql(kAllTreeNamesSql)).size() == 1, qPrintable(program.join('\n')));
}

void TestMenuSession::menuCutShortIsDrawnAndSaidSo_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

void TestMenuSession::menuCutShortIsDrawnAndSaidSo()
{
    // The main form's own case, with both sources, is in test_menubuild.
    if (!TablesFixture::OnPostgres())
        QSKIP("one command keeps the text tables' files open: a file removed under it is still read");
    QFETCH(bool, json);
    tables->SetTables("X,x,FX,1\nA,a,,2\nA_B,ab,FB,3\n", "JOHN,FX,\nJOHN,FB,\n");
    // The rows are read; the tree goes before the caption of A is looked up.
    bool removed = false;
    const QString captionLookup = programSql(kTreeNameSql);
    TQuery::SetTrace([&](const QString& sql, const QVariantList&) {
        if (!removed && sql == captionLookup) {
            removed = true;
            takeTreeAway();
        }
    });
    const CapturedOutput run = runAdminHere(json ? QStringList{"menu", "JOHN", "--json"} : QStringList{"menu", "JOHN"});
    TQuery::SetTrace({});
    restoreTree();
    QVERIFY(removed);
    QCOMPARE(run.exitCode, 2);
    if (json) {
        const QJsonObject menu = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(menu["complete"].toBool(true), false);
        QVERIFY(!menu["failure"].toString().isEmpty());
        QCOMPARE(menu["items"].toArray().size(), 1);
        QCOMPARE(menu["items"].toArray().first().toObject()["name"].toString(), "X");
    } else {
        QVERIFY2(run.out.startsWith("x  [X]  FX"), run.out.constData());
        QVERIFY2(run.out.contains("cut short"), run.out.constData());
    }
}

void TestMenuSession::severalMenusInOneReading()
{
    tables->SetTables("A,a,,1\nA_B,ab,FB,2\nC,c,FC,3\n1X,bad,FX,4\n", "JOHN,FB,\nMARY,FC,\nMARY,FX,\nMARY,FB,\n");
    MenuSession menus;
    int statements = 0;
    TQuery::SetTrace([&](const QString&, const QVariantList&) { ++statements; });
    std::vector<MenuSession::UserMenu> built = menus.BuildMenus({"MARY", "NOBODY", "JOHN"});
    TQuery::SetTrace({});
    QCOMPARE(built.size(), size_t(3));
    QCOMPARE(built[0].user, "MARY");
    QCOMPARE(built[0].outcome.Messages(), QStringList{"細項 1X ->bad 無法插入"});
    QCOMPARE(built[0].root->Count(), 2);
    QCOMPARE(built[1].root->Count(), 0);
    QCOMPARE(built[2].root->Count(), 1);
    QCOMPARE(built[2].root->Items(0)->Items(0)->Hint(), "FB");
    // All rows in one statement, and the caption of A read once for both.
    QCOMPARE(statements, 2);
    // One user's menu through the form's own lookup of the rows.
    statements = 0;
    TQuery::SetTrace([&](const QString&, const QVariantList&) { ++statements; });
    QCOMPARE(menus.BuildMenus({"JOHN"}).front().root->Count(), 1);
    TQuery::SetTrace({});
    QCOMPARE(statements, 2);
}

void TestMenuSession::checkReportsOldMacTables()
{
    if (TablesFixture::OnPostgres())
        QSKIP("a server's tables are no text files");
    tables->SetTables("A,a,FA,1\nB,b,FB,2\nC,c,FC,3\n", "JOHN,FA,\nJOHN,FB,\nJOHN,FC,\n");
    QFile tree(tables->TreeFile());
    QVERIFY(tree.open(QIODevice::ReadOnly));
    const QByteArray oldMac = tree.readAll().replace('\n', '\r');
    tree.close();
    QVERIFY(tree.open(QIODevice::WriteOnly | QIODevice::Truncate));
    tree.write(oldMac);
    tree.close();

    const CapturedOutput run = runAdminHere({"check", "--json"});
    QCOMPARE(run.exitCode, 1);
    const QJsonArray problems = QJsonDocument::fromJson(run.out).object()["problems"].toArray();
    QVERIFY(!problems.isEmpty());
    const QJsonObject first = problems.first().toObject();
    QCOMPARE(first["kind"].toString(), "line-ends");
    QCOMPARE(first["table"].toString(), "tree.txt");
    QVERIFY2(first["detail"].toString().contains(tables->TreeFile()), qPrintable(first["detail"].toString()));
    // The rights table is saved as usual: it is not reported.
    for (qsizetype i = 1; i < problems.size(); ++i)
        QVERIFY(problems[i].toObject()["kind"].toString() != "line-ends");
}

QTEST_MAIN(TestMenuSession)
#include "test_menusession.moc"
