#pragma once
// Turns a user's menu rows into a tree of menu items. No widgets: the main
// form, the administration tool and the fuzz targets all build with this, and
// each reads what the build did from its outcome.
#include "exceptions.h"
#include "menuitem.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class TQuery;

// The data source failed during a build (a lookup, the rows themselves). The
// build ends there; what was inserted until then stays.
class EDataSource : public Exception {
public:
    using Exception::Exception;
};

// One menu row, as the rows lookup gives it.
struct MenuRow {
    QString treeId, treeName, funcId, seq;
    // The values in the tree table's column order (kTreeColumns).
    QStringList Fields() const { return {treeId, treeName, funcId, seq}; }
};

// What the build did with one row.
struct RowOutcome {
    enum class Kind {
        Inserted,    // a new clickable entry
        FoundAgain,  // its entry was there already (its click is removed)
        Skipped,     // a directory on its path has no caption: dropped without a message
        ItemRefused, // its entry's name is no identifier: message shown, the build goes on
        BuildEnded,  // a directory's name is no identifier: message shown, the build ends
    };
    MenuRow row;
    Kind kind = Kind::Inserted;
    // Skipped: the directory without a caption; BuildEnded: the refused one.
    QString directory;
    // ItemRefused, BuildEnded: the message the build showed.
    QString message;
    // Inserted, FoundAgain: the row's entry.
    TMenuItem* entry = nullptr;
    // The items on the row's path whose click this row removed, from the top.
    QList<TMenuItem*> disarmed;
};

struct BuildOutcome {
    QList<RowOutcome> rows;
    // Rows left unread because a directory ended the build.
    int rowsLeft = 0;

    // False when a directory that cannot be inserted ended the build.
    bool Complete() const { return rows.isEmpty() || rows.constLast().kind != RowOutcome::Kind::BuildEnded; }
    // The messages the build showed, in order.
    QStringList Messages() const;
};

class MenuBuilder {
public:
    struct Hooks {
        // Caption of a directory from its own tree row ("" when it has none).
        // A failure here is a failure of the data source.
        std::function<QString(const QString& treeId)> lookupTreeName;
        // Shows the modal message of an item or directory that cannot be
        // inserted; may be left empty where the outcome is enough.
        std::function<void(const QString& text)> showMessage;
        // The click action given to every clickable entry.
        TMenuItem::TNotifyEvent onClick;
    };

    explicit MenuBuilder(Hooks hooks) : m_hooks(std::move(hooks)) {}

    // Inserts one menu row below parent and tells what it did. After a
    // BuildEnded outcome the caller inserts no further row.
    RowOutcome InsertMenuPath(TMenuItem* parent, const MenuRow& row, int tag);
    // Rebuilds root from the user's menu rows read on qmenu. Throws
    // EDataSource when the source fails; what was inserted until then stays.
    BuildOutcome BuildMenu(TMenuItem* root, TQuery& qmenu, const QString& user);

    static QString ItemMessage(const QString& treeId, const QString& treeName);
    static QString DirectoryMessage(const QString& levelId, const QString& treeName);

private:
    void show(const QString& message) const;

    Hooks m_hooks;
};
