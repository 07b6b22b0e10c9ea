/*
 * Runs a statement through the data session and walks the result with a cursor. Open() fills
 * m_result, whose values lie row after row in one flat array; Next() moves m_row, and
 * FieldByName() turns row and column into an index.
 */
#include "query.h"

namespace {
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

TQuery::TQuery(QString connectionString, TDataSession* session)
    : m_connectionString(std::move(connectionString)), m_session(session ? session : &TDataSession::Default())
{
}

void TQuery::SetSQL(const QString& text)
{
    Close();
    m_sql = text;
    // The old values go with the old text, so SetParameters() must follow SetSQL().
    m_parameters.clear();
}

void TQuery::SetParameters(const QVariantList& values)
{
    m_parameters = values;
}

void TQuery::Open()
{
    Close();
    if (trace())
        trace()(m_sql, m_parameters);
    m_session->Run(m_connectionString, m_sql, m_parameters, m_result);
    m_row = 0;
    // Set last: if Run() throws, the query stays closed.
    m_active = true;
}

void TQuery::Close()
{
    m_active = false;
    m_result.fieldNames.clear();
    m_result.values.clear();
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
    const qsizetype columns = m_result.fieldNames.size();
    // 12 values over 3 columns make 4 rows.
    return columns == 0 ? 0 : int(qsizetype(m_result.values.size()) / columns);
}

bool TQuery::Eof() const
{
    return !m_active || m_row >= RecordCount();
}

TField TQuery::FieldByName(const QString& name) const
{
    const QStringList& names = m_result.fieldNames;
    for (qsizetype c = 0; c < names.size(); ++c)
        if (names.at(c).compare(name, Qt::CaseInsensitive) == 0) {
            if (Eof())
                return TField(nullptr); // past the last row a field reads as empty
            // With 3 columns, row 2, column 1 is index 7. The field points into m_result, so read
            // it before Close() or another Open().
            return TField(&m_result.values[size_t(m_row) * size_t(names.size()) + size_t(c)]);
        }
    throw Exception(QStringLiteral("Field '%1' not found").arg(name));
}
