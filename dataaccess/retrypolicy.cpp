/*
 * Decides from the kind of failure, the run number and the caller's flags whether a second run
 * follows.
 */
#include "retrypolicy.h"

namespace RetryPolicy {

bool RetriedKind(const EDataError& failure)
{
    return failure.What() == EDataError::Kind::ConnectionLost;
}

bool RunStatementAgain(const EDataError& failure, Repeat repeat, int run, bool foundGone, bool midSnapshot)
{
    // Runs count from 1 and kRuns is 2: a failure of run 1 passes this test, one of run 2 is
    // final.
    if (run >= kRuns || midSnapshot || !RetriedKind(failure))
        return false;
    switch (repeat) {
    case Repeat::Never:
        return false;
    case Repeat::WhenFoundGone:
        return foundGone;
    case Repeat::Keyed:
        return true;
    }
    return false;
}

bool ReadAgain(const EDataError& failure, int run, bool insideAnother)
{
    return run < kRuns && !insideAnother && RetriedKind(failure);
}

} // namespace RetryPolicy
