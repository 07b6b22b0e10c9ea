/*
 * Holds a menu tree in which each parent owns its children and changes are reported to an
 * observer. Setters and Add() store the change and then call Notify(), which climbs to the nearest
 * item with an observer; Clear() notifies first. Find() scans short child lists and indexes longer
 * ones by name. Add() keeps a built index current, while renaming a child or clearing the list
 * drops it.
 */
#include "menuitem.h"

#include "exceptions.h"

namespace {
bool isLetter(QChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }
} // namespace

TMenuItem::~TMenuItem()
{
    // Children go first so that a view watching the root drops them before
    // their memory does.
    Clear();
    // An item freed by its parent's Clear() has no parent by now, so this reaches only an observer
    // set on the item itself.
    Notify(TMenuObserver::Change::Destroyed);
}

bool TMenuItem::IsValidIdent(const QString& name)
{
    if (name.isEmpty())
        return false;
    if (!isLetter(name.front()) && name.front() != u'_')
        return false;
    for (QChar c : name)
        if (!isLetter(c) && !isDigit(c) && c != u'_')
            return false;
    return true;
}

QString TMenuItem::StripHotkey(const QString& caption)
{
    if (!caption.contains(u'&'))
        return caption;
    QString shown;
    shown.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        // Steps past the "&" so that the next character is copied unexamined: "A&&B&C" gives
        // "A&BC". A "&" at the very end is dropped.
        if (caption[i] == u'&' && ++i == caption.size())
            break;
        shown += caption[i];
    }
    return shown;
}

void TMenuItem::SetName(const QString& name)
{
    if (!name.isEmpty() && !IsValidIdent(name))
        throw Exception(QStringLiteral("'%1' is not a valid component name").arg(name));
    m_name = name;
    // The parent's index is keyed by name and would still find this item under the old one.
    if (m_parent)
        m_parent->ForgetIndex();
    Notify(TMenuObserver::Change::Properties);
}

void TMenuItem::SetCaption(const QString& caption)
{
    m_caption = caption;
    Notify(TMenuObserver::Change::Properties);
}

void TMenuItem::SetHint(const QString& hint)
{
    m_hint = hint;
    Notify(TMenuObserver::Change::Properties);
}

void TMenuItem::SetTag(int tag)
{
    m_tag = tag;
    Notify(TMenuObserver::Change::Properties);
}

void TMenuItem::SetOnClick(TNotifyEvent handler)
{
    m_onClick = std::move(handler);
    Notify(TMenuObserver::Change::Properties);
}

int TMenuItem::IndexOf(const TMenuItem* child) const
{
    for (size_t i = 0; i < m_children.size(); ++i)
        if (m_children[i].get() == child)
            return static_cast<int>(i);
    return -1;
}

void TMenuItem::Add(TMenuItem* item)
{
    // Ownership passes only after this check; when it throws, the caller still owns the item.
    if (!item || item->m_parent || item == this)
        throw Exception(QStringLiteral("Menu item already has a parent"));
    m_children.emplace_back(item);
    item->m_parent = this;
    if (m_indexValid) {
        // One search of the index: a name already there keeps its first child.
        TMenuItem*& first = m_index[item->m_name];
        if (!first)
            first = item;
    }
    Notify(TMenuObserver::Change::ChildAdded);
}

void TMenuItem::Clear()
{
    if (m_children.empty())
        return;
    // Tell the view before anything is freed: it may hold pointers to them.
    Notify(TMenuObserver::Change::ChildrenCleared);
    ForgetIndex();
    // The children are moved out and lose their parent before they are freed, so this item already
    // counts as empty and their Destroyed notices do not climb to its observer.
    auto doomed = std::move(m_children);
    m_children.clear();
    for (auto& child : doomed)
        child->m_parent = nullptr;
    doomed.clear();
}

void TMenuItem::Click()
{
    if (m_onClick) {
        // Copy first: the handler may replace or remove itself while it runs.
        TNotifyEvent handler = m_onClick;
        handler(this);
    }
}

TMenuItem* TMenuItem::Find(const QString& name) const
{
    if (m_children.size() < 8) {
        for (const auto& child : m_children)
            if (child->m_name == name)
                return child.get();
        return nullptr;
    }
    if (!m_indexValid) {
        m_index.clear();
        m_index.reserve(static_cast<qsizetype>(m_children.size()));
        // Walk backwards: insert() overwrites, so the first child in order wins.
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
            m_index.insert((*it)->m_name, it->get());
        m_indexValid = true;
    }
    return m_index.value(name, nullptr);
}

void TMenuItem::Notify(TMenuObserver::Change change)
{
    // Stops at the first observer found, which is given the item that changed, not the one it is
    // set on.
    for (TMenuItem* node = this; node; node = node->m_parent)
        if (node->m_observer) {
            node->m_observer->MenuChanged(this, change);
            return;
        }
}
