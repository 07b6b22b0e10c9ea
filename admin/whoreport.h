#pragma once
// Who may use a function: every user holding a right to it, with the
// permission, whether the user can sign in with a password, and where each
// tree row of the function lands in that user's menu, or why it does not.
// The menus are built with the main form's MenuBuilder, row by row.
#include "tables.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct WhoPlace {
    QString treeId;
    bool shown = false;  // an entry of the drawn menu
    bool starts = false; // choosing it starts the function
    QString path;        // captions as shown, from the menu bar down (when shown)
    QString why;         // why it is not shown or starts nothing; empty otherwise
};

struct WhoUser {
    QString user;
    QString permission; // of the user's first rights row for the function
    int rightsRows = 0;
    std::optional<bool> password; // unknown where the store tells only an administrator
    bool signsIn = true; // false for a name the upper-case sign-in never produces
    QList<WhoPlace> places;
};

struct WhoReport {
    QString function;
    QString screen;
    bool registered = false;
    QList<WhoUser> users;
};

// The menus are read through menus, in the reading tables came from.
// withPassword: every user with a password, or nothing when the store does
// not tell. Throws Exception when the data source cannot be read.
WhoReport BuildWhoReport(MenuSession& menus, const Tables& tables, const QString& funcId,
                         const std::optional<QStringList>& withPassword);

QJsonObject WhoJson(const WhoReport& report);
// The same as WhoJson, for a person: one block per user, one line per place.
QString WhoText(const WhoReport& report, bool colour);
