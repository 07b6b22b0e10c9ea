#pragma once
// Turns a user's menu rows into a tree of menu items. No widgets: the main
// form, the administration tool and the fuzz targets all build with this, and
// each reads what the build did from its outcome.
#include "exceptions.h"
#include "functiontables.h"
#include "menuitem.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>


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
    // Every row in order, or only the rows worth telling (Hooks::everyRow).
    QList<RowOutcome> rows;
    // Rows the build went through, and rows left unread because a directory
    // ended the build or a failure cut it short.
    int rowsRead = 0;
    int rowsLeft = 0;
    // What cut the build short, as it was thrown: an EDataError when the data
    // source failed (the rows, a caption), a plain Exception when a result
    // broke the program's own rules (a field missing). Null otherwise. What
    // was inserted until then stays.
    std::exception_ptr failure;

    // False when a directory that cannot be inserted ended the build, or a
    // failure cut it short.
    bool Complete() const
    {
        return !failure && (rows.isEmpty() || rows.constLast().kind != RowOutcome::Kind::BuildEnded);
    }
    // Whether this is the build read once more, whole, after the first
    // reading lost its connection (MenuSession).
    bool readAgain = false;
    // Whether a failure ended the build after its rows were read (by this
    // reading, or by the first one that lost its connection).
    bool CutShort() const { return failure && (rowsRead + rowsLeft > 0 || readAgain); }
    // Whether the data source failed under the build.
    bool SourceFailed() const;
    // Whether the build lost its connection to the data source (a server
    // restarted or gone) before it showed anything: reading it again from
    // its start, on a fresh connection, may give the whole menu.
    bool MayReadAgain() const;
    // The failure's words; "" when there was none.
    QString FailureMessage() const;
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
        // Whether the outcome keeps every row, for a report that explains
        // each entry, or only the rows worth telling (a message shown, a
        // directory without a caption, the end of the build), which is all a
        // menu that is only drawn needs: a row's outcome is 184 bytes, and
        // 100,000 of them memory that a drawn menu never reads.
        bool everyRow = true;
    };

    explicit MenuBuilder(Hooks hooks) : m_hooks(std::move(hooks)) {}

    // Inserts one menu row below parent and tells what it did. After a
    // BuildEnded outcome the caller inserts no further row. A failure of the
    // caption lookup travels to the caller as it was thrown.
    RowOutcome InsertMenuPath(TMenuItem* parent, const MenuRow& row, int tag);
    // Rebuilds root from the user's menu rows read on qmenu. A failure ends
    // the build and is told by the outcome (BuildOutcome::failure); what was
    // inserted until then stays.
    BuildOutcome BuildMenu(TMenuItem* root, TQuery& qmenu, const QString& user);
    // Rebuilds root from rows already read, as BuildMenu does once it has them.
    BuildOutcome BuildRows(TMenuItem* root, const QList<MenuRow>& rows);

    static QString ItemMessage(const QString& treeId, const QString& treeName);
    static QString DirectoryMessage(const QString& levelId, const QString& treeName);

private:
    void show(const QString& message) const;
    // Inserts the rows one by one until the last or until one ends the build.
    template <class NextRow>
    void insertRows(TMenuItem* root, int count, NextRow nextRow, BuildOutcome& outcome);

    Hooks m_hooks;
};
