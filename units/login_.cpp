#include "login_.h"

#include "ChangePassword_.h"
#include "Menu_.h"
#include "application.h"
#include "credentials.h"
#include "datasession.h"
#include "signedindesk.h"
#include "dialogs.h"
#include "exceptions.h"
#include "menurules.h"

#include <QIcon>
#include <QPixmap>
#include <QShortcut>

// The buttons' 16 x 16 glyphs, normal and greyed. Compiled in as XPM data,
// which QPixmap reads itself: loading them from files would have Qt load its
// image-format plugins at start-up, a tenth of the time to the first window.
#include "glyphs/exit.xpm"
#include "glyphs/exit_disabled.xpm"
#include "glyphs/ok.xpm"
#include "glyphs/ok_disabled.xpm"

TForm2* Form2 = nullptr;

namespace {
QIcon twoStateGlyph(const char* const normal[], const char* const greyed[])
{
    QIcon icon;
    icon.addPixmap(QPixmap(normal), QIcon::Normal);
    icon.addPixmap(QPixmap(greyed), QIcon::Disabled);
    return icon;
}
} // namespace

TForm2::TForm2(TComponent* owner) : TForm(owner)
{
    setupUi(this);
    ApplyStoredLayout();
    BOK->setIcon(twoStateGlyph(ok_xpm, ok_disabled_xpm));
    BEXIT->setIcon(twoStateGlyph(exit_xpm, exit_disabled_xpm));
    Label4->setText(Credentials::Reminder());
    Label4->setAccessibleName(Label4->text());

    connect(BOK, &QPushButton::clicked, this, [this] { Application->Dispatch([this] { BOKClick(BOK); }); });
    connect(BEXIT, &QPushButton::clicked, this, [this] { Application->Dispatch([this] { BEXITClick(BEXIT); }); });
    // A shortcut only, told in the password field's tooltip: the form keeps
    // its layout.
    auto* changePassword = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
    connect(changePassword, &QShortcut::activated, this,
            [this] { Application->Dispatch([this] { ChangePasswordClick(this); }); });
}

TForm2::~TForm2()
{
    if (Form2 == this)
        Form2 = nullptr;
}

void TForm2::BOKClick(QObject*)
{
    // What start-up left for after the form was shown (the module folders)
    // is done before anything of the sign-in: every screen is found.
    Application->FinishDeferred();
    // The edit makes the name upper case as it is typed; what it holds is
    // the name the sign-in yields.
    const QString user = SignInName(UserName->text());
    QByteArray password = Password->text().toUtf8();
    Credentials::Verified verified;
    try {
        verified = Credentials::Verify(user, password);
    } catch (const Credentials::SignInRefused& refused) {
        ShowMessage(refused.Message());
        Abort();
    }
    // An administrator's initial password opens no menu: a new one first.
    if (verified.initial && !changeInitialPassword()) {
        verified.desk->Abandon(); // signed in for the change alone
        Abort();
    }
    TForm1* form = nullptr;
    {
        // Creating the form runs the menu query and BuildMenu runs it again:
        // a data source that did not answer the first time is not waited for twice.
        const TDataSession::Attempt signIn;
        form = TForm::Create<TForm1>(this);
        Form1 = form;
        CurrentUser = user;
        form->SignedIn(verified.desk);
        form->BuildMenu();
    }
    form->SetCaption(UserName->text() + QStringLiteral("的動態表單 (Demo by Dravonel)"));
    form->ShowModal(); // the form frees itself when closed
}

void TForm2::BEXITClick(QObject*)
{
    Close();
}

void TForm2::ChangePasswordClick(QObject*)
{
    std::unique_ptr<TChangePasswordForm> form(TForm::Create<TChangePasswordForm>(this));
    form->UserName->setText(UserName->text());
    (UserName->text().isEmpty() ? form->UserName : form->CurrentPassword)->setFocus();
    form->ShowModal();
    if (form->Changed())
        Password->clear();
}

bool TForm2::changeInitialPassword()
{
    std::unique_ptr<TChangePasswordForm> form(TForm::Create<TChangePasswordForm>(this));
    form->ForceFor(UserName->text(), Password->text());
    form->ShowModal();
    // The old password in the field would now be refused, and counted.
    if (form->Changed())
        Password->clear();
    return form->Changed();
}
