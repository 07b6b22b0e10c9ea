#pragma once
// The menu build as its rules state it, on plain data: a model that the fuzz
// targets and the benchmark hold the application's build against. Written
// from the rules, not from the code it checks: an identifier's separators are
// worked out once as a chain (each found within a window after the previous
// one), and its level names read off that chain, where the application walks
// windows step by step. Shared with the application are only the limits
// (menurules.h) and the rule for a Name (TMenuItem::IsValidIdent).
//
// Header only, no widgets: the fuzz project builds it with its own compiler.
#include "menuitem.h"
#include "menurules.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace menumodel {

// The positions of the separators that a reading of id finds: the first "_"
// within `first` characters of the start, then each next "_" within `window`
// characters after the previous one; the chain stops at the first window
// without one (or once it holds `most` positions). With `nested`, a window
// also ends where the previous one ended: what is read is cut from what was
// read before.
inline std::vector<qsizetype> SeparatorChain(const QString& id, qsizetype first, qsizetype window, bool nested,
                                             size_t most = SIZE_MAX)
{
    std::vector<qsizetype> chain;
    qsizetype from = 0;
    qsizetype end = std::min(id.size(), first);
    while (chain.size() < most) {
        const qsizetype at = QStringView(id).first(end).indexOf(u'_', from);
        if (at < 0)
            return chain;
        chain.push_back(at);
        from = at + 1;
        end = std::min(nested ? end : id.size(), from + window);
    }
    return chain;
}

// One level per separator found, plus one, where the rest after each
// separator is at most kMaxIdLength characters of the rest before it. The
// first "_" may lie anywhere.
inline int CountLevels(const QString& id)
{
    return 1 + static_cast<int>(SeparatorChain(id, id.size(), kMaxIdLength, true).size());
}

// The text before the level-th separator found, each within 100 characters of
// the previous one (or of the start), or before the last one found when
// there are fewer; nothing for a level of 100 or more, or below 1.
inline QString LevelPrefix(int level, const QString& id)
{
    if (level >= kMaxLevels || level < 1)
        return {};
    const std::vector<qsizetype> chain =
        SeparatorChain(id, kMaxLevelLength + 1, kMaxLevelLength + 1, false, size_t(level));
    if (chain.empty())
        return {};
    return id.left(chain[std::min<size_t>(size_t(level), chain.size()) - 1]);
}

struct Row {
    QString treeId, treeName, funcId;
};

enum class Outcome { Inserted, FoundAgain, Skipped, ItemRefused, BuildEnded };

struct Node {
    QString name, caption, hint;
    int tag = 0;
    bool clickable = false;
    std::vector<std::unique_ptr<Node>> children;

    Node* Child(const QString& wanted) const
    {
        for (const auto& child : children)
            if (child->name == wanted)
                return child.get();
        return nullptr;
    }
};

// A menu built row by row. The names along a row's path are its level
// prefixes, then the whole identifier; each is found below the previous one
// or else made there: an entry for the last, a directory captioned from its
// own tree row for the others.
class Menu {
public:
    using Lookup = std::function<QString(const QString& treeId)>;

    explicit Menu(Lookup caption) : m_caption(std::move(caption)) {}

    Outcome Insert(const Row& row, int tag = 0)
    {
        const int levels = menumodel::CountLevels(row.treeId);
        Node* node = &m_root;
        for (int level = 1; level <= levels; ++level) {
            const bool leaf = level == levels;
            const QString name = leaf ? row.treeId : menumodel::LevelPrefix(level, row.treeId);
            Node* next = node->Child(name);
            if (next) {
                next->clickable = false; // found again: it starts nothing now
                if (leaf)
                    return Outcome::FoundAgain;
            } else if (leaf) {
                if (!TMenuItem::IsValidIdent(row.treeId) && !row.treeId.isEmpty()) {
                    m_messages << QStringLiteral("細項 ") + row.treeId + QStringLiteral(" ->") + row.treeName
                                      + QStringLiteral(" 無法插入");
                    return Outcome::ItemRefused;
                }
                node->children.push_back(
                    std::make_unique<Node>(Node{row.treeId, row.treeName, row.funcId, tag, true, {}}));
                return Outcome::Inserted;
            } else {
                const QString caption = m_caption(name);
                if (caption.isEmpty())
                    return Outcome::Skipped;
                if (!TMenuItem::IsValidIdent(name) && !name.isEmpty()) {
                    m_messages << QStringLiteral("目錄 ") + name + QStringLiteral(" ->") + row.treeName
                                      + QStringLiteral(" 無法插入");
                    return Outcome::BuildEnded;
                }
                node->children.push_back(std::make_unique<Node>(Node{name, caption, {}, 0, false, {}}));
                next = node->children.back().get();
            }
            node = next;
        }
        return Outcome::Inserted; // not reached: the last level always returns
    }

    // Every row in order, until a directory ends the build.
    bool Build(const std::vector<Row>& rows)
    {
        for (const Row& row : rows)
            if (Insert(row) == Outcome::BuildEnded)
                return false;
        return true;
    }

    const Node& Root() const { return m_root; }
    const QStringList& Messages() const { return m_messages; }

    // The same notation as the tests' DumpMenuTree: Name=Caption, "*" when
    // clickable, [Hint], {children}.
    static QString Dump(const Node& parent)
    {
        QStringList parts;
        for (const auto& node : parent.children) {
            QString text = node->name + u'=' + node->caption;
            if (node->clickable)
                text += u'*';
            if (!node->hint.isEmpty())
                text += u'[' + node->hint + u']';
            if (!node->children.empty())
                text += u'{' + Dump(*node) + u'}';
            parts << text;
        }
        return parts.join(u' ');
    }

private:
    Lookup m_caption;
    Node m_root;
    QStringList m_messages;
};

} // namespace menumodel
