#include "menureport.h"

#include "menurules.h"
#include "screens.h"
#include "terminal.h"

#include <QJsonArray>

UserMenu BuildUserMenu(MenuSession& menus, const QString& user)
{
    UserMenu menu;
    menu.user = user;
    menu.outcome = menus.BuildMenu(menu.root.get(), user,
                                   {
                                       {}, // the session's own captions
                                       {}, // the messages are told by the outcome, not shown
                                       // The entry starts something; what it opens is its screen class.
                                       [](TObject*) {},
                                   });
    return menu;
}

bool ScreenRegistered(const QString& funcId)
{
    return IsScreenClassName(ScreenClassName(funcId));
}

namespace {
QJsonArray itemsJson(const TMenuItem* parent)
{
    QJsonArray items;
    for (int i = 0; i < parent->Count(); ++i) {
        const TMenuItem* item = parent->Items(i);
        const bool starts = bool(item->OnClick());
        QJsonObject entry{
            {"name", item->Name()},
            {"caption", item->Caption()},
            {"function", item->Hint()},
            {"starts", starts},
            {"separator", item->IsLine()},
            {"children", itemsJson(item)},
        };
        if (starts && !item->IsLine()) {
            entry["screen"] = ScreenClassName(item->Hint());
            entry["registered"] = ScreenRegistered(item->Hint());
        }
        items.append(entry);
    }
    return items;
}

void drawItems(const TMenuItem* parent, int depth, bool colour, QString& out)
{
    for (int i = 0; i < parent->Count(); ++i) {
        const TMenuItem* item = parent->Items(i);
        QString line = QString(depth * 2, u' ') + Printable(item->Caption()) + QStringLiteral("  [")
                       + Printable(item->Name()) + u']';
        if (!item->Hint().isEmpty())
            line += QStringLiteral("  ") + Printable(item->Hint());
        if (item->IsLine()) {
            line += QStringLiteral("  (separator)");
        } else if (item->OnClick()) {
            line += QStringLiteral("  -> ") + Printable(ScreenClassName(item->Hint()));
            if (!ScreenRegistered(item->Hint()))
                line += Paint(QStringLiteral("  (not registered: clicking it fails)"), Colour::Red, colour);
        } else if (item->Count() == 0 || !item->Hint().isEmpty()) {
            line += Paint(QStringLiteral("  (starts nothing)"), Colour::Red, colour);
        }
        out += line + u'\n';
        drawItems(item, depth + 1, colour, out);
    }
}
} // namespace

QJsonObject MenuJson(const UserMenu& menu)
{
    return {
        {"user", menu.user},
        {"complete", menu.outcome.Complete()},
        {"failure", menu.outcome.failure ? QJsonValue(menu.outcome.FailureMessage()) : QJsonValue()},
        {"messages", QJsonArray::fromStringList(menu.outcome.Messages())},
        {"items", itemsJson(menu.root.get())},
    };
}

QString MenuText(const UserMenu& menu, bool colour)
{
    QString out;
    drawItems(menu.root.get(), 0, colour, out);
    if (menu.root->Count() == 0)
        out += QStringLiteral("(no menu entries for %1)\n").arg(Printable(menu.user));
    const QStringList messages = menu.outcome.Messages();
    if (!messages.isEmpty()) {
        out += QStringLiteral("\nmessages the build shows, in order:\n");
        for (const QString& message : messages)
            out += QStringLiteral("  ") + Printable(message) + u'\n';
    }
    if (menu.outcome.failure)
        out += Paint(QStringLiteral("the build was cut short by a failure: the entries after the last one shown "
                                    "are missing\n"),
                     Colour::Red, colour);
    else if (!menu.outcome.Complete())
        out += Paint(QStringLiteral("the build ended early: the entries after the last message are missing\n"),
                     Colour::Red, colour);
    return out;
}
