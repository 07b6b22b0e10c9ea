#include "tables.h"

#include "menusession.h"

#include <QSet>

namespace {
// Ordered, so that reports come out the same on every data source.
constexpr char16_t kAllTreeRowsSql[] =
    u"select tree_id, tree_name, func_id, seq from {schema}.\"tree.txt\" order by seq, tree_id";
constexpr char16_t kAllRightsRowsSql[] =
    u"select user_id, func_id, permission from {schema}.\"userfunc.txt\" order by user_id, func_id";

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

Tables ReadTables(MenuSession& menus)
{
    const MenuSession::Reading reading(menus);
    TQuery query(menus.ConnectionString(), &menus.Data());
    Tables tables;
    query.SetSQL(TablesSql(kAllTreeRowsSql, query));
    query.Open();
    for (const QStringList& v : readAll(query, kTreeColumns))
        tables.tree << TreeRow{v[0], v[1], v[2], v[3]};
    query.SetSQL(TablesSql(kAllRightsRowsSql, query));
    query.Open();
    for (const QStringList& v : readAll(query, kRightsColumns))
        tables.rights << RightsRow{v[0], v[1], v[2]};
    return tables;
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
