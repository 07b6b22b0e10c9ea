#pragma once
// Finding a function by typing: the entries of a user's menu whose caption as
// shown (accelerator marks taken out) or whose function identifier contains a
// text, without regard to letter case, in menu order. It works on the plain
// item tree the main form draws, so it lists exactly what that menu shows and
// needs no widgets.
#include "menuitem.h"

#include <QString>
#include <QStringList>
#include <vector>

class MenuFinder {
public:
    // Indexes the entries below root as the tree is now. The tree must outlive
    // the finder and stay as it is while the finder is used.
    explicit MenuFinder(TMenuItem* root);

    // Every entry the menu shows, in menu order.
    int Count() const { return static_cast<int>(m_entries.size()); }
    TMenuItem* Entry(int index) const { return m_entries.at(index); }
    // Positions (for Entry) of the entries that match text, in menu order; an
    // empty text matches every entry. Valid until the next call.
    const std::vector<int>& Find(const QString& text);

    // Every entry, the usual ones first: for each function of usual (in its
    // order) the first entry in menu order that starts it, then every other
    // entry in menu order. usualCount: how many lead.
    std::vector<int> UsualFirst(const QStringList& usual, int& usualCount) const;

    // Whether an item is an entry of the drawn menu: not a separator, not a
    // submenu, and not inside a separator (whose children are never drawn).
    static bool IsShownEntry(const TMenuItem* item);
    // Whether choosing the entry starts anything: an entry found again by the
    // build has lost its click action.
    static bool Starts(const TMenuItem* item) { return bool(item->OnClick()); }
    // The captions from the menu bar down to the item, as shown, joined by
    // kPathSeparator: "報表(R) > 月報 > 銷售月報".
    static QString PathOf(const TMenuItem* item);
    static constexpr char16_t kPathSeparator[] = u" > ";

private:
    void collect(TMenuItem* parent);
    void addField(const QString& text);

    std::vector<TMenuItem*> m_entries;
    // What is searched, case-folded, in one piece: for every entry its shown
    // caption and its function identifier, each followed by a separator.
    // One pass over a single buffer is many times faster than a search per
    // entry; a match counts only where it lies inside one field.
    QString m_text;
    // Where field f starts (entry f / 2: caption, then function); one more
    // at the end.
    std::vector<qsizetype> m_fieldStart;
    std::vector<int> m_matches;
    QString m_lastText; // case-folded text of the last Find
    bool m_searched = false;
};
