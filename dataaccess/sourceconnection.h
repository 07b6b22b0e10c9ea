#pragma once
// One connection of a data session, whose ODBC calls run on a thread of its
// own while the thread that asked waits for them with a deadline kept here,
// whatever the server does: psqlODBC turns the query timeout into the
// server's own statement_timeout, which a stopped or stuck backend never
// counts. A call still running at its deadline leaves the connection given
// up: its thread frees it once the call returns, and nothing waits for that,
// neither the window nor the program's exit.
#include "datasession.h"

#include <memory>
#include <thread>

class TDataSession::Connection {
public:
    // What a deadline allows beyond the timeout the driver was given: the
    // driver's own answer to a timeout comes well within it.
    static constexpr std::chrono::seconds kGrace{2};

    // Connects within the login timeout and the grace, as login's person
    // when it names one. Throws EDataError.
    Connection(std::shared_ptr<Odbc::Handle> env, const QString& odbcString, const QString& source,
               const Settings& settings, const Login& login);
    // Closes the connection on its thread, waiting a moment at most.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement and reads its rows; within a snapshot its
    // transaction begins first. Throws EDataError: TimedOut when the deadline
    // passed, and the connection is then given up.
    void Run(const QString& sql, const QVariantList& values, Result& result, bool snapshot);
    // Ends a snapshot's transaction; false when the connection is not to be
    // trusted any more.
    bool EndSnapshot();
    // A snapshot's transaction is running on it.
    bool InSnapshot() const;
    // The last failure left the connection gone, by the driver's own word.
    bool Lost() const { return m_lost; }

    Clock::time_point lastUse = Clock::now();
    bool HoldsFiles = false; // let go as soon as the program waits for the user
    Engine EngineName = Engine::Other;

private:
    struct Worker;
    // Runs job on the connection's thread and waits until it returns or the
    // deadline passes (then gives the connection up and throws report).
    void call(std::function<void()> job, int timeout, const QString& what, const std::function<EDataError()>& late);
    void giveUp();
    void close();

    QString m_source;
    int m_statementTimeout = 0;
    std::shared_ptr<Worker> m_worker;
    std::thread m_thread;
    bool m_lost = false;
};
