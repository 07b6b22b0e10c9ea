#include "trailrecorder.h"

#include "dataerror.h"
#include "desktrail.h"
#include "exceptions.h"
#include "query.h"

#include <QHash>
#include <sodium.h>
#include <algorithm>

namespace {

constexpr char16_t kStartSql[] =
    u"select dynform_auth.record_start(?, cast(? as bigint), ?, ?, ?) as answer";
// The right's first row beside the start it decides: the outcome and the
// signature sent for each case, the server picking the one that holds. Both
// are signed under one seq, which the statement spends either way, so the
// other can never be sent.
constexpr char16_t kCheckedStartSql[] =
    u"select r.permission, coalesce(r.present, 0) as present, dynform_auth.record_start(?, cast(? as bigint), ?, "
    u"case when r.present is null then 'refused' else ? end, case when r.present is null then ? else ? end) as answer "
    u"from (select 1) as one left join lateral (select q.permission, 1 as present from (%1) as q limit 1) as r on true";
constexpr char16_t kScreenEventSql[] =
    u"select dynform_auth.record_screen_event(?, cast(? as bigint), ?, ?, ?) as answer";
constexpr char16_t kSignOutSql[] = u"select dynform_auth.signout(?, cast(? as bigint), ?) as answer";
constexpr char16_t kUsualSql[] =
    u"select function_id from dynform_auth.usual_functions(?, cast(? as bigint), ?, cast(? as integer), "
    u"cast(? as integer))";
constexpr int kTokenBytes = 32;
constexpr int kHandleBytes = 16;

const QString kSignOut = QStringLiteral("signout");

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

TrailRecorder::TrailRecorder(QString user, const QString& token, TDataSession& data, QString connectionString)
    : m_user(std::move(user)), m_token(token.toLatin1()), m_data(data), m_connectionString(std::move(connectionString))
{
    if (QByteArray::fromHex(m_token).size() == kTokenBytes)
        m_handle = QString::fromLatin1(m_token.left(2 * kHandleBytes));
}

TrailRecorder::~TrailRecorder()
{
    SignOut();
    sodium_memzero(m_token.data(), size_t(m_token.size()));
}

QByteArray TrailRecorder::Signature(const QString& token, qint64 seq, const QString& message)
{
    const QByteArray bytes = QByteArray::fromHex(token.toLatin1());
    if (bytes.size() != kTokenBytes || sodium_init() < 0)
        return {};
    unsigned char key[crypto_hash_sha256_BYTES];
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_hash_sha256(key, reinterpret_cast<const unsigned char*>(bytes.constData()) + kHandleBytes,
                       size_t(kTokenBytes - kHandleBytes));
    const QByteArray text = QByteArray::number(seq) + ',' + message.toUtf8();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key, sizeof key);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.constData()), size_t(text.size()));
    crypto_auth_hmacsha256_final(&state, mac);
    sodium_memzero(key, sizeof key);
    return QByteArray(reinterpret_cast<const char*>(mac), sizeof mac).toHex();
}

bool TrailRecorder::RecordStart(const QString& funcId, StartOutcome outcome)
{
    if (m_signedOut)
        return false;
    if (!OnServer())
        return DeskTrail::Append({{}, m_user, kindOf(outcome), funcId});
    const qint64 seq = ++m_seq;
    const QString name = StartOutcomeName(outcome);
    try {
        TQuery query(m_connectionString, &m_data);
        query.SetSQL(QString::fromUtf16(kStartSql));
        query.SetParameters({m_handle, QString::number(seq), funcId, name,
                             QString::fromLatin1(Signature(QString::fromLatin1(m_token), seq, funcId + u',' + name))});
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
    const qint64 seq = ++m_seq;
    const QString message = AuditKind::ScreenEvent + u',' + funcId + u',' + kept;
    try {
        TQuery query(m_connectionString, &m_data);
        query.SetSQL(QString::fromUtf16(kScreenEventSql));
        query.SetParameters({m_handle, QString::number(seq), funcId, kept,
                             QString::fromLatin1(Signature(QString::fromLatin1(m_token), seq, message))});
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
    const qint64 seq = ++m_seq;
    const QString token = QString::fromLatin1(m_token);
    const QString ifFound = StartOutcomeName(screenFound ? StartOutcome::Started : StartOutcome::NotFound);
    const QString ifRefused = StartOutcomeName(StartOutcome::Refused);
    QVariantList values{m_handle,
                        QString::number(seq),
                        funcId,
                        ifFound,
                        QString::fromLatin1(Signature(token, seq, funcId + u',' + ifRefused)),
                        QString::fromLatin1(Signature(token, seq, funcId + u',' + ifFound))};
    values += rightValues;
    try {
        TQuery query(m_connectionString, &m_data);
        query.SetSQL(QString::fromUtf16(kCheckedStartSql).arg(rightSql));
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
        // The caller tells a server with no trail from a failure.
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
    const qint64 seq = ++m_seq;
    try {
        TQuery query(m_connectionString, &m_data);
        query.SetSQL(QString::fromUtf16(kSignOutSql));
        query.SetParameters({m_handle, QString::number(seq),
                             QString::fromLatin1(Signature(QString::fromLatin1(m_token), seq, kSignOut))});
        query.Open();
        return query.FieldByName(QStringLiteral("answer")).AsString() == u"recorded";
    } catch (const Exception&) {
        // The server ends the session at its time limit all the same.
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
    const qint64 seq = ++m_seq;
    try {
        TQuery query(m_connectionString, &m_data);
        query.SetSQL(QString::fromUtf16(kUsualSql));
        query.SetParameters({m_handle, QString::number(seq),
                             QString::fromLatin1(Signature(QString::fromLatin1(m_token), seq, QStringLiteral("usual"))),
                             QString::number(days), QString::number(limit)});
        query.Open();
        for (query.First(); !query.Eof(); query.Next())
            usual << query.FieldByName(QStringLiteral("function_id")).AsString();
    } catch (const Exception&) {
        // The dialog lists the menu in its own order, with no usual functions first.
    }
    return usual;
}
