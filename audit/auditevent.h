#pragma once
// One event of the audit trail, as the desk's own file and the server's
// table both hold it, and the kinds there are. The server keeps its own list
// (postgres/audit.sql, dynform_audit.kinds()); the two are held equal by a test.
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace AuditKind {
inline const QString SignInGranted = QStringLiteral("signin_granted");
inline const QString SignInRefused = QStringLiteral("signin_refused");
inline const QString SignInHeld = QStringLiteral("signin_held");
inline const QString SignInDisabled = QStringLiteral("signin_disabled");
inline const QString SignInExpired = QStringLiteral("signin_expired");
inline const QString SignedOut = QStringLiteral("signed_out");
inline const QString PasswordChanged = QStringLiteral("password_changed");
inline const QString PasswordChangeRefused = QStringLiteral("password_change_refused");
inline const QString PasswordSet = QStringLiteral("password_set");
inline const QString PasswordRemoved = QStringLiteral("password_removed");
inline const QString PasswordUnlocked = QStringLiteral("password_unlocked");
inline const QString FunctionStarted = QStringLiteral("function_started");
inline const QString StartRefused = QStringLiteral("start_refused");
inline const QString ScreenNotFound = QStringLiteral("screen_not_found");
inline const QString TrailPruned = QStringLiteral("trail_pruned");
// An event a screen records of its own work (a row saved, a report printed).
inline const QString ScreenEvent = QStringLiteral("screen_event");

inline const QStringList& All()
{
    static const QStringList kinds{SignInGranted,   SignInRefused,  SignInHeld,         SignInDisabled,
                                   SignInExpired,   SignedOut,      PasswordChanged,    PasswordChangeRefused,
                                   PasswordSet,     PasswordRemoved, PasswordUnlocked,  FunctionStarted,
                                   StartRefused,    ScreenNotFound, TrailPruned,        ScreenEvent};
    return kinds;
}
} // namespace AuditKind

// What a launch came to, as the trail records it.
enum class StartOutcome { Started, Refused, NotFound };

struct AuditEvent {
    QDateTime at;           // when; now, when appended without one
    QString user;           // as typed (upper case)
    QString kind;           // one of AuditKind
    QString functionId;     // for the starts
    QString clientAddr;     // the server's view of the session (server only)
    QString applicationName; // as the client named itself (server only)
    QString by;             // administrative events: who did it
    QString detail;         // a screen's own events: what the screen said happened
};

// The longest detail a screen's event keeps; the rest is cut off, so that
// no screen can make one event of the trail arbitrarily large.
constexpr int kMaxEventDetail = 200;
