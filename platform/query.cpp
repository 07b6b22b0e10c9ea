#include "query.h"

#include "exceptions.h"

#include <QAtomicInteger>
#include <QSqlError>
#include <QSqlRecord>

namespace {
QString describe(const QSqlError& error)
{
    QString text = error.text().trimmed();
    return text.isEmpty() ? QStringLiteral("Unknown data access error") : text;
}

// A null QString would reach the driver as SQL NULL, which equals nothing;
// here an empty string and no string are the same value.
QVariant bindable(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString && value.toString().isNull())
        return QVariant(QStringLiteral(""));
    return value;
}

TQuery::Trace& trace()
{
    static TQuery::Trace current;
    return current;
}
} // namespace

void TQuery::SetTrace(Trace trace)
{
    ::trace() = std::move(trace);
}

TQuery::TQuery(QString connectionString) : m_connectionString(std::move(connectionString))
{
    static QAtomicInteger<quint64> serial;
    m_connectionName = QStringLiteral("dynform-query-%1").arg(++serial);
}

TQuery::~TQuery()
{
    disconnect();
}

QString TQuery::DataSourceOf(const QString& connectionString)
{
    for (const QString& part : connectionString.split(u';', Qt::SkipEmptyParts)) {
        const qsizetype eq = part.indexOf(u'=');
        if (eq > 0 && part.left(eq).trimmed().compare(u"Data Source", Qt::CaseInsensitive) == 0)
            return part.mid(eq + 1).trimmed();
    }
    return {};
}

QSqlDatabase TQuery::connection()
{
    if (QSqlDatabase::contains(m_connectionName)) {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isOpen())
            return db;
    }
    const QString dsn = DataSourceOf(m_connectionString);
    if (dsn.isEmpty())
        throw Exception(QStringLiteral("The connection string names no data source"));
    QSqlDatabase db = QSqlDatabase::contains(m_connectionName)
                          ? QSqlDatabase::database(m_connectionName, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QODBC"), m_connectionName);
    if (!db.isValid())
        throw Exception(QStringLiteral("The ODBC database driver is not available"));
    db.setDatabaseName(dsn);
    if (!db.open()) {
        const QString reason = describe(db.lastError());
        db = QSqlDatabase(); // let go before the connection is removed
        disconnect();        // the next Open tries afresh, e.g. once a server is back
        throw Exception(reason);
    }
    return db;
}

void TQuery::disconnect()
{
    m_statement.reset();
    m_preparedSql.clear();
    if (QSqlDatabase::contains(m_connectionName)) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

void TQuery::SetSQL(const QString& text)
{
    Close();
    m_sql = text;
    m_parameters.clear();
}

void TQuery::SetParameters(const QVariantList& values)
{
    m_parameters = values;
}

void TQuery::SetActive(bool active)
{
    if (active)
        Open();
    else
        Close();
}

void TQuery::Open()
{
    Close();
    if (!m_statement || m_preparedSql != m_sql) {
        m_statement = std::make_unique<QSqlQuery>(connection());
        m_statement->setForwardOnly(true);
        m_preparedSql.clear();
        if (!m_statement->prepare(m_sql)) {
            const QString reason = describe(m_statement->lastError());
            // The driver prepares on the server, so this is where a server
            // that went away since the last statement shows first: without
            // a fresh connection every later Open would fail the same way.
            disconnect();
            throw Exception(reason);
        }
        m_preparedSql = m_sql;
    }
    QSqlQuery& q = *m_statement;
    if (trace())
        trace()(m_sql, m_parameters);
    for (int i = 0; i < m_parameters.size(); ++i)
        q.bindValue(i, bindable(m_parameters.at(i)));
    if (!q.exec()) {
        const QString reason = describe(q.lastError());
        // A failed statement may have lost its connection (server gone):
        // start from scratch next time.
        disconnect();
        throw Exception(reason);
    }
    const QSqlRecord record = q.record();
    m_fieldNames.clear();
    for (int i = 0; i < record.count(); ++i)
        m_fieldNames << record.fieldName(i);
    const int columns = record.count();
    while (q.next())
        for (int c = 0; c < columns; ++c)
            m_values.push_back(q.value(c).toString());
    if (q.lastError().isValid()) {
        const QString reason = describe(q.lastError());
        m_values.clear();
        disconnect();
        throw Exception(reason);
    }
    q.finish();
    m_row = 0;
    m_active = true;
}

void TQuery::Close()
{
    m_active = false;
    m_fieldNames.clear();
    m_values.clear();
    m_row = 0;
}

void TQuery::First()
{
    m_row = 0;
}

void TQuery::Next()
{
    if (!Eof())
        ++m_row;
}

int TQuery::RecordCount() const
{
    return m_fieldNames.isEmpty() ? 0 : static_cast<int>(m_values.size()) / m_fieldNames.size();
}

bool TQuery::Eof() const
{
    return !m_active || m_row >= RecordCount();
}

TField TQuery::FieldByName(const QString& name) const
{
    for (int c = 0; c < m_fieldNames.size(); ++c)
        if (m_fieldNames.at(c).compare(name, Qt::CaseInsensitive) == 0) {
            if (Eof())
                return TField(nullptr); // past the last row a field reads as empty
            return TField(&m_values[static_cast<size_t>(m_row) * m_fieldNames.size() + c]);
        }
    throw Exception(QStringLiteral("Field '%1' not found").arg(name));
}
