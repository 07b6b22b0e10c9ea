/*
 * Waits on the interface thread for a call that runs on another one, first by blocking briefly,
 * then in a local event loop that the call's end or the deadline stops. Two more timers put up the
 * cursor and the progress dialog, and both are taken down when the wait returns. False means
 * nothing was waited for here; true does not promise that the call has finished, as the deadline
 * also yields it.
 */
#include "waitfeedback.h"

#include "application.h"

#include <QApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <memory>

bool TWaitFeedback::Wait(TPendingCall& call, std::chrono::steady_clock::time_point deadline, const QString& what)
{
    // Another thread's session, or a wait begun while this one paints (a
    // timer's handler reading meanwhile): those block until their deadline.
    if (!qApp || QThread::currentThread() != qApp->thread() || m_waiting)
        return false;
    // With 30 ms left this blocks 30 ms, not 100; with the deadline past, 0.
    if (call.WaitFor(std::min(kQuietWait, std::chrono::ceil<std::chrono::milliseconds>(
                                              std::max(deadline - std::chrono::steady_clock::now(),
                                                       std::chrono::steady_clock::duration::zero())))))
        return true;
    m_waiting = true;
    QEventLoop loop;
    // Queued, so a call that ends before exec() still stops the loop; a direct quit() would be
    // lost there.
    call.OnFinished([&loop] { QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection); });
    const auto done = qScopeGuard([&] {
        call.OnFinished(nullptr); // before the loop goes: the call's thread no longer wakes it
        m_waiting = false;
    });
    // The call may have ended between the quiet wait and the callback being set.
    if (call.Finished())
        return true;

    QTimer late;
    late.setSingleShot(true);
    QObject::connect(&late, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (deadline != std::chrono::steady_clock::time_point::max())
        late.start(std::chrono::ceil<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));

    bool busyCursor = false;
    QTimer cursor;
    cursor.setSingleShot(true);
    QObject::connect(&cursor, &QTimer::timeout, [&] {
        QApplication::setOverrideCursor(Qt::BusyCursor);
        busyCursor = true;
    });
    // Counted from here, after the quiet wait: the cursor changes about 100 + 500 = 600 ms into
    // the call.
    cursor.start(kBusyCursorAfter);
    const auto restoreCursor = qScopeGuard([&] {
        if (busyCursor)
            QApplication::restoreOverrideCursor();
    });

    std::unique_ptr<QProgressDialog> progress;
    QTimer showProgress;
    showProgress.setSingleShot(true);
    QObject::connect(&showProgress, &QTimer::timeout, [&] {
        // The null button text leaves out Cancel, and the range 0 to 0 shows activity without a
        // percentage.
        progress = std::make_unique<QProgressDialog>(what, QString(), 0, 0);
        progress->setWindowTitle(Application ? Application->Title()
                                             : ApplicationTitleFor(QCoreApplication::applicationFilePath()));
        progress->setWindowModality(Qt::ApplicationModal);
        progress->setMinimumDuration(0);
        progress->setAutoClose(false);
        progress->setAutoReset(false);
        progress->show();
    });
    showProgress.start(kProgressAfter);

    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return true;
}
