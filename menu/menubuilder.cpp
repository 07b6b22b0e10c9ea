#include "menubuilder.h"

#include "functiontables.h"
#include "levels.h"
#include "menutree.h"

QStringList BuildOutcome::Messages() const
{
    QStringList messages;
    for (const RowOutcome& outcome : rows)
        if (!outcome.message.isEmpty())
            messages << outcome.message;
    return messages;
}

QString MenuBuilder::ItemMessage(const QString& treeId, const QString& treeName)
{
    // One pass, so a "%" inside the values stays as it is.
    return QStringLiteral("細項 %1 ->%2 無法插入").arg(treeId, treeName);
}

QString MenuBuilder::DirectoryMessage(const QString& levelId, const QString& treeName)
{
    return QStringLiteral("目錄 %1 ->%2 無法插入").arg(levelId, treeName);
}

void MenuBuilder::show(const QString& message) const
{
    if (m_hooks.showMessage)
        m_hooks.showMessage(message);
}

RowOutcome MenuBuilder::InsertMenuPath(TMenuItem* parent, const MenuRow& row, int tag)
{
    using Kind = RowOutcome::Kind;
    RowOutcome outcome{row};
    const int levels = CountLevels(row.treeId);
    TMenuItem* node = parent;
    for (int level = 1; level <= levels && node; ++level) {
        const QString levelId = LevelId(level, levels, row.treeId);
        if (TMenuItem* item = FindChildItem(node, levelId)) {
            // Found again: whatever it started before, it starts nothing now.
            if (item->OnClick())
                outcome.disarmed << item;
            item->SetOnClick(nullptr);
            if (level == levels) {
                outcome.kind = Kind::FoundAgain;
                outcome.entry = item;
            }
        } else if (level == levels) {
            if (AddChildItem(node, row.treeId, row.funcId, row.treeName, tag, m_hooks.onClick)) {
                outcome.kind = Kind::Inserted;
                outcome.entry = FindChildItem(node, levelId);
            } else {
                outcome.kind = Kind::ItemRefused;
                outcome.message = ItemMessage(row.treeId, row.treeName);
                show(outcome.message);
            }
        } else {
            QString caption;
            try {
                caption = m_hooks.lookupTreeName(levelId);
            } catch (const Exception& e) {
                throw EDataSource(e.Message());
            }
            if (caption.isEmpty()) {
                outcome.kind = Kind::Skipped;
                outcome.directory = levelId;
                return outcome;
            }
            if (!AddChildItem(node, levelId, QString(), caption, 0, nullptr)) {
                outcome.kind = Kind::BuildEnded;
                outcome.directory = levelId;
                outcome.message = DirectoryMessage(levelId, row.treeName);
                show(outcome.message);
                return outcome;
            }
        }
        node = FindChildItem(node, levelId);
    }
    return outcome;
}

BuildOutcome MenuBuilder::BuildMenu(TMenuItem* root, TQuery& qmenu, const QString& user)
{
    BuildOutcome outcome;
    root->Clear();
    try {
        OpenMenuRows(qmenu, user);
        qmenu.First();
    } catch (const Exception& e) {
        throw EDataSource(e.Message());
    }
    outcome.rows.reserve(qmenu.RecordCount());
    for (int index = 0; !qmenu.Eof(); qmenu.Next(), ++index) {
        MenuRow row;
        try {
            row = {qmenu.FieldByName(QStringLiteral("TREE_ID")).AsString(),
                   qmenu.FieldByName(QStringLiteral("TREE_NAME")).AsString(),
                   qmenu.FieldByName(QStringLiteral("FUNC_ID")).AsString(),
                   qmenu.FieldByName(QStringLiteral("SEQ")).AsString()};
        } catch (const Exception& e) {
            throw EDataSource(e.Message());
        }
        outcome.rows << InsertMenuPath(root, row, 0);
        if (!outcome.Complete()) {
            outcome.rowsLeft = qmenu.RecordCount() - 1 - index;
            break;
        }
    }
    qmenu.Close();
    return outcome;
}
