#pragma once
// The two tables read whole, for the administration tool: the checks look at
// rows no single user's menu shows.
#include "menubuilder.h"

class MenuSession;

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

// Reads both tables through the menu session's data source, in one reading.
// Throws Exception when the data source cannot be read.
Tables ReadTables(MenuSession& menus);

// A row as one CSV line, the way it would be written in the text table.
QString RowText(const QStringList& fields);
