// Finding a function by typing, at scale: the menu of the user of a table set
// written by dynform-gentables is built with the main form's MenuBuilder, then
// text is typed into the real find dialog one keystroke at a time. Prints the
// time of every keystroke (the search, and the search with the list redrawn);
// asserts nothing.
//
//   dynform-findbench [--user JOHN] [--runs 5] DIR     DIR holds tree.txt and userfunc.txt
#include "Find_.h"
#include "application.h"
#include "menubuilder.h"
#include "menufinder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

struct Row {
    QString treeId, treeName, funcId;
    long seq;
};

// gentables writes plain CSV: no quotes, no commas inside values.
QList<QStringList> readCsv(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    QList<QStringList> rows;
    QTextStream in(&file);
    in.readLine(); // header
    while (!in.atEnd())
        rows << in.readLine().split(u',');
    return rows;
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

// Time this thread spent on the processor: on a machine shared with other
// work, wall-clock time also counts the waits for a free core.
qint64 cpuNow()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Keystroke {
    QString label; // what was typed: a character or "⌫"
    QChar ch;      // null for a backspace
};

QList<Keystroke> typing(const QString& text)
{
    QList<Keystroke> keys;
    for (QChar c : text)
        keys << Keystroke{QString(c), c};
    return keys;
}

QList<Keystroke> erasing(int count)
{
    return QList<Keystroke>(count, Keystroke{QStringLiteral("⌫"), QChar()});
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication qapp(argc, argv);
    TApplication application;
    QString user = QStringLiteral("JOHN");
    QString dir;
    int runs = 5;
    const QStringList args = qapp.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == u"--user" && i + 1 < args.size())
            user = args[++i];
        else if (args[i] == u"--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else
            dir = args[i];
    }
    if (dir.isEmpty()) {
        std::fprintf(stderr, "usage: dynform-findbench [--user JOHN] [--runs 5] DIR\n");
        return 2;
    }

    // The user's menu rows, sorted on seq as the menu lookup sorts them.
    QHash<QString, QString> captions; // tree_id -> tree_name of its first row
    QHash<QString, int> held;         // func_id -> rights rows of the user
    std::vector<Row> tree;
    for (const QStringList& f : readCsv(dir + "/tree.txt")) {
        if (f.size() < 4)
            continue;
        captions.insert(f[0], captions.value(f[0], f[1]));
        tree.push_back({f[0], f[1], f[2], f[3].toLong()});
    }
    for (const QStringList& f : readCsv(dir + "/userfunc.txt"))
        if (f.size() >= 2 && f[0] == user)
            ++held[f[1]];
    std::vector<Row> menuRows;
    for (const Row& row : tree)
        for (int n = held.value(row.funcId); n > 0; --n)
            menuRows.push_back(row);
    std::stable_sort(menuRows.begin(), menuRows.end(), [](const Row& a, const Row& b) { return a.seq < b.seq; });

    TMenuItem root;
    MenuBuilder builder({[&](const QString& id) { return captions.value(id); }, [](const QString&) {},
                         [](TObject*) {}});
    QElapsedTimer clock;
    clock.start();
    for (const Row& row : menuRows)
        builder.InsertMenuPath(&root, {row.treeId, row.treeName, row.funcId, QString::number(row.seq)}, 0);
    const qint64 built = clock.nsecsElapsed();

    clock.restart();
    MenuFinder index(&root);
    const qint64 indexed = clock.nsecsElapsed();
    std::printf("find, %s's menu: %zu menu rows, %d entries (tree built in %.0f ms, indexed in %.1f ms)\n",
                qPrintable(user), menuRows.size(), index.Count(), ms(built), ms(indexed));

    // Ten usual functions, spread over the menu, as the trail would give
    // them: with nothing typed (the start, and every erasing back to empty)
    // they are listed first.
    QStringList usual;
    for (int i = 0; i < 10 && !menuRows.empty(); ++i)
        usual << menuRows[menuRows.size() * (9 - i) / 10].funcId;
    clock.restart();
    TFindForm dialog(&root, nullptr, usual);
    dialog.Open();
    QCoreApplication::processEvents();
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("FindText"));
    auto* list = dialog.findChild<QListView*>(QStringLiteral("FoundList"));
    list->viewport()->repaint();
    std::printf("dialog opened with every entry listed: %.1f ms\n\n", ms(clock.nsecsElapsed()));

    // From an empty text: a character that matches nearly every entry, then
    // narrowing to a few; erased again, each backspace a search from scratch;
    // a function identifier in lower case; a text that matches nothing.
    const QList<Keystroke> keys = typing(QStringLiteral("功能 12345")) + erasing(8) + typing(QStringLiteral("f777")) +
                                  erasing(4) + typing(QStringLiteral("無"));
    std::vector<std::vector<double>> search(keys.size()), keystroke(keys.size()), keystrokeCpu(keys.size());
    std::vector<int> matches(keys.size());
    for (int run = 0; run < runs; ++run) {
        MenuFinder finder(&root);
        QString text;
        edit->clear();
        QCoreApplication::processEvents();
        for (int k = 0; k < keys.size(); ++k) {
            text = keys[k].ch.isNull() ? text.chopped(1) : text + keys[k].ch;
            clock.restart();
            matches[k] = int(finder.Find(text).size());
            search[k].push_back(ms(clock.nsecsElapsed()));

            // The dialog: the key event, the search, the list's model, and
            // the list drawn again, as one frame would show it.
            clock.restart();
            const qint64 cpuStart = cpuNow();
            if (keys[k].ch.isNull())
                QTest::keyClick(edit, Qt::Key_Backspace);
            else
                QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(keys[k].ch), Qt::NoModifier);
            list->viewport()->repaint();
            keystroke[k].push_back(ms(clock.nsecsElapsed()));
            keystrokeCpu[k].push_back(ms(cpuNow() - cpuStart));
        }
        if (edit->text() != text) {
            std::fprintf(stderr, "dynform-findbench: the dialog reads '%s', not '%s'\n", qPrintable(edit->text()),
                         qPrintable(text));
            return 1;
        }
    }

    std::printf("per keystroke, median of %d runs:\n", runs);
    std::printf("  %-14s %8s %10s %14s %10s\n", "text", "matches", "search ms", "keystroke ms", "(CPU ms)");
    QString text;
    double worstSearch = 0, worstKeystroke = 0, worstCpu = 0;
    std::vector<double> all, allCpu;
    for (int k = 0; k < keys.size(); ++k) {
        text = keys[k].ch.isNull() ? text.chopped(1) : text + keys[k].ch;
        const double s = median(search[k]), t = median(keystroke[k]), c = median(keystrokeCpu[k]);
        worstSearch = std::max(worstSearch, s);
        worstKeystroke = std::max(worstKeystroke, t);
        worstCpu = std::max(worstCpu, c);
        all.push_back(t);
        allCpu.push_back(c);
        const QString shown = QStringLiteral("%1 %2").arg(keys[k].label, '"' + text + '"');
        std::printf("  %s%*s %8d %10.2f %14.2f %10.2f\n", qPrintable(shown), int(14 - shown.size()), "", matches[k], s,
                    t, c);
    }
    std::printf("keystroke: median %.2f ms, worst %.2f ms; on the processor: median %.2f ms, worst %.2f ms\n"
                "(search alone: worst %.2f ms); one frame is 16 ms\n",
                median(all), worstKeystroke, median(allCpu), worstCpu, worstSearch);
    return 0;
}
