#pragma once
// The two tables read whole, for the administration tool: the checks look at
// rows no single user's menu shows.
#include "functiontables.h"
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

// The source the application reads, unless another is named.
inline const QString kApplicationSource = QString::fromUtf16(kConnectionString);

// Reads both tables through the DSN the application uses. Throws Exception
// when the data source cannot be read.
Tables ReadTables(const QString& connectionString = kApplicationSource);

// The menu rows of every user, as OpenMenuRows gives them to each (sorted on
// seq, in the same order among equal seq), read in one statement. Throws
// Exception when the data source cannot be read.
QHash<QString, QList<MenuRow>> ReadMenuRowsOfAllUsers(const QString& connectionString = kApplicationSource);
// The menu rows of one user, through the application's own lookup.
QList<MenuRow> ReadMenuRows(const QString& user, const QString& connectionString = kApplicationSource);

// A row as one CSV line, the way it would be written in the text table.
QString RowText(const QStringList& fields);
