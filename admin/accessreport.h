#pragma once
// The access review: one row for every user and function the user holds a
// right to, with the permission, where the function sits in the user's menu
// (or why it does not, as who says), and from the trail when the user last
// started it and how often lately. Every user's menu is built once, in the
// reading the tables came from, as the main form builds it.
#include "audittrail.h"
#include "whoreport.h"

#include <QJsonObject>
#include <optional>

struct AccessRow {
    QString user, function, permission;
    bool signsIn = true; // false for a name the upper-case sign-in never produces
    QList<WhoPlace> places;
    std::optional<StartUsage> usage; // nothing when the trail could not be asked
    bool InMenu() const;             // some place of it starts the function
};

struct AccessReport {
    int recentDays = 90;
    QDateTime now;
    bool trailRead = false; // the rows' usage is known
    QList<AccessRow> rows;
};

// starts: from ReadStarts, or nothing when the trail is not at hand.
AccessReport BuildAccessReport(MenuSession& menus, const Tables& tables, const std::optional<StartsByRight>& starts,
                               int recentDays, const QDateTime& now);
// The rows whose right was not used for days (never, or last before now - days).
AccessReport Unused(const AccessReport& report, int days);

QJsonObject AccessJson(const AccessReport& report);
QString AccessText(const AccessReport& report);
// RFC 4180, a header line first. Every cell made printable; a cell a
// spreadsheet would take for a formula (= + - @ first) is kept as text by a
// leading '.
QString AccessCsv(const AccessReport& report);
