/*
 * Renders menus as one-line strings that a test can compare whole, from the item tree and from the
 * menu bar as accessibility reports it. DumpMenuTree shows the items' own data, while DrawnShapeOf
 * reduces the same tree to what is displayed, to be matched with DumpMenuBar. Both tree walks
 * alternate between a list function and a helper for one item, one level deeper each round.
 */
#include "menudump.h"

#include "mainmenu.h"
#include "menuitem.h"

#include <QAccessible>
#include <QAction>
#include <QCoreApplication>
#include <QMenuBar>
#include <QStringList>

namespace {
// A directory A with one entry below it gives, for example, A=File{A_B=Open*[FUNC]}.
QString itemText(const TMenuItem* item)
{
    QString text = item->Name() + u'=' + item->Caption();
    if (item->OnClick())
        text += u'*';
    if (!item->Hint().isEmpty())
        text += u'[' + item->Hint() + u']';
    if (item->Count() > 0)
        text += u'{' + DumpMenuTree(item) + u'}';
    return text;
}

// What assistive technology reads: the accessible names and roles, submenus
// included, without opening anything.
QString accessibleText(QAccessibleInterface* menu)
{
    QStringList parts;
    // A null interface yields an empty string, so callers need not test for one.
    for (int i = 0; menu && i < menu->childCount(); ++i) {
        QAccessibleInterface* entry = menu->child(i);
        if (entry->role() == QAccessible::Separator) {
            parts << QStringLiteral("-");
            continue;
        }
        QString text = entry->text(QAccessible::Name);
        // The first child of an entry with a submenu is the menu itself, whose children are the
        // entries one level down.
        if (entry->childCount() > 0)
            text += u'{' + accessibleText(entry->child(0)) + u'}';
        parts << text;
    }
    return parts.join(u' ');
}

// A caption as it is shown and read: "&" marks the next character, "&&" is "&".
QString shown(const QString& caption)
{
    QString text;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == u'&') {
            // Stepping past the mark copies whatever follows it: "&File" gives "File", "A && B"
            // gives "A & B", and a lone "&" at the end is dropped.
            if (++i == caption.size())
                break;
        }
        text += caption[i];
    }
    return text;
}

QString shapeText(const TMenuItem* item)
{
    if (item->IsLine())
        return QString::fromUtf16(kLineCaption);
    // The menu shows an overlong caption cut.
    const QString caption = shown(ShownCaption(item->Caption()));
    // Neither the click mark nor the hint is written, as the accessible names compared with this
    // carry neither.
    if (item->Count() > 0)
        return caption + u'{' + DrawnShapeOf(item) + u'}';
    return caption;
}
} // namespace

QString DumpMenuTree(const TMenuItem* root)
{
    QStringList parts;
    for (int i = 0; i < root->Count(); ++i)
        parts << itemText(root->Items(i));
    return parts.join(u' ');
}

QString DumpMenuBar(const QMenuBar* bar)
{
    return accessibleText(QAccessible::queryAccessibleInterface(const_cast<QMenuBar*>(bar)));
}

QString DrawnShapeOf(const TMenuItem* root)
{
    QStringList parts;
    for (int i = 0; i < root->Count(); ++i)
        parts << shapeText(root->Items(i));
    return parts.join(u' ');
}

TMenuItem* FindItemByName(TMenuItem* root, const QString& name)
{
    for (int i = 0; i < root->Count(); ++i) {
        TMenuItem* child = root->Items(i);
        // A child is tested before its descendants, and those before its next sibling, so with
        // duplicate names the first in menu order wins. The root itself is not tested.
        if (child->Name() == name)
            return child;
        if (TMenuItem* found = FindItemByName(child, name))
            return found;
    }
    return nullptr;
}

void PressEntry(QAction* action)
{
    action->trigger();
    QCoreApplication::processEvents(); // the click runs from the event loop
}
