#pragma once
// How a program waits for its data source. A statement's ODBC calls run on
// a thread of their connection; the thread that asked waits for them with a
// deadline. Without an indicator it simply blocks until the answer or the
// deadline (the administration tool, the load tester). A program with a
// window registers one (TDataSession::SetWaitIndicator) that keeps the
// window painting and shows that it is working; this layer knows no widgets.
#include <QString>
#include <chrono>
#include <functional>

// A call that is running on a connection's thread.
class TPendingCall {
public:
    virtual ~TPendingCall() = default;
    // The call has returned (with a result or a failure).
    virtual bool Finished() const = 0;
    // Blocks until it has returned or for this long at most; yields Finished().
    virtual bool WaitFor(std::chrono::milliseconds longest) = 0;
    // wake runs once, on the connection's thread, when the call returns; at
    // once when it already has. An empty function takes it back: after that
    // returns, wake is never run again.
    virtual void OnFinished(std::function<void()> wake) = 0;
};

class TWaitIndicator {
public:
    virtual ~TWaitIndicator() = default;
    // Waits until call has finished or the deadline has passed, telling the
    // person what is being done (what) if that takes a while. Returns false,
    // without waiting, on a thread it does not serve; the session then
    // waits on its own.
    virtual bool Wait(TPendingCall& call, std::chrono::steady_clock::time_point deadline, const QString& what) = 0;
};
