#pragma once
// Menus read from the function tree and the rights table: the one way in for
// everything that builds them (the main form, every dynform-admin command,
// the load tester), so that all of them send the same statements and a fix
// lands once. It holds the queries, the cache of directory captions and the
// snapshot; the user is a parameter of each call. No widgets.
#include "functiontables.h"
#include "menubuilder.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class MenuSession {
public:
    // Reads through data on connectionString: the program's own session and
    // menu1 unless others are handed in (a load tester's desk has its own).
    explicit MenuSession(TDataSession& data = TDataSession::Default(),
                         const QString& connectionString = DataSourceConnection());
    ~MenuSession();
    MenuSession(const MenuSession&) = delete;
    MenuSession& operator=(const MenuSession&) = delete;

    TDataSession& Data() const { return m_data; }
    const QString& ConnectionString() const { return m_connectionString; }
    // The main form's two queries: Qmenu reads the menu rows, ADOQuery1 the
    // captions and the rights.
    TQuery& Qmenu() { return *m_qmenu; }
    TQuery& ADOQuery1() { return *m_adoQuery1; }

    // One reading of one version of the tables on one connection: a snapshot
    // of the data session, and one cache of captions for every menu built in
    // it. Each call below makes one; a caller that reads several things (a
    // command of the administration tool) holds one around them all.
    // Readings nest; the outermost one counts.
    class Reading {
    public:
        explicit Reading(MenuSession& menus);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        TDataSession::Snapshot m_snapshot;
        MenuSession& m_menus;
    };

    // For a program that ends when its reading does (a command of the
    // administration tool): the captions a reading read are left to the end
    // of the process instead of freed when it ends. 100,000 of them take
    // 70 ms to free, for nothing. keep receives each reading's captions as it
    // ends; the program's heap decides what keeping them means.
    using CaptionKeeper = std::function<void(TreeNameCache&&)>;
    void LeaveReadingsToProcessEnd(CaptionKeeper keep) { m_leaveToProcessEnd = std::move(keep); }

    // Runs read() as one Reading that a lost connection (a server restarted
    // or gone, a pooler reconnected) restarts once, whole, on a fresh
    // connection, before anything is reported (TDataSession::Retrying): for
    // a caller that reads several things, such as a command of the
    // administration tool. read() must start from nothing each time.
    template <class Read>
    decltype(auto) Retrying(Read&& read)
    {
        return m_data.Retrying([&]() -> decltype(auto) {
            const Reading reading(*this);
            return read();
        });
    }

    // Qmenu as the main form keeps it from its creation: active, holding the
    // menu lookup of the demonstration user. Failures travel to the caller.
    void OpenStoredLookup();

    // Rebuilds root with user's menu, its rows read on Qmenu. hooks: the
    // messages shown and the click of the entries; without a lookupTreeName
    // of its own the build asks LookupTreeName. A build whose connection was
    // lost before it showed anything is read again once, whole (inside a
    // caller's Reading the failure travels to it instead, for its Retrying).
    // Any other failure, or the second, ends the build and is told by the
    // outcome; what was inserted until then stays.
    BuildOutcome BuildMenu(TMenuItem* root, const QString& user, MenuBuilder::Hooks hooks = {});

    // A menu built apart, for a report: its rows as read and what the build did.
    struct UserMenu {
        QString user;
        QList<MenuRow> rows;
        std::unique_ptr<TMenuItem> root = std::make_unique<TMenuItem>();
        BuildOutcome outcome;
    };
    // The menus of users, in their order, within one reading: one user's rows
    // through the form's own lookup, several users' in one statement. hooks
    // as for BuildMenu, and read again as it is. A failure to read the rows
    // travels to the caller; one within a build is told by that menu's
    // outcome.
    std::vector<UserMenu> BuildMenus(const QStringList& users, MenuBuilder::Hooks hooks = {});

    // The menu rows of a user, sorted on seq. Failures travel to the caller.
    QList<MenuRow> ReadMenuRows(const QString& user);
    // The menu rows of every user, each as ReadMenuRows gives them, read in
    // one statement. Failures travel to the caller.
    QHash<QString, QList<MenuRow>> ReadMenuRowsOfAllUsers();

    // A directory's caption, as the reading's cache holds it ("" when the
    // directory has no tree row). Failures travel to the caller.
    QString LookupTreeName(const QString& treeId);
    // The permission of user for funcId, as a launch reads it: true when a
    // rights row was found. Every failure yields false.
    bool ReadPermission(const QString& user, const QString& funcId, QString& permission);
    // That same check as a statement and its values, for a caller that sends
    // it within another (the trail's record of the start). Throws EDataError
    // when the data source cannot be reached to say which engine it is.
    QString PermissionSql();

    // A builder of rows one at a time, with hooks as for BuildMenu.
    MenuBuilder Builder(MenuBuilder::Hooks hooks) { return MenuBuilder(withLookup(std::move(hooks))); }

private:
    MenuBuilder::Hooks withLookup(MenuBuilder::Hooks hooks);
    template <class Build>
    auto readAgainWhenLost(Build build);

    TDataSession& m_data;
    QString m_connectionString;
    std::unique_ptr<TQuery> m_qmenu;
    std::unique_ptr<TQuery> m_adoQuery1;
    int m_readings = 0;
    std::optional<TreeNameCache> m_names; // while a reading lasts
    CaptionKeeper m_leaveToProcessEnd;
};
