#pragma once
// Every user's menu from one version of the tables: the current data source
// as the desks read it, or a pair of new text files read the way a desk (or
// the loader) would read them. Each version is read once, in one reading of
// a MenuSession, and every user's menu built once, as the main form builds it.
#include "checker.h"
#include "tables.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// One item of a built menu, as the person at the desk sees it.
struct PictureItem {
    enum class Kind { Entry, Directory, Separator };
    Kind kind = Kind::Entry;
    QString name, caption, function, parent; // parent: its directory's Name, "" on the menu bar
    bool starts = false;                     // a click starts its function
};

// A built menu flattened in menu order (a directory before what it holds),
// with the messages its build showed.
struct MenuPicture {
    QList<PictureItem> items;
    QStringList messages;
    bool complete = true;
};

struct SourceMenus {
    Tables tables;
    // By user, for every user of the rights table that can sign in (its name
    // is upper case, as the sign-in makes every name).
    QHash<QString, MenuPicture> menus;
    // user and function -> permission of its rights row (PermissionKey).
    QHash<QString, QString> permissions;
    QList<Problem> problems;
};

QString PermissionKey(const QString& user, const QString& funcId);

// Every user's menu from the version menus reads (menu1 as the desks read it,
// through the program's own session), built once in one reading. Throws
// Exception when the source cannot be read or fails under a build.
SourceMenus ReadSourceMenus(MenuSession& menus);
// The same from two text files, read through a throwaway embedded data source
// over them.
SourceMenus ReadFileMenus(const QString& treeFile, const QString& rightsFile);
