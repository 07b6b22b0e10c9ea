#include "tables.h"

#include "functiontables.h"
#include "query.h"

namespace {
// Ordered, so that reports come out the same on every data source.
constexpr char16_t kAllTreeRowsSql[] =
    u"select tree_id, tree_name, func_id, seq from \"tree.txt\" order by seq, tree_id";
constexpr char16_t kAllRightsRowsSql[] =
    u"select user_id, func_id, permission from \"userfunc.txt\" order by user_id, func_id";

QList<QStringList> readAll(TQuery& query, const char16_t* sql, const QStringList& fields)
{
    query.SetSQL(QString::fromUtf16(sql));
    query.Open();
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

const TreeRow* Tables::TreeRowById(const QString& treeId) const
{
    for (const TreeRow& row : tree)
        if (row.treeId == treeId)
            return &row;
    return nullptr;
}

bool Tables::HasTreeRowForFunction(const QString& funcId) const
{
    for (const TreeRow& row : tree)
        if (row.funcId == funcId)
            return true;
    return false;
}

QStringList Tables::UserIds() const
{
    QStringList users;
    for (const RightsRow& row : rights)
        if (!users.contains(row.userId))
            users << row.userId;
    return users;
}

Tables ReadTables()
{
    TQuery query(QString::fromUtf16(kConnectionString));
    Tables tables;
    for (const QStringList& v : readAll(query, kAllTreeRowsSql, {"tree_id", "tree_name", "func_id", "seq"}))
        tables.tree << TreeRow{v[0], v[1], v[2], v[3]};
    for (const QStringList& v : readAll(query, kAllRightsRowsSql, {"user_id", "func_id", "permission"}))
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
