/*
 * Works out how long failed sign-ins hold a name and turns its standing into text and back; Failed
 * returns a changed copy that the caller must store, and Format drops initial and setAt.
 */
#include "signinholds.h"

#include <QStringList>
#include <algorithm>

namespace SignInHolds {

qint64 HoldSeconds(int failures)
{
    if (failures < kFirstHeldFailure)
        return 0;
    // The cap of 20 keeps the shift within 64 bits, as a count near 100 would overflow it. The
    // 12th failure gives 30 << 7 = 3840, cut to 3600.
    const int doublings = std::min(failures - kFirstHeldFailure, 20);
    return std::min(kFirstHoldSeconds << doublings, kLongestHoldSeconds);
}

Standing Failed(Standing standing, const QDateTime& now)
{
    standing.failures = std::min(standing.failures + 1, kDisablingFailures);
    standing.disabled = standing.failures >= kDisablingFailures;
    // A disabled name gets no heldUntil, so HeldAt is false for it and disabled must be tested
    // separately.
    const qint64 hold = standing.disabled ? 0 : HoldSeconds(standing.failures);
    standing.heldUntil = hold > 0 ? now.addSecs(hold) : QDateTime();
    standing.lastSeen = now;
    return standing;
}

QString Format(const Standing& standing)
{
    auto seconds = [](const QDateTime& t) { return t.isValid() ? t.toSecsSinceEpoch() : 0; };
    return QStringLiteral("%1 %2 %3 %4")
        .arg(standing.failures)
        .arg(seconds(standing.heldUntil))
        .arg(standing.disabled ? 1 : 0)
        .arg(seconds(standing.lastSeen));
}

Standing Parse(const QString& value, const QDateTime& now)
{
    const QStringList parts = value.split(u' ');
    bool ok[4] = {false, false, false, false};
    Standing standing;
    if (parts.size() == 4) {
        standing.failures = parts[0].toInt(&ok[0]);
        const qint64 held = parts[1].toLongLong(&ok[1]);
        const int disabled = parts[2].toInt(&ok[2]);
        const qint64 seen = parts[3].toLongLong(&ok[3]);
        ok[2] = ok[2] && (disabled == 0 || disabled == 1);
        standing.heldUntil = held > 0 ? QDateTime::fromSecsSinceEpoch(held) : QDateTime();
        standing.disabled = disabled == 1;
        standing.lastSeen = QDateTime::fromSecsSinceEpoch(seen);
    }
    // Without exactly four parts every ok stays false, so the value ends in the hour's hold, as
    // does a count of 101.
    if (std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }) && standing.failures >= 0 &&
        standing.failures <= kDisablingFailures)
        return standing;
    return Standing{kFirstHeldFailure, now.addSecs(kLongestHoldSeconds), false, now};
}

} // namespace SignInHolds
