#include "menusource.h"
#include "menutree.h"

#include "datasession.h"
#include "embeddedsource.h"
#include "exceptions.h"
#include "functiontables.h"
#include "menuitem.h"
#include "menurules.h"
#include "menusession.h"

#include <QTemporaryDir>

namespace {

void picture(const TMenuItem* parent, MenuPicture& out)
{
    for (int i = 0; i < parent->Count(); ++i) {
        const TMenuItem* item = parent->Items(i);
        using Kind = PictureItem::Kind;
        const Kind kind = item->IsLine() ? Kind::Separator : item->Count() > 0 ? Kind::Directory : Kind::Entry;
        out.items << PictureItem{kind, item->Name(), item->Caption(), FunctionOf(item),
                                 parent->Name(), bool(item->OnClick())};
        picture(item, out);
    }
}

MenuPicture pictureOf(const MenuSession::UserMenu& built)
{
    MenuPicture menu;
    picture(built.root.get(), menu);
    menu.messages = built.outcome.Messages();
    menu.complete = built.outcome.Complete();
    return menu;
}

} // namespace

// Every user's menu built once, within one reading, by the code the main
// form builds with; the check reports from the same builds.
SourceMenus ReadSourceMenus(MenuSession& menus)
{
    const MenuSession::Reading reading(menus);
    SourceMenus version;
    version.tables = ReadTables(menus);
    const std::vector<MenuSession::UserMenu> built = menus.BuildMenus(version.tables.UserIds(),
                                                                           {
                                                                               {}, // the session's own captions
                                                                               {}, // told by the outcome, not shown
                                                                               [](TObject*) {},
                                                                           });
    for (const MenuSession::UserMenu& menu : built) {
        // A menu the source failed under would be compared as if it were whole.
        if (menu.outcome.failure)
            std::rethrow_exception(menu.outcome.failure);
        if (IsSignInName(menu.user))
            version.menus.insert(menu.user, pictureOf(menu));
    }
    for (const RightsRow& row : version.tables.rights)
        if (!version.permissions.contains(PermissionKey(row.userId, row.funcId)))
            // The first row answers, as the launch's own lookup reads it.
            version.permissions.insert(PermissionKey(row.userId, row.funcId), row.permission);
    version.problems = CheckBuiltMenus(menus, version.tables, built);
    return version;
}

QString PermissionKey(const QString& user, const QString& funcId)
{
    return user + QChar(0) + funcId;
}

SourceMenus ReadFileMenus(const QString& treeFile, const QString& rightsFile)
{
    // The same data source a desk sets up over the files, in a folder of its
    // own, reached by its driver's keys rather than by a second menu1.
    QTemporaryDir folder;
    if (!folder.isValid())
        throw Exception(QStringLiteral("cannot make a temporary folder: %1").arg(folder.errorString()));
    EmbeddedSource::Create(folder.path(), treeFile, rightsFile);
    // A data session of its own: its connection, which holds the folder's
    // database open, goes with it, before the folder does.
    TDataSession data;
    MenuSession menus(data, EmbeddedSource::ConnectionString(folder.path()));
    return ReadSourceMenus(menus);
}
