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
    m_session->Run(m_connectionString, m_sql, m_parameters, m_result, m_repeat);
    m_fieldsAsked.clear();
    m_row = 0;
    m_active = true;
}

void TQuery::Close()
{
    m_active = false;
    m_result.fieldNames.clear();
    m_result.values.clear();
    m_fieldsAsked.clear();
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
    return columns == 0 ? 0 : int(qsizetype(m_result.values.size()) / columns);
}

bool TQuery::Eof() const
{
    return !m_active || m_row >= RecordCount();
}

TField TQuery::FieldByName(const QString& name) const
{
    const QStringList& names = m_result.fieldNames;
    // A loop over the rows asks for the same few names on every row: each
    // name is matched without regard to case once per result, and found
    // again by a plain comparison.
    qsizetype column = -1;
    for (const auto& [asked, c] : m_fieldsAsked)
        if (asked == name) {
            column = c;
            break;
        }
    if (column < 0) {
        for (qsizetype c = 0; c < names.size() && column < 0; ++c)
            if (names.at(c).compare(name, Qt::CaseInsensitive) == 0)
                column = c;
        if (column < 0)
            throw Exception(QStringLiteral("Field '%1' not found").arg(name));
        m_fieldsAsked.emplace_back(name, column);
    }
    if (Eof())
        return TField(nullptr); // past the last row a field reads as empty
    return TField(&m_result.values[size_t(m_row) * size_t(names.size()) + size_t(column)]);
}
