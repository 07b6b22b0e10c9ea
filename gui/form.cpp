#include "form.h"

#include "application.h"
#include "menurules.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QValidator>
#include <algorithm>

namespace {
// Letters become upper case as they are typed, as an edit set to upper case
// does. The edits set so are those that take a sign-in name, so they show
// the name exactly as the sign-in yields it.
class UpperCaseValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        input = SignInName(input);
        return Acceptable;
    }
};

// Qt shows a plain widget to assistive technology as a filler pane, even when
// it is a window of its own; a screen reader then finds no window to name
// when a form opens. A form that is a window is shown as one.
QAccessibleInterface* formAsWindow(const QString&, QObject* object)
{
    auto* form = qobject_cast<TForm*>(object);
    if (form && form->isWindow())
        return new QAccessibleWidget(form, QAccessible::Window);
    return nullptr;
}
} // namespace

TForm::TForm(TComponent* owner) : QWidget(nullptr), TComponent(owner)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(formAsWindow);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setAttribute(Qt::WA_DeleteOnClose, false);
}

TForm::~TForm()
{
    // Owned forms go now, while this one is still a whole object.
    DestroyComponents();
}

void TForm::SetCaption(const QString& caption)
{
    setWindowTitle(caption);
    setAccessibleName(caption);
}

void TForm::ApplyStoredLayout()
{
    const QVariant left = property("Left");
    const QVariant top = property("Top");
    if (left.isValid() && top.isValid())
        move(left.toInt(), top.toInt());
    setAccessibleName(windowTitle());
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        if (edit->property("CharCase").toString() == u"ecUpperCase")
            edit->setValidator(new UpperCaseValidator(edit));
        if (edit->property("ImeMode").toString() == u"imClose")
            edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    }
}

void TForm::DoCreate()
{
    if (OnCreate && Application)
        Application->Dispatch([this] { OnCreate(this); });
}

void TForm::FitLabel(QLabel* label)
{
    const int extra = label->heightForWidth(label->width()) - label->height();
    if (extra <= 0)
        return;
    const int below = label->geometry().bottom();
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child != label && child->y() > below)
            child->move(child->x(), child->y() + extra);
    label->resize(label->width(), label->height() + extra);
    resize(width(), height() + extra);
}

void TForm::Show()
{
    // Centred over the form it belongs to, and on that form's screen.
    auto* owner = dynamic_cast<TForm*>(Owner());
    if (!isVisible() && property("Position").toString() == u"poOwnerFormCenter" && owner && owner->isVisible()) {
        QRect frame = frameGeometry();
        frame.moveCenter(owner->frameGeometry().center());
        if (const QScreen* screen = owner->screen()) {
            const QRect room = screen->availableGeometry();
            frame.moveLeft(std::clamp(frame.left(), room.left(), std::max(room.left(), room.right() - frame.width())));
            frame.moveTop(std::clamp(frame.top(), room.top(), std::max(room.top(), room.bottom() - frame.height())));
        }
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void TForm::Close()
{
    close();
}

void TForm::ShowModal()
{
    if (m_modalLoop || !Application || Application->Terminated())
        return;
    QList<QPointer<QWidget>> disabled;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window != this && window->isWindow() && window->isVisible() && window->isEnabled()) {
            window->setEnabled(false);
            disabled << window;
        }
    m_freeAfterModal = false;
    Show();
    QEventLoop loop;
    m_modalLoop = &loop;
    if (isVisible())
        loop.exec();
    m_modalLoop = nullptr;
    if (isVisible())
        hide(); // left because the application is ending
    for (const QPointer<QWidget>& window : disabled)
        if (window)
            window->setEnabled(true);
    if (m_freeAfterModal)
        deleteLater();
}

void TForm::closeEvent(QCloseEvent* event)
{
    // A window disabled under a modal one cannot be closed from its frame.
    if (event->spontaneous() && !isEnabled()) {
        event->ignore();
        return;
    }
    TCloseAction action = TCloseAction::caHide;
    if (OnClose && Application) {
        if (!Application->Dispatch([&] { OnClose(this, action); }))
            action = TCloseAction::caNone;
    }
    if (action == TCloseAction::caNone) {
        event->ignore();
        return;
    }
    if (action == TCloseAction::caMinimize) {
        event->ignore();
        showMinimized();
        return;
    }
    event->accept();
    if (Application && Application->MainForm() == this)
        Application->Terminate();
    if (m_modalLoop) {
        m_freeAfterModal = action == TCloseAction::caFree;
        m_modalLoop->exit();
    } else if (action == TCloseAction::caFree) {
        deleteLater();
    }
}
