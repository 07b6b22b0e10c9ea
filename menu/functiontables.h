#pragma once
// The lookups against the function tree ("tree.txt") and the rights table
// ("userfunc.txt"): a user's menu rows, every user's at once, a directory's
// caption, every caption at once, and a right. Values are always bound, never pasted into the text.
#include "query.h"

#include <QHash>
#include <QStringList>

// Every statement names the schema its tables are in, written {schema} in
// the texts below and filled in by TablesSql: nothing a connection's
// settings say (a search_path that another client of a shared pool set, or
// the role's own) can then point a statement at other tables of the same
// names.
inline constexpr char16_t kSchemaMark[] = u"{schema}";
// The schema the tables live in on an engine: "main", the text tables'
// SQLite database; "public" on a server; none named on another engine.
QString TablesSchema(TDataSession::Engine engine);
// sql with its schema filled in for engine, or for the data source query
// reads (asked of the driver once per session). Throws EDataError.
QString TablesSql(const char16_t* sql, TDataSession::Engine engine);
QString TablesSql(const char16_t* sql, TQuery& query);

// The tables' columns, in their order.
inline const QStringList kTreeColumns{QStringLiteral("tree_id"), QStringLiteral("tree_name"), QStringLiteral("func_id"),
                                      QStringLiteral("seq")};
inline const QStringList kRightsColumns{QStringLiteral("user_id"), QStringLiteral("func_id"),
                                        QStringLiteral("permission")};

// Every tree row joined once per rights row of the user, sorted on seq. The
// user's rights are gathered first (materialized): on text tables, which have
// no index, the plain join reads one file once per row of the other; this way
// each file is read once and the join uses a temporary index. A server's
// planner is free to do the same either way.
inline constexpr char16_t kMenuRowsSql[] =
    u"with u as materialized ("
    u"select func_id from {schema}.\"userfunc.txt\" where user_id = ?) "
    u"select t.tree_id, t.tree_name, t.func_id, t.seq "
    u"from {schema}.\"tree.txt\" t, u "
    u"where t.func_id = u.func_id "
    u"order by t.seq";
// The same join for every user at once, sorted on seq within each user: on
// the text tables each user's rows come in the order that user's own lookup
// gives them, equal seq included, so one statement serves a check of all. (A
// server orders rows of equal seq as it likes, here as there.)
inline constexpr char16_t kAllMenuRowsSql[] =
    u"with u as materialized ("
    u"select user_id, func_id from {schema}.\"userfunc.txt\") "
    u"select u.user_id, t.tree_id, t.tree_name, t.func_id, t.seq "
    u"from {schema}.\"tree.txt\" t, u "
    u"where t.func_id = u.func_id "
    u"order by u.user_id, t.seq";
inline constexpr char16_t kTreeNameSql[] =
    u"select tree_name from {schema}.\"tree.txt\" where tree_id = ?";
inline constexpr char16_t kAllTreeNamesSql[] = u"select tree_id, tree_name from {schema}.\"tree.txt\"";
inline constexpr char16_t kPermissionSql[] =
    u"select permission from {schema}.\"userfunc.txt\" where user_id = ? and func_id = ?";
// The values of kPermissionSql's markers.
inline QVariantList PermissionValues(const QString& user, const QString& funcId)
{
    return {user, funcId};
}
// A launch's right check and the record of its start in one statement, for
// a trail on the server (TrailRecorder::CheckRightRecordingStart): the
// right's first row beside the start it decides, recorded as refused when
// there is no row. rightSql is kPermissionSql as the session gives it; its
// markers follow the start's three (the launch, the function, the outcome
// when the right is held).
QString CheckedStartSql(const QString& rightSql);

// One menu row, as the rows lookup gives it.
struct MenuRow {
    QString treeId, treeName, funcId, seq;
    // The values in the tree table's column order (kTreeColumns).
    QStringList Fields() const { return {treeId, treeName, funcId, seq}; }
};

// The menu rows of an open query, read one at a time from its first record:
// the one place that reads a menu row off a result. The build reads them as
// it inserts them (a directory that ends the build leaves the rest unread);
// a report reads them all first.
class MenuRowCursor {
public:
    explicit MenuRowCursor(TQuery& query);
    int Count() const;
    bool AtEnd() const;
    // The row at the current record, moving past it. Throws Exception when
    // the result lacks one of the tree's columns (or user_id, when asked).
    MenuRow Next(QString* userId = nullptr);

private:
    TQuery& m_query;
};

// Opens the menu rows of a user, sorted on seq. Failures travel to the caller.
void OpenMenuRows(TQuery& query, const QString& user);
// Opens the menu rows of every user, user_id first. Failures travel to the caller.
void OpenMenuRowsOfAllUsers(TQuery& query);
// tree_name of the first tree row with this tree_id, or "" when there is none.
// Failures travel to the caller; the query is left open.
QString LookupTreeName(TQuery& query, const QString& treeId);
// The permission of the user for the function. True when a row was found;
// permission then holds its value, or "" when none was found. Every failure
// yields false and leaves permission as it was.
bool ReadPermission(TQuery& query, const QString& user, const QString& funcId, QString& permission);

// The directory captions of one build, answering as LookupTreeName does. A
// table without an index (the text tables have none) is read whole by every
// lookup, so a build with thousands of directories, or thousands of rows
// below a directory that has no tree row, would read it thousands of times.
// Here each answer is kept for the build, and past kDirectLookups different
// directories the captions are read once, whole: the first row of each
// tree_id in the table's order, the row the single lookup finds. A build
// thus reads the tree at most kDirectLookups + 1 times.
class TreeNameCache {
public:
    static constexpr int kDirectLookups = 8;

    explicit TreeNameCache(TQuery& query) : m_query(query) {}
    // Failures travel to the caller.
    QString Lookup(const QString& treeId);
    // Reads every caption in one statement now, once: for a reading that
    // builds many menus, which need most directories anyway. On text tables,
    // which have no index, each single lookup reads the whole file.
    void ReadWhole();

private:
    TQuery& m_query;
    QHash<QString, QString> m_names;
    bool m_whole = false;
};
