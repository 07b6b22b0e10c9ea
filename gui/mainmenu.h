#pragma once
#include "menuitem.h"

#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <vector>

class QAction;
class TMainMenu;

// The longest caption the menu shows, in characters. A longer one is cut and
// ends in "…" on screen only; the tree keeps the whole text. Laying out a
// caption of megabytes would hold the desk for many seconds.
constexpr qsizetype kMaxShownCaption = 100;
// The caption as the menu shows it: cut to kMaxShownCaption characters, "…"
// last, never inside a surrogate pair or between "&" and the key it marks.
QString ShownCaption(const QString& caption);

// A submenu that creates its entries only when it is first needed: when it is
// about to open, or when assistive technology asks what it holds. A menu of
// thousands of entries then costs nothing until someone looks at it, and the
// whole tree stays readable through the accessibility interface.
class TMenuPopup : public QMenu {
    Q_OBJECT
public:
    TMenuPopup(TMainMenu* binding, TMenuItem* item);
    void Fill();
    TMenuItem* Item() const { return m_item; }
    // Cuts the tie to the item before the item goes.
    void Detach();

private:
    TMainMenu* m_binding;
    TMenuItem* m_item;
    bool m_filled = false;
};

// Mirrors a tree of TMenuItem into a QMenuBar. The tree is the truth; the bar
// follows it. An item is drawn as a submenu only while it has children, a
// caption that is exactly "-" as a separator, and "&" marks the accelerator.
class TMainMenu : public QObject, private TMenuObserver {
    Q_OBJECT
public:
    explicit TMainMenu(QMenuBar* bar, QObject* parent = nullptr);
    ~TMainMenu() override;

    TMenuItem* Items() { return &m_root; }
    QMenuBar* MenuBar() const { return m_bar; }
    // Brings the bar in line with the tree now (it also follows by itself
    // once control returns to the event loop).
    void Sync();
    // The action that draws item (filling the submenus on its way), or nullptr.
    QAction* ActionFor(const TMenuItem* item);

private:
    friend class TMenuPopup;
    void MenuChanged(TMenuItem* item, Change change) override;
    void dropWidgets();
    // Adds the entries for parent's children to target (the bar or a popup).
    void addEntries(QWidget* target, TMenuItem* parent, QObject* actionOwner);
    void triggered(QAction* action);
    // Whether action belongs to the widgets that draw the tree now.
    bool ownsCurrent(const QAction* action) const;

    TMenuItem m_root;
    QPointer<QMenuBar> m_bar;
    QObject* m_barActions = nullptr;          // owns the bar's own actions
    std::vector<QPointer<TMenuPopup>> m_menus; // every submenu made so far
    bool m_syncQueued = false;
    bool m_inSync = false;
};
