/*
 * Fills the schema into the statement texts and runs them on a query the caller supplies,
 * replacing its SQL, parameters and result. MenuRowCursor copies no rows but reads that query in
 * place, so while one is in use no other lookup may run on the same query. TreeNameCache answers
 * from memory where it can and goes back to its query only for captions it has not yet met.
 */
#include "functiontables.h"

QString TablesSchema(TDataSession::Engine engine)
{
    switch (engine) {
    case TDataSession::Engine::SQLite:
        return QStringLiteral("main");
    case TDataSession::Engine::PostgreSQL:
        return QStringLiteral("public");
    case TDataSession::Engine::Other:
        break;
    }
    return {};
}

QString TablesSql(const char16_t* sql, TDataSession::Engine engine)
{
    const QString schema = TablesSchema(engine);
    QString text = QString::fromUtf16(sql);
    // With "public", {schema}."tree.txt" becomes "public"."tree.txt"; with no schema the dot goes
    // along with the mark, leaving "tree.txt".
    return schema.isEmpty() ? text.remove(QString::fromUtf16(kSchemaMark) + u'.')
                            : text.replace(QString::fromUtf16(kSchemaMark), u'"' + schema + u'"');
}

QString TablesSql(const char16_t* sql, TQuery& query)
{
    return TablesSql(sql, query.Session().EngineOf(query.ConnectionString()));
}

QString CheckedStartSql(const QString& rightSql)
{
    // The one-row table on the left yields a row even when the right is missing: present is then
    // null, which selects 'refused' and is returned as 0. The limit keeps duplicate rights rows
    // from calling record_start more than once.
    return QStringLiteral("select r.permission, coalesce(r.present, 0) as present, "
                          "dynform_auth.record_start(cast(? as uuid), ?, "
                          "case when r.present is null then 'refused' else ? end) as answer "
                          "from (select 1) as one left join lateral "
                          "(select q.permission, 1 as present from (%1) as q limit 1) as r on true")
        .arg(rightSql);
}

void OpenMenuRows(TQuery& query, const QString& user)
{
    query.SetSQL(TablesSql(kMenuRowsSql, query));
    query.SetParameters({user});
    query.Open();
}

void OpenMenuRowsOfAllUsers(TQuery& query)
{
    query.SetSQL(TablesSql(kAllMenuRowsSql, query));
    query.SetParameters({});
    query.Open();
}

MenuRowCursor::MenuRowCursor(TQuery& query) : m_query(query)
{
    m_query.First();
}

int MenuRowCursor::Count() const
{
    return m_query.RecordCount();
}

bool MenuRowCursor::AtEnd() const
{
    return m_query.Eof();
}

MenuRow MenuRowCursor::Next(QString* userId)
{
    MenuRow row{m_query.FieldByName(kTreeColumns[0]).AsString(), m_query.FieldByName(kTreeColumns[1]).AsString(),
                m_query.FieldByName(kTreeColumns[2]).AsString(), m_query.FieldByName(kTreeColumns[3]).AsString()};
    // Must be read before Next() below, or it would belong to the following row.
    if (userId)
        *userId = m_query.FieldByName(kRightsColumns[0]).AsString();
    m_query.Next();
    return row;
}

QString LookupTreeName(TQuery& query, const QString& treeId)
{
    query.SetSQL(TablesSql(kTreeNameSql, query));
    query.SetParameters({treeId});
    query.Open();
    query.First();
    if (query.Eof())
        return {};
    return query.FieldByName(QStringLiteral("TREE_NAME")).AsString();
}

bool ReadPermission(TQuery& query, const QString& user, const QString& funcId, QString& permission)
{
    try {
        query.SetSQL(TablesSql(kPermissionSql, query));
        query.SetParameters(PermissionValues(user, funcId));
        query.Open();
        query.First();
        const bool found = !query.Eof();
        permission = found ? query.FieldByName(QStringLiteral("permission")).AsString() : QString();
        query.Close();
        return found;
    } catch (...) {
        return false;
    }
}

QString TreeNameCache::Lookup(const QString& treeId)
{
    // A directory without a tree row is kept too, as "", so asking again costs no statement.
    if (const auto known = m_names.constFind(treeId); known != m_names.cend())
        return *known;
    if (m_whole)
        return {};
    // Eight different ids are looked up singly; the ninth reads the whole table.
    if (m_names.size() < kDirectLookups) {
        const QString name = LookupTreeName(m_query, treeId);
        m_names.insert(treeId, name);
        return name;
    }
    ReadWhole();
    return m_names.value(treeId);
}

void TreeNameCache::ReadWhole()
{
    if (m_whole)
        return;
    m_query.SetSQL(TablesSql(kAllTreeNamesSql, m_query));
    m_query.SetParameters({});
    m_query.Open();
    QHash<QString, QString> names;
    names.reserve(m_query.RecordCount());
    for (m_query.First(); !m_query.Eof(); m_query.Next()) {
        // The first row of each tree_id counts, found with one search.
        const qsizetype known = names.size();
        // A new id adds an entry and the size grows; for ids 1, 2, 1 the third row leaves it at 2,
        // so the first name stays, even an empty one.
        QString& name = names[m_query.FieldByName(QStringLiteral("TREE_ID")).AsString()];
        if (names.size() != known)
            name = m_query.FieldByName(QStringLiteral("TREE_NAME")).AsString();
    }
    m_query.Close();
    // Replaced only after the full read: a failure before this keeps the earlier answers, and a
    // later call tries again.
    m_names = std::move(names);
    m_whole = true;
}
