#pragma once
// The query component: a statement text replaced whole, values bound by
// position (never pasted into the text), and a snapshot result walked from
// first to last, read by field name without regard to case. Deliberately thin.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <memory>
#include <vector>

class TField {
public:
    explicit TField(const QString* value) : m_value(value) {}
    QString AsString() const { return m_value ? *m_value : QString(); }

private:
    const QString* m_value;
};

class TQuery {
public:
    // An ODBC-style connection string; its "Data Source" names the DSN.
    explicit TQuery(QString connectionString);
    ~TQuery();
    TQuery(const TQuery&) = delete;
    TQuery& operator=(const TQuery&) = delete;

    const QString& ConnectionString() const { return m_connectionString; }
    // The DSN that the connection string names, or empty.
    static QString DataSourceOf(const QString& connectionString);

    const QString& SQL() const { return m_sql; }
    // Replacing the text closes any result still open.
    void SetSQL(const QString& text);
    // Values for the statement's "?" markers, in order.
    void SetParameters(const QVariantList& values);

    void Open();
    void Close();
    bool Active() const { return m_active; }
    void SetActive(bool active);

    void First();
    void Next();
    bool Eof() const;
    int RecordCount() const;
    // Throws Exception when the result has no such field.
    TField FieldByName(const QString& name) const;
    const QStringList& FieldNames() const { return m_fieldNames; }

    // Told of every statement that runs, with its bound values, so that a
    // benchmark can replay exactly what the application ran. Unset normally.
    using Trace = std::function<void(const QString& sql, const QVariantList& values)>;
    static void SetTrace(Trace trace);

private:
    QSqlDatabase connection();
    void disconnect();

    QString m_connectionString;
    QString m_connectionName;
    QString m_sql;
    QVariantList m_parameters;
    // The prepared statement is kept while the text stays the same.
    std::unique_ptr<QSqlQuery> m_statement;
    QString m_preparedSql;

    bool m_active = false;
    QStringList m_fieldNames;
    std::vector<QString> m_values; // row-major snapshot of the result
    int m_row = 0;
};
