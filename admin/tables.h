#pragma once
// The two tables read whole, for the administration tool: the checks look at
// rows no single user's menu shows.
#include <QList>
#include <QString>
#include <QStringList>

struct TreeRow {
    QString treeId, treeName, funcId, seq;
    QStringList Fields() const { return {treeId, treeName, funcId, seq}; }
};

struct RightsRow {
    QString userId, funcId, permission;
    QStringList Fields() const { return {userId, funcId, permission}; }
};

struct Tables {
    QList<TreeRow> tree;
    QList<RightsRow> rights;

    // The first tree row with this tree_id, as the directory lookup finds it.
    const TreeRow* TreeRowById(const QString& treeId) const;
    bool HasTreeRowForFunction(const QString& funcId) const;
    // Distinct user_id values in the order the rights table is read.
    QStringList UserIds() const;
};

// Reads both tables through the DSN the application uses. Throws Exception
// when the data source cannot be read.
Tables ReadTables();

// A row as one CSV line, the way it would be written in the text table.
QString RowText(const QStringList& fields);
