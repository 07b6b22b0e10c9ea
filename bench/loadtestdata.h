#pragma once
// The load test's tables: one user per desk, each with a few dozen rights in
// a three-level tree, in two versions ("a", "b") that differ in every
// caption and every permission text, so that a desk can tell which version
// it read, and whether it read one whole.
#include <QString>
#include <vector>

inline constexpr int kMaxUsers = 10000;
inline constexpr int kMaxDesks = 5000;

// "U0001" ... for user index 0 ...
QString LoadUserName(int index);
// The function ids the user holds (the same in both versions), sorted.
std::vector<QString> LoadUserFunctions(int index);
// The mark every caption and permission of a version ends with.
QString LoadVersionMark(int version);
// The permission text of a right in a version.
QString LoadPermission(int version);

bool WriteLoadTables(const QString& dir, int users, int version, QString& error);
