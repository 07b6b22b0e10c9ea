#pragma once
// The query component: a statement text replaced whole, values bound by
// position (never pasted into the text), and a snapshot result walked from
// first to last, read by field name without regard to case. Deliberately thin:
// the statements run on the shared connection of a data session
// (datasession.h), the program's own unless another is handed in.
#include "datasession.h"

#include <QString>
#include <QVariantList>
#include <functional>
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
    // A connection string as ConnectionStringFor writes it (ADO's
    // "Provider=…;Data Source=NAME", the DSN), or ODBC's own keys ("DSN=…",
    // or "Driver=…" with the driver's keys and no DSN); run on session, or
    // on TDataSession::Default() when none is given.
    explicit TQuery(QString connectionString, TDataSession* session = nullptr);
    TQuery(const TQuery&) = delete;
    TQuery& operator=(const TQuery&) = delete;

    const QString& ConnectionString() const { return m_connectionString; }
    TDataSession& Session() const { return *m_session; }
    static QString DataSourceOf(const QString& connectionString) { return TDataSession::SourceNameOf(connectionString); }

    const QString& SQL() const { return m_sql; }
    // Replacing the text closes any result still open.
    void SetSQL(const QString& text);
    // Values for the statement's "?" markers, in order.
    void SetParameters(const QVariantList& values);
    // Whether this query's statements may run a second time when their
    // connection broke (RetryPolicy::Repeat); WhenFoundGone until set.
    void SetRepeat(RetryPolicy::Repeat repeat) { m_repeat = repeat; }

    // Runs the statement and holds its whole result. Throws EDataError.
    void Open();
    void Close();
    bool Active() const { return m_active; }

    void First();
    void Next();
    bool Eof() const;
    int RecordCount() const;
    // The result's fields, in order.
    const QStringList& FieldNames() const { return m_result.fieldNames; }
    // Throws Exception when the result has no such field.
    TField FieldByName(const QString& name) const;

    // Told of every statement that runs, with its bound values, so that a
    // benchmark can replay exactly what the application ran. Unset normally.
    using Trace = std::function<void(const QString& sql, const QVariantList& values)>;
    static void SetTrace(Trace trace);

private:
    QString m_connectionString;
    TDataSession* m_session;
    QString m_sql;
    QVariantList m_parameters;
    RetryPolicy::Repeat m_repeat = RetryPolicy::Repeat::WhenFoundGone;

    bool m_active = false;
    TDataSession::Result m_result; // row-major snapshot
    mutable std::vector<std::pair<QString, qsizetype>> m_fieldsAsked; // name as asked -> column
    int m_row = 0;
};
