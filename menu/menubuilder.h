#pragma once
// Turns a user's menu rows into a tree of menu items. No widgets: the main
// form, the administration tool and the fuzz targets all build with this.
#include "menuitem.h"

#include <QString>
#include <functional>

class TQuery;

class MenuBuilder {
public:
    struct Hooks {
        // Caption of a directory from its own tree row ("" when it has none).
        std::function<QString(const QString& treeId)> lookupTreeName;
        // The modal message of an item or directory that cannot be inserted.
        std::function<void(const QString& text)> showMessage;
        // The click action given to every clickable entry.
        TMenuItem::TNotifyEvent onClick;
    };

    explicit MenuBuilder(Hooks hooks) : m_hooks(std::move(hooks)) {}

    // Inserts one menu row below parent. A directory that cannot be inserted
    // ends the whole build: after its message, this throws.
    void InsertMenuPath(TMenuItem* parent, const QString& treeId, const QString& funcId,
                        const QString& treeName, int tag);
    // Rebuilds root from the user's menu rows read on qmenu. Any failure ends
    // the build and yields false; what was inserted until then stays.
    bool BuildMenu(TMenuItem* root, TQuery& qmenu, const QString& user);

    static QString ItemMessage(const QString& treeId, const QString& treeName);
    static QString DirectoryMessage(const QString& levelId, const QString& treeName);

private:
    Hooks m_hooks;
};
