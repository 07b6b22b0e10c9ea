#include "Menu_.h"

#include "DravonelVCL.h"
#include "application.h"
#include "classregistry.h"
#include "dialogs.h"
#include "Find_.h"
#include "exceptions.h"
#include "functiontables.h"
#include "launchcheck.h"
#include "menubuilder.h"
#include "menurules.h"
#include "menusession.h"
#include "signedindesk.h"

#include <QShortcut>

QString CurrentUser;
QString CurrentPermission;
QPointer<TForm1> Form1;

namespace {
// The sign-in strings are emptied when the program ends, after every form.
struct SignInStateFinalizer {
    ~SignInStateFinalizer()
    {
        CurrentUser.clear();
        CurrentPermission.clear();
    }
} signInStateFinalizer;

// The captions are the session's own lookup (MenuSession::LookupTreeName).
MenuBuilder::Hooks hooksFor(TForm1* form)
{
    return {
        {},
        [](const QString& text) { ShowMessage(text); },
        [form](TObject* sender) { form->MenuItemClick(sender); },
        false, // the form draws the menu and tells what the build showed
    };
}
} // namespace

TForm1::TForm1(TComponent* owner) : TForm(owner), m_menus(std::make_unique<MenuSession>())
{
    Qmenu = &m_menus->Qmenu();
    ADOQuery1 = &m_menus->ADOQuery1();
    setupUi(this);
    ApplyStoredLayout();
    MainMenu1 = new TMainMenu(MenuBar1, this);
    OnClose = [this](TForm* sender, TCloseAction& action) { FormClose(sender, action); };
    // A shortcut, not a menu entry: the menu bar holds the user's functions only.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this), &QShortcut::activated, this,
            [this] { Application->Dispatch([this] { FindFunction(); }); });

    // Qmenu is stored active, holding the menu lookup for the demonstration
    // user: creating the form runs it once. A failure is reported at once and
    // the form is created all the same.
    Application->Dispatch([this] { m_menus->OpenStoredLookup(); });
}

// A form that goes without closing (the program ending under it) signs its
// person out all the same.
TForm1::~TForm1()
{
    if (m_desk)
        m_desk->SignOut();
}

bool TForm1::BuildMenu()
{
    delete m_findForm; // it points into the menu about to be cleared
    // Its lookups share one connection and read one version of the tables.
    const BuildOutcome outcome = m_menus->BuildMenu(MainMenu1->Items(), CurrentUser, hooksFor(this));
    MainMenu1->Sync();
    // A build that a failure cut short after its rows were read keeps what
    // it inserted, and says so once, after the rows' own messages, as any
    // failure of an action does. Rows that could not be read at all leave
    // the bar empty, told only by the result false: a source that cannot be
    // reached was reported once already, when the form ran its stored lookup.
    if (outcome.CutShort())
        Application->Dispatch([&outcome] { std::rethrow_exception(outcome.failure); });
    return outcome.Complete();
}

void TForm1::InsertMenuPath(TMenuItem* parent, const QString& treeId, const QString& funcId,
                            const QString& treeName, int tag)
{
    const RowOutcome outcome =
        m_menus->Builder(hooksFor(this)).InsertMenuPath(parent, {treeId, treeName, funcId, QString()}, tag);
    if (outcome.kind == RowOutcome::Kind::BuildEnded)
        Abort(); // its message has been shown: whatever build called this ends
}

QString TForm1::LookupTreeName(const QString& treeId)
{
    return m_menus->LookupTreeName(treeId);
}

bool TForm1::ReadPermission(const QString& user, const QString& funcId, QString& permission)
{
    return m_menus->ReadPermission(user, funcId, permission);
}

void TForm1::MenuItemClick(TObject* sender)
{
    auto* item = dynamic_cast<TMenuItem*>(sender);
    if (!item)
        throw Exception(QStringLiteral("Invalid class typecast"));
    OpenFunction(item->Hint(), item);
}

void TForm1::OpenFunction(const QString& funcId, TMenuItem* item)
{
    // The trail is kept beside the launch, which goes on whether the event
    // was recorded or not. On a server the start travels
    // with the right check, so whether the screen exists is asked first.
    const TFormClass* screenClass = GetClass(ScreenClassName(funcId));
    TrailRecorder* trail = m_desk ? &m_desk->Trail() : nullptr;
    const LaunchCheck check =
        CheckLaunch(*m_menus, trail, CurrentUser, funcId, screenClass != nullptr, CurrentPermission);
    auto record = [&](StartOutcome outcome) {
        if (trail && !check.startSent)
            trail->RecordStart(funcId, outcome);
    };
    if (!check.found) {
        record(StartOutcome::Refused);
        ShowMessage(QStringLiteral("您無權限使用此功能,請按確定離開!"));
        Abort();
    }
    const QString caption = item ? item->Caption() : QString();
    // What the screen is told of its launch travels with it, read here once.
    const TLaunch launch{funcId, caption, CurrentPermission, CurrentUser, m_desk};
    TForm* screen = CreateFunctionForm(screenClass, caption, funcId, 0, launch);
    record(screen ? StartOutcome::Started : StartOutcome::NotFound);
    if (screen)
        screen->Show();
}

void TForm1::SignedIn(std::shared_ptr<SignedInDesk> desk)
{
    m_desk = std::move(desk);
}

TLaunch SignInLaunch(const QString& funcId, const QString& caption)
{
    return {funcId, caption, CurrentPermission, CurrentUser, Form1 ? Form1->Desk() : std::weak_ptr<SignedInDesk>()};
}

void TForm1::FindFunction()
{
    // With nothing typed, the functions this user started most in the last
    // 30 days come first: one keystroke and Enter start the usual one.
    constexpr int kUsualDays = 30;
    constexpr int kUsualCount = 10;
    if (!m_findForm)
        m_findForm = new TFindForm(MainMenu1->Items(), this,
                                   m_desk ? m_desk->Trail().UsualFunctions(kUsualDays, kUsualCount) : QStringList());
    m_findForm->Open();
}

void TForm1::FormClose(TObject*, TCloseAction& action)
{
    action = TCloseAction::caFree;
    // The person's password goes with their sign-in; the sign-in form asks
    // again. A screen still open reads and records nothing more under it.
    if (m_desk)
        m_desk->SignOut();
}
