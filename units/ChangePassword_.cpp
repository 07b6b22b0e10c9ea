/*
 * Takes a user name, the current password and a new one typed twice, and hands them to
 * Credentials::ChangePassword, which reports a refusal by throwing. A refusal leaves the dialog
 * open for another try; success sets m_changed and closes it. The caller owns the form and reads
 * Changed() after ShowModal returns. ForceFor, when used, must come between construction and
 * ShowModal.
 */
#include "ChangePassword_.h"

#include "application.h"
#include "credentials.h"
#include "dialogs.h"
#include "exceptions.h"
#include "passwordquality.h"

#include <QShortcut>

TChangePasswordForm::TChangePasswordForm(TComponent* owner) : TForm(owner)
{
    setupUi(this);
    ApplyStoredLayout();
    int minLength = PasswordQuality::kMinLength;
    try {
        minLength = Credentials::MinPasswordLength();
    } catch (const Exception&) {
        // The change itself says what is wrong with the data source.
    }
    // Fills the placeholder in the form's own label text, so this has to follow setupUi.
    Label5->setText(Label5->text().arg(minLength));
    Label5->setAccessibleName(Label5->text());
    FitLabel(Label5);
    connect(BOK, &QPushButton::clicked, this, [this] { Application->Dispatch([this] { BOKClick(BOK); }); });
    connect(BCANCEL, &QPushButton::clicked, this,
            [this] { Application->Dispatch([this] { BCANCELClick(BCANCEL); }); });
    // Enter in the last field is the usual way to finish; Esc leaves.
    connect(ConfirmPassword, &QLineEdit::returnPressed, this,
            [this] { Application->Dispatch([this] { BOKClick(ConfirmPassword); }); });
    auto* leave = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(leave, &QShortcut::activated, this, [this] { Application->Dispatch([this] { BCANCELClick(this); }); });
}

void TChangePasswordForm::ForceFor(const QString& user, const QString& current)
{
    UserName->setText(user);
    UserName->setReadOnly(true);
    CurrentPassword->setText(current);
    CurrentPassword->setReadOnly(true);
    // Goes in front of the text whose number the constructor filled in; a second call would put
    // the sentence there twice.
    Label5->setText(QStringLiteral("管理者設定的初始密碼,須先變更才能使用選單。") + Label5->text());
    Label5->setAccessibleName(Label5->text());
    FitLabel(Label5);
    NewPassword->setFocus();
}

void TChangePasswordForm::BOKClick(QObject*)
{
    // Two empty fields match and pass on to ChangePassword, which has to judge them.
    if (NewPassword->text() != ConfirmPassword->text()) {
        ShowMessage(QStringLiteral("兩次輸入的新密碼不一致,請再輸入一次。"));
        ConfirmPassword->clear();
        ConfirmPassword->setFocus();
        return;
    }
    QByteArray current = CurrentPassword->text().toUtf8();
    QByteArray next = NewPassword->text().toUtf8();
    // Any other exception leaves through here with the dialog open and m_changed still false.
    try {
        Credentials::ChangePassword(UserName->text(), current, next);
    } catch (const Credentials::PasswordRefused& refused) {
        ShowMessage(refused.Message());
        NewPassword->setFocus();
        return;
    } catch (const Credentials::SignInRefused& refused) {
        ShowMessage(refused.Message());
        return;
    }
    m_changed = true;
    for (QLineEdit* secret : {CurrentPassword, NewPassword, ConfirmPassword})
        secret->clear();
    ShowMessage(QStringLiteral("密碼已變更。"));
    Close();
}

void TChangePasswordForm::BCANCELClick(QObject*)
{
    // m_changed stays false, so after an initial password the sign-in form signs out and aborts.
    Close();
}
