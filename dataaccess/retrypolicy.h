#pragma once
// When what failed is run once more: the one home of that rule, for a
// single statement (TDataSession::Run) and for a whole reading
// (TDataSession::Retrying) alike.
//
//  - Only a broken connection (EDataError::Kind::ConnectionLost: a server
//    restarted or failed over, a pooler that reconnected, a backend ended)
//    is worth another run: a refusal would be refused again, and a source
//    that cannot be reached or did not answer in time has already cost the
//    person its wait.
//  - Once: a second failure is reported.
//  - Never inside a snapshot: a statement there reads the snapshot's
//    version of the tables, which a fresh connection no longer has; the
//    outermost reading runs again whole instead.
//  - Only what is marked safe to repeat (Repeat, on the query).
#include "dataerror.h"

namespace RetryPolicy {

// What a second run of a statement would do, as its caller marks it
// (TQuery::SetRepeat).
enum class Repeat {
    // Never run twice: a second run could do its work twice, since the
    // first may have been done before its connection broke (a screen's
    // event, a statement of a screen module, a password change).
    Never,
    // Run once more only when it was the first use of a connection the
    // session kept from before and found that connection gone (a server
    // restarted meanwhile): then the statement never reached a server
    // that could have run it. Every statement that is not marked otherwise.
    WhenFoundGone,
    // Run once more whenever its connection broke under it: keyed so that
    // a second run does nothing twice (a trail's append keyed by its launch).
    Keyed,
};

// Runs at most of anything: the first, and one more.
inline constexpr int kRuns = 2;

// Whether the failure is the kind that is run again: a broken connection.
bool RetriedKind(const EDataError& failure);

// Whether a statement marked repeat whose run number run (from 1) failed
// goes once more, on a fresh connection. foundGone: it was the first use
// of a connection kept from before; midSnapshot: a snapshot's transaction
// was running on that connection.
bool RunStatementAgain(const EDataError& failure, Repeat repeat, int run, bool foundGone, bool midSnapshot);

// Whether a whole reading whose run number run failed goes once more, in
// a new snapshot. insideAnother: it is part of a reading that is still
// running, which is the one to read again.
bool ReadAgain(const EDataError& failure, int run, bool insideAnother);

} // namespace RetryPolicy
