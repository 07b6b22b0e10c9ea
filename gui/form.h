#pragma once
#include "component.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class QEventLoop;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

// A top-level window with an owner, a caption, a tag, a hint and the create
// and close events. Geometry, fonts and texts come from the form's .ui; a few
// behaviours that Qt Designer cannot store are read from dynamic properties
// there (Left/Top, CharCase, ImeMode) by ApplyStoredLayout, and Position
// ("poOwnerFormCenter": centred over its owner, when that is a form on the
// screen) by Show.
class TForm : public QWidget, public TComponent {
    Q_OBJECT
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    // Creates a form with its owner and runs its OnCreate, as the factory does.
    template <class T>
    static T* Create(TComponent* owner)
    {
        T* form = new T(owner);
        form->DoCreate();
        return form;
    }

    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString& caption);
    int Tag() const { return m_tag; }
    void SetTag(int tag) { m_tag = tag; }
    const QString& Hint() const { return m_hint; }
    void SetHint(const QString& hint) { m_hint = hint; }

    std::function<void(TForm* sender)> OnCreate;
    std::function<void(TForm* sender, TCloseAction& action)> OnClose;

    void Show();
    // Disables exactly the application's windows that are visible and enabled
    // now, runs until this form closes, then enables exactly those again.
    void ShowModal();
    void Close();
    bool Modal() const { return m_modalLoop != nullptr; }

    // Runs OnCreate through the application's dispatch point.
    void DoCreate();

protected:
    void ApplyStoredLayout();
    // A word-wrapped label whose text no longer fits its fixed height grows
    // to it; the widgets below it move down as much, and the form grows with
    // them.
    void FitLabel(class QLabel* label);
    void closeEvent(QCloseEvent* event) override;

private:
    int m_tag = 0;
    QString m_hint;
    QEventLoop* m_modalLoop = nullptr;
    bool m_freeAfterModal = false;
};
