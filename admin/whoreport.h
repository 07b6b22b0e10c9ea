#pragma once
// Who may use a function: every user holding a right to it, with the
// permission, whether the user can sign in with a password, and where each
// tree row of the function lands in that user's menu, or why it does not.
// The menus are built with the main form's MenuBuilder, row by row.
#include "menureport.h"
#include "tables.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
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

// Where each tree row of funcId lands in a user's built menu, or why it does
// not (one place saying so when no row has it). treeIds: TreeIds of the
// tables the menu was built from; rightsRows: the user's rights rows for
// funcId. Rethrows the failure of a build that did not complete.
QList<WhoPlace> WhoPlaces(const UserMenu& menu, const QString& funcId, const QSet<QString>& treeIds, int rightsRows);
QSet<QString> TreeIds(const Tables& tables);

QJsonObject WhoJson(const WhoReport& report);
// The places as WhoJson writes them.
QJsonArray PlacesJson(const QList<WhoPlace>& places);
// The same as WhoJson, for a person: one block per user, one line per place.
QString WhoText(const WhoReport& report, bool colour);
