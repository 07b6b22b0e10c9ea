#pragma once
// The words of a data failure: what the user reads first is the cause in
// plain words, then the driver's own text. Kept in one place so that every
// way a connection or a statement can fail reads the same.
#include "odbc.h"

#include <QElapsedTimer>
#include <QString>

namespace DataFailures {

// No connection could be made, or none within timeout seconds.
QString UnreachableReport(const QString& source, int timeout, bool timedOut, const QString& driverText);
// A statement did not end within timeout seconds.
QString TimeoutReport(const QString& source, int timeout, const QString& driverText);
// A write the server refused as read-only: the node is not (or not yet)
// the one that takes writes, as during a failover.
QString ReadOnlyReport(const QString& source, const QString& driverText);
// The desk stopped waiting for a server that never answered, whatever the
// server's own timeout: the driver has nothing to say, so this says it.
QString AbandonedText(int waitedSeconds);

// A wait that ran into its limit: the driver said so (HYT00/HYT01, or
// PostgreSQL's 57014 for its statement_timeout), or it took the whole time
// (SQLite's busy wait on a locked database ends with a plain error).
bool TimedOut(const Odbc::Diagnostics& diagnostics, const QElapsedTimer& clock, int limit);

// A connect the source refused for its name or password. psqlODBC reports
// every failed connect as 08001 whatever the cause, so this one decision is
// made on the words: the server's (its lc_messages is English, as the
// server's setup makes it) and the pooler's, which are never translated.
bool LoginRefused(const Odbc::Diagnostics& diagnostics);

} // namespace DataFailures
