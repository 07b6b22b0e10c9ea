// How long the data part of a sign-in takes on each data source: creating the
// main form (its stored menu lookup) and building the menu, for the sample
// tables and for a table of 1,000 rows. The times are printed for the record,
// never compared: they say what a desk will feel, not whether the code is
// right. What is checked is that the build did its work.
#include "Menu_.h"
#include "application.h"
#include "fixture.h"
#include "functiontables.h"
#include "messageboxes.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMenuBar>
#include <QtTest>
#include <numeric>

class TestMenuTiming : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signIn_data();
    void signIn();

private:
    std::unique_ptr<TApplication> app;
    std::unique_ptr<TablesFixture> tables;
};

namespace {
// A table file of the sample data without its header line.
QString sampleRows(const char* name)
{
    QFile file(QStringLiteral(DYNFORM_SAMPLE_DATA "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll()).remove(u'\r');
    return text.mid(text.indexOf(u'\n') + 1);
}

double milliseconds(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e6;
}
} // namespace

void TestMenuTiming::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    app = std::make_unique<TApplication>();
}

void TestMenuTiming::signIn_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("rights");
    QTest::addColumn<int>("entries"); // on the bar, for JOHN

    QTest::newRow("sample") << sampleRows("tree.txt") << sampleRows("userfunc.txt") << 3;

    // 40 directories of 24 functions each: 1,000 tree rows. JOHN may use
    // all 960 functions; 40 rights rows belong to someone else.
    QString tree;
    QString rights;
    for (int d = 0; d < 40; ++d) {
        tree += QStringLiteral("D%1,目錄 %1,,%2\n").arg(d, 2, 10, QChar(u'0')).arg(d * 25);
        for (int i = 0; i < 24; ++i) {
            const QString func = QStringLiteral("F%1%2").arg(d, 2, 10, QChar(u'0')).arg(i, 2, 10, QChar(u'0'));
            tree += QStringLiteral("D%1_I%2,功能 %3,%3,%4\n")
                        .arg(d, 2, 10, QChar(u'0'))
                        .arg(i, 2, 10, QChar(u'0'))
                        .arg(func)
                        .arg(d * 25 + i + 1);
            rights += QStringLiteral("JOHN,%1,WRITE\n").arg(func);
        }
        rights += QStringLiteral("MARY,F%1%2,READ\n").arg(d, 2, 10, QChar(u'0')).arg(0, 2, 10, QChar(u'0'));
    }
    QTest::newRow("1000 rows") << tree << rights << 40;
}

void TestMenuTiming::signIn()
{
    QFETCH(QString, tree);
    QFETCH(QString, rights);
    QFETCH(int, entries);
    QVERIFY(!tree.isEmpty());
    tables->SetTables(tree, rights);
    CurrentUser = "JOHN";
    MessageBoxRecorder boxes;

    // The first sign-in opens the connections; later ones find the driver
    // loaded but still open their own, as each main form is new.
    constexpr int runs = 5;
    // Per run: creating the form (first connection, stored menu lookup) and
    // building the menu (menu rows again, directory captions on a second
    // connection). Run 0 is the cold one.
    double create[runs] = {};
    double build[runs] = {};
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
        create[run] = milliseconds(clock);
        clock.restart();
        QVERIFY(form->BuildMenu());
        build[run] = milliseconds(clock);
        QCOMPARE(form->MainMenu1->MenuBar()->actions().size(), entries);
    }
    QCOMPARE(boxes.boxes.size(), 0);
    TQuery query(QString::fromUtf16(kConnectionString));
    OpenMenuRows(query, CurrentUser);
    const int menuRows = query.RecordCount();
    const auto warm = [](const double* ms) { return std::accumulate(ms + 1, ms + runs, 0.0) / (runs - 1); };
    qInfo("%s, %s: %d tree rows, %d menu rows for JOHN; sign-in %.1f ms cold (form %.1f + menu %.1f), "
          "%.1f ms warm (form %.1f + menu %.1f, mean of %d)",
          qPrintable(TablesFixture::Source()), QTest::currentDataTag(), int(tree.count(u'\n')), menuRows,
          create[0] + build[0], create[0], build[0], warm(create) + warm(build), warm(create), warm(build), runs - 1);
}

QTEST_MAIN(TestMenuTiming)
#include "test_menutiming.moc"
