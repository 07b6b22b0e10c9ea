/*
 * Turns the outcome of building each user's menu, together with the raw table rows, into a list of
 * problems. CheckTables builds the menus itself and CheckBuiltMenus takes finished ones; both hand
 * them to report, which runs the checks in a fixed order on one Checker. The Checker indexes the
 * tables once, collects the tree rows the builds touched, and merges equal problems of several
 * users into one. Problems of the files and the screen modules are put in front at the very end.
 * The list is then printed through Problem::Json or Problem::Text.
 */
#include "checker.h"

#include "embeddedsource.h"
#include "exceptions.h"
#include "menubuilder.h"
#include "menureport.h"
#include "menurules.h"
#include "moduledirectory.h"
#include "screenlist.h"
#include "menusession.h"
#include "terminal.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

namespace {

// These names serve both as the table shown in a problem and as the table name looked up in
// sqlite_master, so they must match the embedded source's tables.
const QString kTree = QStringLiteral("tree.txt");
const QString kRights = QStringLiteral("userfunc.txt");

QString pastLimits(const QString& treeId)
{
    // An empty result means the identifier keeps every limit. Levels are the parts between
    // underscores, empty ones included: A_B has 2, A__B has 3.
    QStringList reasons;
    const QStringList levels = treeId.split(u'_');
    if (levels.size() > kMaxLevels)
        reasons << QStringLiteral("%1 levels (at most %2)").arg(levels.size()).arg(kMaxLevels);
    // One level that is too long is enough for the report, so the loop stops at the first.
    for (const QString& level : levels)
        if (level.size() > kMaxLevelLength) {
            reasons << QStringLiteral("a level of %1 characters (at most %2)").arg(level.size()).arg(kMaxLevelLength);
            break;
        }
    if (treeId.size() > kMaxIdLength)
        reasons << QStringLiteral("%1 characters (at most %2)").arg(treeId.size()).arg(kMaxIdLength);
    return reasons.join(QStringLiteral(", "));
}

// Every lookup the checks make is a hash lookup, so that a check of many
// users costs in proportion to the rows, not to their product.
class Checker {
public:
    explicit Checker(const Tables& tables);

    // Reports what the build of user's menu did, row by row.
    void ReportBuild(const QString& user, const BuildOutcome& outcome);
    void CheckTreeRow(const TreeRow& row, const QString& onlyUser);
    void CheckRightsRow(const RightsRow& row);

    QSet<QString> touched; // tree_ids the built menus read
    QList<Problem> problems;

private:
    void add(const QString& kind, const QString& table, const QStringList& row, const QString& user,
             const QString& detail, const QString& message = {}, bool endsBuild = false);

    QSet<QString> m_treeIds;
    QSet<QString> m_treeFunctions;
    QHash<QString, int> m_rightsRows;                // user and function -> rows
    QHash<QString, QStringList> m_usersOfFunction; // in the rights table's order
    // What makes two reports one problem; the values are shared, not copied.
    struct Seen {
        QString kind, table;
        QStringList row;
        QString detail;
        // Users, message and endsBuild are not part of the identity: users are what gets merged,
        // and the other two are kept from the first report. The hash below must use no field that
        // this comparison leaves out.
        bool operator==(const Seen&) const = default;
        friend size_t qHash(const Seen& seen, size_t seed = 0)
        {
            return qHashMulti(seed, seen.kind, seen.table, seen.row, seen.detail);
        }
    };
    // An index rather than a pointer, because appending may move the list's elements. It holds
    // only while problems are appended; putting one in front shifts them all.
    QHash<Seen, qsizetype> m_problemAt; // -> its index
};

QString pairKey(const QString& a, const QString& b)
{
    return a + QChar(0) + b;
}

Checker::Checker(const Tables& tables)
{
    m_treeIds.reserve(tables.tree.size());
    m_treeFunctions.reserve(tables.tree.size());
    m_rightsRows.reserve(tables.rights.size());
    for (const TreeRow& row : tables.tree) {
        m_treeIds.insert(row.treeId);
        m_treeFunctions.insert(row.funcId);
    }
    for (const RightsRow& row : tables.rights) {
        // Every repeated row raises the count, which ReportBuild uses to explain dead entries, but
        // the user is listed once per function.
        if (m_rightsRows[pairKey(row.userId, row.funcId)]++ == 0)
            m_usersOfFunction[row.funcId] << row.userId;
    }
}

void Checker::add(const QString& kind, const QString& table, const QStringList& row, const QString& user,
                  const QString& detail, const QString& message, bool endsBuild)
{
    // The same problem seen in several users' menus is one line naming them all.
    Seen key{kind, table, row, detail};
    // A known problem gains the user at most once and nothing else changes. An empty user marks a
    // problem of the table alone and is not added.
    if (const auto seen = m_problemAt.constFind(key); seen != m_problemAt.cend()) {
        Problem& problem = problems[*seen];
        if (!user.isEmpty() && !problem.users.contains(user))
            problem.users << user;
        return;
    }
    // The size before the append is the index the new problem is about to get.
    m_problemAt.insert(std::move(key), problems.size());
    problems << Problem{kind, table, row, user.isEmpty() ? QStringList() : QStringList{user},
                        detail, message, endsBuild};
}

void Checker::ReportBuild(const QString& user, const BuildOutcome& outcome)
{
    // A check the source failed under would report a menu it never read whole.
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    using Kind = RowOutcome::Kind;
    // Filled as entries are inserted and read by later steps of the same build, so that a problem
    // found at a later row can name the row whose entry suffers from it.
    QHash<const TMenuItem*, MenuRow> rowOf; // the row each clickable entry came from

    for (const RowOutcome& step : outcome.rows) {
        const MenuRow& row = step.row;
        touched.insert(row.treeId);
        switch (step.kind) {
        case Kind::BuildEnded:
            // Nothing after this row was built, so the function returns instead of going on to the
            // next step. This is the one problem marked as ending the build.
            add("invalid-name", kTree, row.Fields(), user,
                QStringLiteral("directory %1 is not a valid identifier: the build ends here, %2 later rows are not shown")
                    .arg(step.directory)
                    .arg(outcome.rowsLeft),
                step.message, true);
            return;
        case Kind::ItemRefused:
            add("invalid-name", kTree, row.Fields(), user,
                QStringLiteral("%1 is not a valid identifier: the entry is left out, the build goes on").arg(row.treeId),
                step.message);
            break;
        case Kind::Skipped:
            // The same silent skip has two causes. If the directory has a tree row of its own, its
            // caption is empty; if not, the row itself is absent.
            add("skipped-row", kTree, row.Fields(), user,
                (m_treeIds.contains(step.directory)
                     ? QStringLiteral("directory %1 has an empty caption: the row is skipped without a message")
                     : QStringLiteral("directory %1 has no tree row: the row is skipped without a message"))
                    .arg(step.directory));
            break;
        case Kind::Inserted:
            rowOf.insert(step.entry, row);
            break;
        case Kind::FoundAgain:
            // Reported only when the entry found came from no clickable row, as when rows below A
            // made the directory A before the row A arrives. An entry this step disarmed is left
            // to the loop below, which reports it as dead.
            if (!step.disarmed.contains(step.entry) && !rowOf.contains(step.entry))
                add("shadowed-row", kTree, row.Fields(), user,
                    QStringLiteral("%1 is already a directory of earlier rows: this row adds no entry of its own")
                        .arg(row.treeId));
            break;
        }
        for (TMenuItem* item : step.disarmed) {
            // A separator that gained entries below it has a count above 0 and is still reported.
            if (item->IsLine() && item->Count() == 0)
                continue; // a line starts nothing anyway
            const MenuRow first = rowOf.value(item);
            QString detail;
            // Three causes, tried in turn. A name other than this row's tree_id means this row was
            // placed below the entry. Otherwise the same tree_id came twice: if the function is
            // the same and the user's rights row for it is counted 2 or more, the repeated right
            // is blamed. With a count of 1, or with another function, the tree itself repeats the
            // identifier.
            if (item->Name() != row.treeId)
                detail = QStringLiteral("row %1 is placed below it: the entry opens a submenu and starts nothing")
                             .arg(row.treeId);
            else if (first.funcId == row.funcId && m_rightsRows.value(pairKey(user, row.funcId)) > 1)
                detail = QStringLiteral("the rights row %1 is there more than once: the entry starts nothing")
                             .arg(RowText({user, row.funcId}));
            else
                detail = QStringLiteral("%1 appears again in the row %2: the entry starts nothing")
                             .arg(row.treeId, RowText(row.Fields()));
            // The problem is filed under the row that made the entry, not under the row that
            // disarmed it.
            add("dead-entry", kTree, first.Fields(), user, detail);
        }
    }
}

void Checker::CheckTreeRow(const TreeRow& row, const QString& onlyUser)
{
    // This problem and the next belong to the table whoever looks at it, so they name no user.
    if (row.treeName.isEmpty())
        add("empty-caption", kTree, row.Fields(), {},
            QStringLiteral("the caption is empty: as a directory it drops every row below it, "
                           "as an entry it shows no text"));
    const QString limits = pastLimits(row.treeId);
    if (!limits.isEmpty())
        add("past-limits", kTree, row.Fields(), {},
            QStringLiteral("the identifier has %1: its levels are not read as its name suggests").arg(limits));
    // Rows without a function and separator lines open no screen and are passed over. Each user
    // holding the right is added in turn, and add gathers them into one problem; with no such user
    // nothing is reported.
    if (!row.funcId.isEmpty() && !TMenuItem::IsLineCaption(row.treeName) && !ScreenRegistered(row.funcId))
        for (const QString& user : m_usersOfFunction.value(row.funcId))
            if (onlyUser.isEmpty() || user == onlyUser)
                add("unregistered-screen", kTree, row.Fields(), user,
                    QStringLiteral("no screen %1 is registered: clicking the entry says the screen cannot be found")
                        .arg(ScreenClassName(row.funcId)));
}

void Checker::CheckRightsRow(const RightsRow& row)
{
    if (!m_treeFunctions.contains(row.funcId))
        add("no-tree-row", kRights, row.Fields(), row.userId,
            QStringLiteral("no tree row has the function %1: the right gives no entry").arg(row.funcId));
    // No user is named, since the row shows in nobody's menu; the name appears in the detail
    // instead.
    if (!IsSignInName(row.userId))
        add("lower-case-user", kRights, row.Fields(), {},
            QStringLiteral("the sign-in makes every name upper case, so the user %1 never gets this row")
                .arg(row.userId));
}

// The text files behind the embedded source's tables, read as the csvtable
// module reads them: a file with carriage returns alone for line ends is
// read short, so its rows are missing from every report above as from
// every menu. A database server's tables have no such files.
void checkTableFiles(MenuSession& menus, QList<Problem>& problems)
{
    if (menus.Data().EngineOf(menus.ConnectionString()) != TDataSession::Engine::SQLite)
        return;
    // One query serves both tables: the statement stays, the parameter changes, and the query is
    // closed before the next round.
    TQuery query(menus.ConnectionString(), &menus.Data());
    query.SetSQL(QStringLiteral("select sql from sqlite_master where type = 'table' and name = ?"));
    for (const QString& table : {kTree, kRights}) {
        query.SetParameters({table});
        query.Open();
        // No result row means the table is not in this database, and the empty file name then
        // skips the check.
        const QString file = query.Eof() ? QString() : EmbeddedSource::TableFileOf(query.FieldByName("sql").AsString());
        query.Close();
        if (!file.isEmpty() && EmbeddedSource::HasCarriageReturnLineEnds(file))
            problems.prepend(Problem{"line-ends", table, {}, {},
                                     QStringLiteral("the file %1 ends its lines with a carriage return alone (an old "
                                                    "Mac file): the embedded data source reads it short, and rows "
                                                    "are missing from every menu; save it with LF or CR LF line ends")
                                         .arg(file)});
    }
}

QJsonObject rowJson(const QString& table, const QStringList& row)
{
    // Every table name but tree.txt gets the rights columns. That does no harm to problems about a
    // file or a module: their row is empty, so the object is too.
    const QStringList& columns = table == kTree ? kTreeColumns : kRightsColumns;
    QJsonObject object;
    for (int i = 0; i < columns.size() && i < row.size(); ++i)
        object[columns[i]] = row[i];
    return object;
}

} // namespace

namespace {

// Builds through menus as the main form does, with a click on every entry so
// that an entry that starts nothing shows as one.
MenuBuilder::Hooks checkHooks(std::function<QString(const QString&)> lookupTreeName = {})
{
    // The handler does nothing when called; it is there so that entries count as clickable.
    // Without a lookup function the first hook stays empty.
    return {std::move(lookupTreeName), {}, [](TObject*) {}};
}

QList<Problem> report(MenuSession& menus, const Tables& tables, Checker& checker,
                      const std::vector<MenuSession::UserMenu>& built, const QString& onlyUser)
{
    // The builds come first because they fill touched, which the next loop reads to pick the tree
    // rows of a single user's check.
    for (const MenuSession::UserMenu& menu : built)
        checker.ReportBuild(menu.user, menu.outcome);
    for (const TreeRow& row : tables.tree)
        if (onlyUser.isEmpty() || checker.touched.contains(row.treeId))
            checker.CheckTreeRow(row, onlyUser);
    for (const RightsRow& row : tables.rights)
        if (onlyUser.isEmpty() || row.userId == onlyUser)
            checker.CheckRightsRow(row);
    // From here on problems are put in front, which shifts the indexes kept in m_problemAt, so no
    // check that goes through add may follow.
    checkTableFiles(menus, checker.problems);
    // A module the program refuses gives none of its screens.
    for (const ScreenModuleInfo& module : ScreenList::Modules().Modules())
        if (!module.refusal.isEmpty())
            checker.problems.prepend(Problem{"refused-module", module.file.isEmpty() ? module.name : module.file, {}, {},
                                             QStringLiteral("the program does not load this screen module: %1")
                                                 .arg(module.refusal)});
    return checker.problems;
}

} // namespace

QList<Problem> CheckTables(MenuSession& menus, const Tables& tables, const QString& onlyUser)
{
    // A named object, so that it lives until the function returns and covers both the builds and
    // the query for the table files in report.
    const MenuSession::Reading reading(menus);
    Checker checker(tables);
    // One user's check reports the tree rows their build read, captions included.
    const std::vector<MenuSession::UserMenu> built = menus.BuildMenus(
        onlyUser.isEmpty() ? tables.UserIds() : QStringList{onlyUser}, checkHooks([&](const QString& treeId) {
            // A directory's caption may be read without the directory being a row of this user's
            // build. Recording it here gets the tree row of A checked when the user only has A_B.
            checker.touched.insert(treeId);
            return menus.LookupTreeName(treeId);
        }));
    return report(menus, tables, checker, built, onlyUser);
}

QList<Problem> CheckBuiltMenus(MenuSession& menus, const Tables& tables,
                               const std::vector<MenuSession::UserMenu>& built)
{
    const MenuSession::Reading reading(menus);
    Checker checker(tables);
    // Without a single user every tree row is checked whatever touched holds, so these menus need
    // not have recorded their caption lookups.
    return report(menus, tables, checker, built, {});
}

QJsonObject Problem::Json() const
{
    QJsonObject object{
        {"kind", kind},
        {"table", table},
        {"row", rowJson(table, row)},
        {"users", QJsonArray::fromStringList(users)},
        {"detail", detail},
        {"endsBuild", endsBuild},
    };
    // The key is absent, not empty, when the build shows no message box, so a reader must test for
    // it.
    if (!message.isEmpty())
        object["message"] = message;
    return object;
}

QString Problem::Text(bool colour) const
{
    // Red marks a problem that ends the build, yellow the rest. Paint is applied outside
    // Printable, which handles only the values coming from the tables and the texts made of them.
    QString line = Paint(kind, endsBuild ? Colour::Red : Colour::Yellow, colour) + QStringLiteral("  ") + table
                   + QStringLiteral(": ") + Printable(RowText(row));
    if (!users.isEmpty())
        line += QStringLiteral("  (") + Printable(users.join(QStringLiteral(", "))) + u')';
    line += QStringLiteral("  ") + Printable(detail);
    if (!message.isEmpty())
        line += QStringLiteral(" [message: ") + Printable(message) + u']';
    return line;
}
