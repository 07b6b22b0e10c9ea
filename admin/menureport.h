#pragma once
// A user's menu exactly as the main form builds it: the same MenuBuilder over
// the same queries, with the message boxes collected instead of shown.
#include "menuitem.h"

#include <QJsonObject>
#include <QStringList>
#include <memory>

struct UserMenu {
    QString user;
    std::unique_ptr<TMenuItem> root = std::make_unique<TMenuItem>();
    // The messages the build shows, in order.
    QStringList messages;
    // False when a directory that cannot be inserted ended the build.
    bool complete = true;
};

// Throws Exception when the data source cannot be read.
UserMenu BuildUserMenu(const QString& user);

// The screen class a clickable entry opens, and whether it is registered.
QString ScreenClassOf(const TMenuItem* item);
bool ScreenRegistered(const QString& funcId);
bool IsSeparator(const TMenuItem* item);

QJsonObject MenuJson(const UserMenu& menu);
// One line per entry, indented by depth, then the messages.
QString MenuText(const UserMenu& menu, bool colour);
