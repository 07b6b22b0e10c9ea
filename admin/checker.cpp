#include "checker.h"

#include "exceptions.h"
#include "functiontables.h"
#include "levels.h"
#include "menubuilder.h"
#include "menureport.h"
#include "menutree.h"
#include "query.h"
#include "terminal.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

namespace {

const QString kTree = QStringLiteral("tree.txt");
const QString kRights = QStringLiteral("userfunc.txt");

// Where the level arithmetic stops following the plain reading of a name.
constexpr int kMaxLevels = 100;
constexpr int kMaxLevelLength = 99;
constexpr int kMaxIdLength = 1000;

// The items a row's path runs through as the tree stands, from the top, up
// to the first level that is not there yet.
QList<TMenuItem*> pathOf(TMenuItem* root, const QString& treeId)
{
    QList<TMenuItem*> path;
    const int levels = CountLevels(treeId);
    TMenuItem* node = root;
    for (int level = 1; level <= levels; ++level) {
        node = FindChildItem(node, LevelId(level, levels, treeId));
        if (!node)
            break;
        path << node;
    }
    return path;
}

QString pastLimits(const QString& treeId)
{
    QStringList reasons;
    const QStringList levels = treeId.split(u'_');
    if (levels.size() > kMaxLevels)
        reasons << QStringLiteral("%1 levels (at most %2)").arg(levels.size()).arg(kMaxLevels);
    for (const QString& level : levels)
        if (level.size() > kMaxLevelLength) {
            reasons << QStringLiteral("a level of %1 characters (at most %2)").arg(level.size()).arg(kMaxLevelLength);
            break;
        }
    if (treeId.size() > kMaxIdLength)
        reasons << QStringLiteral("%1 characters (at most %2)").arg(treeId.size()).arg(kMaxIdLength);
    return reasons.join(QStringLiteral(", "));
}

class Checker {
public:
    explicit Checker(const Tables& tables) : m_tables(tables) {}

    void BuildFor(const QString& user);
    void CheckTreeRow(const TreeRow& row, const QStringList& users);
    void CheckRightsRow(const RightsRow& row);

    QSet<QString> touched; // tree_ids the built menus read
    QList<Problem> problems;

private:
    void add(const QString& kind, const QString& table, const QStringList& row, const QString& user,
             const QString& detail, const QString& message = {}, bool endsBuild = false);
    int rightsRowsFor(const QString& user, const QString& funcId) const;

    const Tables& m_tables;
};

void Checker::add(const QString& kind, const QString& table, const QStringList& row, const QString& user,
                  const QString& detail, const QString& message, bool endsBuild)
{
    // The same problem seen in several users' menus is one line naming them all.
    for (Problem& seen : problems)
        if (seen.kind == kind && seen.table == table && seen.row == row && seen.detail == detail) {
            if (!user.isEmpty() && !seen.users.contains(user))
                seen.users << user;
            return;
        }
    problems << Problem{kind, table, row, user.isEmpty() ? QStringList() : QStringList{user},
                        detail, message, endsBuild};
}

int Checker::rightsRowsFor(const QString& user, const QString& funcId) const
{
    int count = 0;
    for (const RightsRow& row : m_tables.rights)
        count += row.userId == user && row.funcId == funcId;
    return count;
}

void Checker::BuildFor(const QString& user)
{
    TQuery rows(QString::fromUtf16(kConnectionString));
    TQuery lookup(QString::fromUtf16(kConnectionString));
    TMenuItem root;
    QString sourceFailure, emptyDirectory;
    QStringList shown;
    MenuBuilder builder({
        [&](const QString& treeId) {
            touched.insert(treeId);
            QString caption;
            try {
                caption = LookupTreeName(lookup, treeId);
            } catch (const Exception& e) {
                sourceFailure = e.Message();
                throw;
            }
            if (caption.isEmpty())
                emptyDirectory = treeId;
            return caption;
        },
        [&](const QString& text) { shown << text; },
        [](TObject*) {},
    });
    QHash<const TMenuItem*, TreeRow> rowOf; // the row each clickable entry came from

    OpenMenuRows(rows, user);
    int index = 0;
    for (rows.First(); !rows.Eof(); rows.Next(), ++index) {
        const TreeRow row{rows.FieldByName("TREE_ID").AsString(), rows.FieldByName("TREE_NAME").AsString(),
                          rows.FieldByName("FUNC_ID").AsString(), rows.FieldByName("SEQ").AsString()};
        touched.insert(row.treeId);
        const int levels = CountLevels(row.treeId);
        const QList<TMenuItem*> before = pathOf(&root, row.treeId);
        QList<TMenuItem*> clickable;
        for (TMenuItem* item : before)
            if (item->OnClick())
                clickable << item;
        const bool leafExisted = before.size() == levels;

        shown.clear();
        emptyDirectory.clear();
        bool ended = false;
        try {
            builder.InsertMenuPath(&root, row.treeId, row.funcId, row.treeName, 0);
        } catch (const Exception&) {
            if (!sourceFailure.isEmpty())
                throw Exception(sourceFailure);
            ended = true;
        }
        const QList<TMenuItem*> after = pathOf(&root, row.treeId);

        if (ended) {
            const QString directory = LevelId(after.size() + 1, levels, row.treeId);
            const int left = rows.RecordCount() - 1 - index;
            add("invalid-name", kTree, row.Fields(), user,
                QStringLiteral("directory %1 is not a valid identifier: the build ends here, %2 later rows are not shown")
                    .arg(directory)
                    .arg(left),
                shown.value(0), true);
            return;
        }
        if (!shown.isEmpty())
            add("invalid-name", kTree, row.Fields(), user,
                QStringLiteral("%1 is not a valid identifier: the entry is left out, the build goes on").arg(row.treeId),
                shown.first());
        if (!emptyDirectory.isEmpty())
            add("skipped-row", kTree, row.Fields(), user,
                (m_tables.TreeRowById(emptyDirectory)
                     ? QStringLiteral("directory %1 has an empty caption: the row is skipped without a message")
                     : QStringLiteral("directory %1 has no tree row: the row is skipped without a message"))
                    .arg(emptyDirectory));
        for (TMenuItem* item : clickable) {
            if (item->OnClick() || (IsSeparator(item) && item->Count() == 0))
                continue;
            const TreeRow& first = rowOf.value(item);
            QString detail;
            if (item->Name() != row.treeId)
                detail = QStringLiteral("row %1 is placed below it: the entry opens a submenu and starts nothing")
                             .arg(row.treeId);
            else if (first.funcId == row.funcId && rightsRowsFor(user, row.funcId) > 1)
                detail = QStringLiteral("the rights row %1 is there more than once: the entry starts nothing")
                             .arg(RowText({user, row.funcId}));
            else
                detail = QStringLiteral("%1 appears again in the row %2: the entry starts nothing")
                             .arg(row.treeId, RowText(row.Fields()));
            add("dead-entry", kTree, first.Fields(), user, detail);
        }
        if (leafExisted && !before.constLast()->OnClick() && !rowOf.contains(before.constLast()))
            add("shadowed-row", kTree, row.Fields(), user,
                QStringLiteral("%1 is already a directory of earlier rows: this row adds no entry of its own")
                    .arg(row.treeId));
        if (!leafExisted && after.size() == levels)
            rowOf.insert(after.constLast(), row);
    }
}

void Checker::CheckTreeRow(const TreeRow& row, const QStringList& users)
{
    if (row.treeName.isEmpty())
        add("empty-caption", kTree, row.Fields(), {},
            QStringLiteral("the caption is empty: as a directory it drops every row below it, "
                           "as an entry it shows no text"));
    const QString limits = pastLimits(row.treeId);
    if (!limits.isEmpty())
        add("past-limits", kTree, row.Fields(), {},
            QStringLiteral("the identifier has %1: its levels are not read as its name suggests").arg(limits));
    if (!row.funcId.isEmpty() && row.treeName != u"-" && !ScreenRegistered(row.funcId))
        for (const QString& user : users)
            if (rightsRowsFor(user, row.funcId) > 0)
                add("unregistered-screen", kTree, row.Fields(), user,
                    QStringLiteral("no screen T%1 is registered: clicking the entry says the screen cannot be found")
                        .arg(row.funcId));
}

void Checker::CheckRightsRow(const RightsRow& row)
{
    if (!m_tables.HasTreeRowForFunction(row.funcId))
        add("no-tree-row", kRights, row.Fields(), row.userId,
            QStringLiteral("no tree row has the function %1: the right gives no entry").arg(row.funcId));
    if (row.userId != row.userId.toUpper())
        add("lower-case-user", kRights, row.Fields(), {},
            QStringLiteral("the sign-in makes every name upper case, so the user %1 never gets this row")
                .arg(row.userId));
}

QJsonObject rowJson(const QString& table, const QStringList& row)
{
    static const QStringList treeColumns{"tree_id", "tree_name", "func_id", "seq"};
    static const QStringList rightsColumns{"user_id", "func_id", "permission"};
    const QStringList& columns = table == kTree ? treeColumns : rightsColumns;
    QJsonObject object;
    for (int i = 0; i < columns.size() && i < row.size(); ++i)
        object[columns[i]] = row[i];
    return object;
}

} // namespace

QList<Problem> CheckTables(const Tables& tables, const QString& onlyUser)
{
    Checker checker(tables);
    const QStringList users = onlyUser.isEmpty() ? tables.UserIds() : QStringList{onlyUser};
    for (const QString& user : users)
        checker.BuildFor(user);
    for (const TreeRow& row : tables.tree)
        if (onlyUser.isEmpty() || checker.touched.contains(row.treeId))
            checker.CheckTreeRow(row, users);
    for (const RightsRow& row : tables.rights)
        if (onlyUser.isEmpty() || row.userId == onlyUser)
            checker.CheckRightsRow(row);
    return checker.problems;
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
    if (!message.isEmpty())
        object["message"] = message;
    return object;
}

QString Problem::Text(bool colour) const
{
    QString line = Paint(kind, endsBuild ? Colour::Red : Colour::Yellow, colour) + QStringLiteral("  ") + table
                   + QStringLiteral(": ") + RowText(row);
    if (!users.isEmpty())
        line += QStringLiteral("  (") + users.join(QStringLiteral(", ")) + u')';
    line += QStringLiteral("  ") + detail;
    if (!message.isEmpty())
        line += QStringLiteral(" [message: ") + message + u']';
    return line;
}
