#pragma once
// The sign-in form: takes the user's name and password, and for a user whose
// password verifies builds a fresh main form and shows it modally.
#include "form.h"
#include "ui_login_.h"

// The widgets are the generated form class's own members (UserName,
// Password, BOK, BEXIT, Label1-4), inherited as Qt's examples do.
class TForm2 : public TForm, public Ui::TForm2 {
    Q_OBJECT
public:
    explicit TForm2(TComponent* owner);
    ~TForm2() override;

    void BOKClick(QObject* sender);
    void BEXITClick(QObject* sender);
    // Ctrl+P: the dialog 變更密碼 for the name typed, the form itself unchanged.
    void ChangePasswordClick(QObject* sender);

private:
    // After a sign-in with an initial password: whether a new one was chosen.
    bool changeInitialPassword();
};

extern TForm2* Form2;
