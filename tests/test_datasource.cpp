// Setting up the embedded data source: any folder name works or is refused
// before anything is written; a table that is not a regular file is refused;
// the first run of the program sets the source up over the user's copies of
// the sample tables and never over what is there.
#include "embeddedsource.h"
#include "exceptions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QByteArray kTree = "tree_id,tree_name,func_id,seq\nF,檔案(&F),,1\nF_NEW,開新檔案,FNEW,2\n";
const QByteArray kRights = "user_id,func_id,permission\nJOHN,FNEW,WRITE\n";

void write(const QString& path, const QByteArray& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Rows of a table read through the DSN menu1 of the odbc.ini given, by the
// bare ODBC API: what any program on the desk would see. -1 on failure.
int rowsThroughDsn(const QString& odbcIni, const QString& table)
{
    qputenv("ODBCINI", QFile::encodeName(odbcIni));
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    int rows = -1;
    if (SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)"menu1", SQL_NTS, nullptr, 0, nullptr, 0))) {
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
        QByteArray sql = "select count(*) from \"" + table.toUtf8() + "\"";
        SQLINTEGER count = 0;
        SQLLEN indicator = 0;
        if (SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)sql.data(), SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(st)) &&
            SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_SLONG, &count, 0, &indicator)))
            rows = count;
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        SQLDisconnect(dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    qunsetenv("ODBCINI");
    return rows;
}

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}
} // namespace

class TestDataSource : public QObject {
    Q_OBJECT
private slots:
    void init();
    void anyFolderNameWorks_data();
    void anyFolderNameWorks();
    void crLfTablesAreReadWhole();
    void refusedBeforeAnythingIsWritten_data();
    void refusedBeforeAnythingIsWritten();
    void firstRunSetsUpTheSamplesOnce();
    void firstRunLeavesTheUsersOwnSource();

private:
    std::unique_ptr<QTemporaryDir> m_work;
};

void TestDataSource::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    qunsetenv("ODBCINI");
}

void TestDataSource::anyFolderNameWorks_data()
{
    QTest::addColumn<QString>("name");
    // Each once broke the connection string, odbc.ini, an SQL literal or a
    // shell line, or could be read as a URI's query or fragment.
    const char* const names[] = {"a;b",      "o'brien",      "line\nbreak", "cr\rhere", "quote\"d",
                                 "{braced}", "per%41cent",   " spaces ",   "#hash",    "key=value",
                                 "[menu1]",  "back\\slash",  "what?x=1",   "帳號資料",  "$HOME`id`",
                                 "file:x",   "tab\there",    ";Driver=SQLite"};
    for (const char* name : names)
        QTest::newRow(name) << QString::fromUtf8(name);
}

void TestDataSource::anyFolderNameWorks()
{
    QFETCH(QString, name);
    const QString parent = m_work->path();
    const QString folder = parent + u'/' + name;
    QVERIFY(QDir().mkpath(folder));
    write(folder + QStringLiteral("/tree.txt"), kTree);
    write(folder + QStringLiteral("/userfunc.txt"), kRights);

    EmbeddedSource::Create(folder, folder + QStringLiteral("/tree.txt"), folder + QStringLiteral("/userfunc.txt"));

    QCOMPARE(entries(parent), QStringList{name});
    QCOMPARE(entries(folder),
             (QStringList{QStringLiteral("menu1.db"), QStringLiteral("odbc.ini"), QStringLiteral("tree.txt"),
                          QStringLiteral("userfunc.txt")}));
    QCOMPARE(rowsThroughDsn(folder + QStringLiteral("/odbc.ini"), QStringLiteral("tree.txt")), 2);
    QCOMPARE(rowsThroughDsn(folder + QStringLiteral("/odbc.ini"), QStringLiteral("userfunc.txt")), 1);
}

void TestDataSource::crLfTablesAreReadWhole()
{
    const QString folder = m_work->path();
    write(folder + QStringLiteral("/tree.txt"), QByteArray(kTree).replace("\n", "\r\n"));
    write(folder + QStringLiteral("/userfunc.txt"), kRights);
    EmbeddedSource::Create(folder, folder + QStringLiteral("/tree.txt"), folder + QStringLiteral("/userfunc.txt"));
    QCOMPARE(rowsThroughDsn(folder + QStringLiteral("/odbc.ini"), QStringLiteral("tree.txt")), 2);
}

void TestDataSource::refusedBeforeAnythingIsWritten_data()
{
    QTest::addColumn<QString>("tree");   // what tree.txt is
    QTest::addColumn<int>("folderLength"); // 0: a short folder
    QTest::addColumn<QString>("reason");
    QTest::newRow("a FIFO") << "fifo" << 0 << "not a regular file";
    QTest::newRow("a link to /dev/zero") << "zero" << 0 << "not a regular file";
    QTest::newRow("a folder") << "folder" << 0 << "not a regular file";
    QTest::newRow("missing") << "missing" << 0 << "not found";
    QTest::newRow("a path too long for the driver") << "file" << 500 << "too long";
    QTest::newRow("both quotes in the tables' path") << "quotes" << 0 << "both kinds of quote";
    // The csvtable module reads such a file short, down to no row at all.
    QTest::newRow("an old Mac file") << "oldmac" << 0 << "carriage return alone";
    QTest::newRow("an old Mac file of one line") << "oldmac1" << 0 << "carriage return alone";
}

void TestDataSource::refusedBeforeAnythingIsWritten()
{
    QFETCH(QString, tree);
    QFETCH(int, folderLength);
    QFETCH(QString, reason);
    const QString tables = m_work->path() + (tree == u"quotes" ? QStringLiteral("/it's \"x\"") : QStringLiteral("/tables"));
    QVERIFY(QDir().mkpath(tables));
    const QString treeFile = tables + QStringLiteral("/tree.txt");
    if (tree == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(treeFile).constData(), 0600), 0);
    else if (tree == u"zero")
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), treeFile));
    else if (tree == u"folder")
        QVERIFY(QDir().mkpath(treeFile));
    else if (tree == u"file" || tree == u"quotes")
        write(treeFile, kTree);
    else if (tree == u"oldmac")
        write(treeFile, QByteArray(kTree).replace('\n', '\r'));
    else if (tree == u"oldmac1")
        write(treeFile, "tree_id,tree_name,func_id,seq\r");
    write(tables + QStringLiteral("/userfunc.txt"), kRights);
    // A folder that does not exist yet: refused, it must still not exist.
    QString folder = m_work->path() + QStringLiteral("/new");
    while (folder.size() < folderLength)
        folder += u'/' + QString(qMin<qsizetype>(99, folderLength - folder.size() - 1), u'x');
    const QStringList before = entries(m_work->path());
    const QStringList tablesBefore = entries(tables);

    try {
        EmbeddedSource::Create(folder, treeFile, tables + QStringLiteral("/userfunc.txt"));
        QFAIL("the setup was not refused");
    } catch (const Exception& e) {
        QVERIFY2(e.Message().contains(reason), qPrintable(e.Message()));
    }
    QCOMPARE(entries(m_work->path()), before);
    QCOMPARE(entries(tables), tablesBefore);
}

void TestDataSource::firstRunSetsUpTheSamplesOnce()
{
    // A home whose name breaks careless quoting, as /home/o'brien would.
    const QString home = m_work->path() + QStringLiteral("/o'brien; x\ny");
    const QString samples = m_work->path() + QStringLiteral("/samples");
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(samples));
    write(samples + QStringLiteral("/tree.txt"), kTree);
    write(samples + QStringLiteral("/userfunc.txt"), kRights);
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
    qputenv("ODBCSYSINI", QFile::encodeName(m_work->path())); // no system menu1

    // Made with their own modes whatever the umask: the definition names a
    // library the driver loads, so nobody else may change it or its folder.
    const mode_t umask = ::umask(0);
    const bool usedDefault = EmbeddedSource::UseDefault(samples);
    ::umask(umask);
    QVERIFY(usedDefault);
    const QString data = home + QStringLiteral("/.local/share/dynform");
    for (const auto& [file, mode] : {std::pair{QString(), 0755}, {QStringLiteral("/odbc.ini"), 0644},
                                     {QStringLiteral("/tree.txt"), 0644}, {QStringLiteral("/menu1.db"), 0600}}) {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(data + file).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), mode);
    }
    QCOMPARE(EmbeddedSource::DataDir(), data);
    QCOMPARE(qEnvironmentVariable("ODBCINI"), data + QStringLiteral("/odbc.ini"));
    QCOMPARE(rowsThroughDsn(data + QStringLiteral("/odbc.ini"), QStringLiteral("tree.txt")), 2);

    // The user's edits stay; the next start reads them.
    write(data + QStringLiteral("/userfunc.txt"), kRights + "ANNA,FNEW,READ\n");
    QVERIFY(EmbeddedSource::UseDefault(samples));
    QCOMPARE(rowsThroughDsn(data + QStringLiteral("/odbc.ini"), QStringLiteral("userfunc.txt")), 2);

    // A start that finds the source in place leaves it; one that finds it
    // gone sets it up again.
    const QDateTime made = QFileInfo(data + QStringLiteral("/menu1.db")).lastModified();
    qunsetenv("ODBCINI");
    QVERIFY(EmbeddedSource::UseDefault(samples));
    QCOMPARE(QFileInfo(data + QStringLiteral("/menu1.db")).lastModified(), made);
    QVERIFY(QFile::remove(data + QStringLiteral("/menu1.db")));
    qunsetenv("ODBCINI");
    QVERIFY(EmbeddedSource::UseDefault(samples));
    QCOMPARE(rowsThroughDsn(data + QStringLiteral("/odbc.ini"), QStringLiteral("tree.txt")), 2);

    // A link where a table was is the user's: not replaced, and refused as a
    // table when it leads nowhere or to a device.
    QVERIFY(QFile::remove(data + QStringLiteral("/tree.txt")));
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), data + QStringLiteral("/tree.txt")));
    qunsetenv("ODBCINI");
    QVERIFY_THROWS_EXCEPTION(Exception, EmbeddedSource::UseDefault(samples));
    QVERIFY(QFileInfo(data + QStringLiteral("/tree.txt")).isSymLink());
    QVERIFY(qEnvironmentVariableIsEmpty("ODBCINI"));
    qunsetenv("HOME");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("ODBCSYSINI");
}

void TestDataSource::firstRunLeavesTheUsersOwnSource()
{
    const QString home = m_work->path() + QStringLiteral("/home");
    QVERIFY(QDir().mkpath(home));
    write(home + QStringLiteral("/.odbc.ini"), "[other]\nDriver=SQLite3\n\n  [MENU1]  \nDriver=SQLite3\n");
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/data")));
    qputenv("ODBCSYSINI", QFile::encodeName(m_work->path()));
    QVERIFY(EmbeddedSource::HasOwnSource());
    QVERIFY(!EmbeddedSource::UseDefault(m_work->path()));
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/data")));
    QVERIFY(qEnvironmentVariableIsEmpty("ODBCINI"));

    // Or in the system's odbc.ini.
    write(home + QStringLiteral("/.odbc.ini"), "[other]\n");
    QVERIFY(!EmbeddedSource::HasOwnSource());
    write(m_work->path() + QStringLiteral("/odbc.ini"), "[menu1]\nDriver=PostgreSQL Unicode\n");
    QVERIFY(EmbeddedSource::HasOwnSource());
    qunsetenv("HOME");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("ODBCSYSINI");
}

QTEST_GUILESS_MAIN(TestDataSource)
#include "test_datasource.moc"
