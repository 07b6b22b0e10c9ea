#pragma once
// How the window waits for its data source: the window keeps painting (an
// event loop that takes no input from the person), a wait past half a
// second shows a busy cursor, and one past a second and a half a modal
// progress dialog that says what is being read. The person cannot click
// into a form that is half built; nothing is done twice.
#include "datawait.h"

class TWaitFeedback : public TWaitIndicator {
public:
    // A call that returns this soon is waited for without running any event:
    // nothing unseen happens in the middle of a statement that quick.
    static constexpr std::chrono::milliseconds kQuietWait{100};
    static constexpr std::chrono::milliseconds kBusyCursorAfter{500};
    static constexpr std::chrono::milliseconds kProgressAfter{1500};

    // Serves the thread of the application object only.
    bool Wait(TPendingCall& call, std::chrono::steady_clock::time_point deadline, const QString& what) override;

private:
    bool m_waiting = false;
};
