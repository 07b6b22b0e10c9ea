#pragma once
// A pair of small tables written by the test itself, served through the real
// ODBC path as the DSN menu1. The settings file lives in the same temporary
// directory, so nothing of the user's own is read or written.
//
// Two data sources serve the same rows (DYNFORM_TEST_SOURCE):
//   csv       the text files themselves, through the embedded data source;
//   postgres  the files loaded by postgres/load.sh into the test cluster that
//             CTest starts; DYNFORM_PG_HOST/PORT say where it is, and the
//             cluster's own ODBCINI names menu1 for it.
#include "credentials.h"

#include <QMetaType>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

class TablesFixture {
public:
    // Sets ODBCINI and XDG_CONFIG_HOME for this process; call before any
    // connection is made.
    TablesFixture();
    ~TablesFixture();

    // Rows as CSV lines without the header ("A_B,caption,FUNC,2\n...").
    void SetTables(const QString& treeRows, const QString& rightsRows);
    void SetTree(const QString& treeRows);
    void SetRights(const QString& rightsRows);

    QString Dir() const { return m_dir.path(); }
    QString TreeFile() const;
    QString RightsFile() const;
    // The data source these tests run against: "csv" (the text tables) or
    // "postgres", chosen by DYNFORM_TEST_SOURCE.
    static QString Source();
    static bool OnPostgres() { return Source() == u"postgres"; }
    // What a case expects where the two sources differ by their nature.
    template <class T>
    static T BySource(T csv, T postgres)
    {
        return OnPostgres() ? postgres : csv;
    }

    // Faults of the tables themselves; the next SetTables mends them.
    enum class Table { Tree, Rights };
    void RemoveTable(Table table);
    void RenameColumn(Table table, const QString& from, const QString& to);
    // A fingerprint of the tables as the data source holds them (their rows
    // and shape): the same before and after means nothing was written.
    QString Digest() const;

    // The PostgreSQL server taken away and brought back on the same port.
    static void StopServer();
    static void StartServer();
    // Connections the application's role holds on the server now.
    static int ServerConnections();
    // One statement run as the cluster's superuser: its rows, fields
    // separated by "|"; the tool's error text when it failed.
    static QString AskServer(const QString& sql);
    // The server processes serving the application's role now (the
    // pooler's too): the tests stop them (SIGSTOP) as a stuck server would.
    static QList<qint64> DeskBackends();
    // Another client locks the tables against reading (PostgreSQL: the tree
    // table; text tables: their database) until the result is let go.
    std::shared_ptr<void> LockTables();

    // Stores a password for user where the desk checks it: the settings file
    // on the text tables, the server's credentials on PostgreSQL.
    void SetPassword(const QString& user, const QString& password,
                     Credentials::PasswordKind kind = Credentials::PasswordKind::Permanent);
    // The user's password made as if set days ago (on the desk the file
    // keeps when only for an initial one).
    static void AgePassword(const QString& user, int days);
    // The store's least length of a new password; none: its default.
    static void SetPasswordsMinLength(std::optional<int> length);
    // The reminder line of the settings file, written as by hand.
    void SetReminder(const QString& reminder);
    // The administrator's own connection on PostgreSQL (the cluster's DSN
    // menu1-admin), "" on the text tables; and as dynform-admin options.
    static QString AdminConnection();
    static QStringList AdminOptions();
    // Whether password signs user in; who has one; everybody's taken away.
    static bool Verifies(const QString& user, const QString& password);
    static bool HasPassword(const QString& user);
    static void ClearPasswords();

private:
    void publish();

    QTemporaryDir m_dir;
    QString m_tree;
    QString m_rights;
    // Server tables whose columns RenameColumn changed: the loader refuses
    // them, so the next SetTables drops them first.
    QList<Table> m_reshaped;
};

Q_DECLARE_METATYPE(TablesFixture::Table)
