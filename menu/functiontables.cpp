#include "functiontables.h"

void OpenMenuRows(TQuery& query, const QString& user)
{
    query.SetSQL(QString::fromUtf16(kMenuRowsSql));
    query.SetParameters({user});
    query.Open();
}

void OpenMenuRowsOfAllUsers(TQuery& query)
{
    query.SetSQL(QString::fromUtf16(kAllMenuRowsSql));
    query.SetParameters({});
    query.Open();
}

QString LookupTreeName(TQuery& query, const QString& treeId)
{
    query.SetSQL(QString::fromUtf16(kTreeNameSql));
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
        query.SetSQL(QString::fromUtf16(kPermissionSql));
        query.SetParameters({user, funcId});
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
    if (const auto known = m_names.constFind(treeId); known != m_names.cend())
        return *known;
    if (m_whole)
        return {};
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
    m_query.SetSQL(QString::fromUtf16(kAllTreeNamesSql));
    m_query.SetParameters({});
    m_query.Open();
    QHash<QString, QString> names;
    names.reserve(m_query.RecordCount());
    for (m_query.First(); !m_query.Eof(); m_query.Next()) {
        const QString id = m_query.FieldByName(QStringLiteral("TREE_ID")).AsString();
        if (!names.contains(id)) // the first row of each tree_id counts
            names.insert(id, m_query.FieldByName(QStringLiteral("TREE_NAME")).AsString());
    }
    m_query.Close();
    m_names = std::move(names);
    m_whole = true;
}
