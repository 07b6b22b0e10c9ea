#pragma once
// The words of a data failure: what the user reads first is the cause in
// plain words, then the driver's own text. Kept in one place so that every
// way a connection or a statement can fail reads the same.
#include "dataerror.h"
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
// made on the words, which are English only where their writer writes
// English: the server's follow its lc_messages (the test clusters' locale
// is C; setup.sh leaves a server's own), libpq's the desk's locale (libpq
// has a Chinese translation), and the pooler's are never translated. A
// refusal in other words reads as a connect that failed (Unreachable).
bool LoginRefused(const Odbc::Diagnostics& diagnostics);

// The one place a failure's kind is decided, from the driver's diagnostics
// as they were read. A connect that failed: LoginRefused, TimedOut (took its
// whole time, or the driver said so) or Unreachable.
EDataError ConnectFailure(const QString& source, int timeout, const Odbc::Diagnostics& diagnostics,
                          const QElapsedTimer& clock);
// A call the desk stopped waiting for at its deadline (timeout seconds and
// the grace): TimedOut, in the words of a connect or of a statement, with
// the timeout's SQLSTATE, HYT00. The driver has nothing to say.
EDataError AbandonedConnect(const QString& source, int timeout);
EDataError AbandonedStatement(const QString& source, int timeout);
// A statement that failed: TimedOut (clock given and the wait ran into its
// limit), ConnectionLost (a connection state, a node that takes no writes,
// or a connection the driver itself knows to be dead), or Refused.
EDataError StatementFailure(const QString& source, int timeout, const Odbc::Diagnostics& diagnostics,
                            const QElapsedTimer* clock, bool connectionDead);

} // namespace DataFailures
