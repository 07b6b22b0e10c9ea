#pragma once
// How failed sign-ins hold a name, for the store that keeps its counts on the
// desk (the settings file, [failures]); a server keeps the same rules itself
// in its module (postgres/guard/dynform_guard.c: HOLD_FROM, DISABLE_AT,
// FIRST_HOLD_MS, held equal to these by test_numbers), so that no client
// can skip them. Per name, known or unknown alike:
//   - failures in a row are counted; a success clears them;
//   - from the 5th, the name is held: 30 s, doubling with each further
//     failure up to an hour; a held name is refused without a comparison;
//   - at the 100th, the name is disabled until an administrator unlocks it.
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace SignInHolds {

constexpr int kFirstHeldFailure = 5;
constexpr int kDisablingFailures = 100;
constexpr qint64 kFirstHoldSeconds = 30;
constexpr qint64 kLongestHoldSeconds = 3600;
// Names whose counts the settings file keeps; beyond, the oldest that are
// neither held nor disabled go.
constexpr int kMaxNames = 200;

// Where one name stands.
struct Standing {
    int failures = 0;
    QDateTime heldUntil; // invalid: not held
    bool disabled = false;
    QDateTime lastSeen;
    // Of the password, where the store knows it: set by an administrator, to
    // be changed at first use; and when it was set.
    bool initial = false;
    QDateTime setAt;

    bool HeldAt(const QDateTime& now) const { return heldUntil.isValid() && heldUntil > now; }
};

// The wait after the failures-th failure in a row; 0 when none.
qint64 HoldSeconds(int failures);
// After one more failure at now.
Standing Failed(Standing standing, const QDateTime& now);

// As the settings file keeps it: "failures heldUntil disabled lastSeen",
// times in seconds since 1970 (0: none). A value that is not this reads as
// a name held an hour from now, so hand-made damage does not free a name.
QString Format(const Standing& standing);
Standing Parse(const QString& value, const QDateTime& now);

} // namespace SignInHolds
