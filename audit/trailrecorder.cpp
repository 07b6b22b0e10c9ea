#include "trailrecorder.h"

QString StartOutcomeName(StartOutcome outcome)
{
    switch (outcome) {
    case StartOutcome::Started: return QStringLiteral("started");
    case StartOutcome::Refused: return QStringLiteral("refused");
    case StartOutcome::NotFound: return QStringLiteral("not_found");
    }
    return {};
}

bool TrailRecorder::RecordStart(const QString& funcId, StartOutcome outcome)
{
    return !m_signedOut && recordStart(funcId, outcome);
}

bool TrailRecorder::RecordScreenEvent(const QString& funcId, const QString& detail)
{
    return !m_signedOut && recordScreenEvent(funcId, detail.left(kMaxEventDetail));
}

std::optional<TrailRecorder::CheckedStart> TrailRecorder::CheckRightRecordingStart(const QString& checkedStartSql,
                                                                                  const QVariantList& rightValues,
                                                                                  const QString& funcId,
                                                                                  bool screenFound)
{
    if (m_signedOut)
        return std::nullopt;
    QVariantList values{funcId, StartOutcomeName(screenFound ? StartOutcome::Started : StartOutcome::NotFound)};
    values += rightValues;
    return checkRightRecordingStart(checkedStartSql, values);
}

bool TrailRecorder::SignOut()
{
    if (m_signedOut)
        return false;
    m_signedOut = true;
    return recordSignOut();
}

QStringList TrailRecorder::UsualFunctions(int days, int limit)
{
    return m_signedOut ? QStringList() : usualFunctions(days, limit);
}
