// Costs that must not grow faster than the data, on the text tables (which
// have no index): the two tables whose menus once took tens of seconds to
// build, and a check of 1,000 users with 20 rights each. Prints the figures;
// a result that differs from the model of the build rules fails the run.
//
//   dynform-scale
#include "Menu_.h"
#include "application.h"
#include "checker.h"
#include "fixture.h"
#include "functiontables.h"
#include "menudump.h"
#include "menumodel.h"
#include "menusession.h"
#include "tables.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <cstdio>

namespace {

double ms(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// The captions a directory lookup finds: the first row of each tree_id.
QHash<QString, QString> captionsOf(const QString& tree)
{
    QHash<QString, QString> captions;
    for (const QString& line : tree.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u',');
        if (!captions.contains(fields[0]))
            captions.insert(fields[0], fields[1]);
    }
    return captions;
}

// Builds JOHN's menu through the main form, times it, and compares it with
// the model built from the same rows. False when they differ.
bool timeBuild(TablesFixture& tables, const char* what, const QString& tree, const QString& rights)
{
    tables.SetTables(tree, rights);
    CurrentUser = QStringLiteral("JOHN");
    std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
    QElapsedTimer timer;
    timer.start();
    const bool built = form->BuildMenu();
    const double elapsed = ms(timer);

    const QHash<QString, QString> captions = captionsOf(tree);
    menumodel::Menu model([&](const QString& id) { return captions.value(id); });
    TQuery rows(DataSourceConnection());
    OpenMenuRows(rows, CurrentUser);
    std::vector<menumodel::Row> modelRows;
    for (rows.First(); !rows.Eof(); rows.Next())
        modelRows.push_back({rows.FieldByName("TREE_ID").AsString(), rows.FieldByName("TREE_NAME").AsString(),
                             rows.FieldByName("FUNC_ID").AsString()});
    const bool modelBuilt = model.Build(modelRows);
    const bool same = built == modelBuilt && DumpMenuTree(form->MainMenu1->Items()) == menumodel::Menu::Dump(model.Root());
    std::printf("%-52s %9.1f ms  %zu rows, result %s\n", what, elapsed, modelRows.size(),
                same ? "equal to the model" : "DIFFERENT FROM THE MODEL");
    return same;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    TApplication application;
    TablesFixture tables;
    bool ok = true;

    QString tree, rights;
    for (int i = 0; i < 10000; ++i) {
        tree += QStringLiteral("M_I%1,item %1,F%1,%1\n").arg(i);
        rights += QStringLiteral("JOHN,F%1,WRITE\n").arg(i);
    }
    ok &= timeBuild(tables, "10,000 rows under a directory without a tree row", tree, rights);

    tree.clear();
    rights.clear();
    for (int i = 0; i < 4000; ++i) {
        tree += QStringLiteral("D%1,dir %1,,%1\nD%1_I,item %1,F%1,%1\n").arg(i);
        rights += QStringLiteral("JOHN,F%1,WRITE\n").arg(i);
    }
    ok &= timeBuild(tables, "4,000 rows each in a directory of its own", tree, rights);

    // 1,000 users, 20 rights each, over 400 functions in 20 directories.
    tree.clear();
    rights.clear();
    for (int d = 0; d < 20; ++d) {
        tree += QStringLiteral("D%1,dir %1,,%1\n").arg(d);
        for (int f = 0; f < 20; ++f)
            tree += QStringLiteral("D%1_F%2,item,F%1x%2,%3\n").arg(d).arg(f).arg(d * 20 + f);
    }
    for (int u = 0; u < 1000; ++u)
        for (int r = 0; r < 20; ++r) {
            const int function = (u * 7 + r * 13) % 400;
            rights += QStringLiteral("U%1,F%2x%3,WRITE\n").arg(u).arg(function / 20).arg(function % 20);
        }
    tables.SetTables(tree, rights);
    QElapsedTimer timer;
    timer.start();
    MenuSession menus;
    const MenuSession::Reading reading(menus);
    const QList<Problem> problems = CheckTables(menus, ReadTables(menus), QString());
    std::printf("%-52s %9.1f ms  %lld problems (every screen unregistered)\n",
                "check, 1,000 users x 20 rights", ms(timer), static_cast<long long>(problems.size()));
    return ok ? 0 : 1;
}
