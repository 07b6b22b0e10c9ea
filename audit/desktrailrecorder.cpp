// The trail of a desk on the embedded source: its own file (desktrail.h).
#include "desktrail.h"
#include "trailrecorder.h"

#include <QHash>
#include <algorithm>

namespace {

QString kindOf(StartOutcome outcome)
{
    switch (outcome) {
    case StartOutcome::Started: return AuditKind::FunctionStarted;
    case StartOutcome::Refused: return AuditKind::StartRefused;
    case StartOutcome::NotFound: return AuditKind::ScreenNotFound;
    }
    return {};
}

class DeskRecorder final : public TrailRecorder {
public:
    explicit DeskRecorder(QString user) : TrailRecorder(std::move(user)) {}
    ~DeskRecorder() override { SignOut(); }
    bool TakesChecks() const override { return false; }

private:
    bool recordStart(const QString& funcId, StartOutcome outcome) override
    {
        return DeskTrail::Append({{}, User(), kindOf(outcome), funcId});
    }

    bool recordScreenEvent(const QString& funcId, const QString& detail) override
    {
        AuditEvent event{{}, User(), AuditKind::ScreenEvent, funcId};
        event.detail = detail;
        return DeskTrail::Append(event);
    }

    // The desk's file takes no statement: the caller checks the right and
    // records the start once it knows the outcome.
    std::optional<CheckedStart> checkRightRecordingStart(const QString&, const QVariantList&) override
    {
        return std::nullopt;
    }

    bool recordSignOut() override { return DeskTrail::Append({{}, User(), AuditKind::SignedOut}); }

    QStringList usualFunctions(int days, int limit) override
    {
        const QDateTime since = QDateTime::currentDateTime().addDays(-days);
        QHash<QString, std::pair<int, QDateTime>> starts; // function -> count, last
        for (const AuditEvent& event : DeskTrail::Read())
            if (event.user == User() && event.kind == AuditKind::FunctionStarted && event.at >= since) {
                auto& [count, last] = starts[event.functionId];
                ++count;
                last = std::max(last, event.at);
            }
        QStringList usual = starts.keys();
        // As the server orders them: most starts, then the latest, then the name.
        std::sort(usual.begin(), usual.end(), [&](const QString& a, const QString& b) {
            const auto& [countA, lastA] = starts[a];
            const auto& [countB, lastB] = starts[b];
            return countA != countB ? countA > countB : lastA != lastB ? lastA > lastB : a < b;
        });
        return usual.mid(0, limit);
    }
};

} // namespace

std::unique_ptr<TrailRecorder> DeskTrailRecorder(QString user)
{
    return std::make_unique<DeskRecorder>(std::move(user));
}
