/*
 * Reads the tree and rights tables into lists of strings, one after the other through a single
 * query object, and offers two helpers: the distinct users of the rights, and a row written as a
 * CSV line. Rows keep the order the SQL gives them.
 */
#include "tables.h"

#include "menusession.h"

#include <QSet>
#include <array>
#include <tuple>

namespace {
// Ordered, so that reports come out the same on every data source.
constexpr char16_t kAllTreeRowsSql[] =
    u"select tree_id, tree_name, func_id, seq from {schema}.\"tree.txt\" order by seq, tree_id";
constexpr char16_t kAllRightsRowsSql[] =
    u"select user_id, func_id, permission from {schema}.\"userfunc.txt\" order by user_id, func_id";

// Every row of the open query as a T of its fields' values, then closes it.
template <typename T, size_t N>
QList<T> readAll(TQuery& query, const QStringList& fields)
{
    QList<T> rows;
    rows.reserve(query.RecordCount());
    for (query.First(); !query.Eof(); query.Next()) {
        std::array<QString, N> values;
        for (size_t i = 0; i < N; ++i)
            values[i] = query.FieldByName(fields[qsizetype(i)]).AsString();
        // Values go into T by position, so fields must name the columns in the order T takes them.
        rows << std::apply([](auto&... v) { return T{std::move(v)...}; }, values);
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
    // Held until the return, so that both queries fall within the same reading.
    const MenuSession::Reading reading(menus);
    TQuery query(menus.ConnectionString(), &menus.Data());
    Tables tables;
    query.SetSQL(TablesSql(kAllTreeRowsSql, query));
    query.Open();
    tables.tree = readAll<TreeRow, 4>(query, kTreeColumns);
    query.SetSQL(TablesSql(kAllRightsRowsSql, query));
    query.Open();
    tables.rights = readAll<RightsRow, 3>(query, kRightsColumns);
    return tables;
}

QString RowText(const QStringList& fields)
{
    QStringList quoted;
    for (QString field : fields) {
        if (field.contains(u',') || field.contains(u'"') || field.contains(u'\n')) {
            // Inner quotes are doubled before the outer ones are added, or those would be doubled
            // too: a"b becomes "a""b".
            field.replace(u'"', QStringLiteral("\"\""));
            field = u'"' + field + u'"';
        }
        quoted << field;
    }
    return quoted.join(u',');
}
