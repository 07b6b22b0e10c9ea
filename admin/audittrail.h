#pragma once
// The trail as an auditor reads it: the server's (dynform_audit.events,
// through an auditor's own data source, whose role holds dynform_auditors)
// or, with the embedded source, this desk account's own file. Filters,
// pruning, and the starts per user and function that the access review
// counts. Failures throw Exception.
#include "auditevent.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

struct AuditFilter {
    QString user;          // as the sign-in writes it (upper case); "" for every user
    QDateTime since, until; // [since, until); invalid: open
    QStringList kinds;     // any of these; empty for every kind
    bool Matches(const AuditEvent& event) const;
};

// Where the trail is: an auditor's connection to a server, or "" for the
// desk's own file.
QList<AuditEvent> ReadTrail(const QString& auditorConnection, const AuditFilter& filter);
// Every event before `before` goes; yields how many. The server's only: the
// desk's file is never rewritten.
qint64 PruneTrail(const QString& auditorConnection, const QDateTime& before);

// A user's starts of a function: the last, and how many since a time.
struct StartUsage {
    QDateTime last;
    int recent = 0;
};
// Keyed by user and function (UsageKey).
using StartsByRight = QHash<QString, StartUsage>;
QString UsageKey(const QString& user, const QString& funcId);
StartsByRight ReadStarts(const QString& auditorConnection, const QDateTime& recentSince);

// A time given on the command line: an ISO date (local midnight), an ISO
// date and time (local unless it names its offset), or "N days ago" as Nd.
// Throws Exception saying what is accepted.
QDateTime ParseAuditTime(const QString& text, const QDateTime& now = QDateTime::currentDateTime());
// A time as printed: local time with its offset from UTC.
QString AuditTimeText(const QDateTime& at);

QJsonObject AuditJson(const QList<AuditEvent>& events);
// One line per event, newest last, every text from the trail made printable.
QString AuditText(const QList<AuditEvent>& events);
