#pragma once
// dynform-admin: passwords, a user's menu as text, and a check of the tables.
// Exit status: 0 success, 1 the check found problems (or a diff takes an
// entry from someone), 2 usage or data-source error, a bad file (or anything
// else that stopped the command).
#include <QStringList>

int RunAdmin(const QStringList& arguments);
