// Times the sign-in path where it is ours, against the data source's floor.
//
//   dynform-bench --source NAME --rows N [--runs K] [--check]
//
// Reads the tables through the DSN menu1 (ODBCINI chooses which). Prints one
// figure a line. With --check, the menu built is compared with a plain,
// slow reading of the same rows, so speed never changes a result.
#include "Menu_.h"
#include "application.h"
#include "functiontables.h"
#include "menudump.h"
#include "menumodel.h"
#include "odbcfloor.h"
#include "query.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenuBar>
#include <algorithm>
#include <cstdio>
#include <map>

namespace {

double ms(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Peak resident memory in KiB, and a way to start measuring it afresh.
long peakKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void resetPeak()
{
    QFile refs("/proc/self/clear_refs");
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

int countItems(const TMenuItem* item)
{
    int count = 0;
    for (int i = 0; i < item->Count(); ++i)
        count += 1 + countItems(item->Items(i));
    return count;
}

TMenuItem* findByHint(TMenuItem* item, const QString& hint)
{
    for (int i = 0; i < item->Count(); ++i) {
        TMenuItem* child = item->Items(i);
        if (child->Hint() == hint && child->OnClick())
            return child;
        if (TMenuItem* found = findByHint(child, hint))
            return found;
    }
    return nullptr;
}

Statement statementOf(const QString& sql, const QVariantList& values)
{
    Statement statement{sql.toStdString(), {}};
    for (const QVariant& value : values)
        statement.values.push_back(value.toString().toStdString());
    return statement;
}

// The slow path: the model of the build rules, on rows fetched through the
// bare driver, with a fresh lookup per directory.
QString slowMenu(OdbcFloor& floor, const QString& user)
{
    auto text = [](const std::string& s) { return QString::fromStdString(s); };
    menumodel::Menu model([&](const QString& levelId) {
        const auto names = floor.Rows({QString::fromUtf16(kTreeNameSql).toStdString(), {levelId.toStdString()}});
        return names.empty() ? QString() : text(names.front()[1]);
    });
    std::vector<menumodel::Row> rows;
    for (const auto& row : floor.Rows({QString::fromUtf16(kMenuRowsSql).toStdString(), {user.toStdString()}}))
        rows.push_back({text(row[0]), text(row[1]), text(row[2])});
    model.Build(rows);
    return menumodel::Menu::Dump(model.Root());
}

void print(const char* key, double value, const char* unit = "")
{
    std::printf("%-28s %12.3f %s\n", key, value, unit);
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    QString source = "?";
    long rows = 0;
    int runs = 3;
    bool checkResult = false;
    const QStringList args = qt.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--source" && i + 1 < args.size())
            source = args[++i];
        else if (args[i] == "--rows" && i + 1 < args.size())
            rows = args[++i].toLong();
        else if (args[i] == "--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == "--check")
            checkResult = true;
    }

    TApplication application;
    CurrentUser = QStringLiteral("JOHN");
    // A fresh main form for every build, as every sign-in has; creating it
    // and opening its connections are not timed, on either side.
    auto freshForm = [] {
        std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
        form->LookupTreeName(QString());
        return form;
    };

    std::vector<Statement> statements;
    std::unique_ptr<TForm1> form = freshForm();
    TQuery::SetTrace([&](const QString& sql, const QVariantList& values) {
        statements.push_back(statementOf(sql, values));
    });
    resetPeak();
    const long before = peakKiB();
    QElapsedTimer timer;
    timer.start();
    const bool built = form->BuildMenu();
    std::vector<double> buildTimes{ms(timer)};
    const long after = peakKiB();
    TQuery::SetTrace({});
    const int items = countItems(form->MainMenu1->Items());
    for (int run = 1; run < runs; ++run) {
        form = freshForm();
        timer.start();
        form->BuildMenu();
        buildTimes.push_back(ms(timer));
    }

    auto floorTime = [&](OdbcFloor& floor, long& fetched) {
        fetched = floor.Run(statements); // prepares, as the first build did
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            timer.start();
            fetched = floor.Run(statements);
            times.push_back(ms(timer));
        }
        return *std::min_element(times.begin(), times.end());
    };
    long floorRows = 0;
    OdbcFloor floor("menu1");
    OdbcFloor wideFloor("menu1", true);
    const double bare = floorTime(floor, floorRows);
    const double bareWide = floorTime(wideFloor, floorRows);
    const double build = *std::min_element(buildTimes.begin(), buildTimes.end());

    std::printf("source %s, %ld menu rows, %d items, %zu statements, %ld rows fetched, built %s\n",
                qPrintable(source), rows, items, statements.size(), floorRows, built ? "true" : "false");
    print("BuildMenu", build, "ms");
    print("floor, UTF-16 text", bareWide, "ms");
    print("floor, bytes", bare, "ms");
    print("ratio to UTF-16 floor", build / bareWide, "x");
    print("ratio to byte floor", build / bare, "x");
    print("menu rows per second", rows / (build / 1000.0), "rows/s");
    print("peak memory added", double(after - before), "KiB");
    print("per menu item", items ? double(after - before) * 1024.0 / items : 0, "bytes");

    // One launch, through to a shown screen, against its bare lookup.
    if (TMenuItem* entry = findByHint(form->MainMenu1->Items(), "FNEW")) {
        std::vector<double> launch, lookup, empty;
        const Statement permission = statementOf(QString::fromUtf16(kPermissionSql), {CurrentUser, "FNEW"});
        for (int i = 0; i < 21; ++i) {
            const int owned = application.ComponentCount();
            timer.start();
            form->OpenFunction("FNEW", entry);
            launch.push_back(ms(timer));
            while (application.ComponentCount() > owned)
                delete application.Components(application.ComponentCount() - 1);
            timer.start();
            floor.Run({permission});
            lookup.push_back(ms(timer));
            timer.start();
            auto* blank = new TForm(nullptr);
            blank->Show();
            empty.push_back(ms(timer));
            delete blank;
        }
        print("launch", median(launch), "ms");
        print("bare permission lookup", median(lookup), "ms");
        print("empty form shown", median(empty), "ms");
        print("launch ratio", median(launch) / (median(lookup) + median(empty)), "x");
    }

    if (checkResult) {
        const QString fast = DumpMenuTree(form->MainMenu1->Items());
        const QString slow = slowMenu(floor, CurrentUser);
        const bool drawn = DumpMenuBar(form->MainMenu1->MenuBar()) == DrawnShapeOf(form->MainMenu1->Items());
        std::printf("check against the slow path: %s; menu bar drawn as the tree: %s\n",
                    fast == slow ? "same" : "DIFFERENT", drawn ? "yes" : "NO");
        if (fast != slow || !drawn)
            return 1;
    }
    return 0;
}
