#include "tables.h"

#include "functiontables.h"
#include "query.h"

#include <QSet>

namespace {
// Ordered, so that reports come out the same on every data source.
constexpr char16_t kAllTreeRowsSql[] =
    u"select tree_id, tree_name, func_id, seq from \"tree.txt\" order by seq, tree_id";
constexpr char16_t kAllRightsRowsSql[] =
    u"select user_id, func_id, permission from \"userfunc.txt\" order by user_id, func_id";

// Every row of the open query, then closes it.
QList<QStringList> readAll(TQuery& query, const QStringList& fields)
{
    QList<QStringList> rows;
    for (query.First(); !query.Eof(); query.Next()) {
        QStringList values;
        for (const QString& field : fields)
            values << query.FieldByName(field).AsString();
        rows << values;
    }
    query.Close();
    return rows;
}

MenuRow menuRow(const QStringList& values, qsizetype from)
{
    return {values[from], values[from + 1], values[from + 2], values[from + 3]};
}
} // namespace

QStringList Tables::UserIds() const
{
    QStringList users;
    QSet<QString> seen;
    for (const RightsRow& row : rights)
        if (!seen.contains(row.userId)) {
            seen.insert(row.userId);
            users << row.userId;
        }
    return users;
}

Tables ReadTables(const QString& connectionString)
{
    TQuery query(connectionString);
    Tables tables;
    query.SetSQL(QString::fromUtf16(kAllTreeRowsSql));
    query.Open();
    for (const QStringList& v : readAll(query, kTreeColumns))
        tables.tree << menuRow(v, 0);
    query.SetSQL(QString::fromUtf16(kAllRightsRowsSql));
    query.Open();
    for (const QStringList& v : readAll(query, kRightsColumns))
        tables.rights << RightsRow{v[0], v[1], v[2]};
    return tables;
}

QHash<QString, QList<MenuRow>> ReadMenuRowsOfAllUsers(const QString& connectionString)
{
    TQuery query(connectionString);
    OpenMenuRowsOfAllUsers(query);
    QHash<QString, QList<MenuRow>> rows;
    for (const QStringList& v : readAll(query, QStringList{QStringLiteral("user_id")} + kTreeColumns))
        rows[v[0]] << menuRow(v, 1);
    return rows;
}

QList<MenuRow> ReadMenuRows(const QString& user, const QString& connectionString)
{
    TQuery query(connectionString);
    OpenMenuRows(query, user);
    QList<MenuRow> rows;
    for (const QStringList& v : readAll(query, kTreeColumns))
        rows << menuRow(v, 0);
    return rows;
}

QString RowText(const QStringList& fields)
{
    QStringList quoted;
    for (QString field : fields) {
        if (field.contains(u',') || field.contains(u'"') || field.contains(u'\n')) {
            field.replace(u'"', QStringLiteral("\"\""));
            field = u'"' + field + u'"';
        }
        quoted << field;
    }
    return quoted.join(u',');
}
