/*
 * Works out, for one function id, who holds a right to it and where its tree rows end up in each
 * holder's menu, then renders the result as JSON or text. BuildWhoReport collects the holders from
 * the rights table, has the session build their menus in one call and passes each built menu
 * through userReport to WhoPlaces. WhoPlaces pairs the menu's rows with their build outcomes by
 * index and words a reason from the outcome. Those reasons need the finished build, because a
 * later row can disarm an entry that an earlier one inserted. The JSON and text writers only read
 * the finished report.
 */
#include "whoreport.h"
#include "menutree.h"

#include "menubuilder.h"
#include "menufinder.h"
#include "menureport.h"
#include "menurules.h"
#include "menusession.h"
#include "terminal.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

namespace {

using Kind = RowOutcome::Kind;

// Why an entry that is in the menu starts nothing: the row that took its
// click away.
QString deadBecause(const TMenuItem* entry, const QList<RowOutcome>& outcomes, const QString& user, int rightsRows)
{
    // The first outcome that lists the entry as disarmed decides the reason. The const_cast only
    // matches the element type of the list; the entry is not changed.
    for (const RowOutcome& later : outcomes) {
        if (!later.disarmed.contains(const_cast<TMenuItem*>(entry)))
            continue;
        // This test comes first: a row with another tree id did not repeat the entry, so its path
        // must be what touched it. The two reasons below can then assume the same tree id.
        if (later.row.treeId != entry->Name())
            return QStringLiteral("starts nothing: the path of the row %1 passes through it")
                .arg(RowText(later.row.Fields()));
        // Two rights rows for one function make its tree row turn up twice in the user's rows, so
        // the duplicate right is named rather than the tree row. With a single rights row the
        // repetition is put down to the tree row itself.
        if (later.row.funcId == FunctionOf(entry) && rightsRows > 1)
            return QStringLiteral("starts nothing: the rights row %1 is there more than once")
                .arg(RowText({user, FunctionOf(entry)}));
        return QStringLiteral("starts nothing: %1 comes again in the row %2")
            .arg(entry->Name(), RowText(later.row.Fields()));
    }
    return QStringLiteral("starts nothing");
}

// Where the entry a row inserted ended up once the whole menu was built.
WhoPlace placeOf(const TMenuItem* entry, const QList<RowOutcome>& outcomes, const QString& user, int rightsRows)
{
    // shown and starts stay false through the early returns below; only an entry that passes all
    // the checks sets them.
    WhoPlace place{entry->Name()};
    if (entry->IsLine()) {
        place.why = QStringLiteral("not an entry: its caption makes it a separator line");
        return place;
    }
    // Having children outweighs the entry's own function. The first child stands for all of them
    // in the message.
    if (entry->Count() > 0) {
        place.why = QStringLiteral("not an entry: the row %1 is placed below it, so it opens a submenu")
                        .arg(entry->Items(0)->Name());
        return place;
    }
    if (!MenuFinder::IsShownEntry(entry)) {
        // Climbs from the parent and stops short of the root, which has no parent of its own.
        // There is no break, so with several separator lines above the entry the outermost one is
        // named.
        for (const TMenuItem* node = entry->Parent(); node && node->Parent(); node = node->Parent())
            if (node->IsLine())
                place.why = QStringLiteral("not shown: it hangs below %1, which is drawn as a separator line")
                                .arg(node->Name());
        return place;
    }
    place.shown = true;
    place.path = MenuFinder::PathOf(entry);
    place.starts = MenuFinder::Starts(entry);
    if (!place.starts)
        place.why = deadBecause(entry, outcomes, user, rightsRows);
    return place;
}

WhoUser userReport(const UserMenu& menu, const QString& funcId, const Tables& tables, const QSet<QString>& treeIds,
                   const std::optional<QStringList>& withPassword)
{
    const QString& user = menu.user;
    WhoUser report{user};
    // The post-increment counts every matching row but takes the permission from the first only:
    // rows with permissions A and B give A and a count of 2. The count must be complete before
    // WhoPlaces is called, as deadBecause relies on it.
    for (const RightsRow& row : tables.rights)
        if (row.userId == user && row.funcId == funcId && report.rightsRows++ == 0)
            report.permission = row.permission;
    report.signsIn = IsSignInName(user);
    // The stores key passwords by the upper-case name, which is not this
    // user's when the user never signs in.
    if (withPassword)
        report.password = report.signsIn && withPassword->contains(user);
    report.places = WhoPlaces(menu, funcId, treeIds, report.rightsRows);
    return report;
}

} // namespace

QSet<QString> TreeIds(const Tables& tables)
{
    QSet<QString> treeIds;
    for (const TreeRow& row : tables.tree)
        treeIds.insert(row.treeId);
    return treeIds;
}

// Gives one place per distinct tree id of the function, in row order, and never an empty list. A
// build that failed with an exception is rethrown here instead of being reported as places.
QList<WhoPlace> WhoPlaces(const UserMenu& menu, const QString& funcId, const QSet<QString>& treeIds, int rightsRows)
{
    const QString& user = menu.user;
    // The user's menu, built as the main form builds it; every row's outcome
    // is at hand.
    if (menu.outcome.failure)
        std::rethrow_exception(menu.outcome.failure);
    const QList<MenuRow>& rows = menu.rows;
    const QList<RowOutcome>& outcomes = menu.outcome.rows;
    QList<WhoPlace> places;

    QSet<QString> told;
    for (qsizetype index = 0; index < rows.size(); ++index) {
        const MenuRow& row = rows[index];
        // Only the first row of a tree id is told, so a doubled rights row does not double the
        // places. The effect of the repeat still shows through deadBecause, which scans all
        // outcomes.
        if (row.funcId != funcId || told.contains(row.treeId))
            continue;
        told.insert(row.treeId);
        // A build that ended early leaves fewer outcomes than rows. With 5 rows and 3 outcomes,
        // rows 3 and 4 (counted from 0) land here and name the directory of outcome 2, where the
        // build stopped.
        if (index >= outcomes.size()) {
            places << WhoPlace{row.treeId, false, false, {},
                               QStringLiteral("not in the menu: the build ended before this row, at directory %1")
                                   .arg(outcomes.constLast().directory)};
            continue;
        }
        const RowOutcome& outcome = outcomes[index];
        WhoPlace place{row.treeId};
        switch (outcome.kind) {
        case Kind::Inserted:
            place = placeOf(outcome.entry, outcomes, user, rightsRows);
            break;
        // Repeats within this function were dropped above, so an earlier row with this tree id can
        // only carry a different function.
        case Kind::FoundAgain:
            place.why = QStringLiteral("adds no entry: %1 is already in the menu from an earlier row").arg(row.treeId);
            break;
        case Kind::Skipped:
            // treeIds covers the whole tree table, not just this user's rows, which is what
            // separates a directory missing altogether from one that exists but has no caption.
            place.why = (treeIds.contains(outcome.directory)
                             ? QStringLiteral("not in the menu: directory %1 has an empty caption")
                             : QStringLiteral("not in the menu: directory %1 has no tree row"))
                            .arg(outcome.directory);
            break;
        case Kind::ItemRefused:
            place.why = QStringLiteral("not in the menu: %1 is not a valid identifier (message: %2)")
                            .arg(row.treeId, outcome.message);
            break;
        case Kind::BuildEnded:
            place.why = QStringLiteral("not in the menu: directory %1 is not a valid identifier and the build ends "
                                       "here (message: %2)")
                            .arg(outcome.directory, outcome.message);
            break;
        }
        places << place;
    }
    // Reached when none of the user's rows carries the function. The empty tree id marks this
    // placeholder, and WhoText prints it as a dash.
    if (places.isEmpty())
        places << WhoPlace{{}, false, false, {},
                           QStringLiteral("not in the menu: no tree row has the function %1").arg(funcId)};
    return places;
}

WhoReport BuildWhoReport(MenuSession& menus, const Tables& tables, const QString& funcId,
                         const std::optional<QStringList>& withPassword)
{
    WhoReport report{funcId, ScreenClassName(funcId), ScreenRegistered(funcId)};
    const QSet<QString> treeIds = TreeIds(tables);
    QStringList holders;
    QSet<QString> seen;
    // Keeps each holder once, in the order of first appearance: rights rows for A, B, A give A, B.
    // The set is only for lookup, as it has no order of its own.
    for (const RightsRow& row : tables.rights)
        if (row.funcId == funcId && !seen.contains(row.userId)) {
            seen.insert(row.userId);
            holders << row.userId;
        }
    for (const UserMenu& menu : menus.BuildMenus(holders, {{}, {}, [](TObject*) {}}))
        report.users << userReport(menu, funcId, tables, treeIds, withPassword);
    return report;
}

QJsonArray PlacesJson(const QList<WhoPlace>& places)
{
    QJsonArray list;
    for (const WhoPlace& place : places)
        list.append(QJsonObject{{"tree_id", place.treeId},
                                {"shown", place.shown},
                                {"starts", place.starts},
                                {"path", place.path},
                                {"why", place.why}});
    return list;
}

QJsonObject WhoJson(const WhoReport& report)
{
    QJsonArray users;
    for (const WhoUser& user : report.users) {
        const QJsonArray places = PlacesJson(user.places);
        // An unknown password state is written as null, distinct from false, so a reader of the
        // JSON can tell "no password" from "the store does not say".
        users.append(QJsonObject{{"user", user.user},
                                 {"permission", user.permission},
                                 {"rights_rows", user.rightsRows},
                                 {"password", user.password ? QJsonValue(*user.password) : QJsonValue()},
                                 {"signs_in", user.signsIn},
                                 {"places", places}});
    }
    return {{"function", report.function},
            {"screen", report.screen},
            {"registered", report.registered},
            {"users", users}};
}

QString WhoText(const WhoReport& report, bool colour)
{
    // Text from the tables goes through Printable before Paint. The other way round, Printable
    // would turn the colour sequences themselves into visible escapes.
    QString out = Printable(report.function) + QStringLiteral(": screen ") + Printable(report.screen);
    out += report.registered ? QStringLiteral(" (registered)")
                             : Paint(QStringLiteral(" (not registered: starting it says the screen cannot be found)"),
                                     Colour::Red, colour);
    out += report.users.isEmpty() ? QStringLiteral("; nobody holds a right\n")
                                  : QStringLiteral("; %1 user(s) hold a right\n").arg(report.users.size());
    for (const WhoUser& user : report.users) {
        out += Paint(Printable(user.user), Colour::Bold, colour) + QStringLiteral("  permission ")
               + (user.permission.isEmpty() ? QStringLiteral("(empty)") : Printable(user.permission))
               + QStringLiteral("  password ")
               + (!user.password ? QStringLiteral("?") : *user.password ? QStringLiteral("yes") : QStringLiteral("no"));
        if (user.rightsRows > 1)
            out += QStringLiteral("  (%1 rights rows)").arg(user.rightsRows);
        if (!user.signsIn)
            out += Paint(QStringLiteral("  (never signs in: the sign-in makes every name upper case)"),
                         Colour::Yellow, colour);
        out += u'\n';
        for (const WhoPlace& place : user.places) {
            QString line = QStringLiteral("  ") + (place.treeId.isEmpty() ? QStringLiteral("-") : Printable(place.treeId));
            if (place.shown)
                line += QStringLiteral("  ") + Printable(place.path);
            // The reason quotes rows and messages, so it is escaped as a whole. Yellow marks an
            // entry that is shown but starts nothing, red one that is not shown.
            if (!place.why.isEmpty())
                line += QStringLiteral("  ")
                        + Paint(u'(' + Printable(place.why) + u')', place.shown ? Colour::Yellow : Colour::Red, colour);
            out += line + u'\n';
        }
    }
    return out;
}
