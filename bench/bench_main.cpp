// Times the sign-in path where it is ours, against the data source's floor.
//
//   dynform-bench --source NAME --rows N [--pairs K] [--check] [--whole-process]
//
// Reads the tables through the DSN menu1 (ODBCINI chooses which). Prints one
// figure a line: each is the median of K alternating pairs (ours, floor,
// ours, floor ...), each ratio the median of the per-pair ratios with their
// range. With --check, the menu built is compared with the model of the
// rules on rows fetched plainly, so speed never changes a result.
#include "Menu_.h"
#include "application.h"
#include "functiontables.h"
#include "menudump.h"
#include "menumodel.h"
#include "menureport.h"
#include "menusession.h"
#include "odbcfloor.h"
#include "query.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryFile>
#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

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

// A statement of the tables as the program sends it to menu1.
QString tablesSql(const char16_t* sql)
{
    return TablesSql(sql, TDataSession::Default().EngineOf(DataSourceConnection()));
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
        const auto names = floor.Rows({tablesSql(kTreeNameSql).toStdString(), {levelId.toStdString()}});
        return names.empty() ? QString() : text(names.front()[0]); // the caption alone
    });
    std::vector<menumodel::Row> rows;
    for (const auto& row : floor.Rows({tablesSql(kMenuRowsSql).toStdString(), {user.toStdString()}}))
        rows.push_back({text(row[0]), text(row[1]), text(row[2])});
    model.Build(rows);
    return menumodel::Menu::Dump(model.Root());
}

void print(const char* key, double value, const char* unit = "")
{
    std::printf("%-30s %12.3f %s\n", key, value, unit);
}

// A ratio from alternating pairs: the median of the per-pair ratios and
// their spread, which says how far one run may be trusted.
void printRatio(const char* key, const std::vector<double>& ours, const std::vector<double>& floor)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < floor.size(); ++i)
        ratios.push_back(ours[i] / floor[i]);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%-30s %12.3f x  (pairs %zu, min %.3f, max %.3f)\n", key, median(ratios), ratios.size(), *low, *high);
}

// The administration tool's menu as a whole process, against a process that
// sends the same statements through the bare API: what an administrator
// waits for, start-up and printing included. The statements are those of
// the tool's own build, traced here in-process through the same code.
void wholeProcesses(int pairs, const QString& user)
{
    std::vector<Statement> statements;
    TQuery::SetTrace([&](const QString& sql, const QVariantList& values) {
        statements.push_back(statementOf(sql, values));
    });
    {
        MenuSession menus;
        const MenuSession::Reading reading(menus);
        BuildUserMenu(menus, user);
    }
    TQuery::SetTrace({});
    QTemporaryFile file;
    if (!file.open())
        throw std::runtime_error("cannot write the statements' file");
    for (const Statement& statement : statements) {
        QByteArray line = QByteArray::fromStdString(statement.sql).toHex();
        for (const std::string& value : statement.values)
            line += ' ' + QByteArray::fromStdString(value).toHex();
        file.write(line + '\n');
    }
    file.flush();

    const QString bin = QCoreApplication::applicationDirPath();
    auto run = [](const QString& program, const QStringList& args) {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        process.start(program, args);
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0)
            throw std::runtime_error(qPrintable(program + QStringLiteral(" failed: ") +
                                                QString::fromLocal8Bit(process.readAllStandardError())));
        return ms(timer);
    };
    std::vector<double> admin, replay;
    for (int pair = 0; pair < pairs; ++pair) {
        admin.push_back(run(bin + QStringLiteral("/dynform-admin"), {QStringLiteral("menu"), user}));
        replay.push_back(run(bin + QStringLiteral("/dynform-odbcreplay"), {QStringLiteral("menu1"), file.fileName()}));
    }
    std::printf("whole processes, %zu statements:\n", statements.size());
    print("dynform-admin menu (median)", median(admin), "ms");
    print("bare process, same statements", median(replay), "ms");
    printRatio("whole-process ratio", admin, replay);
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Times the sign-in path against the bare-ODBC floor, through the DSN menu1 (ODBCINI chooses which).");
    parser.addHelpOption();
    const QCommandLineOption sourceOption("source", "Names the source in the output.", "NAME", "?");
    const QCommandLineOption rowsOption("rows", "The number of menu rows the tables hold.", "N", "0");
    const QCommandLineOption pairsOption("pairs", "Alternating pairs timed per figure (at least 7).", "K", "7");
    const QCommandLineOption checkOption("check", "Compare the menu with the model of the rules.");
    const QCommandLineOption processOption("whole-process",
                                           "Also time dynform-admin menu as a process against a bare one.");
    parser.addOptions({sourceOption, rowsOption, pairsOption, checkOption, processOption});
    parser.process(qt);
    const QString source = parser.value(sourceOption);
    bool ok = false;
    const long rows = parser.value(rowsOption).toLong(&ok);
    const int pairs = parser.value(pairsOption).toInt();
    if (!ok || rows < 0 || pairs < 7) {
        std::fprintf(stderr, "dynform-bench: --rows must be a number and --pairs at least 7\n");
        return 2;
    }

    TApplication application;
    CurrentUser = QStringLiteral("JOHN");
    // A fresh main form for every build, as every sign-in has; creating it
    // (which runs its stored menu lookup) is not timed, on either side.
    auto freshForm = [] { return std::unique_ptr<TForm1>(TForm::Create<TForm1>(nullptr)); };

    // The first build, traced: the statements the floors replay, and memory.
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
    const long after = peakKiB();
    TQuery::SetTrace({});
    const int items = countItems(form->MainMenu1->Items());

    OdbcFloor wideFloor("menu1", OdbcFloor::Read::Wide);
    OdbcFloor blockFloor("menu1", OdbcFloor::Read::RowArray);
    long floorRows = wideFloor.Run(statements); // prepares, as the first build did
    blockFloor.Run(statements);

    // Ours, then each floor, in turn: whatever else the machine does falls
    // on all three alike, and the ratio is taken within each pair.
    std::vector<double> ours, getData, rowArray;
    for (int pair = 0; pair < pairs; ++pair) {
        form = freshForm();
        timer.start();
        form->BuildMenu();
        ours.push_back(ms(timer));
        timer.start();
        floorRows = wideFloor.Run(statements);
        getData.push_back(ms(timer));
        timer.start();
        blockFloor.Run(statements);
        rowArray.push_back(ms(timer));
    }

    std::printf("source %s, %ld menu rows, %d items, %zu statements, %ld rows fetched, built %s\n",
                qPrintable(source), rows, items, statements.size(), floorRows, built ? "true" : "false");
    print("BuildMenu (median)", median(ours), "ms");
    print("floor, SQLGetData UTF-16", median(getData), "ms");
    print("floor, row array UTF-16", median(rowArray), "ms");
    printRatio("ratio to SQLGetData floor", ours, getData);
    printRatio("ratio to row-array floor", ours, rowArray);
    print("menu rows per second", rows / (median(ours) / 1000.0), "rows/s");
    print("peak memory added", double(after - before), "KiB");
    print("per menu item", items ? double(after - before) * 1024.0 / items : 0, "bytes");

    // One launch, through to a shown screen, against its bare lookup and an
    // empty form shown, in turn.
    if (TMenuItem* entry = findByHint(form->MainMenu1->Items(), "FNEW")) {
        std::vector<double> launch, bare;
        const Statement permission = statementOf(tablesSql(kPermissionSql), {CurrentUser, "FNEW"});
        wideFloor.Run({permission});
        for (int i = 0; i < std::max(pairs, 21); ++i) {
            const int owned = application.ComponentCount();
            timer.start();
            form->OpenFunction("FNEW", entry);
            launch.push_back(ms(timer));
            while (application.ComponentCount() > owned)
                delete application.Components(application.ComponentCount() - 1);
            timer.start();
            wideFloor.Run({permission});
            auto* blank = new TForm(nullptr);
            blank->Show();
            bare.push_back(ms(timer));
            delete blank;
        }
        print("launch (median)", median(launch), "ms");
        print("bare lookup + empty form", median(bare), "ms");
        printRatio("launch ratio", launch, bare);
    }

    if (parser.isSet(processOption)) {
        try {
            wholeProcesses(pairs, CurrentUser);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dynform-bench: %s\n", e.what());
            return 1;
        }
    }

    if (parser.isSet(checkOption)) {
        OdbcFloor floor("menu1");
        const QString fast = DumpMenuTree(form->MainMenu1->Items());
        const QString slow = slowMenu(floor, CurrentUser);
        const bool drawn = DumpMenuBar(form->MainMenu1->MenuBar()) == DrawnShapeOf(form->MainMenu1->Items());
        std::printf("check against the model: %s; menu bar drawn as the tree: %s\n", fast == slow ? "same" : "DIFFERENT",
                    drawn ? "yes" : "NO");
        if (fast != slow) {
            // Where they part, with a little of what leads there.
            qsizetype at = 0;
            while (at < fast.size() && at < slow.size() && fast[at] == slow[at])
                ++at;
            const qsizetype from = std::max<qsizetype>(0, at - 80);
            std::printf("  first difference at character %lld\n  built: ...%s\n  model: ...%s\n", static_cast<long long>(at),
                        qPrintable(fast.mid(from, 200)), qPrintable(slow.mid(from, 200)));
        }
        if (fast != slow || !drawn)
            return 1;
    }
    return 0;
}
