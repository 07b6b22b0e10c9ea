/*
 * Runs a connection's ODBC calls as jobs on its own thread, one at a time, while the caller waits
 * in call() for the end or the deadline. Job, finished flag and failure pass between the two under
 * the worker's mutex; the ODBC connection and the result are used without it, by the running job
 * and, once finished is seen, by the caller. Past the deadline the thread is detached, and the
 * shared worker keeps alive what the late job still uses.
 */
#include "sourceconnection.h"

#include "datafailures.h"
#include "datawait.h"
#include "odbcconnection.h"

#include <condition_variable>
#include <mutex>

namespace {
// How long closing a healthy connection may take before it is left to its thread.
constexpr std::chrono::milliseconds kCloseWait{2000};
} // namespace

// What the connection's thread and the waiting thread share; the thread
// holds it too, so it outlives a connection given up.
struct TDataSession::Connection::Worker : TPendingCall {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> job; // the call waiting to run
    bool finished = true;      // no call is running
    bool stopping = false;     // the thread ends after its call
    bool closed = false;       // the ODBC connection is freed
    std::exception_ptr failure;
    std::function<void()> wake;
    // Used by the connection's thread only, but while a caller waits.
    std::shared_ptr<Odbc::Handle> env; // freed after the connection
    std::unique_ptr<OdbcConnection> connection;
    Result result;
    bool lost = false;

    bool Finished() const override
    {
        const std::lock_guard lock(mutex);
        return finished;
    }

    bool WaitFor(std::chrono::milliseconds longest) override
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, longest, [&] { return finished; });
    }

    void OnFinished(std::function<void()> wakeUp) override
    {
        const std::lock_guard lock(mutex);
        // Serve looks at wake only as a call ends, so a call that has already ended is announced
        // here at once. Either way wakeUp runs with the mutex held and must not call Finished() or
        // WaitFor(), which lock it too.
        if (finished && wakeUp)
            wakeUp();
        else
            wake = std::move(wakeUp);
    }

    static void Serve(const std::shared_ptr<Worker>& self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->changed.wait(lock, [&] { return self->job || self->stopping; });
            // A job handed over before the stop still runs: the loop ends only when none is
            // waiting.
            if (!self->job)
                break;
            const std::function<void()> job = std::exchange(self->job, nullptr);
            lock.unlock();
            std::exception_ptr failure;
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            self->failure = failure;
            self->finished = true;
            if (self->wake)
                std::exchange(self->wake, nullptr)();
            self->changed.notify_all();
        }
        // Moved out under the lock but destroyed without it: disconnecting can block, and close()
        // needs the mutex back to end its own wait on time.
        std::unique_ptr<OdbcConnection> connection = std::move(self->connection);
        lock.unlock();
        connection.reset(); // statements, then the connection
        lock.lock();
        self->env.reset(); // the environment goes with its last connection
        self->closed = true;
        self->changed.notify_all();
    }
};

TDataSession::Connection::Connection(std::shared_ptr<Odbc::Handle> env, const QString& odbcString,
                                     const QString& source, const Settings& settings, const Login& login)
    : m_source(source), m_statementTimeout(settings.statementTimeout), m_worker(std::make_shared<Worker>())
{
    m_worker->env = std::move(env);
    m_thread = std::thread(&Worker::Serve, m_worker);
    Worker* worker = m_worker.get();
    try {
        // The job holds copies and a plain worker pointer, because after a timeout it may still
        // run when this constructor has thrown; Serve's own shared_ptr keeps the worker alive.
        call([worker, odbcString, source, settings, login] {
            worker->connection = std::make_unique<OdbcConnection>(*worker->env, odbcString, source, settings, login);
        }, settings.loginTimeout, QStringLiteral("正在連線到資料來源 %1…").arg(source),
             [&] { return DataFailures::AbandonedConnect(source, settings.loginTimeout); });
    } catch (...) {
        // No destructor runs for a constructor that throws, and destroying a joinable std::thread
        // ends the program. After a timeout giveUp() has already detached it, and close() returns
        // at once.
        close();
        throw;
    }
    HoldsFiles = m_worker->connection->HoldsFiles;
    EngineName = m_worker->connection->EngineName;
}

TDataSession::Connection::~Connection()
{
    close();
}

void TDataSession::Connection::close()
{
    if (!m_thread.joinable())
        return; // given up: its thread frees it
    std::unique_lock lock(m_worker->mutex);
    m_worker->stopping = true;
    m_worker->changed.notify_all();
    // The wait covers a call still running as well as the freeing, since closed is set after both.
    if (m_worker->changed.wait_for(lock, kCloseWait, [&] { return m_worker->closed; })) {
        lock.unlock();
        m_thread.join();
    } else {
        m_thread.detach();
    }
}

void TDataSession::Connection::giveUp()
{
    {
        const std::lock_guard lock(m_worker->mutex);
        m_worker->stopping = true;
        m_worker->wake = nullptr;
        m_worker->changed.notify_all();
    }
    m_thread.detach();
    m_lost = true;
}

void TDataSession::Connection::call(std::function<void()> job, int timeout, const QString& what,
                                    const std::function<EDataError()>& late)
{
    {
        const std::lock_guard lock(m_worker->mutex);
        if (!m_worker->finished || m_worker->stopping)
            throw EDataError(QStringLiteral("資料來源 %1 正忙於另一個查詢。").arg(m_source));
        m_worker->job = std::move(job);
        // Cleared under the same lock that hands over the job; otherwise the waiter could take the
        // previous call's end for this one's.
        m_worker->finished = false;
        m_worker->failure = nullptr;
        m_worker->changed.notify_all();
    }
    // Every call has a deadline: the session's timeouts are never below
    // their least, which is above zero (desksettings.h).
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout) + kGrace;
    // An empty what: a call too short to show, waited for without running events.
    TWaitIndicator* indicator = what.isEmpty() ? nullptr : TDataSession::WaitIndicator();
    // With a timeout of 30 s the deadline lies 32 s ahead, kGrace included. When Wait yields false
    // the plain wait goes on to that same deadline, not a new one.
    if (!indicator || !indicator->Wait(*m_worker, deadline, what)) {
        std::unique_lock lock(m_worker->mutex);
        m_worker->changed.wait_until(lock, deadline, [&] { return m_worker->finished; });
    }
    std::exception_ptr failure;
    {
        const std::lock_guard lock(m_worker->mutex);
        if (m_worker->finished) {
            m_worker->wake = nullptr;
            failure = m_worker->failure;
        }
    }
    if (!m_worker->Finished()) {
        giveUp();
        throw late();
    }
    // Taken over before the rethrow, so that Lost() already answers for this failure when the
    // caller catches it.
    m_lost = m_worker->lost;
    if (failure)
        std::rethrow_exception(failure);
}

void TDataSession::Connection::Run(const QString& sql, const QVariantList& values, Result& result, bool snapshot)
{
    Worker* worker = m_worker.get();
    call([worker, sql, values, snapshot] {
        worker->lost = false;
        // The swap that ended the previous Run left its caller's old result here.
        worker->result.fieldNames.clear();
        worker->result.values.clear();
        try {
            if (snapshot)
                worker->connection->BeginSnapshot();
            worker->connection->Run(sql, values, worker->result);
        } catch (const EDataError& failure) {
            worker->lost = failure.ConnectionLost();
            throw;
        }
    }, m_statementTimeout, QStringLiteral("正在讀取資料來源 %1…").arg(m_source),
         [this] { return DataFailures::AbandonedStatement(m_source, m_statementTimeout); });
    // Reached only when the call succeeded: after a failure or a timeout the caller's result is as
    // it was.
    std::swap(result, m_worker->result);
}

bool TDataSession::Connection::EndSnapshot()
{
    if (m_lost)
        return false;
    if (!InSnapshot())
        return true;
    Worker* worker = m_worker.get();
    try {
        // A false from the driver side becomes m_lost through call(), which also makes later
        // EndSnapshot() calls answer false.
        call([worker] { worker->lost = !worker->connection->EndSnapshot(); }, m_statementTimeout, QString(),
             [this] { return DataFailures::AbandonedStatement(m_source, m_statementTimeout); });
    } catch (const EDataError&) {
        return false;
    }
    return !m_lost;
}

bool TDataSession::Connection::InSnapshot() const
{
    // m_lost is tested first: after giveUp() the detached thread may still be using or freeing the
    // connection, which must not be read then.
    return !m_lost && m_worker->connection && m_worker->connection->InSnapshot();
}
