#pragma once
// The dialog 變更密碼: a user changes their own password with the current
// one. Reached from the sign-in form (Ctrl+P), from the launcher's action and
// `dynform --change-password`, and forced after a sign-in with an initial
// password, before the menu.
#include "form.h"
#include "ui_ChangePassword_.h"

class TChangePasswordForm : public TForm, public Ui::TChangePasswordForm {
    Q_OBJECT
public:
    explicit TChangePasswordForm(TComponent* owner);

    // For a user who just signed in with an initial password: name and
    // current password given and fixed, and a line saying why.
    void ForceFor(const QString& user, const QString& current);
    // The new password was stored.
    bool Changed() const { return m_changed; }

    void BOKClick(QObject* sender);
    void BCANCELClick(QObject* sender);

private:
    bool m_changed = false;
};
