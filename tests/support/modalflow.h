#pragma once
// Driving modal forms from a test. Signing in does not return until the main
// form closes, so whatever a test does inside that modal form has to come
// from the event loop. Header only: just the suites linked with the widgets
// include it.
#include "application.h"
#include "form.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

// The innermost modal window: a message box, or else a form in its modal loop
// (the one still enabled, as every form under it is disabled).
inline QWidget* ModalWindow()
{
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm*>(window); form && form->Modal() && form->isEnabled())
            return form;
    return nullptr;
}

inline void CloseWindow(QWidget* window)
{
    if (auto* form = qobject_cast<TForm*>(window))
        form->Close();
    else
        window->close();
}

// A flow of steps run from the event loop. Each step waits until ready()
// holds, then runs act() once; the next tick is queued first, so a step that
// opens a modal window leaves the following steps running inside it. A loop
// in which the window only waits for its data source (it takes no input
// from the person then) runs no step: under load a launch's statement may
// outlast the tick, and the next step would otherwise run in the middle of
// the launch. A step that is not ready before the deadline fails the flow
// and ends every loop, the modal ones included, so the test fails instead
// of hanging.
class ModalFlow : public QObject {
public:
    void Wait(const QString& what, std::function<bool()> ready) { m_steps.push_back({what, std::move(ready), {}}); }
    void Do(const QString& what, std::function<void()> act) { m_steps.push_back({what, {}, std::move(act)}); }
    void Check(bool ok, const QString& what)
    {
        if (!ok)
            failures << what;
    }

    void Start(int timeoutMs = 120'000)
    {
        m_deadline = QDeadlineTimer(timeoutMs);
        queueTick();
    }
    bool Finished() const { return m_next >= m_steps.size(); }
    QStringList failures;

private:
    struct Step {
        QString what;
        std::function<bool()> ready;
        std::function<void()> act;
    };

    void queueTick() { QTimer::singleShot(10, this, [this] { tick(); }); }
    void tick()
    {
        if (Finished())
            return;
        const Step& step = m_steps[m_next];
        if (m_deadline.hasExpired()) {
            failures << QStringLiteral("timed out waiting for: ") + step.what;
            m_next = m_steps.size();
            closeModalWindows();
            if (Application)
                Application->Terminate();
            return;
        }
        if (waitingForData() || (step.ready && !step.ready())) {
            queueTick();
            return;
        }
        const std::function<void()> act = step.act;
        ++m_next;
        queueTick();
        if (act) {
            m_acting.push_back(ModalWindow());
            act();
            m_acting.pop_back();
        }
    }
    // Inside an act that has opened no modal window of its own: the loop
    // running is the window's wait for its data source (whose progress
    // dialog, after a while, is modal too).
    bool waitingForData() const
    {
        if (m_acting.empty())
            return false;
        QWidget* modal = ModalWindow();
        return modal == m_acting.back() || qobject_cast<QProgressDialog*>(modal) != nullptr;
    }
    static void closeModalWindows()
    {
        while (QWidget* modal = ModalWindow()) {
            CloseWindow(modal);
            if (ModalWindow() == modal)
                break;
        }
    }

    std::vector<Step> m_steps;
    size_t m_next = 0;
    std::vector<QPointer<QWidget>> m_acting; // the innermost modal window as each running act began
    QDeadlineTimer m_deadline;
};

// Guards a step that must not open anything modal (a key that should press
// nothing): while it lives, a modal window that comes up is noted and closed,
// so the step returns and the test fails on Seen() instead of hanging.
class ModalWatchdog {
public:
    ModalWatchdog()
    {
        m_timer.callOnTimeout([this] {
            if (QWidget* modal = ModalWindow()) {
                m_seen << modal->metaObject()->className();
                CloseWindow(modal);
            }
        });
        m_timer.start(10);
    }
    const QStringList& Seen() const { return m_seen; }

private:
    QTimer m_timer;
    QStringList m_seen;
};
