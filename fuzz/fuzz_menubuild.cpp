// Building a menu from arbitrary rows through the widget-free MenuBuilder,
// held against the model of the build rules (tests/support/menumodel.h).
//
// Input: rows separated by "\n", each "tree_id\ttree_name\tfunc_id" (runs
// expanded, see fuzzinput.h; missing fields are empty; invalid UTF-8 and NULs
// decoded as the tables' text would be). The directory lookup answers from
// the same rows: the first row with that tree_id, as the tree table would.
//
// Checked: no crash or hang; what the build reports for every row (its kind,
// message and directory) as the model has it; every clickable item a leaf,
// reachable from the root by walking the LevelPrefix levels of its own
// identifier, and its click reaching the hook with itself as the sender; the
// whole tree (names, captions, hints, tags, which items are clickable, the
// order of children) as the model builds it; Clear leaves nothing behind
// (LeakSanitizer).
#include "fuzzinput.h"
#include "levels.h"
#include "menubuilder.h"
#include "menuitem.h"
#include "menumodel.h"
#include "menutree.h"

#include <QHash>
#include <QString>
#include <QStringView>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
// 10,000 levels fit, and identifiers past every window of the level rules
// (99 of 100 characters, 1000 after a "_"); past this the input is cut.
constexpr size_t kMaxBytes = 24 * 1024;
constexpr qsizetype kMaxRows = 200;

std::vector<menumodel::Row> parseRows(const QString& text)
{
    std::vector<menumodel::Row> rows;
    for (QStringView line : QStringView(text).split(u'\n')) {
        if (qsizetype(rows.size()) == kMaxRows)
            break;
        const qsizetype first = line.indexOf(u'\t');
        const qsizetype second = first < 0 ? -1 : line.indexOf(u'\t', first + 1);
        menumodel::Row row;
        row.treeId = (first < 0 ? line : line.left(first)).toString();
        if (first >= 0)
            row.treeName = (second < 0 ? line.mid(first + 1) : line.mid(first + 1, second - first - 1)).toString();
        if (second >= 0)
            row.funcId = line.mid(second + 1).toString();
        rows.push_back(std::move(row));
    }
    return rows;
}

[[noreturn]] void fail(const QString& what)
{
    std::fprintf(stderr, "menu build invariant broken: %s\n", qPrintable(what.left(400)));
    std::abort();
}

QString shown(const QString& text)
{
    return text.left(60);
}

// Compares the built items with the model, child by child, in order. The
// path (child indices from the root) is spelled out only for a failure.
void compare(const TMenuItem* item, const menumodel::Node& node, std::vector<int>& path)
{
    const auto where = [&path](const QString& name) {
        QString text;
        for (int index : path)
            text += QStringLiteral("/%1").arg(index);
        return text + QStringLiteral(" \"%1\"").arg(shown(name));
    };
    if (item->Count() != static_cast<int>(node.children.size()))
        fail(QStringLiteral("%1 has %2 children, the model %3")
                 .arg(where(node.name)).arg(item->Count()).arg(node.children.size()));
    for (int i = 0; i < item->Count(); ++i) {
        const TMenuItem* child = item->Items(i);
        const menumodel::Node& want = *node.children[static_cast<size_t>(i)];
        path.push_back(i);
        if (child->Parent() != item)
            fail(where(want.name) + QStringLiteral(": wrong parent"));
        if (child->Name() != want.name)
            fail(where(want.name) + QStringLiteral(": name \"%1\"").arg(shown(child->Name())));
        if (child->Caption() != want.caption)
            fail(where(want.name)
                 + QStringLiteral(": caption \"%1\", model \"%2\"").arg(shown(child->Caption()), shown(want.caption)));
        if (child->Hint() != want.hint)
            fail(where(want.name)
                 + QStringLiteral(": hint \"%1\", model \"%2\"").arg(shown(child->Hint()), shown(want.hint)));
        if (child->Tag() != want.tag)
            fail(where(want.name) + QStringLiteral(": tag %1, model %2").arg(child->Tag()).arg(want.tag));
        if (static_cast<bool>(child->OnClick()) != want.clickable)
            fail(where(want.name)
                 + QStringLiteral(": clickable %1, model %2").arg(bool(child->OnClick())).arg(want.clickable));
        compare(child, want, path);
        path.pop_back();
    }
}

// The invariants that hold whatever the rows: clickable leaves that the walk
// along their own identifier's levels finds, and clicks that reach the hook.
void checkItems(const TMenuItem* root, const TMenuItem* item, const TObject*& lastSender)
{
    for (int i = 0; i < item->Count(); ++i) {
        TMenuItem* child = item->Items(i);
        const QString& name = child->Name();
        if (child->OnClick()) {
            if (child->Count() != 0)
                fail(QStringLiteral("clickable \"%1\" has children").arg(shown(name)));
            const int levels = CountLevels(name);
            const TMenuItem* node = root;
            for (int level = 1; level < levels && node; ++level)
                node = FindChildItem(node, LevelPrefix(level, name));
            if (!node || FindChildItem(node, name) != child)
                fail(QStringLiteral("clickable \"%1\" is not reached by its levels").arg(shown(name)));
            lastSender = nullptr;
            child->Click();
            if (lastSender != child)
                fail(QStringLiteral("click of \"%1\" reached the hook with another sender").arg(shown(name)));
        }
        checkItems(root, child, lastSender);
    }
}

// The builder's outcome kinds, in the model's terms.
menumodel::Outcome modelKind(RowOutcome::Kind kind)
{
    switch (kind) {
    case RowOutcome::Kind::Inserted: return menumodel::Outcome::Inserted;
    case RowOutcome::Kind::FoundAgain: return menumodel::Outcome::FoundAgain;
    case RowOutcome::Kind::Skipped: return menumodel::Outcome::Skipped;
    case RowOutcome::Kind::ItemRefused: return menumodel::Outcome::ItemRefused;
    case RowOutcome::Kind::BuildEnded: return menumodel::Outcome::BuildEnded;
    }
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& bytes = ExpandInput(data, size, kMaxBytes);
    const std::vector<menumodel::Row> rows =
        parseRows(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // The tree table as the directory lookup sees it: the first row of each tree_id.
    QHash<QString, QString> names;
    for (const menumodel::Row& row : rows)
        if (!names.contains(row.treeId))
            names.insert(row.treeId, row.treeName);
    const auto caption = [&names](const QString& treeId) { return names.value(treeId); };

    const TObject* lastSender = nullptr;
    MenuBuilder builder({caption, {}, [&lastSender](TObject* sender) { lastSender = sender; }});
    menumodel::Menu model(caption);

    TMenuItem root;
    QStringList messages;
    int tag = 0;
    for (const menumodel::Row& row : rows) {
        ++tag;
        const RowOutcome got = builder.InsertMenuPath(&root, {row.treeId, row.treeName, row.funcId, {}}, tag);
        const menumodel::Outcome want = model.Insert(row, tag);
        if (modelKind(got.kind) != want)
            fail(QStringLiteral("row %1 \"%2\": outcome %3, the model %4")
                     .arg(tag).arg(shown(row.treeId)).arg(int(got.kind)).arg(int(want)));
        if (!got.message.isEmpty())
            messages << got.message;
        if ((got.kind == RowOutcome::Kind::Inserted || got.kind == RowOutcome::Kind::FoundAgain)
            && (!got.entry || got.entry->Name() != row.treeId))
            fail(QStringLiteral("row %1 \"%2\": the reported entry is not the row's").arg(tag).arg(shown(row.treeId)));
        if (got.kind == RowOutcome::Kind::BuildEnded)
            break;
    }

    if (messages != model.Messages())
        fail(QStringLiteral("messages \"%1\", the model \"%2\"")
                 .arg(messages.join(u'|').left(200), model.Messages().join(u'|').left(200)));
    std::vector<int> path;
    compare(&root, model.Root(), path);
    checkItems(&root, &root, lastSender);

    root.Clear();
    if (root.Count() != 0)
        fail(QStringLiteral("Clear left children"));
    return 0;
}
