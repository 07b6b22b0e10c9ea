#include "menureport.h"

#include "classregistry.h"
#include "exceptions.h"
#include "functiontables.h"
#include "menubuilder.h"
#include "query.h"
#include "terminal.h"

#include <QJsonArray>

UserMenu BuildUserMenu(const QString& user)
{
    UserMenu menu;
    menu.user = user;
    TQuery qmenu(QString::fromUtf16(kConnectionString));
    TQuery lookup(QString::fromUtf16(kConnectionString));
    // BuildMenu turns every failure into "false"; a data-source failure must
    // not pass for a directory that ended the build, so it is kept aside.
    QString sourceFailure;
    MenuBuilder builder({
        [&](const QString& treeId) {
            try {
                return LookupTreeName(lookup, treeId);
            } catch (const Exception& e) {
                sourceFailure = e.Message();
                throw;
            }
        },
        [&](const QString& text) { menu.messages << text; },
        // The entry starts something; what it opens is told by ScreenClassOf.
        [](TObject*) {},
    });
    if (builder.BuildMenu(menu.root.get(), qmenu, user))
        return menu;
    if (!sourceFailure.isEmpty())
        throw Exception(sourceFailure);
    if (menu.messages.isEmpty()) {
        // Nothing was said, so the rows themselves could not be read: ask
        // again outside the build to learn why.
        OpenMenuRows(qmenu, user);
        throw Exception(QStringLiteral("The menu rows of %1 could not be read").arg(user));
    }
    menu.complete = false;
    return menu;
}

QString ScreenClassOf(const TMenuItem* item)
{
    return QStringLiteral("T") + item->Hint();
}

bool ScreenRegistered(const QString& funcId)
{
    return GetClass(QStringLiteral("T") + funcId) != nullptr;
}

bool IsSeparator(const TMenuItem* item)
{
    return item->Caption() == u"-";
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
            {"separator", IsSeparator(item)},
            {"children", itemsJson(item)},
        };
        if (starts && !IsSeparator(item)) {
            entry["screen"] = ScreenClassOf(item);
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
        QString line = QString(depth * 2, u' ') + item->Caption() + QStringLiteral("  [") + item->Name() + u']';
        if (!item->Hint().isEmpty())
            line += QStringLiteral("  ") + item->Hint();
        if (IsSeparator(item)) {
            line += QStringLiteral("  (separator)");
        } else if (item->OnClick()) {
            line += QStringLiteral("  -> ") + ScreenClassOf(item);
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
        {"complete", menu.complete},
        {"messages", QJsonArray::fromStringList(menu.messages)},
        {"items", itemsJson(menu.root.get())},
    };
}

QString MenuText(const UserMenu& menu, bool colour)
{
    QString out;
    drawItems(menu.root.get(), 0, colour, out);
    if (menu.root->Count() == 0)
        out += QStringLiteral("(no menu entries for %1)\n").arg(menu.user);
    if (!menu.messages.isEmpty()) {
        out += QStringLiteral("\nmessages the build shows, in order:\n");
        for (const QString& message : menu.messages)
            out += QStringLiteral("  ") + message + u'\n';
    }
    if (!menu.complete)
        out += Paint(QStringLiteral("the build ended early: the entries after the last message are missing\n"),
                     Colour::Red, colour);
    return out;
}
