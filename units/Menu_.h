#pragma once
// The main form: a window that is its menu bar, built for the signed-in user
// from the function tree and the rights table, and the launch of a function
// when one of its entries is clicked.
#include "form.h"
#include "mainmenu.h"
#include "query.h"
#include "ui_Menu_.h"

#include <QPointer>
#include <memory>

class MenuSession;
class TFindForm;
class TrailRecorder;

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
    // From the sign-in: the user's starts go to the trail while this form is
    // open (onServer: the server's, under the login the desk is signed in
    // as; else the desk's own), and the sign-out when it closes.
    void KeepTrail(const QString& user, bool onServer);
    // An event an open screen records of its own work, under its function;
    // false when it was not recorded (no trail kept, or the trail failed).
    bool RecordScreenEvent(const QString& funcId, const QString& detail);

    // The form's two queries, held by its menu session.
    TQuery* Qmenu;
    TQuery* ADOQuery1;
    TMainMenu* MainMenu1;

private:
    std::unique_ptr<MenuSession> m_menus;
    std::unique_ptr<TrailRecorder> m_trail; // none when nobody signed in through the form
    QPointer<TFindForm> m_findForm; // a child: it goes with the form or the menu it searches
};

// The sign-in state: the signed-in user (upper case, as typed) and the
// permission read for the function launched last.
extern QString CurrentUser;
extern QString CurrentPermission;
// Each main form created; empty once it has gone.
extern QPointer<TForm1> Form1;
