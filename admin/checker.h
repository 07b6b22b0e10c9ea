#pragma once
// Every way the tables can go wrong without the administrator seeing it: rows
// skipped in silence, names that are no identifiers, entries that start
// nothing, screens that are not there. Each problem names the row it comes from.
#include "menusession.h"
#include "tables.h"

#include <QJsonObject>
#include <QList>

struct Problem {
    QString kind;      // a fixed short name, for scripts
    QString table;     // "tree.txt" or "userfunc.txt"
    QStringList row;   // the row's values, in the table's column order
    QStringList users; // whose menu it shows in; empty when it is the table's alone
    QString detail;    // what happens, in one sentence
    QString message;   // the message box the build shows, if any
    bool endsBuild = false;

    QJsonObject Json() const;
    QString Text(bool colour) const;
};

// Checks the tables for onlyUser (upper case, as the sign-in makes it), or
// for every user of the rights table when it is empty. The menus are built
// with MenuBuilder row by row, so what is reported is what the main form does.
// The menus are read through menus, in the reading tables came from. Throws
// Exception when the data source cannot be read.
QList<Problem> CheckTables(MenuSession& menus, const Tables& tables, const QString& onlyUser);
// The same check of every user, from their menus built already in the reading
// tables came from, by BuildMenus of tables.UserIds() with a click on every
// entry: a caller that needs the menus as well builds each of them once.
QList<Problem> CheckBuiltMenus(MenuSession& menus, const Tables& tables,
                               const std::vector<MenuSession::UserMenu>& built);
