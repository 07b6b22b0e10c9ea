#include "trailrecorder.h"

#include "dataerror.h"
#include "desktrail.h"
#include "exceptions.h"
#include "query.h"

#include <QHash>
#include <QUuid>
#include <algorithm>

namespace {

constexpr char16_t kStartSql[] = u"select dynform_auth.record_start(cast(? as uuid), ?, ?) as answer";
// The right's first row beside the start it decides: the server records the
// outcome that holds, refused when there is no row.
constexpr char16_t kCheckedStartSql[] =
    u"select r.permission, coalesce(r.present, 0) as present, dynform_auth.record_start(cast(? as uuid), ?, "
    u"case when r.present is null then 'refused' else ? end) as answer "
    u"from (select 1) as one left join lateral (select q.permission, 1 as present from (%1) as q limit 1) as r on true";
constexpr char16_t kScreenEventSql[] = u"select dynform_auth.record_screen_event(?, ?) as answer";
constexpr char16_t kSignOutSql[] = u"select dynform_auth.signout() as answer";
constexpr char16_t kUsualSql[] =
    u"select function_id from dynform_auth.usual_functions(cast(? as integer), cast(? as integer))";

// A launch's own identifier: sent again with the same start, it is recorded once.
QString launchId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString kindOf(StartOutcome outcome)
{
    switch (outcome) {
    case StartOutcome::Started: return AuditKind::FunctionStarted;
    case StartOutcome::Refused: return AuditKind::StartRefused;
    case StartOutcome::NotFound: return AuditKind::ScreenNotFound;
    }
    return {};
}

} // namespace

QString StartOutcomeName(StartOutcome outcome)
{
    switch (outcome) {
    case StartOutcome::Started: return QStringLiteral("started");
    case StartOutcome::Refused: return QStringLiteral("refused");
    case StartOutcome::NotFound: return QStringLiteral("not_found");
    }
    return {};
}

TrailRecorder::TrailRecorder(QString user, bool onServer, TDataSession& data, QString connectionString)
    : m_user(std::move(user)), m_onServer(onServer), m_data(data), m_connectionString(std::move(connectionString))
{
}

TrailRecorder::~TrailRecorder()
{
    SignOut();
}

bool TrailRecorder::RecordStart(const QString& funcId, StartOutcome outcome)
{
    if (m_signedOut)
        return false;
    if (!OnServer())
        return DeskTrail::Append({{}, m_user, kindOf(outcome), funcId});
    try {
        TQuery query(m_connectionString, &m_data);
        query.SetSQL(QString::fromUtf16(kStartSql));
        query.SetParameters({launchId(), funcId, StartOutcomeName(outcome)});
        query.Open();
        return query.FieldByName(QStringLiteral("answer")).AsString() == u"recorded";
    } catch (const Exception&) {
        // The launch goes on whether its event was recorded or not; the caller
        // is told by the result.
        return false;
    }
}

bool TrailRecorder::RecordScreenEvent(const QString& funcId, const QString& detail)
{
    if (m_signedOut)
        return false;
    const QString kept = detail.left(kMaxEventDetail);
    if (!OnServer()) {
        AuditEvent event{{}, m_user, AuditKind::ScreenEvent, funcId};
        event.detail = kept;
        return DeskTrail::Append(event);
    }
    try {
        TQuery query(m_connectionString, &m_data);
        // A second run could record the event twice.
        query.SetRepeat(RetryPolicy::Repeat::Never);
        query.SetSQL(QString::fromUtf16(kScreenEventSql));
        query.SetParameters({funcId, kept});
        query.Open();
        return query.FieldByName(QStringLiteral("answer")).AsString() == u"recorded";
    } catch (const Exception&) {
        // The screen goes on whether its event was recorded or not.
        return false;
    }
}

std::optional<TrailRecorder::CheckedStart> TrailRecorder::CheckRightRecordingStart(const QString& rightSql,
                                                                                  const QVariantList& rightValues,
                                                                                  const QString& funcId,
                                                                                  bool screenFound)
{
    if (m_signedOut || !OnServer())
        return std::nullopt;
    const QString ifFound = StartOutcomeName(screenFound ? StartOutcome::Started : StartOutcome::NotFound);
    QVariantList values{launchId(), funcId, ifFound};
    values += rightValues;
    const QString sql = QString::fromUtf16(kCheckedStartSql).arg(rightSql);
    try {
        TQuery query(m_connectionString, &m_data);
        // Lost with its connection, the start may or may not have been
        // recorded: the same launch once more on a fresh connection is
        // recorded once either way.
        query.SetRepeat(RetryPolicy::Repeat::Keyed);
        query.SetSQL(sql);
        query.SetParameters(values);
        query.Open();
        query.First();
        CheckedStart checked;
        checked.found = query.FieldByName(QStringLiteral("present")).AsString() == u"1";
        if (checked.found)
            checked.permission = query.FieldByName(QStringLiteral("permission")).AsString();
        checked.recorded = query.FieldByName(QStringLiteral("answer")).AsString() == u"recorded";
        return checked;
    } catch (const EDataError&) {
        // The caller tells the failures apart (a server with no trail from
        // a failure).
        throw;
    } catch (const Exception&) {
        return std::nullopt;
    }
}

bool TrailRecorder::SignOut()
{
    if (m_signedOut)
        return false;
    m_signedOut = true;
    if (!OnServer())
        return DeskTrail::Append({{}, m_user, AuditKind::SignedOut});
    try {
        TQuery query(m_connectionString, &m_data);
        query.SetSQL(QString::fromUtf16(kSignOutSql));
        query.Open();
        return query.FieldByName(QStringLiteral("answer")).AsString() == u"recorded";
    } catch (const Exception&) {
        // The server records the sign-in; a sign-out it misses leaves the
        // person's sessions no more open than they were.
        return false;
    }
}

QStringList TrailRecorder::UsualFunctions(int days, int limit)
{
    QStringList usual;
    if (m_signedOut)
        return usual;
    if (!OnServer()) {
        const QDateTime since = QDateTime::currentDateTime().addDays(-days);
        QHash<QString, std::pair<int, QDateTime>> starts; // function -> count, last
        for (const AuditEvent& event : DeskTrail::Read())
            if (event.user == m_user && event.kind == AuditKind::FunctionStarted && event.at >= since) {
                auto& [count, last] = starts[event.functionId];
                ++count;
                last = std::max(last, event.at);
            }
        usual = starts.keys();
        // As the server orders them: most starts, then the latest, then the name.
        std::sort(usual.begin(), usual.end(), [&](const QString& a, const QString& b) {
            const auto& [countA, lastA] = starts[a];
            const auto& [countB, lastB] = starts[b];
            return countA != countB ? countA > countB : lastA != lastB ? lastA > lastB : a < b;
        });
        return usual.mid(0, limit);
    }
    try {
        TQuery query(m_connectionString, &m_data);
        query.SetSQL(QString::fromUtf16(kUsualSql));
        query.SetParameters({QString::number(days), QString::number(limit)});
        query.Open();
        for (query.First(); !query.Eof(); query.Next())
            usual << query.FieldByName(QStringLiteral("function_id")).AsString();
    } catch (const Exception&) {
        // The dialog lists the menu in its own order, with no usual functions first.
    }
    return usual;
}
