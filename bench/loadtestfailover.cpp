/*
 * Runs the kill command in one thread while the desks' threads report their actions, and relates
 * the two by seconds since the start. Start records when the command began and, if it succeeded,
 * when it ended. SignIn and Click ignore actions begun before the command, count failures and note
 * which desks worked again. Print needs Stop first, since the command's outcome is stored at the
 * end of its thread.
 */
#include "loadtestfailover.h"

#include <QProcess>

#include <chrono>
#include <cstdio>

void FailoverWatch::Start()
{
    if (!Active())
        return;
    m_thread = std::thread([this] {
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(start + std::chrono::duration<double>(m_killAt));
        // The command first finds the primary (seconds, on a loaded
        // machine), then kills it: what fails from its start on counts as
        // failing in the switch; sign-ins work again when the first that
        // began after its end succeeds, counted from its start. Neither
        // figure is made smaller by not knowing the moment of the kill.
        m_killed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        QProcess kill;
        kill.setProcessChannelMode(QProcess::MergedChannels);
        kill.start(m_command, QStringList());
        const bool ok = kill.waitForFinished(60000) && kill.exitStatus() == QProcess::NormalExit && kill.exitCode() == 0;
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Taken only after the wait, so desks can go on reporting while the command runs.
        std::lock_guard lock(m_mutex);
        m_killOutput = QString::fromUtf8(kill.readAll()).simplified().left(300);
        if (ok)
            m_killEnded = at;
        else
            m_killOutput = QStringLiteral("the kill failed: ") + m_killOutput + kill.errorString();
    });
}

// May block for the rest of the sleep and up to 60 s of the command.
void FailoverWatch::Stop()
{
    if (m_thread.joinable())
        m_thread.join();
}

// The caller holds m_mutex. An existing entry is left as it is, so a desk once marked as recovered
// stays so after another failure.
void FailoverWatch::lost(const void* desk, double at)
{
    if (m_killed >= 0 && at >= m_killed)
        m_desks.emplace(desk, false);
}

void FailoverWatch::SignIn(const void* desk, double at, double ended, bool ok)
{
    if (!Active())
        return;
    std::lock_guard lock(m_mutex);
    if (m_killed < 0 || at < m_killed)
        return;
    if (!ok) {
        ++m_failedSignIns;
        lost(desk, at);
        return;
    }
    // Threads report in no fixed order, so the earliest end is kept. With a command from 30.0 to
    // 33.0, a sign-in begun at 32.5 does not count; one from 33.2 to 34.1 does, and Print gives
    // 34.1 - 30.0 = 4.1.
    if (m_killEnded >= 0 && at >= m_killEnded && (m_firstSignInAfter < 0 || ended < m_firstSignInAfter))
        m_firstSignInAfter = ended;
    recovered(desk);
}

void FailoverWatch::Click(const void* desk, double at, bool ok)
{
    if (!Active())
        return;
    std::lock_guard lock(m_mutex);
    if (m_killed < 0 || at < m_killed)
        return;
    if (ok) {
        recovered(desk);
        return;
    }
    ++m_failedClicks;
    lost(desk, at);
}

void FailoverWatch::recovered(const void* desk)
{
    if (auto it = m_desks.find(desk); it != m_desks.end())
        it->second = true;
}

void FailoverWatch::Print(long wrongMenus) const
{
    if (!Active())
        return;
    std::lock_guard lock(m_mutex);
    const double killed = m_killed;
    // A command that failed or timed out leaves m_killEnded at -1, so its output is printed in
    // place of figures.
    if (killed < 0 || m_killEnded < 0) {
        std::printf("  failover: the primary was not killed (%s)\n", qPrintable(m_killOutput));
        return;
    }
    long back = 0;
    for (const auto& [desk, signedIn] : m_desks)
        back += signedIn;
    std::printf("  failover: primary killed (SIGKILL) by a command run from %.1f to %.1f s into the run (%s); "
                "counted from its start\n",
                killed, m_killEnded, qPrintable(m_killOutput));
    std::printf("    sign-ins failed after the kill: %ld; clicks failed after the kill: %ld\n", m_failedSignIns, m_failedClicks);
    if (m_firstSignInAfter >= 0)
        std::printf("    seconds from the kill until sign-ins succeed again: %.1f (at most)\n", m_firstSignInAfter - killed);
    else
        std::printf("    seconds from the kill until sign-ins succeed again: never, within the run\n");
    std::printf("    desks with a failed action after the kill that worked again later: %ld of %zu\n", back, m_desks.size());
    std::printf("    menus torn or wrong: %ld\n", wrongMenus);
}
