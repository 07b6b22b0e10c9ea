#pragma once
// The failover part of a load-test run: kills the primary at a set time
// (a command the run script gives), and keeps what the desks saw around it:
// failed actions after the kill, when sign-ins worked again, and whether
// every desk that saw an action fail had a later one work.
#include <QString>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

class FailoverWatch {
public:
    // No command: the run has no failover, and every call does nothing.
    FailoverWatch(QString killCommand, double killAt) : m_command(std::move(killCommand)), m_killAt(killAt) {}
    ~FailoverWatch() { Stop(); }
    bool Active() const { return !m_command.isEmpty(); }

    // Runs the command killAt seconds after start, in a thread of its own.
    void Start();
    void Stop();

    // What a desk's action did; at: seconds since the run began (a sign-in
    // counts from when it started; ended: when it came back, which is when
    // sign-ins work again if it is the first to succeed of those started
    // after the kill command ended). desk: any value that tells desks apart.
    void SignIn(const void* desk, double at, double ended, bool ok);
    void Click(const void* desk, double at, bool ok);

    void Print(long wrongMenus) const;

private:
    void lost(const void* desk, double at);
    void recovered(const void* desk);

    QString m_command;
    double m_killAt;
    std::thread m_thread;
    std::atomic<double> m_killed{-1}; // when the kill command started, seconds since the run began; -1: not yet
    double m_killEnded = -1;          // when it ended, if it did its work
    QString m_killOutput;
    mutable std::mutex m_mutex;
    long m_failedSignIns = 0;
    long m_failedClicks = 0;
    double m_firstSignInAfter = -1; // when the first that started after the kill command and succeeded ended
    // Desks with a failed action after the kill: whether a later one worked.
    std::map<const void*, bool> m_desks;
};
