#include "menubuilder.h"

#include "exceptions.h"
#include "functiontables.h"
#include "levels.h"
#include "menutree.h"

QString MenuBuilder::ItemMessage(const QString& treeId, const QString& treeName)
{
    // One pass, so a "%" inside the values stays as it is.
    return QStringLiteral("細項 %1 ->%2 無法插入").arg(treeId, treeName);
}

QString MenuBuilder::DirectoryMessage(const QString& levelId, const QString& treeName)
{
    return QStringLiteral("目錄 %1 ->%2 無法插入").arg(levelId, treeName);
}

void MenuBuilder::InsertMenuPath(TMenuItem* parent, const QString& treeId, const QString& funcId,
                                 const QString& treeName, int tag)
{
    const int levels = CountLevels(treeId);
    TMenuItem* node = parent;
    for (int level = 1; level <= levels && node; ++level) {
        const QString levelId = LevelId(level, levels, treeId);
        if (TMenuItem* item = FindChildItem(node, levelId)) {
            // Found again: whatever it started before, it starts nothing now.
            item->SetOnClick(nullptr);
        } else if (level == levels) {
            if (!AddChildItem(node, treeId, funcId, treeName, tag, m_hooks.onClick))
                m_hooks.showMessage(ItemMessage(treeId, treeName));
        } else {
            const QString caption = m_hooks.lookupTreeName(levelId);
            if (caption.isEmpty())
                return; // a directory without its own tree row: the row is skipped
            if (!AddChildItem(node, levelId, QString(), caption, 0, nullptr)) {
                const QString message = DirectoryMessage(levelId, treeName);
                m_hooks.showMessage(message);
                throw Exception(message);
            }
        }
        node = FindChildItem(node, levelId);
    }
}

bool MenuBuilder::BuildMenu(TMenuItem* root, TQuery& qmenu, const QString& user)
{
    try {
        root->Clear();
        OpenMenuRows(qmenu, user);
        for (qmenu.First(); !qmenu.Eof(); qmenu.Next()) {
            const QString funcId = qmenu.FieldByName(QStringLiteral("FUNC_ID")).AsString();
            const QString treeName = qmenu.FieldByName(QStringLiteral("TREE_NAME")).AsString();
            const QString treeId = qmenu.FieldByName(QStringLiteral("TREE_ID")).AsString();
            InsertMenuPath(root, treeId, funcId, treeName, 0);
        }
        qmenu.Close();
        return true;
    } catch (...) {
        return false;
    }
}
