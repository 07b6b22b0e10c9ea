#include "menudump.h"

#include "menuitem.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QStringList>

namespace {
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

QString actionsText(const QList<QAction*>& actions)
{
    QStringList parts;
    for (QAction* action : actions) {
        if (action->isSeparator())
            parts << QStringLiteral("-");
        else if (action->menu())
            parts << action->text() + u'{' + actionsText(action->menu()->actions()) + u'}';
        else
            parts << action->text();
    }
    return parts.join(u' ');
}

QString shapeText(const TMenuItem* item)
{
    if (item->Caption() == u"-")
        return QStringLiteral("-");
    if (item->Count() > 0)
        return item->Caption() + u'{' + DrawnShapeOf(item) + u'}';
    return item->Caption();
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
    return actionsText(bar->actions());
}

QString DrawnShapeOf(const TMenuItem* root)
{
    QStringList parts;
    for (int i = 0; i < root->Count(); ++i)
        parts << shapeText(root->Items(i));
    return parts.join(u' ');
}
