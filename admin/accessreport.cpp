/*
 * Joins the rights table, the menus built for its users and, when given, the usage counted from
 * the trail into one list of rows. BuildAccessReport makes that list, Unused narrows a finished
 * one, and AccessJson, AccessText and AccessCsv render whatever report they are handed, so a
 * narrowed report prints like a whole one. A row's usage has three states that must stay apart:
 * not known, known without a start, and known with a last start.
 */
#include "accessreport.h"

#include "menurules.h"
#include "terminal.h"

#include <QJsonArray>
#include <algorithm>
#include <iterator>

namespace {

// The place a row is shown by: the first that starts the function, else the first.
const WhoPlace& mainPlace(const AccessRow& row)
{
    // The row must have at least one place, since constFirst needs an element. The reference
    // points into the row and lives no longer than it does.
    for (const WhoPlace& place : row.places)
        if (place.starts)
            return place;
    return row.places.constFirst();
}

QString placeText(const AccessRow& row)
{
    const WhoPlace& place = mainPlace(row);
    return place.starts ? place.path : place.why;
}

QString lastText(const AccessRow& row)
{
    if (!row.usage)
        return QStringLiteral("?");
    return row.usage->last.isValid() ? AuditTimeText(row.usage->last) : QStringLiteral("never");
}

QString recentText(const AccessRow& row)
{
    return row.usage ? QString::number(row.usage->recent) : QStringLiteral("?");
}

QString csvCell(const QString& text)
{
    // The order matters: the apostrophe goes in before the quoting and so ends up inside the
    // quotes. =A,B becomes '=A,B and then "'=A,B". Quoting first would put a quote in front and
    // hide the = from the check.
    QString cell = Printable(text);
    if (!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.front()))
        cell.prepend(u'\'');
    if (cell.contains(u',') || cell.contains(u'"'))
        cell = u'"' + cell.replace(u'"', QStringLiteral("\"\"")) + u'"';
    return cell;
}

} // namespace

bool AccessRow::InMenu() const
{
    return std::any_of(places.cbegin(), places.cend(), [](const WhoPlace& place) { return place.starts; });
}

AccessReport BuildAccessReport(MenuSession& menus, const Tables& tables, const std::optional<StartsByRight>& starts,
                               int recentDays, const QDateTime& now)
{
    AccessReport report{recentDays, now, starts.has_value(), {}};
    // Each user's rights in table order, a function once (the first row's
    // permission, as a launch reads it).
    QHash<QString, QList<const RightsRow*>> rightsOf;
    QHash<QString, int> rowsOf;
    for (const RightsRow& row : tables.rights) {
        // Repeated rows are counted although only the first is kept: with a pair there twice, the
        // list gets one pointer and WhoPlaces below is told 2.
        if (rowsOf[UsageKey(row.userId, row.funcId)]++ == 0)
            rightsOf[row.userId] << &row;
    }
    const QSet<QString> treeIds = TreeIds(tables);
    for (const UserMenu& menu : menus.BuildMenus(tables.UserIds(), {{}, {}, [](TObject*) {}})) {
        for (const RightsRow* right : rightsOf.value(menu.user)) {
            AccessRow row{menu.user, right->funcId, right->permission, IsSignInName(menu.user),
                          WhoPlaces(menu, right->funcId, treeIds, rowsOf.value(UsageKey(menu.user, right->funcId))),
                          {}};
            // A pair missing from the hash yields a default StartUsage, an invalid last and 0
            // recent, which reads as never started. Without starts the optional stays empty.
            if (starts)
                row.usage = starts->value(UsageKey(menu.user, right->funcId));
            report.rows << row;
        }
    }
    return report;
}

AccessReport Unused(const AccessReport& report, int days)
{
    AccessReport unused{report.recentDays, report.now, report.trailRead, {}};
    const QDateTime since = report.now.addDays(-days);
    // Rows of unknown usage are left out, so a report made without the trail gives an empty list.
    // A start exactly days ago still counts as use.
    for (const AccessRow& row : report.rows)
        if (row.usage && (!row.usage->last.isValid() || row.usage->last < since))
            unused.rows << row;
    return unused;
}

QJsonObject AccessJson(const AccessReport& report)
{
    QJsonArray rows;
    for (const AccessRow& row : report.rows) {
        QJsonObject line{{"user", row.user},
                         {"function", row.function},
                         {"permission", row.permission},
                         {"signs_in", row.signsIn},
                         {"in_menu", row.InMenu()},
                         {"places", PlacesJson(row.places)}};
        // Null stands for both never and not known. The starts_recent value tells them apart: 0
        // for the first, null for the second.
        line.insert("last_started", row.usage && row.usage->last.isValid() ? QJsonValue(AuditTimeText(row.usage->last))
                                                                           : QJsonValue());
        line.insert("starts_recent", row.usage ? QJsonValue(row.usage->recent) : QJsonValue());
        rows.append(line);
    }
    return {{"recent_days", report.recentDays}, {"trail_read", report.trailRead}, {"rights", rows}};
}

QString AccessText(const AccessReport& report)
{
    auto line = [](const QStringList& cells) {
        // Five widths for six cells: the last cell is not padded. leftJustified does not cut, so a
        // longer text stays whole and pushes its line to the right.
        static const int kWidths[] = {16, 12, 10, 29, 6};
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i)
            text += i < qsizetype(std::size(kWidths)) ? cells[i].leftJustified(kWidths[i]) + u' ' : cells[i];
        return text + u'\n';
    };
    QString out = line({"USER", "FUNCTION", "PERMISSION", "LAST STARTED", QStringLiteral("%1D").arg(report.recentDays),
                        "IN THE MENU"});
    for (const AccessRow& row : report.rows) {
        QString where = Printable(placeText(row));
        if (!row.signsIn)
            where += QStringLiteral(" (never signs in: the sign-in makes every name upper case)");
        out += line({Printable(row.user), Printable(row.function),
                     row.permission.isEmpty() ? QStringLiteral("(empty)") : Printable(row.permission), lastText(row),
                     recentText(row), where});
    }
    return out;
}

QString AccessCsv(const AccessReport& report)
{
    QString out = QStringLiteral("user,function,permission,in_menu,place,last_started,starts_%1d\r\n")
                      .arg(report.recentDays);
    // Both usage cells are empty when the usage is not known; a right never started has an empty
    // last_started but a 0 in the count.
    for (const AccessRow& row : report.rows)
        out += QStringList{csvCell(row.user), csvCell(row.function), csvCell(row.permission),
                           row.InMenu() ? QStringLiteral("yes") : QStringLiteral("no"), csvCell(placeText(row)),
                           row.usage && row.usage->last.isValid() ? AuditTimeText(row.usage->last) : QString(),
                           row.usage ? QString::number(row.usage->recent) : QString()}
                   .join(u',')
               + QStringLiteral("\r\n");
    return out;
}
