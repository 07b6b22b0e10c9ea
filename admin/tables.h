#pragma once
// The two tables read whole, for the administration tool: the checks look at
// rows no single user's menu shows.
#include "menubuilder.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// A row of the tree table; the same four columns as a menu row.
using TreeRow = MenuRow;

struct RightsRow {
    QString userId, funcId, permission;
    QStringList Fields() const { return {userId, funcId, permission}; }
};

struct Tables {
    QList<TreeRow> tree;
    QList<RightsRow> rights;

    // Distinct user_id values in the order the rights table is read.
    QStringList UserIds() const;
};

// Reads both tables through the DSN the application uses. Throws Exception
// when the data source cannot be read.
Tables ReadTables();

// The menu rows of every user, as OpenMenuRows gives them to each (sorted on
// seq, in the same order among equal seq), read in one statement. Throws
// Exception when the data source cannot be read.
QHash<QString, QList<MenuRow>> ReadMenuRowsOfAllUsers();
// The menu rows of one user, through the application's own lookup.
QList<MenuRow> ReadMenuRows(const QString& user);

// A row as one CSV line, the way it would be written in the text table.
QString RowText(const QStringList& fields);
