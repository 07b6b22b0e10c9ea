/*
 * Rebuilds the whole menu bar from the item tree instead of patching it. A change in the tree
 * queues one rebuild for the event loop, so a burst of edits costs a single Sync(), which drops
 * the old widgets and recurses through the tree. Clicks travel back from the QAction to the item
 * through Application->Dispatch().
 */
#include "mainmenu.h"

#include "application.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

TMainMenu::TMainMenu(QMenuBar* bar, QObject* parent) : QObject(parent), m_bar(bar)
{
    m_root.SetObserver(this);
}

TMainMenu::~TMainMenu()
{
    // Detached first, so that clearing the tree cannot call MenuChanged() during destruction.
    m_root.SetObserver(nullptr);
    m_root.Clear();
    for (const QPointer<QMenu>& menu : m_menus)
        delete menu.data();
    delete m_actions;
}

void TMainMenu::MenuChanged(TMenuItem*, Change change)
{
    // Items about to be freed: the widgets that point at them go first.
    if (change == Change::ChildrenCleared || change == Change::Destroyed)
        dropWidgets();
    if (!m_syncQueued && !m_inSync) {
        m_syncQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_syncQueued) // not done meanwhile by an explicit Sync()
                    Sync();
            },
            Qt::QueuedConnection);
    }
}

void TMainMenu::dropWidgets()
{
    if (m_bar)
        m_bar->clear();
    // Later, not now: one of them may be delivering the click that got us here.
    for (const QPointer<QMenu>& menu : m_menus)
        if (menu) {
            menu->clear();
            menu->deleteLater();
        }
    m_menus.clear();
    if (m_actions)
        m_actions->deleteLater();
    m_actions = nullptr;
}

void TMainMenu::Sync()
{
    // Reset before the bar check, so a call still queued finds nothing to do and later changes can
    // queue again.
    m_syncQueued = false;
    if (!m_bar)
        return;
    m_inSync = true;
    dropWidgets();
    m_actions = new QObject(this);
    for (int i = 0; i < m_root.Count(); ++i)
        addEntry(m_bar, m_root.Items(i));
    m_inSync = false;
}

void TMainMenu::addEntry(QWidget* target, TMenuItem* item)
{
    if (item->Caption() == u"-") {
        QAction* line = new QAction(m_actions);
        line->setSeparator(true);
        target->addAction(line);
        return;
    }
    if (item->Count() > 0) {
        auto* menu = new QMenu(item->Caption());
        menu->setObjectName(item->Name());
        // The menu has no parent, so m_menus is what gets it freed.
        m_menus.emplace_back(menu);
        for (int i = 0; i < item->Count(); ++i)
            addEntry(menu, item->Items(i));
        QAction* opener = menu->menuAction();
        opener->setObjectName(item->Name());
        target->addAction(opener);
        return;
    }
    QAction* action = new QAction(item->Caption(), m_actions);
    action->setObjectName(item->Name());
    action->setToolTip(item->Hint());
    // The raw item pointer relies on MenuChanged() dropping the actions before their items are
    // freed.
    connect(action, &QAction::triggered, this, [item] {
        if (Application)
            Application->Dispatch([item] { item->Click(); });
    });
    target->addAction(action);
}
