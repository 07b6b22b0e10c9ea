// How long the data part of a sign-in takes on the data source menu1 points
// at (the text tables unless DYNFORM_TEST_SOURCE says otherwise): creating
// the main form (its stored menu lookup) and building the menu, for the
// sample tables and for a table of 1,000 rows. A figure for the record: it
// says what a desk will feel. A build that fails fails the run.
//
//   dynform-signintiming SAMPLE_DATA_DIR
#include "Menu_.h"
#include "application.h"
#include "fixture.h"
#include "functiontables.h"
#include "messageboxes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenuBar>
#include <cstdio>
#include <numeric>

namespace {
// A table file of the sample data without its header line.
QString sampleRows(const QString& dir, const char* name)
{
    QFile file(dir + u'/' + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll()).remove(u'\r');
    return text.mid(text.indexOf(u'\n') + 1);
}

double milliseconds(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e6;
}

// 40 directories of 24 functions each: 1,000 tree rows. JOHN may use all 960
// functions; 40 rights rows belong to someone else.
void thousandRows(QString& tree, QString& rights)
{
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
}

// Five sign-ins, the first one cold. False when a build fails or shows a box.
bool signIn(TablesFixture& tables, const char* name, const QString& tree, const QString& rights, int entries)
{
    tables.SetTables(tree, rights);
    CurrentUser = QStringLiteral("JOHN");
    MessageBoxRecorder boxes;
    constexpr int runs = 5;
    double create[runs] = {};
    double build[runs] = {};
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
        create[run] = milliseconds(clock);
        clock.restart();
        const bool built = form->BuildMenu();
        build[run] = milliseconds(clock);
        if (!built || form->MainMenu1->MenuBar()->actions().size() != entries) {
            std::printf("%s: the build failed\n", name);
            return false;
        }
    }
    TQuery query(DataSourceConnection());
    OpenMenuRows(query, CurrentUser);
    const auto warm = [](const double* ms) { return std::accumulate(ms + 1, ms + runs, 0.0) / (runs - 1); };
    std::printf("%s, %s: %d tree rows, %d menu rows for JOHN; sign-in %.1f ms cold (form %.1f + menu %.1f), "
                "%.1f ms warm (form %.1f + menu %.1f, mean of %d)\n",
                qPrintable(TablesFixture::Source()), name, int(tree.count(u'\n')), query.RecordCount(),
                create[0] + build[0], create[0], build[0], warm(create) + warm(build), warm(create), warm(build),
                runs - 1);
    return boxes.boxes.isEmpty();
}
} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: dynform-signintiming SAMPLE_DATA_DIR\n");
        return 2;
    }
    TApplication application;
    TablesFixture tables;
    QString tree, rights;
    thousandRows(tree, rights);
    const bool ok = signIn(tables, "sample", sampleRows(argv[1], "tree.txt"), sampleRows(argv[1], "userfunc.txt"), 3)
                    && signIn(tables, "1000 rows", tree, rights, 40);
    return ok ? 0 : 1;
}
