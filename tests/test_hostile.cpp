// Tables and data sources that are broken or hostile: whatever arrives, the
// main form is built with what can be read, failures reach the user as one
// clear report, nothing crashes, and the files are never written.
#include "Menu_.h"
#include "application.h"
#include "fixture.h"
#include "menudump.h"
#include "messageboxes.h"

#include <QCryptographicHash>
#include <QMenuBar>
#include <QtTest>

class TestHostile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void malformedTextTables_data();
    void malformedTextTables();
    void fileVanishesBetweenSignIns();
    void dataSourceConfigurationBroken_data();
    void dataSourceConfigurationBroken();

private:
    // Builds a main form the way a sign-in does; yields the menu and the
    // texts of the boxes shown, errors marked with "!".
    QString signIn(QStringList& boxes);

    std::unique_ptr<TApplication> app;
    std::unique_ptr<TablesFixture> tables;
};

namespace {
QByteArray checksum(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "absent";
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
} // namespace

void TestHostile::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    app = std::make_unique<TApplication>();
}

void TestHostile::cleanupTestCase()
{
    app.reset();
}

QString TestHostile::signIn(QStringList& boxes)
{
    MessageBoxRecorder recorder;
    CurrentUser = "JOHN";
    std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
    form->BuildMenu();
    for (const SeenBox& box : recorder.boxes)
        boxes << (box.icon == QMessageBox::Critical ? "!" : "") + box.text;
    // What is drawn is what was built, whatever the rows held.
    if (DumpMenuBar(form->MainMenu1->MenuBar()) != DrawnShapeOf(form->MainMenu1->Items()))
        return "menu bar differs from the tree";
    return DumpMenuTree(form->MainMenu1->Items());
}

void TestHostile::malformedTextTables_data()
{
    QTest::addColumn<QByteArray>("treeFile");
    QTest::addColumn<QString>("menu");
    QTest::addColumn<bool>("whole"); // the menu is this, or only starts with it
    QTest::addColumn<bool>("reported"); // one error report, from the form's creation
    const QByteArray header = "tree_id,tree_name,func_id,seq\n";
    QTest::newRow("CRLF line ends") << QByteArray("tree_id,tree_name,func_id,seq\r\nA,a,FA,1\r\nB,b,FB,2\r\n")
                                    << "A=a*[FA] B=b*[FB]" << true << false;
    QTest::newRow("extra columns are ignored") << header + "A,a,FA,1,x,y\nB,b,FB,2\n"
                                               << "A=a*[FA] B=b*[FB]" << true << false;
    QTest::newRow("short row") << header + "A,a\nB,b,FB,2\n" << "B=b*[FB]" << true << false;
    QTest::newRow("quoted commas, quotes, markup")
        << header + "A,\"<b>a</b>, \"\"q\"\"\",FA,1\n" << "A=<b>a</b>, \"q\"*[FA]" << true << false;
    // An unclosed quote runs to the end of the file: no complete row is left.
    QTest::newRow("broken quote") << header + "A,\"a,FA,1\nB,b,FB,2\n" << "" << true << false;
    // The caption arrives as whatever the driver makes of the bytes; the
    // entry is there all the same and nothing is reported.
    QTest::newRow("Big5 bytes, not UTF-8") << header + "A,\xc0\xc9\xae\xd7,FA,1\nB,b,FB,2\n" << "A=" << false << false;
    QTest::newRow("NUL byte in a caption") << header + QByteArray("A,a\0b,FA,1\n", 11) << "A=" << false << false;
    QTest::newRow("caption of 100,000 characters") << header + "A," + QByteArray(100000, 'x') + ",FA,1\nB,b,FB,2\n"
                                                   << "A=" + QString(100000, 'x') + "*[FA] B=b*[FB]" << true
                                                   << false;
    QTest::newRow("identifier of 100,000 characters")
        << header + QByteArray(100000, 'x') + ",long,FA,1\nB,b,FB,2\n"
        << QString(100000, 'x') + "=long*[FA] B=b*[FB]" << true << false;
    QTest::newRow("byte order mark") << "\xef\xbb\xbf" + header + "A,a,FA,1\n" << "" << true << true;
    QTest::newRow("missing header") << QByteArray("A,a,FA,1\nB,b,FB,2\n") << "" << true << true;
    QTest::newRow("empty file") << QByteArray() << "" << true << true;
}

void TestHostile::malformedTextTables()
{
    QFETCH(QByteArray, treeFile);
    QFETCH(QString, menu);
    QFETCH(bool, whole);
    QFETCH(bool, reported);
    tables->SetTables(QString(), "JOHN,FA,\nJOHN,FB,\n");
    writeBytes(tables->TreeFile(), treeFile);
    const QByteArray treeBefore = checksum(tables->TreeFile());
    const QByteArray rightsBefore = checksum(tables->RightsFile());

    QStringList boxes;
    const QString built = signIn(boxes);

    if (whole)
        QCOMPARE(built, menu);
    else
        QVERIFY2(built.startsWith(menu), qPrintable(built.left(200)));
    if (reported) {
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().startsWith('!') && boxes.first().size() > 2, qPrintable(boxes.first()));
    } else {
        QCOMPARE(boxes, QStringList());
    }
    // Never written.
    QCOMPARE(checksum(tables->TreeFile()), treeBefore);
    QCOMPARE(checksum(tables->RightsFile()), rightsBefore);
}

void TestHostile::fileVanishesBetweenSignIns()
{
    tables->SetTables("A,a,FA,1\n", "JOHN,FA,\n");
    QStringList boxes;
    QCOMPARE(signIn(boxes), QString("A=a*[FA]"));
    QVERIFY(QFile::remove(tables->TreeFile()));
    boxes.clear();
    QCOMPARE(signIn(boxes), QString());
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.first().startsWith('!'));
    QVERIFY(!QFile::exists(tables->TreeFile())); // not created again by reading
    tables->SetTree("A,a,FA,1\n");
    boxes.clear();
    QCOMPARE(signIn(boxes), QString("A=a*[FA]")); // back once the file is
    QVERIFY(boxes.isEmpty());
}

void TestHostile::dataSourceConfigurationBroken_data()
{
    QTest::addColumn<QString>("ini");
    QTest::newRow("no DSN menu1") << "[other]\nDriver=SQLite3\nDatabase=/nonexistent\n";
    QTest::newRow("driver not installed") << "[menu1]\nDriver=/nonexistent/libnothing.so\nDatabase=/x\n";
    QTest::newRow("unknown driver name") << "[menu1]\nDriver=No Such Driver\n";
    QTest::newRow("database file missing") << "[menu1]\nDriver=SQLite3\nDatabase=/nonexistent/menu1.db\nNoCreat=1\n";
}

void TestHostile::dataSourceConfigurationBroken()
{
    QFETCH(QString, ini);
    const QByteArray saved = qgetenv("ODBCINI");
    QTemporaryDir dir;
    const QString path = dir.filePath("odbc.ini");
    writeBytes(path, ini.toUtf8());
    qputenv("ODBCINI", QFile::encodeName(path));
    QStringList boxes;
    const QString built = signIn(boxes);
    qputenv("ODBCINI", saved);
    QCOMPARE(built, QString());
    QCOMPARE(boxes.size(), 1); // reported once, when the form was created
    QVERIFY(boxes.first().startsWith('!'));
    QVERIFY(!QFile::exists("/nonexistent/menu1.db"));
}

QTEST_MAIN(TestHostile)
#include "test_hostile.moc"
