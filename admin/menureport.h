#pragma once
// A user's menu exactly as the main form builds it: the same MenuBuilder over
// the same queries, with the message boxes collected instead of shown.
#include "menubuilder.h"
#include "menuitem.h"

#include <QJsonObject>
#include <QStringList>
#include <memory>

struct UserMenu {
    QString user;
    std::unique_ptr<TMenuItem> root = std::make_unique<TMenuItem>();
    // What the build did, row by row: its messages, whether it ended early.
    BuildOutcome outcome;
};

// Throws EDataSource when the data source cannot be read.
UserMenu BuildUserMenu(const QString& user);

// Whether a screen for the function is registered.
bool ScreenRegistered(const QString& funcId);

QJsonObject MenuJson(const UserMenu& menu);
// One line per entry, indented by depth, then the messages.
QString MenuText(const UserMenu& menu, bool colour);
