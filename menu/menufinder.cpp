/*
 * Flattens the menu tree once into a list of entries and one case-folded text holding two fields
 * per entry, then answers searches from that text. Find turns a hit's position into a field and
 * the field into an entry, and keeps its last result for a repeated search. The static helpers
 * need no index: they climb from an item through its parents.
 */
#include "menufinder.h"
#include "menutree.h"

#include <QHash>
#include <QStringList>
#include <QStringMatcher>

MenuFinder::MenuFinder(TMenuItem* root)
{
    if (root)
        collect(root);
    // This extra start lets the last field's end be read as the next field's start, like any
    // other.
    m_fieldStart.push_back(m_text.size());
}

void MenuFinder::collect(TMenuItem* parent)
{
    for (int i = 0; i < parent->Count(); ++i) {
        TMenuItem* item = parent->Items(i);
        if (item->IsLine())
            continue; // a line, and whatever hangs below it, is never drawn
        if (item->Count() > 0) {
            collect(item);
        } else {
            m_entries.push_back(item);
            addField(TMenuItem::StripHotkey(item->Caption()));
            addField(FunctionOf(item));
        }
    }
}

void MenuFinder::addField(const QString& text)
{
    // Caption Sales with function F1 gives the starts 0 and 6, and the next entry begins at 9,
    // separators included.
    m_fieldStart.push_back(m_text.size());
    m_text += text.toCaseFolded();
    m_text += u'\n';
}

std::vector<int> MenuFinder::UsualFirst(const QStringList& usual, int& usualCount) const
{
    std::vector<int> lead(usual.size(), -1);
    std::vector<bool> leads(m_entries.size(), false);
    QHash<QString, qsizetype> slotOf; // function -> its place among the usual
    // Filled from the back so that a function listed twice keeps its first place; the later place
    // stays at -1 and yields no row.
    for (qsizetype slot = usual.size() - 1; slot >= 0; --slot)
        slotOf.insert(usual[slot], slot);
    for (int i = 0; i < Count(); ++i) {
        const TMenuItem* entry = m_entries[i];
        const qsizetype slot = Starts(entry) ? slotOf.value(FunctionOf(entry), -1) : -1;
        if (slot >= 0 && lead[slot] < 0) {
            lead[slot] = i;
            leads[i] = true;
        }
    }
    std::vector<int> rows;
    rows.reserve(m_entries.size());
    for (const int i : lead)
        if (i >= 0)
            rows.push_back(i);
    usualCount = static_cast<int>(rows.size());
    for (int i = 0; i < Count(); ++i)
        if (!leads[i])
            rows.push_back(i);
    return rows;
}

const std::vector<int>& MenuFinder::Find(const QString& text)
{
    const QString folded = text.trimmed().toCaseFolded();
    // The flag tells a first search for empty text from the initial empty m_lastText, which would
    // otherwise return no matches.
    if (m_searched && folded == m_lastText)
        return m_matches;
    m_lastText = folded;
    m_searched = true;
    m_matches.clear();
    if (folded.isEmpty()) {
        m_matches.resize(m_entries.size());
        for (int i = 0; i < Count(); ++i)
            m_matches[i] = i;
        return m_matches;
    }
    // One character is found fastest by Qt's vectorised character search.
    const QStringMatcher matcher(folded);
    const auto next = [&](qsizetype from) {
        return folded.size() == 1 ? m_text.indexOf(folded.front(), from) : matcher.indexIn(m_text, from);
    };
    const qsizetype fields = static_cast<qsizetype>(m_fieldStart.size()) - 1;
    qsizetype field = 0;
    for (qsizetype at = next(0); at >= 0; at = next(at)) {
        while (m_fieldStart[field + 1] <= at)
            ++field;
        // The strict comparison keeps the hit clear of the field's closing separator. In the
        // example at addField, f1 is found at 6 in field 1, and 8 is below 9, so entry 0 matches.
        if (at + folded.size() < m_fieldStart[field + 1]) {
            // Inside the field: the entry matches; go on with the next one.
            m_matches.push_back(static_cast<int>(field / 2));
            // Jumping to the next entry's caption lists an entry once even if both its fields
            // match.
            field = field / 2 * 2 + 2;
            if (field >= fields)
                break;
            at = m_fieldStart[field];
        } else {
            ++at; // across a field's end: no match here
        }
    }
    return m_matches;
}

bool MenuFinder::IsShownEntry(const TMenuItem* item)
{
    // An item without a parent is the root, which is no entry itself.
    if (!item || !item->Parent() || item->IsLine() || item->Count() > 0)
        return false;
    for (const TMenuItem* node = item->Parent(); node->Parent(); node = node->Parent())
        if (node->IsLine())
            return false;
    return true;
}

QString MenuFinder::PathOf(const TMenuItem* item)
{
    QStringList captions;
    for (const TMenuItem* node = item; node && node->Parent(); node = node->Parent())
        captions.prepend(TMenuItem::StripHotkey(node->Caption()));
    return captions.join(QStringView(kPathSeparator));
}
