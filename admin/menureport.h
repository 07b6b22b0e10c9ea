#pragma once
// A user's menu exactly as the main form builds it: the same menu session,
// with the message boxes collected instead of shown.
#include "menusession.h"

#include <QJsonObject>
#include <QStringList>
#include <functional>

using UserMenu = MenuSession::UserMenu;

// The build's outcome tells whether the data source failed under it
// (outcome.failure); what was inserted until then is in root.
UserMenu BuildUserMenu(MenuSession& menus, const QString& user);

// Whether a screen for the function is registered.
bool ScreenRegistered(const QString& funcId);

QJsonObject MenuJson(const UserMenu& menu);
// One line per entry, indented by depth, then the messages.
QString MenuText(const UserMenu& menu, bool colour);
// The same text handed to write() in pieces, in order, each ended at the end
// of a line: a menu of a hundred thousand entries is printed without being
// held whole, twice over (as text and as its bytes).
void WriteMenuText(const UserMenu& menu, bool colour, const std::function<void(QStringView)>& write);
