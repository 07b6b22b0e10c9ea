#pragma once
// A pair of small tables written by the test itself, served through the real
// ODBC path as the DSN menu1. The settings file lives in the same temporary
// directory, so nothing of the user's own is read or written.
#include <QString>
#include <QTemporaryDir>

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

    // Stores a password for user in the fixture's settings file.
    void SetPassword(const QString& user, const QString& password);
    void SetReminder(const QString& reminder);

private:
    void publish();

    QTemporaryDir m_dir;
    QString m_tree;
    QString m_rights;
};
