/*
 * Builds the item tree by walking each row's identifier from its top level down, reusing items
 * already there, adding missing directories and finally the entry. BuildMenu and BuildRows both
 * empty the root and then run insertRows, differing only in where the next row comes from. A
 * thrown Exception ends up in the outcome, and the BuildOutcome methods throw it again internally
 * to answer questions about it.
 */
#include "menubuilder.h"

#include "functiontables.h"
#include "levels.h"
#include "menutree.h"

#include "dataerror.h"

#include <optional>

bool BuildOutcome::SourceFailed() const
{
    if (!failure)
        return false;
    // An exception_ptr shows its type only when thrown again, so the handler that catches it gives
    // the answer.
    try {
        std::rethrow_exception(failure);
    } catch (const EDataError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool BuildOutcome::MayReadAgain() const
{
    // Once a message has been shown the build is not repeated, as a second reading would show it
    // again.
    if (!failure || !Messages().isEmpty())
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const EDataError& e) {
        return RetryPolicy::RetriedKind(e);
    } catch (...) {
        return false;
    }
}

QString BuildOutcome::FailureMessage() const
{
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    }
}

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

// For the identifier A_B_C the loop visits A, A_B and A_B_C, and the item found or added at one
// level is the parent for the next.
RowOutcome MenuBuilder::InsertMenuPath(TMenuItem* parent, const MenuRow& row, int tag)
{
    using Kind = RowOutcome::Kind;
    RowOutcome outcome{row};
    const int levels = CountLevels(row.treeId);
    TMenuItem* node = parent;
    for (int level = 1; level <= levels && node; ++level) {
        const QString levelId = LevelId(level, levels, row.treeId);
        // Each level's item is found once: an item added here is the only
        // child of that name, so it is the one a later search would find.
        TMenuItem* item = FindChildItem(node, levelId);
        if (item) {
            // Found again: whatever it started before, it starts nothing now.
            if (item->OnClick())
                outcome.disarmed << item;
            // An earlier row's entry can turn up as a directory: after row A, row A_B finds A on
            // its path and takes its click. The click is tested before it is cleared, since
            // afterwards nothing shows that there was one.
            item->SetOnClick(nullptr);
            if (level == levels) {
                outcome.kind = Kind::FoundAgain;
                outcome.entry = item;
            }
        } else if (level == levels) {
            if (AddChildItem(node, row.treeId, row.funcId, row.treeName, tag, m_hooks.onClick)) {
                item = node->Items(node->Count() - 1);
                outcome.kind = Kind::Inserted;
                outcome.entry = item;
            } else {
                outcome.kind = Kind::ItemRefused;
                outcome.message = ItemMessage(row.treeId, row.treeName);
                show(outcome.message);
            }
        } else {
            const QString caption = m_hooks.lookupTreeName(levelId);
            // Directories already added higher on this path stay in the tree, and the build goes
            // on with the next row.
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
            item = node->Items(node->Count() - 1);
        }
        node = item;
    }
    return outcome;
}

template <class NextRow>
void MenuBuilder::insertRows(TMenuItem* root, int count, NextRow nextRow, BuildOutcome& outcome)
{
    using Kind = RowOutcome::Kind;
    if (m_hooks.everyRow)
        outcome.rows.reserve(count);
    try {
        // A row that ends the build still counts as read, but a row that throws does not, because
        // the increment is skipped. Of 5 rows, a third that ends the build gives 3 read and 2
        // left; a third that throws gives 2 and 3.
        for (; outcome.rowsRead < count && outcome.Complete(); ++outcome.rowsRead) {
            RowOutcome row = InsertMenuPath(root, nextRow(outcome.rowsRead), 0);
            if (m_hooks.everyRow || (row.kind != Kind::Inserted && row.kind != Kind::FoundAgain))
                outcome.rows << std::move(row);
        }
    } catch (const Exception&) {
        outcome.failure = std::current_exception();
    }
    outcome.rowsLeft = count - outcome.rowsRead;
}

BuildOutcome MenuBuilder::BuildMenu(TMenuItem* root, TQuery& qmenu, const QString& user)
{
    BuildOutcome outcome;
    root->Clear();
    std::optional<MenuRowCursor> rows;
    try {
        OpenMenuRows(qmenu, user);
        rows.emplace(qmenu);
    } catch (const Exception&) {
        // Both row counts stay 0, so CutShort does not take a first reading that failed here for a
        // build stopped midway.
        outcome.failure = std::current_exception();
        return outcome;
    }
    insertRows(root, rows->Count(), [&rows](int) { return rows->Next(); }, outcome);
    // Also reached after a row failed with an Exception, since insertRows keeps that in the
    // outcome.
    qmenu.Close();
    return outcome;
}

BuildOutcome MenuBuilder::BuildRows(TMenuItem* root, const QList<MenuRow>& rows)
{
    BuildOutcome outcome;
    root->Clear();
    insertRows(root, int(rows.size()), [&rows](int index) { return rows[index]; }, outcome);
    return outcome;
}
