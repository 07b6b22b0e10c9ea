#pragma once
// The main form: a window that is its menu bar, built for the signed-in user
// from the function tree and the rights table, and the launch of a function
// when one of its entries is clicked.
#include "form.h"
#include "launch.h"
#include "mainmenu.h"
#include "query.h"
#include "ui_Menu_.h"

#include <QPointer>
#include <memory>

class MenuSession;
class SignedInDesk;
class TFindForm;

// Its one widget, the menu bar MenuBar1, comes from the generated form class;
// MainMenu1 is the menu that the bar draws.
class TForm1 : public TForm, private Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(TComponent* owner);
    ~TForm1() override;

    bool BuildMenu();
    void InsertMenuPath(TMenuItem* parent, const QString& treeId, const QString& funcId, const QString& treeName,
                        int tag);
    QString LookupTreeName(const QString& treeId);
    bool ReadPermission(const QString& user, const QString& funcId, QString& permission);
    void MenuItemClick(TObject* sender);
    void OpenFunction(const QString& funcId, TMenuItem* item);
    void FormClose(TObject* sender, TCloseAction& action);
    // Ctrl+F: the find dialog over this form's menu.
    void FindFunction();
    // From the sign-in: the desk this form is open for. Its launches and
    // the events of the screens they open go to the desk's trail while the
    // form is open, and the sign-out when it closes.
    void SignedIn(std::shared_ptr<SignedInDesk> desk);
    // The desk, for a screen that is made by class name alone; none when
    // nobody signed in through the form.
    std::weak_ptr<SignedInDesk> Desk() const { return m_desk; }

    // The form's two queries, held by its menu session.
    TQuery* Qmenu;
    TQuery* ADOQuery1;
    TMainMenu* MainMenu1;

private:
    std::unique_ptr<MenuSession> m_menus;
    std::shared_ptr<SignedInDesk> m_desk; // none when nobody signed in through the form
    QPointer<TFindForm> m_findForm; // a child: it goes with the form or the menu it searches
};

// The sign-in state: the signed-in user (upper case, as typed) and the
// permission read for the function launched last.
extern QString CurrentUser;
extern QString CurrentPermission;
// Each main form created; empty once it has gone.
extern QPointer<TForm1> Form1;

// A launch of funcId, captioned caption, for the sign-in as it stands: the
// signed-in user, the permission read last and the desk of the main form,
// if one is open. For a screen made by class name alone; the main form's
// own launches carry what their right check read.
TLaunch SignInLaunch(const QString& funcId, const QString& caption);
