// dynform-admin who FUNC_ID: for a table of functions, every user holding a
// right, their permission and password, and where each tree row of the
// function lands in their menu or why it does not; the text output carries
// exactly what the JSON does. Runs the real program.
#include "adminrun.h"
#include "fixture.h"
#include "terminal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace {

const char kTree[] = "F,檔案(&F),,1\n"
                     "F_NEW,開新檔案,FNEW,2\n"
                     "F_LINE,-,FNEW,3\n"
                     "E,危險,,4\n"
                     "E_NEW,\x1b[31m紅,FNEW,5\n"
                     "R,報表,,10\n"
                     "R_M,,,11\n"
                     "R_M_NEW,月報新檔,FNEW,12\n"
                     "Q_NEW,沒有目錄,FNEW,13\n"
                     "S,-,,20\n"
                     "S_NEW,線下,FNEW,21\n"
                     "D,目錄,,29\n"
                     "D_VIEW,檢視,PVIEW,30\n"
                     "D_VIEW_X,下層,FNEW,31\n"
                     "TW,兩次,TWICE,40\n"
                     "1A,壞名,BAD,50\n"
                     "9Z,壞,,59\n"
                     "9Z_X,壞目錄,ENDS,60\n"
                     "L,後,,69\n"
                     "L_NEW,最後,FNEW,70\n";
const char kRights[] = "JOHN,FNEW,WRITE\nJOHN,PVIEW,WRITE\nJOHN,TWICE,READ\nJOHN,TWICE,READ\nJOHN,BAD,X\n"
                       "JOHN,ENDS,X\nJOHN,NOTREE,\nMARY,FNEW,READ\njohn,FNEW,READ\n";

// A user's password as the report tells it: pw, nopw, or ? when the store
// does not tell.
QString passwordWord(const QJsonValue& password)
{
    return password.isNull() ? "?" : password.toBool() ? "pw" : "nopw";
}

// "USER permission password rows [never signs in]", then one line a place:
// "  TREE_ID path starts|- fragment of why".
QStringList summary(const QJsonObject& report)
{
    QStringList lines;
    for (const QJsonValue& u : report["users"].toArray()) {
        const QJsonObject user = u.toObject();
        lines << QStringLiteral("%1 %2 %3 %4%5")
                     .arg(user["user"].toString(), user["permission"].toString(), passwordWord(user["password"]))
                     .arg(user["rights_rows"].toInt())
                     .arg(user["signs_in"].toBool() ? "" : " never");
        for (const QJsonValue& p : user["places"].toArray()) {
            const QJsonObject place = p.toObject();
            const QString id = place["tree_id"].toString();
            QString line = QStringLiteral("  %1 %2 %3")
                               .arg(id.isEmpty() ? "-" : id,
                                    place["shown"].toBool() ? place["path"].toString() : "-",
                                    place["starts"].toBool() ? "starts" : "-");
            if (!place["why"].toString().isEmpty())
                line += ' ' + place["why"].toString();
            lines << line;
        }
    }
    return lines;
}

// The text output, written from the JSON by the rules the README gives.
QString textFromJson(const QJsonObject& report)
{
    QString out = Printable(report["function"].toString()) + ": screen " + Printable(report["screen"].toString())
                  + (report["registered"].toBool()
                         ? QString(" (registered)")
                         : QString(" (not registered: starting it says the screen cannot be found)"));
    const QJsonArray users = report["users"].toArray();
    out += users.isEmpty() ? QString("; nobody holds a right\n")
                           : QStringLiteral("; %1 user(s) hold a right\n").arg(users.size());
    for (const QJsonValue& u : users) {
        const QJsonObject user = u.toObject();
        const QString permission = user["permission"].toString();
        out += Printable(user["user"].toString()) + "  permission "
               + (permission.isEmpty() ? QString("(empty)") : Printable(permission)) + "  password "
               + (user["password"].isNull() ? "?" : user["password"].toBool() ? "yes" : "no");
        if (user["rights_rows"].toInt() > 1)
            out += QStringLiteral("  (%1 rights rows)").arg(user["rights_rows"].toInt());
        if (!user["signs_in"].toBool())
            out += "  (never signs in: the sign-in makes every name upper case)";
        out += '\n';
        for (const QJsonValue& p : user["places"].toArray()) {
            const QJsonObject place = p.toObject();
            const QString id = place["tree_id"].toString();
            out += "  " + (id.isEmpty() ? QString("-") : Printable(id));
            if (place["shown"].toBool())
                out += "  " + Printable(place["path"].toString());
            if (!place["why"].toString().isEmpty())
                out += "  (" + Printable(place["why"].toString()) + ")";
            out += '\n';
        }
    }
    return out;
}

} // namespace

class TestWho : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void who_data();
    void who();
    void passwordUnknownWithoutAdministrator();
    void oneTransaction();
    void usage();

private:
    std::unique_ptr<TablesFixture> tables;
};

void TestWho::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    tables->SetTables(kTree, kRights);
    tables->SetPassword("JOHN", "pw");
}

void TestWho::who_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QStringList>("expected");
    const QStringList fnewElsewhere{
        "  F_NEW 檔案(F) > 開新檔案 starts",
        "  F_LINE - - not an entry: its caption makes it a separator line",
        "  E_NEW 危險 > \x1b[31m紅 starts",
        "  R_M_NEW - - not in the menu: directory R_M has an empty caption",
        "  Q_NEW - - not in the menu: directory Q has no tree row",
        "  S_NEW - - not shown: it hangs below S, which is drawn as a separator line",
        "  D_VIEW_X 目錄 > 檢視 > 下層 starts",
        "  L_NEW 後 > 最後 starts",
    };
    QStringList fnewJohn = fnewElsewhere;
    fnewJohn.last() = "  L_NEW - - not in the menu: the build ended before this row, at directory 9Z";
    QTest::newRow("every way a row can land")
        << "FNEW" << true
        << (QStringList{"JOHN WRITE pw 1"} + fnewJohn + QStringList{"MARY READ nopw 1"} + fnewElsewhere
            + QStringList{"john READ nopw 1 never"} + fnewElsewhere);
    QTest::newRow("an entry that became a submenu")
        << "PVIEW" << true
        << QStringList{"JOHN WRITE pw 1",
                       "  D_VIEW - - not an entry: the row D_VIEW_X is placed below it, so it opens a submenu"};
    QTest::newRow("a rights row twice")
        << "TWICE" << false
        << QStringList{"JOHN READ pw 2",
                       "  TW 兩次 - starts nothing: the rights row JOHN,TWICE is there more than once"};
    QTest::newRow("an identifier that is no name")
        << "BAD" << false
        << QStringList{"JOHN X pw 1", "  1A - - not in the menu: 1A is not a valid identifier (message: 細項 1A ->壞名 無法插入)"};
    QTest::newRow("a directory that ends the build")
        << "ENDS" << false
        << QStringList{"JOHN X pw 1", "  9Z_X - - not in the menu: directory 9Z is not a valid identifier and the build "
                                      "ends here (message: 目錄 9Z ->壞目錄 無法插入)"};
    QTest::newRow("no tree row") << "NOTREE" << false
                                 << QStringList{"JOHN  pw 1", "  - - - not in the menu: no tree row has the function NOTREE"};
    QTest::newRow("nobody") << "HELP" << false << QStringList{};
    QTest::newRow("identifiers compare with regard to case") << "fnew" << true << QStringList{};
}

void TestWho::who()
{
    QFETCH(QString, function);
    QFETCH(bool, registered);
    QFETCH(QStringList, expected);
    const AdminRun json = RunAdmin(QStringList{"who", function, "--json"} + TablesFixture::AdminOptions());
    QCOMPARE(json.exitCode, 0);
    const QJsonObject report = QJsonDocument::fromJson(json.out).object();
    QCOMPARE(report["function"].toString(), function);
    QCOMPARE(report["screen"].toString(), "T" + function);
    QCOMPARE(report["registered"].toBool(), registered);
    QCOMPARE(summary(report), expected);

    const AdminRun text = RunAdmin(QStringList{"who", function} + TablesFixture::AdminOptions());
    QCOMPARE(text.exitCode, 0);
    QCOMPARE(QString::fromUtf8(text.out), textFromJson(report));
    QVERIFY(!text.out.contains('\x1b')); // table text never reaches a terminal raw
}

void TestWho::passwordUnknownWithoutAdministrator()
{
    // A server tells who has a password only to an administrator's role: the
    // desks' own role cannot know, so the report says it does not, as users
    // does, instead of a false "no". The settings file tells everyone.
    const QString told = TablesFixture::BySource<QString>("pw", "?");
    const AdminRun json = RunAdmin({"who", "PVIEW", "--json"});
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(summary(QJsonDocument::fromJson(json.out).object()).value(0), "JOHN WRITE " + told + " 1");
    const AdminRun text = RunAdmin({"who", "PVIEW"});
    QCOMPARE(text.exitCode, 0);
    QVERIFY2(text.out.contains(("JOHN  permission WRITE  password " + TablesFixture::BySource<QString>("yes", "?")).toUtf8()),
             text.out.constData());
    QCOMPARE(text.err.contains("--dsn"), TablesFixture::OnPostgres());
}

namespace {
// A statement as the cluster's superuser.
bool asSuperuser(const QString& sql)
{
    QProcess psql;
    psql.start(QStringLiteral(DYNFORM_PSQL),
               {"-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-h", qEnvironmentVariable("DYNFORM_PG_HOST"), "-p",
                qEnvironmentVariable("DYNFORM_PG_PORT"), "-U", "postgres", "-d", "menu1", "-c", sql});
    return psql.waitForFinished(60000) && psql.exitCode() == 0;
}

// What a dynform-admin command did on the server, from the server's log of
// the role it reads as: the connections it opened and the transactions it began.
// (The driver's own bookkeeping between them, such as a DEALLOCATE, runs
// outside any reading and is not counted.)
struct ServerWork {
    int connections = 0;
    int transactions = 0;
};
ServerWork serverWorkOf(const QStringList& args)
{
    QFile log(qEnvironmentVariable("DYNFORM_PG_CLUSTER") + "/server.log");
    if (!log.open(QIODevice::ReadOnly))
        return {-1, -1};
    log.seek(log.size());
    const AdminRun admin = RunAdmin(args);
    if (admin.exitCode != 0)
        qWarning() << admin.err;
    QTest::qWait(500); // the server writes its log on its own time
    ServerWork work;
    for (const QByteArray& line : log.readAll().split('\n')) {
        work.connections += line.contains("statement: SET DateStyle"); // the driver's first words on a connection
        work.transactions += line.contains("statement: BEGIN");
    }
    return work;
}
} // namespace

void TestWho::oneTransaction()
{
    if (!TablesFixture::OnPostgres())
        QSKIP("the text tables have no transactions");
    // The suite reads as the administrator, on either data source.
    QVERIFY(asSuperuser("alter role menu_admin set log_statement = 'all'"));
    const auto quiet = qScopeGuard([] { asSuperuser("alter role menu_admin reset log_statement"); });
    // Every menu of the report comes from one version of the tables: who
    // reads them on one connection in one transaction, as menu reads one
    // menu. An administrator's data source is another role's connection.
    for (const QStringList& args : {QStringList{"menu", "JOHN"}, QStringList{"who", "FNEW"},
                                    QStringList{"who", "FNEW"} + TablesFixture::AdminOptions(), QStringList{"check"}}) {
        const ServerWork work = serverWorkOf(args);
        QVERIFY2(work.connections == 1 && work.transactions == 1,
                 qPrintable(QStringLiteral("%1: %2 connection(s), %3 transaction(s)")
                                .arg(args.join(' '))
                                .arg(work.connections)
                                .arg(work.transactions)));
    }
}

void TestWho::usage()
{
    for (const QStringList& args : {QStringList{"who"}, QStringList{"who", "A", "B"}, QStringList{"who", ""}}) {
        const AdminRun run = RunAdmin(args);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!run.err.isEmpty());
    }
}

QTEST_MAIN(TestWho)
#include "test_who.moc"
