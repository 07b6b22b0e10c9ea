// Building a menu from arbitrary rows through the widget-free MenuBuilder,
// held against a small model that follows the documented build rules.
//
// Input: rows separated by "\n", each "tree_id\ttree_name\tfunc_id" (runs
// expanded, see fuzzinput.h; missing fields are empty; invalid UTF-8 and NULs
// decoded as the tables' text would be). The directory lookup answers from
// the same rows: the first row with that tree_id, as the tree table would.
//
// Checked: no crash or hang; every item's Name empty or a valid identifier;
// every clickable item a leaf, reachable from the root by walking the
// LevelPrefix levels of its own identifier, and its click reaching the hook
// with itself as the sender; the whole tree (names, captions, hints, tags,
// which items are clickable, the order of children) and the messages exactly
// as the model builds them; Clear leaves nothing behind (LeakSanitizer).
#include "exceptions.h"
#include "fuzzinput.h"
#include "levels.h"
#include "menubuilder.h"
#include "menuitem.h"
#include "menutree.h"
#include "reference.h"

#include <QString>
#include <QStringView>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
// 100,000-character identifiers and 10,000 levels fit; past these the input
// is cut, which keeps every run well under a second.
constexpr size_t kMaxBytes = 160 * 1024;
constexpr size_t kMaxRows = 200;

struct Row {
    std::u16string treeId, treeName, funcId;
};

std::vector<Row> parseRows(const std::string& text)
{
    std::vector<Row> rows;
    size_t start = 0;
    while (start <= text.size() && rows.size() < kMaxRows) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::u16string fields[3];
        size_t from = start;
        for (int f = 0; f < 3 && from <= end; ++f) {
            size_t to = text.find('\t', from);
            if (to == std::string::npos || to > end || f == 2)
                to = end;
            fields[f] = QString::fromUtf8(text.data() + from, static_cast<qsizetype>(to - from)).toStdU16String();
            from = to + 1;
        }
        rows.push_back({fields[0], fields[1], fields[2]});
        start = end + 1;
    }
    return rows;
}

// The tree table as the directory lookup sees it: the tree_name of the first
// row with each tree_id.
using TreeNames = std::unordered_map<std::u16string, std::u16string>;

TreeNames firstTreeNames(const std::vector<Row>& rows)
{
    TreeNames names;
    for (const Row& row : rows)
        names.emplace(row.treeId, row.treeName); // keeps the first
    return names;
}

std::u16string lookup(const TreeNames& names, const std::u16string& treeId)
{
    const auto found = names.find(treeId);
    return found == names.end() ? std::u16string() : found->second;
}

// The model: the build rules read plainly, on plain data.
struct Node {
    std::u16string name, caption, hint;
    int tag = 0;
    bool clickable = false;
    std::vector<std::unique_ptr<Node>> children;

    Node* find(const std::u16string& childName)
    {
        for (auto& child : children)
            if (child->name == childName)
                return child.get();
        return nullptr;
    }
    bool add(const std::u16string& childName, const std::u16string& childHint, const std::u16string& childCaption,
             int childTag, bool childClickable)
    {
        if (!reference::IsAcceptableName(childName))
            return false;
        children.push_back(std::make_unique<Node>(
            Node{childName, childCaption, childHint, childTag, childClickable, {}}));
        return true;
    }
};

struct Model {
    const TreeNames& names;
    Node root;
    std::vector<std::u16string> messages;

    // False once the whole build has ended.
    bool insert(const Row& row, int tag)
    {
        const int n = reference::CountLevels(row.treeId);
        Node* node = &root;
        for (int i = 1; i <= n; ++i) {
            const std::u16string levelId = i < n ? reference::LevelPrefix(i, row.treeId) : row.treeId;
            if (Node* item = node->find(levelId)) {
                item->clickable = false;
            } else if (i == n) {
                if (!node->add(row.treeId, row.funcId, row.treeName, tag, true))
                    messages.push_back(u"細項 " + row.treeId + u" ->" + row.treeName + u" 無法插入");
            } else {
                const std::u16string caption = lookup(names, levelId);
                if (caption.empty())
                    return true;
                if (!node->add(levelId, u"", caption, 0, false)) {
                    messages.push_back(u"目錄 " + levelId + u" ->" + row.treeName + u" 無法插入");
                    return false;
                }
            }
            node = node->find(levelId);
            if (!node)
                return true;
        }
        return true;
    }
};

[[noreturn]] void fail(const QString& what)
{
    std::fprintf(stderr, "menu build invariant broken: %s\n", qPrintable(what.left(400)));
    std::abort();
}

QString shown(const std::u16string& text)
{
    return QString::fromStdU16String(text).left(60);
}

// Compares the built items with the model, child by child, in order.
void compare(const TMenuItem* item, const Node& node, const QString& path)
{
    if (item->Count() != static_cast<int>(node.children.size()))
        fail(QStringLiteral("%1 has %2 children, the model %3").arg(path).arg(item->Count()).arg(node.children.size()));
    for (int i = 0; i < item->Count(); ++i) {
        const TMenuItem* child = item->Items(i);
        const Node& want = *node.children[static_cast<size_t>(i)];
        const QString here = QStringLiteral("%1/%2 \"%3\"").arg(path).arg(i).arg(shown(want.name));
        if (child->Parent() != item)
            fail(here + QStringLiteral(": wrong parent"));
        if (QStringView(child->Name()) != QStringView(want.name))
            fail(here + QStringLiteral(": name \"%1\"").arg(child->Name().left(60)));
        if (QStringView(child->Caption()) != QStringView(want.caption))
            fail(here + QStringLiteral(": caption \"%1\", model \"%2\"").arg(child->Caption().left(60), shown(want.caption)));
        if (QStringView(child->Hint()) != QStringView(want.hint))
            fail(here + QStringLiteral(": hint \"%1\", model \"%2\"").arg(child->Hint().left(60), shown(want.hint)));
        if (child->Tag() != want.tag)
            fail(here + QStringLiteral(": tag %1, model %2").arg(child->Tag()).arg(want.tag));
        if (static_cast<bool>(child->OnClick()) != want.clickable)
            fail(here + QStringLiteral(": clickable %1, model %2").arg(bool(child->OnClick())).arg(want.clickable));
        compare(child, want, here);
    }
}

// The invariants that hold whatever the rows: names, and clickable leaves
// that the walk along their own identifier's levels finds.
void checkItems(const TMenuItem* root, const TMenuItem* item, const TObject*& lastSender)
{
    for (int i = 0; i < item->Count(); ++i) {
        TMenuItem* child = item->Items(i);
        const QString& name = child->Name();
        if (!reference::IsAcceptableName(name.toStdU16String()))
            fail(QStringLiteral("item named \"%1\"").arg(name.left(60)));
        if (child->OnClick()) {
            if (child->Count() != 0)
                fail(QStringLiteral("clickable \"%1\" has children").arg(name.left(60)));
            const int levels = CountLevels(name);
            const TMenuItem* node = root;
            for (int level = 1; level < levels && node; ++level)
                node = FindChildItem(node, LevelPrefix(level, name));
            if (!node || FindChildItem(node, name) != child)
                fail(QStringLiteral("clickable \"%1\" is not reached by its levels").arg(name.left(60)));
            lastSender = nullptr;
            child->Click();
            if (lastSender != child)
                fail(QStringLiteral("click of \"%1\" reached the hook with another sender").arg(name.left(60)));
        }
        checkItems(root, child, lastSender);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<Row> rows = parseRows(ExpandInput(data, size, kMaxBytes));
    const TreeNames names = firstTreeNames(rows);

    std::vector<QString> messages;
    const TObject* lastSender = nullptr;
    MenuBuilder builder({
        [&names](const QString& treeId) { return QString::fromStdU16String(lookup(names, treeId.toStdU16String())); },
        [&messages](const QString& text) { messages.push_back(text); },
        [&lastSender](TObject* sender) { lastSender = sender; },
    });

    TMenuItem root;
    Model model{names, {}, {}};
    bool modelEnded = false;
    bool builderEnded = false;
    int tag = 0;
    for (const Row& row : rows) {
        ++tag;
        // A directory that cannot be inserted ends the whole build, as
        // BuildMenu ends it: what was inserted until then stays.
        try {
            builder.InsertMenuPath(&root, QString::fromStdU16String(row.treeId), QString::fromStdU16String(row.funcId),
                                   QString::fromStdU16String(row.treeName), tag);
        } catch (const Exception&) {
            builderEnded = true;
        }
        modelEnded = !model.insert(row, tag);
        if (builderEnded != modelEnded)
            fail(QStringLiteral("row %1 \"%2\": the build ended %3, the model %4")
                     .arg(tag).arg(shown(row.treeId)).arg(builderEnded).arg(modelEnded));
        if (builderEnded)
            break;
    }

    if (messages.size() != model.messages.size())
        fail(QStringLiteral("%1 messages, the model %2").arg(messages.size()).arg(model.messages.size()));
    for (size_t i = 0; i < messages.size(); ++i)
        if (QStringView(messages[i]) != QStringView(model.messages[i]))
            fail(QStringLiteral("message %1 \"%2\", the model \"%3\"")
                     .arg(i).arg(messages[i].left(80), shown(model.messages[i])));
    compare(&root, model.root, QString());
    checkItems(&root, &root, lastSender);

    root.Clear();
    if (root.Count() != 0)
        fail(QStringLiteral("Clear left children"));
    return 0;
}
