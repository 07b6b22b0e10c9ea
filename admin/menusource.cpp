#include "menusource.h"

#include "datasession.h"
#include "embeddedsource.h"
#include "exceptions.h"
#include "functiontables.h"
#include "menubuilder.h"
#include "menuitem.h"
#include "query.h"

#include <QTemporaryDir>

namespace {

void picture(const TMenuItem* parent, MenuPicture& out)
{
    for (int i = 0; i < parent->Count(); ++i) {
        const TMenuItem* item = parent->Items(i);
        using Kind = PictureItem::Kind;
        const Kind kind = item->IsLine() ? Kind::Separator : item->Count() > 0 ? Kind::Directory : Kind::Entry;
        out.items << PictureItem{kind, item->Name(), item->Caption(), item->Hint(),
                                 parent->Name(), bool(item->OnClick())};
        picture(item, out);
    }
}

// One user's menu from the rows read for them, row by row as the main form's
// build inserts them, ending where it ends.
MenuPicture build(const QList<MenuRow>& rows, TreeNameCache& names)
{
    MenuBuilder builder({
        [&names](const QString& treeId) { return names.Lookup(treeId); },
        {}, // the messages are told by the outcome, not shown
        [](TObject*) {},
    });
    TMenuItem root;
    BuildOutcome outcome;
    for (const MenuRow& row : rows) {
        outcome.rows << builder.InsertMenuPath(&root, row, 0);
        if (!outcome.Complete())
            break;
    }
    MenuPicture menu;
    picture(&root, menu);
    menu.messages = outcome.Messages();
    menu.complete = outcome.Complete();
    return menu;
}

SourceMenus readSource(const QString& connectionString)
{
    const TDataSession::Snapshot snapshot;
    SourceMenus version;
    version.tables = ReadTables(connectionString);
    const QHash<QString, QList<MenuRow>> rows = ReadMenuRowsOfAllUsers(connectionString);
    TQuery lookup(connectionString);
    TreeNameCache names(lookup); // the tree does not change within the snapshot
    for (const QString& user : version.tables.UserIds())
        if (user == user.toUpper())
            version.menus.insert(user, build(rows.value(user), names));
    for (const RightsRow& row : version.tables.rights)
        if (!version.permissions.contains(PermissionKey(row.userId, row.funcId)))
            // The first row answers, as the launch's own lookup reads it.
        version.permissions.insert(PermissionKey(row.userId, row.funcId), row.permission);
    version.problems = CheckTables(version.tables, {}, connectionString);
    return version;
}

} // namespace

QString PermissionKey(const QString& user, const QString& funcId)
{
    return user + QChar(0) + funcId;
}

MenuSource MenuSource::Current()
{
    return {};
}

MenuSource MenuSource::Files(const QString& treeFile, const QString& rightsFile)
{
    MenuSource source;
    source.m_treeFile = treeFile;
    source.m_rightsFile = rightsFile;
    return source;
}

SourceMenus MenuSource::Read() const
{
    if (m_treeFile.isEmpty())
        return readSource(kApplicationSource);
    // The same data source a desk sets up over the files, in a folder of its
    // own, reached by its driver's keys rather than by a second menu1.
    QTemporaryDir folder;
    if (!folder.isValid())
        throw Exception(QStringLiteral("cannot make a temporary folder: %1").arg(folder.errorString()));
    EmbeddedSource::Create(folder.path(), m_treeFile, m_rightsFile);
    SourceMenus version = readSource(EmbeddedSource::ConnectionString(folder.path()));
    // Its connection holds the folder's database open: let it go first.
    TDataSession::Default().Release();
    return version;
}
