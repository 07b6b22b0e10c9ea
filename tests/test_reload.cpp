// Reloading the tables on the server while desks read them: postgres/load.sh
// runs again and again, switching between two versions of the tables, while
// desks run the application's lookups through their own connections. Every
// read must succeed and see one version whole, a reading of several
// statements in a snapshot (as a menu build is) must see one version in all
// of them, and every load must succeed.
#include "fixture.h"
#include "functiontables.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {
// Two versions that differ in every value a desk reads: the menu rows, the
// directory's caption and the right.
struct Version {
    QString tree;
    QString rights;
    QString menuRows;   // what the menu query returns for JOHN, as one text
    QString caption;    // the caption of directory D
    QString permission; // JOHN's right on F1
};

Version version(const QString& tag, int otherRows)
{
    Version v;
    v.tree = QStringLiteral("D,目錄%1,,1\nD_1,功能一%1,F1,2\nD_2,功能二%1,F2,3\n").arg(tag);
    v.rights = QStringLiteral("JOHN,F1,RW%1\nJOHN,F2,R%1\n").arg(tag);
    // Rows nobody reads here, so that a load takes a while and reads fall
    // inside it.
    for (int i = 0; i < otherRows; ++i) {
        v.tree += QStringLiteral("X%1,其他%2,G%1,%1\n").arg(i).arg(tag);
        v.rights += QStringLiteral("U%1,G%1,R\n").arg(i % 50);
    }
    v.menuRows = QStringLiteral("D_1|功能一%1|F1|2;D_2|功能二%1|F2|3;").arg(tag);
    v.caption = QStringLiteral("目錄%1").arg(tag);
    v.permission = QStringLiteral("RW%1").arg(tag);
    return v;
}

QString menuRows(TQuery& query)
{
    OpenMenuRows(query, QStringLiteral("JOHN"));
    QString text;
    for (query.First(); !query.Eof(); query.Next())
        for (const char* field : {"tree_id", "tree_name", "func_id", "seq"})
            text += query.FieldByName(QLatin1String(field)).AsString() + (qstrcmp(field, "seq") ? u'|' : u';');
    return text;
}

// What the desks saw; guarded by its mutex.
struct Readings {
    std::mutex mutex;
    long reads = 0;
    long failed = 0;
    long torn = 0;
    QString firstProblem;

    void note(long& counter, const QString& what)
    {
        std::lock_guard lock(mutex);
        ++counter;
        if (firstProblem.isEmpty())
            firstProblem = what;
    }
};

// One desk: its own connection, reading until told to stop.
void readUntil(const std::atomic<bool>& stop, const Version& a, const Version& b, Readings& seen)
{
    TDataSession session; // a desk's own, in the thread that serves it
    TQuery query{DataSourceConnection(), &session};
    long reads = 0;
    while (!stop) {
        try {
            QString rows;
            QString caption;
            {
                const TDataSession::Snapshot build(session);
                rows = menuRows(query);
                // The gap in which a load may commit between two statements.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                caption = LookupTreeName(query, QStringLiteral("D"));
            }
            if (rows != a.menuRows && rows != b.menuRows)
                seen.note(seen.torn, QStringLiteral("menu rows: ") + rows);
            if (caption != a.caption && caption != b.caption)
                seen.note(seen.torn, QStringLiteral("caption: ") + caption);
            if ((rows == a.menuRows) != (caption == a.caption))
                seen.note(seen.torn, QStringLiteral("one snapshot, two versions: ") + rows + u' ' + caption);
            QString permission;
            if (!ReadPermission(query, QStringLiteral("JOHN"), QStringLiteral("F1"), permission))
                seen.note(seen.failed, QStringLiteral("permission not read"));
            else if (permission != a.permission && permission != b.permission)
                seen.note(seen.torn, QStringLiteral("permission: ") + permission);
        } catch (const std::exception& e) {
            seen.note(seen.failed, QString::fromUtf8(e.what()));
        }
        ++reads;
    }
    std::lock_guard lock(seen.mutex);
    seen.reads += reads;
}
} // namespace

class TestReload : public QObject {
    Q_OBJECT
private slots:
    void readersNeverFailNorSeeHalfALoad();
};

void TestReload::readersNeverFailNorSeeHalfALoad()
{
    QVERIFY2(TablesFixture::OnPostgres(), "this suite reloads a database server: run it as NAME.postgres");
    TablesFixture tables;
    const Version a = version(QStringLiteral("甲"), 3000);
    const Version b = version(QStringLiteral("乙"), 3000);
    tables.SetTables(a.tree, a.rights);

    std::atomic<bool> stop{false};
    Readings seen;
    std::vector<std::thread> desks;
    for (int i = 0; i < 4; ++i)
        desks.emplace_back(readUntil, std::cref(stop), std::cref(a), std::cref(b), std::ref(seen));

    // Loads back to back for at least 5 s and 6 loads, but never past a
    // minute however slow the machine (a sanitized build); a failed load
    // stops the loop (the fixture records it) after the desks are told to stop.
    QElapsedTimer clock;
    clock.start();
    int loads = 0;
    while ((loads < 6 || clock.elapsed() < 5000) && clock.elapsed() < 60000 && !QTest::currentTestFailed()) {
        const Version& next = loads % 2 ? a : b;
        tables.SetTables(next.tree, next.rights);
        ++loads;
    }
    stop = true;
    for (std::thread& desk : desks)
        desk.join();
    QVERIFY(!QTest::currentTestFailed());

    qInfo("%d loads, %ld reads during them", loads, seen.reads);
    QVERIFY2(seen.failed == 0 && seen.torn == 0,
             qPrintable(QStringLiteral("%1 failed and %2 torn of %3 reads; first: %4")
                            .arg(seen.failed).arg(seen.torn).arg(seen.reads).arg(seen.firstProblem)));
    // Otherwise the run proved nothing: the loads did switch versions under
    // the readers, there and back.
    QVERIFY(loads >= 2);
    QVERIFY(seen.reads >= loads);
}

QTEST_GUILESS_MAIN(TestReload)
#include "test_reload.moc"
