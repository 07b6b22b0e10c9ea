#pragma once
#include "menuitem.h"

#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <vector>

class QAction;
class QMenu;
class QWidget;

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

private:
    void MenuChanged(TMenuItem* item, Change change) override;
    void dropWidgets();
    void addEntry(QWidget* target, TMenuItem* item);

    TMenuItem m_root;
    QPointer<QMenuBar> m_bar;
    QObject* m_actions = nullptr;            // owns the current actions
    std::vector<QPointer<QMenu>> m_menus;    // the current submenus
    bool m_syncQueued = false;
    bool m_inSync = false;
};
