#include "mainmenu.h"

#include "application.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>

namespace {
// Asked before Qt builds the accessible view of an object: a submenu not yet
// filled is filled now, and Qt's own interface then shows its entries.
QAccessibleInterface* fillBeforeReading(const QString&, QObject* object)
{
    if (auto* popup = qobject_cast<TMenuPopup*>(object))
        popup->Fill();
    return nullptr;
}

TMenuItem* itemOf(const QAction* action)
{
    return reinterpret_cast<TMenuItem*>(action->data().value<quintptr>());
}
} // namespace

QString ShownCaption(const QString& caption)
{
    if (caption.size() <= kMaxShownCaption)
        return caption;
    qsizetype keep = kMaxShownCaption - 1; // room for the ellipsis
    if (caption.at(keep - 1).isHighSurrogate())
        --keep;
    // An odd run of "&" at the end would mark the ellipsis as the key.
    qsizetype ampersands = 0;
    while (ampersands < keep && caption.at(keep - 1 - ampersands) == u'&')
        ++ampersands;
    if (ampersands % 2 == 1)
        --keep;
    return caption.left(keep) + QChar(0x2026);
}

TMenuPopup::TMenuPopup(TMainMenu* binding, TMenuItem* item)
    : QMenu(ShownCaption(item->Caption())), m_binding(binding), m_item(item)
{
    connect(this, &QMenu::aboutToShow, this, &TMenuPopup::Fill);
    connect(this, &QMenu::triggered, binding, &TMainMenu::triggered);
}

void TMenuPopup::Fill()
{
    if (m_filled || !m_item)
        return;
    m_filled = true;
    m_binding->addEntries(this, m_item, this);
}

void TMenuPopup::Detach()
{
    m_item = nullptr;
    disconnect(this, nullptr, m_binding, nullptr);
}

TMainMenu::TMainMenu(QMenuBar* bar, QObject* parent) : QObject(parent), m_bar(bar)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(fillBeforeReading);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    m_root.SetObserver(this);
    // The bar would take its form's font while the popups, windows of their
    // own, take the application's menu font: one size for both.
    if (m_bar)
        m_bar->setFont(QApplication::font("QMenu"));
    if (m_bar)
        connect(m_bar, &QMenuBar::triggered, this, &TMainMenu::triggered);
}

TMainMenu::~TMainMenu()
{
    m_root.SetObserver(nullptr);
    m_root.Clear();
    for (const QPointer<TMenuPopup>& menu : m_menus)
        delete menu.data();
    delete m_barActions;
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
    for (const QPointer<TMenuPopup>& menu : m_menus)
        if (menu) {
            menu->Detach();
            menu->clear();
            menu->deleteLater();
        }
    m_menus.clear();
    if (m_barActions)
        m_barActions->deleteLater();
    m_barActions = nullptr;
}

void TMainMenu::Sync()
{
    m_syncQueued = false;
    if (!m_bar)
        return;
    m_inSync = true;
    dropWidgets();
    m_barActions = new QObject(this);
    addEntries(m_bar, &m_root, m_barActions);
    m_inSync = false;
}

void TMainMenu::addEntries(QWidget* target, TMenuItem* parent, QObject* actionOwner)
{
    QList<QAction*> actions;
    actions.reserve(parent->Count());
    for (int i = 0; i < parent->Count(); ++i) {
        TMenuItem* item = parent->Items(i);
        if (item->IsLine()) {
            auto* line = new QAction(actionOwner);
            line->setSeparator(true);
            actions << line;
        } else if (item->Count() > 0) {
            auto* popup = new TMenuPopup(this, item);
            m_menus.emplace_back(popup);
            actions << popup->menuAction();
        } else {
            auto* action = new QAction(ShownCaption(item->Caption()), actionOwner);
            action->setData(QVariant::fromValue(reinterpret_cast<quintptr>(item)));
            actions << action;
        }
    }
    target->addActions(actions);
}

bool TMainMenu::ownsCurrent(const QAction* action) const
{
    const QObject* owner = action->parent();
    if (owner && owner == m_barActions)
        return true;
    const auto* popup = qobject_cast<const TMenuPopup*>(owner);
    return popup && popup->Item();
}

void TMainMenu::triggered(QAction* action)
{
    // A click reaches the bar and every menu on the way: only the owner of
    // the action answers it, and only while it still draws the tree.
    QObject* owner = action->parent();
    if (!ownsCurrent(action) || sender() != (owner == m_barActions ? static_cast<QObject*>(m_bar) : owner))
        return;
    // The handler runs once control is back in the event loop, not inside
    // whoever triggered the action. A screen reader's "press" is a request
    // that waits for its reply until trigger() returns, and a handler that
    // shows a message box would hold that reply, and the screen reader,
    // until someone closes the box.
    QPointer<QAction> pressed(action);
    QMetaObject::invokeMethod(
        this,
        [this, pressed] {
            // The menu may have been rebuilt meanwhile: its items are gone then.
            if (!pressed || !ownsCurrent(pressed))
                return;
            if (TMenuItem* item = itemOf(pressed))
                if (Application)
                    Application->Dispatch([item] { item->Click(); });
        },
        Qt::QueuedConnection);
}

QAction* TMainMenu::ActionFor(const TMenuItem* item)
{
    if (!item || !m_bar)
        return nullptr;
    std::vector<const TMenuItem*> path;
    for (const TMenuItem* node = item; node && node != &m_root; node = node->Parent())
        path.insert(path.begin(), node);
    if (path.empty() || path.front()->Parent() != &m_root)
        return nullptr;
    QList<QAction*> actions = m_bar->actions();
    for (size_t depth = 0; depth < path.size(); ++depth) {
        const int index = path[depth]->Parent()->IndexOf(path[depth]);
        if (index < 0 || index >= actions.size())
            return nullptr;
        QAction* action = actions.at(index);
        if (depth + 1 == path.size())
            return action;
        auto* popup = qobject_cast<TMenuPopup*>(action->menu());
        if (!popup)
            return nullptr;
        popup->Fill();
        actions = popup->actions();
    }
    return nullptr;
}
