#pragma once
// The three lookups against the function tree ("tree.txt") and the rights
// table ("userfunc.txt"). Values are always bound, never pasted into the text.
#include "query.h"

// The connection string both of the main form's queries carry.
inline constexpr char16_t kConnectionString[] =
    u"Provider=MSDASQL.1;Persist Security Info=False;Data Source=menu1";

// Every tree row joined once per rights row of the user, sorted on seq. The
// user's rights are gathered first (materialized): on text tables, which have
// no index, the plain join reads one file once per row of the other, 55 s at
// 10,000 rows; this way each file is read once and the join uses a temporary
// index (30 ms). A server's planner is free to do the same either way.
inline constexpr char16_t kMenuRowsSql[] =
    u"with u as materialized ("
    u"select func_id from \"userfunc.txt\" where user_id = ?) "
    u"select t.tree_id, t.tree_name, t.func_id, t.seq "
    u"from \"tree.txt\" t, u "
    u"where t.func_id = u.func_id "
    u"order by t.seq";
inline constexpr char16_t kTreeNameSql[] =
    u"select tree_id, tree_name, func_id from \"tree.txt\" where tree_id = ?";
inline constexpr char16_t kPermissionSql[] =
    u"select permission from \"userfunc.txt\" where user_id = ? and func_id = ?";

// Opens the menu rows of a user, sorted on seq. Failures travel to the caller.
void OpenMenuRows(TQuery& query, const QString& user);
// tree_name of the first tree row with this tree_id, or "" when there is none.
// Failures travel to the caller; the query is left open.
QString LookupTreeName(TQuery& query, const QString& treeId);
// The permission of the user for the function. True when a row was found;
// permission then holds its value, or "" when none was found. Every failure
// yields false and leaves permission as it was.
bool ReadPermission(TQuery& query, const QString& user, const QString& funcId, QString& permission);
