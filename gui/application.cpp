#include "application.h"

#include "classregistry.h"
#include "datasession.h"
#include "desk.h"
#include "dialogs.h"
#include "exceptions.h"
#include "form.h"
#include "waitfeedback.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

TApplication* Application = nullptr;

namespace {
// The window's way of waiting for a data source, while an application object lives.
TWaitFeedback waitFeedback;
} // namespace

QString ApplicationTitleFor(const QString& programPath)
{
    QString name = QFileInfo(programPath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString ErrorReportText(const QString& message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

TApplication::TApplication()
{
    Application = this;
    TDataSession::SetWaitIndicator(&waitFeedback);
    // The sign-in form decides when the program ends, not the last window.
    if (qApp)
        qApp->setQuitOnLastWindowClosed(false);
}

TApplication::~TApplication()
{
    // The remaining forms go with the application, before anything static.
    DestroyComponents();
    if (Application == this) {
        Application = nullptr;
        TDataSession::SetWaitIndicator(nullptr);
    }
}

void TApplication::Initialize()
{
    Desk::Prepare();
    m_terminated = false;
}

void TApplication::adopt(TForm* form)
{
    if (!m_mainForm)
        m_mainForm = form;
    form->DoCreate();
}

TForm* TApplication::CreateForm(const TFormClass& formClass, const TLaunch& launch)
{
    TForm* form = formClass.Construct(this, launch);
    adopt(form);
    return form;
}

void TApplication::Run()
{
    if (m_terminated)
        return;
    if (m_mainForm)
        m_mainForm->Show();
    QTimer::singleShot(0, qApp, [this] { FinishDeferred(); });
    QApplication::exec();
}

void TApplication::Defer(std::function<void()> work)
{
    m_deferred.push_back(std::move(work));
}

void TApplication::FinishDeferred()
{
    // Taken first: a piece that defers more, or opens a modal loop in which
    // the first turn comes, finds the list empty.
    std::vector<std::function<void()>> pending;
    pending.swap(m_deferred);
    for (const auto& work : pending)
        Dispatch(work);
}

void TApplication::Terminate()
{
    m_terminated = true;
    // Leaves every running loop, the nested ones of modal forms included.
    QCoreApplication::exit(0);
}

QString TApplication::Title() const
{
    return ApplicationTitleFor(QCoreApplication::applicationFilePath());
}

bool TApplication::Dispatch(const std::function<void()>& handler) noexcept
{
    try {
        handler();
        return true;
    } catch (const EAbort&) {
    } catch (const Exception& e) {
        HandleException(e.Message());
    } catch (const std::exception& e) {
        HandleException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        HandleException(QStringLiteral("Unknown failure"));
    }
    return false;
}

void TApplication::HandleException(const QString& message) noexcept
{
    try {
        ShowErrorReport(ErrorReportText(message));
    } catch (...) {
        // Nothing sensible is left to do when the report itself fails.
    }
}
