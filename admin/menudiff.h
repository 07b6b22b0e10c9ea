#pragma once
// What a change of the tables does to each user's menu: the menus of two
// versions, built by the same code, compared item by item.
//
// An item is the same item in both versions when it has the same Name (its
// full tree_id) under the same directory. An entry that is gone from one
// place while an entry starting the same function appears in another has
// moved; one renamed in place keeps its Name and changes its caption.
#include "menusource.h"

#include <QJsonObject>

struct MenuChange {
    // In the order a user's changes are listed: losses first.
    enum class Kind {
        Removed,           // an entry gone
        StartsNothing,     // the entry is still there but no longer starts its function
        Moved,             // the same function under another Name (another path)
        Added,             // a new entry
        StartsAgain,       // an entry that started nothing starts its function again
        Renamed,           // the same Name, another caption
        FunctionChanged,   // the same entry starts another function
        PermissionChanged, // the same function, another permission
        SeparatorRemoved,
        SeparatorAdded,
        DirectoryRenamed,
        Reordered,         // a directory's items (those in both versions) come in another order
        MessageShown,      // the sign-in shows a message it did not show before
        MessageGone,
    };
    Kind kind;
    QString name;          // the item's Name (after the change when it has one)
    QString oldName;       // moved: its Name before
    QString path;          // captions from the menu bar down to the item
    QString before, after; // what changed: path, caption, function, permission, message
    QStringList orderBefore, orderAfter; // reordered: the captions

    bool Gained() const { return kind == Kind::Added || kind == Kind::StartsAgain; }
    bool Lost() const { return kind == Kind::Removed || kind == Kind::StartsNothing; }
    QString KindName() const;
};

struct UserDiff {
    QString user;
    QList<MenuChange> changes;
};

struct MenuDiff {
    QList<UserDiff> users; // only the users something happens to
    QList<Problem> problemsIn, problemsOut;
    int gained = 0, lost = 0;

    bool Empty() const { return users.isEmpty() && problemsIn.isEmpty() && problemsOut.isEmpty(); }
};

// What the user sees change between two builds of their menu.
QList<MenuChange> CompareMenus(const MenuPicture& before, const MenuPicture& after,
                               const QHash<QString, QString>& permissionsBefore,
                               const QHash<QString, QString>& permissionsAfter, const QString& user);
// Every user of either version, or only those named (upper case).
MenuDiff CompareVersions(const SourceMenus& before, const SourceMenus& after, const QStringList& onlyUsers);

QString DiffText(const MenuDiff& diff, bool colour);
QJsonObject DiffJson(const MenuDiff& diff);
