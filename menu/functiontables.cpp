#include "functiontables.h"

void OpenMenuRows(TQuery& query, const QString& user)
{
    query.SetSQL(QString::fromUtf16(kMenuRowsSql));
    query.SetParameters({user});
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
