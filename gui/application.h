#pragma once
#include "component.h"
#include "form.h"
#include "launch.h"

#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

struct TFormClass;


// The title rule: the program file's name without its directory, cut before
// its first ".", every character after the first in lower case.
QString ApplicationTitleFor(const QString& programPath);
// The failure text as the default error report shows it: "." appended when
// the text is not empty and its last character sorts after ".".
QString ErrorReportText(const QString& message);

// The application object. It owns the forms created through it, knows its main
// form (the first one created), runs the message loop until that form closes,
// and is the one dispatch point through which every event handler runs.
class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    void Initialize();
    // Creates a form owned by the application; the first one becomes the main form.
    template <class T>
    T* CreateForm()
    {
        T* form = new T(this);
        adopt(form);
        return form;
    }
    // A form of a registered class, for the launch that opens it (none for
    // a form opened otherwise).
    TForm* CreateForm(const TFormClass& formClass, const TLaunch& launch = {});
    // Shows the main form and runs the message loop; the deferred work runs
    // at the loop's first turn, once the form is on the screen.
    void Run();
    void Terminate();

    // Work the first window does not need: done once the main form is shown,
    // or sooner, by FinishDeferred, for a handler that needs it done (確定,
    // pressed at once). Each piece runs once, on this thread, through
    // Dispatch.
    void Defer(std::function<void()> work);
    void FinishDeferred();
    bool Terminated() const { return m_terminated; }
    TForm* MainForm() const { return m_mainForm; }
    QString Title() const;

    // Runs an event handler. The silent abort is swallowed; any other failure
    // goes to the default error report. Nothing ever escapes into Qt's event
    // loop. Yields whether the handler completed.
    bool Dispatch(const std::function<void()>& handler) noexcept;
    void HandleException(const QString& message) noexcept;

private:
    void adopt(TForm* form);

    QPointer<TForm> m_mainForm;
    bool m_terminated = false;
    std::vector<std::function<void()>> m_deferred;
};

extern TApplication* Application;
