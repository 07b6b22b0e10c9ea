/*
 * Compares two builds of users' menus and renders the differences as text or JSON. CompareVersions
 * picks the users, runs CompareMenus on each one's pair of pictures, adds up gains and losses, and
 * then compares the problems of the two versions. CompareMenus matches items by directory and
 * Name, pairs leftover entries by function, and has order and messages compared last, all into one
 * list sorted by kind. DiffText and DiffJson work from the finished MenuDiff alone.
 */
#include "menudiff.h"

#include "terminal.h"

#include <QJsonArray>
#include <QSet>
#include <algorithm>
#include <map>

namespace {

using Kind = MenuChange::Kind;
using ItemKind = PictureItem::Kind;

// The NUL character keeps keys apart that would read alike when simply joined: parent "A1" with
// name "2" and parent "A" with name "12" would both give "A12".
QString itemKey(const PictureItem& item)
{
    return item.parent + QChar(0) + item.name;
}

// One version of a user's menu, looked up by identity and by directory.
class Index {
public:
    // Keeps a reference to the picture and positions in its list, so the picture must outlive the
    // index and stay unchanged meanwhile.
    explicit Index(const MenuPicture& menu) : m_menu(menu)
    {
        for (qsizetype i = 0; i < menu.items.size(); ++i) {
            const PictureItem& item = menu.items[i];
            // insert replaces an earlier value, so of two items with the same directory and Name
            // the later one answers Find. The directory lookup below keeps the first instead.
            m_byKey.insert(itemKey(item), i);
            if (item.kind == ItemKind::Directory && !m_directories.contains(item.name))
                m_directories.insert(item.name, i);
            m_children[item.parent] << i;
        }
    }

    const QList<PictureItem>& Items() const { return m_menu.items; }
    const PictureItem* Find(const QString& key) const
    {
        const auto at = m_byKey.constFind(key);
        return at == m_byKey.cend() ? nullptr : &m_menu.items[*at];
    }
    // Captions from the menu bar down to the item.
    QString Path(const PictureItem& item) const
    {
        QStringList captions{item.caption};
        QString parent = item.parent;
        // An empty parent means the menu bar is reached. The limit of 200 steps ends the walk when
        // directories name each other as parents; an unknown parent ends it too, leaving a shorter
        // path.
        for (int depth = 0; !parent.isEmpty() && depth < 200; ++depth) {
            const auto at = m_directories.constFind(parent);
            if (at == m_directories.cend())
                break;
            captions.prepend(m_menu.items[*at].caption);
            parent = m_menu.items[*at].parent;
        }
        return captions.join(QStringLiteral(" > "));
    }
    const QHash<QString, QList<qsizetype>>& Children() const { return m_children; }
    const PictureItem* Directory(const QString& name) const
    {
        const auto at = m_directories.constFind(name);
        return at == m_directories.cend() ? nullptr : &m_menu.items[*at];
    }

private:
    const MenuPicture& m_menu;
    QHash<QString, qsizetype> m_byKey;
    QHash<QString, qsizetype> m_directories;     // Name -> its first directory
    QHash<QString, QList<qsizetype>> m_children; // directory Name -> its items, in order
};

// The braces fill MenuChange by position, so a field added or moved there must be followed here
// and wherever else one is written out this way.
MenuChange change(Kind kind, const PictureItem& item, const QString& path, const QString& before = {},
                  const QString& after = {})
{
    return {kind, item.name, {}, path, before, after, {}, {}};
}

// Messages shown in one version and not the other, as often as they differ.
void compareMessages(const QStringList& before, const QStringList& after, QList<MenuChange>& changes)
{
    // The counts work as a multiset. With "a", "a", "b" before and "a", "c" after, the first loop
    // gives a=2 and b=1; the second uses up one "a" and reports "c" as shown; the third reports
    // one "a" and the "b" as gone.
    QHash<QString, int> count;
    for (const QString& message : before)
        ++count[message];
    for (const QString& message : after)
        if (count.value(message) > 0)
            --count[message];
        else
            changes << MenuChange{Kind::MessageShown, {}, {}, {}, {}, message, {}, {}};
    QHash<QString, int> left = count;
    for (const QString& message : before)
        if (left.value(message) > 0) {
            --left[message];
            changes << MenuChange{Kind::MessageGone, {}, {}, {}, message, {}, {}, {}};
        }
}

// Reports directories whose surviving items changed places. Additions and removals alone are no
// reordering: A, B, C turning into A, C, D leaves A, C on both sides, while C, A, D leaves A, C
// against C, A and is reported.
void compareOrder(const Index& before, const Index& after, QList<MenuChange>& changes)
{
    for (auto it = after.Children().cbegin(); it != after.Children().cend(); ++it) {
        const auto old = before.Children().constFind(it.key());
        if (old == before.Children().cend())
            continue;
        // Keeps the items of one version that the other has too, in their own order. Only the keys
        // are compared, so a new caption alone is no reordering.
        auto common = [](const Index& index, const QList<qsizetype>& items, const Index& other) {
            QStringList keys, captions;
            for (qsizetype i : items) {
                const PictureItem& item = index.Items()[i];
                if (other.Find(itemKey(item))) {
                    keys << itemKey(item);
                    captions << item.caption;
                }
            }
            return std::pair{keys, captions};
        };
        const auto [keysBefore, captionsBefore] = common(before, *old, after);
        const auto [keysAfter, captionsAfter] = common(after, *it, before);
        if (keysBefore == keysAfter)
            continue;
        const PictureItem* directory = after.Directory(it.key());
        const QString path = directory ? after.Path(*directory) : QString(); // "" for the menu bar
        changes << MenuChange{Kind::Reordered, it.key(), {}, path, {}, {}, captionsBefore, captionsAfter};
    }
}

} // namespace

// These words go into the JSON as "kind" and into many text lines, but changeText spells out
// moved, reordered and the message kinds itself, so a changed word may be needed in both places.
QString MenuChange::KindName() const
{
    switch (kind) {
    case Kind::Added: return QStringLiteral("added");
    case Kind::Removed: return QStringLiteral("removed");
    case Kind::Moved: return QStringLiteral("moved");
    case Kind::Renamed: return QStringLiteral("renamed");
    case Kind::StartsNothing: return QStringLiteral("starts-nothing");
    case Kind::StartsAgain: return QStringLiteral("starts-again");
    case Kind::FunctionChanged: return QStringLiteral("function-changed");
    case Kind::PermissionChanged: return QStringLiteral("permission-changed");
    case Kind::SeparatorAdded: return QStringLiteral("separator-added");
    case Kind::SeparatorRemoved: return QStringLiteral("separator-removed");
    case Kind::DirectoryRenamed: return QStringLiteral("directory-renamed");
    case Kind::Reordered: return QStringLiteral("reordered");
    case Kind::MessageShown: return QStringLiteral("message-shown");
    case Kind::MessageGone: return QStringLiteral("message-gone");
    }
    return {};
}

QList<MenuChange> CompareMenus(const MenuPicture& beforeMenu, const MenuPicture& afterMenu,
                               const QHash<QString, QString>& permissionsBefore,
                               const QHash<QString, QString>& permissionsAfter, const QString& user)
{
    const Index before(beforeMenu), after(afterMenu);
    QList<MenuChange> changes;
    QList<const PictureItem*> gone, come; // entries without a counterpart of the same Name

    for (const PictureItem& item : before.Items()) {
        const PictureItem* now = after.Find(itemKey(item));
        // An item that changed its kind counts as gone here and as new in the second loop, so an
        // entry that became a directory lands in gone. A vanished directory gets no line of its
        // own: its entries are items of the same list and are handled one by one.
        if (!now || now->kind != item.kind) {
            if (item.kind == ItemKind::Entry)
                gone << &item;
            else if (item.kind == ItemKind::Separator)
                changes << change(Kind::SeparatorRemoved, item, before.Path(item));
            continue;
        }
        const QString path = after.Path(*now);
        if (item.kind == ItemKind::Directory && item.caption != now->caption)
            changes << change(Kind::DirectoryRenamed, *now, path, item.caption, now->caption);
        if (item.kind != ItemKind::Entry)
            continue;
        if (item.caption != now->caption)
            changes << change(Kind::Renamed, *now, path, item.caption, now->caption);
        if (item.function != now->function)
            changes << change(Kind::FunctionChanged, *now, path, item.function, now->function);
        // Permissions are compared only for an entry that starts the same function in both
        // versions. A key without a row reads as an empty string, so a missing row and an empty
        // permission count as equal.
        if (item.starts != now->starts)
            changes << change(now->starts ? Kind::StartsAgain : Kind::StartsNothing, *now, path);
        else if (now->starts && item.function == now->function) {
            const QString key = PermissionKey(user, now->function);
            if (permissionsBefore.value(key) != permissionsAfter.value(key))
                changes << change(Kind::PermissionChanged, *now, path, permissionsBefore.value(key),
                                  permissionsAfter.value(key));
        }
    }
    // The same test from the other side. Matched items were dealt with above, and a new directory
    // gets no line.
    for (const PictureItem& item : after.Items()) {
        const PictureItem* was = before.Find(itemKey(item));
        if (was && was->kind == item.kind)
            continue;
        if (item.kind == ItemKind::Entry)
            come << &item;
        else if (item.kind == ItemKind::Separator)
            changes << change(Kind::SeparatorAdded, item, after.Path(item));
    }

    // An entry gone from one place and one with its function come in another
    // is the same entry moved; the first of each pairs with the first.
    std::map<QString, QList<const PictureItem*>> comeByFunction;
    // An entry without a function has nothing to be recognised by elsewhere, so it ends as added
    // or removed, not moved.
    for (const PictureItem* item : come)
        if (!item->function.isEmpty())
            comeByFunction[item->function] << item;
    QSet<const PictureItem*> moved;
    for (const PictureItem* item : gone) {
        auto candidates = comeByFunction.find(item->function);
        // A function's list can have run empty, since each pairing takes one entry out: with F
        // gone from two places and come in one, the first gone entry is moved and the second
        // removed.
        if (item->function.isEmpty() || candidates == comeByFunction.end() || candidates->second.isEmpty()) {
            changes << change(Kind::Removed, *item, before.Path(*item));
            continue;
        }
        const PictureItem* now = candidates->second.takeFirst();
        moved.insert(now);
        MenuChange move = change(Kind::Moved, *now, after.Path(*now), before.Path(*item), after.Path(*now));
        move.oldName = item->name;
        changes << move;
        // A move counts as neither gained nor lost, so a change in starting is listed as a change
        // of its own, which does count.
        if (item->starts != now->starts)
            changes << change(now->starts ? Kind::StartsAgain : Kind::StartsNothing, *now, after.Path(*now));
    }
    for (const PictureItem* item : come)
        if (!moved.contains(item))
            changes << change(Kind::Added, *item, after.Path(*item));

    // Both append to the list. The sort below goes by the value of Kind, so the order of the
    // enumerators decides the order of the report, and its stability keeps the order of finding
    // within a kind.
    compareOrder(before, after, changes);
    compareMessages(beforeMenu.messages, afterMenu.messages, changes);
    // Each kind in menu order, the kinds in their order.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const MenuChange& a, const MenuChange& b) { return a.kind < b.kind; });
    return changes;
}

MenuDiff CompareVersions(const SourceMenus& before, const SourceMenus& after, const QStringList& onlyUsers)
{
    QStringList users = onlyUsers;
    if (users.isEmpty()) {
        QSet<QString> all;
        for (auto it = before.menus.cbegin(); it != before.menus.cend(); ++it)
            all.insert(it.key());
        for (auto it = after.menus.cbegin(); it != after.menus.cend(); ++it)
            all.insert(it.key());
        users = QStringList(all.cbegin(), all.cend());
    }
    users.sort();
    users.removeDuplicates();

    MenuDiff diff;
    // Compared in place of the menu a version lacks: a user new in the second version has every
    // entry added. A named user in neither version yields no changes and is left out of the
    // result.
    const MenuPicture none;
    for (const QString& user : users) {
        const auto was = before.menus.constFind(user);
        const auto now = after.menus.constFind(user);
        UserDiff one{user, CompareMenus(was == before.menus.cend() ? none : *was,
                                        now == after.menus.cend() ? none : *now, before.permissions,
                                        after.permissions, user)};
        if (one.changes.isEmpty())
            continue;
        for (const MenuChange& change : one.changes) {
            diff.gained += change.Gained();
            diff.lost += change.Lost();
        }
        diff.users << one;
    }

    // A problem is the same problem when it is of the same kind on the same row.
    auto key = [](const Problem& problem) {
        // Different separators within the row and between the fields keep the parts from running
        // together. Users are not in the key, so a problem that stays on its row but touches other
        // users appears in neither list.
        return QStringList{problem.kind, problem.table, problem.row.join(QChar(0))}.join(QChar(1));
    };
    // When names are given, a problem that lists no users is left out. Names must match exactly.
    auto concerns = [&onlyUsers](const Problem& problem) {
        if (onlyUsers.isEmpty())
            return true;
        for (const QString& user : problem.users)
            if (onlyUsers.contains(user))
                return true;
        return false;
    };
    // The keys come from every problem, whomever it concerns, and the filter by user comes last.
    // Filtered sooner, an old problem that newly touches a named user would look brought in.
    QSet<QString> keysBefore, keysAfter;
    for (const Problem& problem : before.problems)
        keysBefore.insert(key(problem));
    for (const Problem& problem : after.problems)
        keysAfter.insert(key(problem));
    for (const Problem& problem : after.problems)
        if (!keysBefore.contains(key(problem)) && concerns(problem))
            diff.problemsIn << problem;
    for (const Problem& problem : before.problems)
        if (!keysAfter.contains(key(problem)) && concerns(problem))
            diff.problemsOut << problem;
    return diff;
}

namespace {

QString itemText(const QString& path, const QString& name)
{
    return Printable(path) + QStringLiteral("  [") + Printable(name) + u']';
}

// The first sign tells the sort: + for what comes or starts again, - for what goes or stops
// starting, ~ for what is altered, ! for messages. The caller adds the indent and the line end.
QString changeText(const MenuChange& c, bool colour)
{
    const QString what = c.KindName();
    switch (c.kind) {
    case Kind::Added:
    case Kind::SeparatorAdded:
    case Kind::StartsAgain:
        return QStringLiteral("+ ") + what + QStringLiteral("  ") + itemText(c.path, c.name);
    case Kind::Removed:
    case Kind::SeparatorRemoved:
    case Kind::StartsNothing:
        return Paint(QStringLiteral("- ") + what, c.kind == Kind::SeparatorRemoved ? Colour::Yellow : Colour::Red,
                     colour) + QStringLiteral("  ") + itemText(c.path, c.name);
    case Kind::Moved:
        return QStringLiteral("~ moved  ") + itemText(c.before, c.oldName) + QStringLiteral("  ->  ") +
               itemText(c.after, c.name);
    case Kind::Renamed:
    case Kind::DirectoryRenamed:
    case Kind::FunctionChanged:
    case Kind::PermissionChanged:
        return QStringLiteral("~ ") + what + QStringLiteral("  ") + itemText(c.path, c.name) + QStringLiteral(": \"") +
               Printable(c.before) + QStringLiteral("\" -> \"") + Printable(c.after) + u'"';
    case Kind::Reordered: {
        auto list = [](const QStringList& captions) {
            QStringList shown;
            for (const QString& caption : captions)
                shown << Printable(caption);
            return shown.join(QStringLiteral(", "));
        };
        // An empty name is the menu bar, which has no path to show. The new order comes first, the
        // old one in brackets.
        return QStringLiteral("~ reordered  ") + (c.name.isEmpty() ? QStringLiteral("(menu bar)") : itemText(c.path, c.name)) +
               QStringLiteral(": ") + list(c.orderAfter) + QStringLiteral("  (was: ") + list(c.orderBefore) + u')';
    }
    case Kind::MessageShown:
        return Paint(QStringLiteral("! message-shown"), Colour::Yellow, colour) + QStringLiteral("  ") +
               Printable(c.after);
    case Kind::MessageGone:
        return QStringLiteral("! message-gone  ") + Printable(c.before);
    }
    return {};
}

// Empty names and paths are left out, except that a reordering keeps its empty name, which there
// means the menu bar.
QJsonObject changeJson(const MenuChange& c)
{
    QJsonObject object{{"kind", c.KindName()}};
    if (!c.name.isEmpty() || c.kind == Kind::Reordered)
        object["name"] = c.name;
    if (!c.oldName.isEmpty())
        object["oldName"] = c.oldName;
    if (!c.path.isEmpty())
        object["path"] = c.path;
    switch (c.kind) {
    case Kind::Moved:
    case Kind::Renamed:
    case Kind::DirectoryRenamed:
    case Kind::FunctionChanged:
    case Kind::PermissionChanged:
    case Kind::MessageShown:
    case Kind::MessageGone:
        object["before"] = c.before;
        object["after"] = c.after;
        break;
    case Kind::Reordered:
        // The same two keys hold arrays of captions here and strings above, so a reader must look
        // at kind first.
        object["before"] = QJsonArray::fromStringList(c.orderBefore);
        object["after"] = QJsonArray::fromStringList(c.orderAfter);
        break;
    default:
        break;
    }
    return object;
}

} // namespace

QString DiffText(const MenuDiff& diff, bool colour)
{
    if (diff.Empty())
        return {};
    QString out;
    for (const UserDiff& user : diff.users) {
        out += Paint(Printable(user.user), Colour::Bold, colour) + u'\n';
        for (const MenuChange& change : user.changes)
            out += QStringLiteral("  ") + changeText(change, colour) + u'\n';
    }
    // %1 adds a blank line only below listed users. %4 completes the word: gained 1 gives "1 entry
    // gained", 0 gives "0 entries gained". With only problems changed, the line still appears,
    // with zeros.
    out += QStringLiteral("%1%2 user(s) affected, %3 entr%4 gained, %5 lost\n")
               .arg(diff.users.isEmpty() ? QString() : QStringLiteral("\n"))
               .arg(diff.users.size())
               .arg(diff.gained)
               .arg(diff.gained == 1 ? QStringLiteral("y") : QStringLiteral("ies"))
               .arg(diff.lost);
    if (!diff.problemsIn.isEmpty()) {
        out += QStringLiteral("\nproblems the change brings in:\n");
        for (const Problem& problem : diff.problemsIn)
            out += QStringLiteral("  ") + problem.Text(colour) + u'\n';
    }
    if (!diff.problemsOut.isEmpty()) {
        out += QStringLiteral("\nproblems it takes away:\n");
        for (const Problem& problem : diff.problemsOut)
            out += QStringLiteral("  ") + problem.Text(colour) + u'\n';
    }
    return out;
}

// Writes the same keys for every diff, an empty one included, with empty arrays and zeros where
// nothing changed.
QJsonObject DiffJson(const MenuDiff& diff)
{
    QJsonArray users;
    for (const UserDiff& user : diff.users) {
        QJsonArray changes;
        for (const MenuChange& change : user.changes)
            changes.append(changeJson(change));
        users.append(QJsonObject{{"user", user.user}, {"changes", changes}});
    }
    auto problems = [](const QList<Problem>& list) {
        QJsonArray array;
        for (const Problem& problem : list)
            array.append(problem.Json());
        return array;
    };
    return {
        {"users", users},
        {"summary", QJsonObject{{"usersAffected", diff.users.size()}, {"gained", diff.gained}, {"lost", diff.lost}}},
        {"problemsIn", problems(diff.problemsIn)},
        {"problemsOut", problems(diff.problemsOut)},
    };
}
