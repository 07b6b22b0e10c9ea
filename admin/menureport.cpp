/*
 * Turns one user's built menu into a report, as JSON or as indented text. BuildUserMenu has the
 * session fill an item tree and record an outcome, and both forms then read that same pair without
 * changing it. The tree is walked depth first, each item before its children, so the order matches
 * the menu's own. Text goes through one shared buffer that is passed on in pieces, and the last
 * piece leaves only when the writer is finished.
 */
#include "menureport.h"
#include "menutree.h"

#include "menurules.h"
#include "screenlist.h"
#include "terminal.h"

#include <QJsonArray>

UserMenu BuildUserMenu(MenuSession& menus, const QString& user)
{
    UserMenu menu;
    menu.user = user;
    // The click handler does nothing because this report only tests whether OnClick is set and
    // never calls it.
    menu.outcome = menus.BuildMenu(menu.root.get(), user,
                                   {
                                       {}, // the session's own captions
                                       {}, // the messages are told by the outcome, not shown
                                       // The entry starts something; what it opens is its screen class.
                                       [](TObject*) {},
                                       false, // the report draws the menu and its messages
                                   });
    return menu;
}

bool ScreenRegistered(const QString& funcId)
{
    return ScreenList::Provided(ScreenClassName(funcId));
}

namespace {
QJsonArray itemsJson(const TMenuItem* parent)
{
    QJsonArray items;
    for (int i = 0; i < parent->Count(); ++i) {
        const TMenuItem* item = parent->Items(i);
        const bool starts = bool(item->OnClick());
        QJsonObject entry{
            {"name", item->Name()},
            {"caption", item->Caption()},
            {"function", FunctionOf(item)},
            {"starts", starts},
            {"separator", item->IsLine()},
            {"children", itemsJson(item)},
        };
        // "screen" and "registered" exist only on items that start something and are not
        // separators, so a reader of the JSON must allow for their absence.
        if (starts && !item->IsLine()) {
            entry["screen"] = ScreenClassName(FunctionOf(item));
            entry["registered"] = ScreenRegistered(FunctionOf(item));
        }
        items.append(entry);
    }
    return items;
}

// The text in pieces of about kPiece characters, each ended at a line's end
// (so no character is split between two), handed over as they fill.
class PieceWriter {
public:
    // A threshold, not a ceiling: at 65,500 characters a line of 100 more is finished first, and
    // the piece goes out with 65,600. The extra 1024 reserved below takes such an overrun without
    // a reallocation.
    static constexpr qsizetype kPiece = 64 * 1024;

    explicit PieceWriter(const std::function<void(QStringView)>& write) : m_write(write) { m_text.reserve(kPiece + 1024); }
    QString& Text() { return m_text; }
    // At a line's end: hands the piece over once it is full, keeping the buffer.
    void LineEnded()
    {
        if (m_text.size() >= kPiece) {
            m_write(m_text);
            m_text.resize(0);
        }
    }
    // Must be called after the last line, since no destructor does it; without it the text since
    // the last full piece is lost. Nothing is written when the buffer is empty.
    void Finish()
    {
        if (!m_text.isEmpty())
            m_write(m_text);
        m_text.resize(0);
    }

private:
    // Held by reference, so the function must outlive the writer.
    const std::function<void(QStringView)>& m_write;
    QString m_text;
};

void drawItems(const TMenuItem* parent, int depth, bool colour, PieceWriter& writer)
{
    // Written straight into the piece: a menu of a hundred thousand entries
    // makes no string per line, nor one per escaped field.
    QString& out = writer.Text();
    for (int i = 0; i < parent->Count(); ++i) {
        const TMenuItem* item = parent->Items(i);
        out.resize(out.size() + depth * 2, u' ');
        AppendPrintable(out, item->Caption());
        out += u"  [";
        AppendPrintable(out, item->Name());
        out += u']';
        if (!FunctionOf(item).isEmpty()) {
            out += u"  ";
            AppendPrintable(out, FunctionOf(item));
        }
        if (item->IsLine()) {
            out += u"  (separator)";
        } else if (item->OnClick()) {
            const QString screen = ScreenClassName(FunctionOf(item));
            out += u"  -> ";
            AppendPrintable(out, screen);
            // The class name is already at hand, so the list is asked directly instead of through
            // ScreenRegistered, which would derive it again.
            if (!ScreenList::Provided(screen))
                out += Paint(QStringLiteral("  (not registered: clicking it fails)"), Colour::Red, colour);
        } else if (item->Count() == 0 || !FunctionOf(item).isEmpty()) {
            out += Paint(QStringLiteral("  (starts nothing)"), Colour::Red, colour);
        }
        out += u'\n';
        // Called before going down a level, so a piece may end between a directory and its
        // children. The reference in out stays valid, as the buffer is emptied but never replaced.
        writer.LineEnded();
        drawItems(item, depth + 1, colour, writer);
    }
}
} // namespace

QJsonObject MenuJson(const UserMenu& menu)
{
    // "failure" is null when the source did not fail, so an incomplete menu with a null failure is
    // one that ended early for another reason.
    return {
        {"user", menu.user},
        {"complete", menu.outcome.Complete()},
        {"failure", menu.outcome.failure ? QJsonValue(menu.outcome.FailureMessage()) : QJsonValue()},
        {"messages", QJsonArray::fromStringList(menu.outcome.Messages())},
        {"items", itemsJson(menu.root.get())},
    };
}

void WriteMenuText(const UserMenu& menu, bool colour, const std::function<void(QStringView)>& write)
{
    PieceWriter writer(write);
    drawItems(menu.root.get(), 0, colour, writer);
    QString& out = writer.Text();
    // Asks the tree and not the buffer, which can also be empty just after a full piece has gone
    // out.
    if (menu.root->Count() == 0)
        out += QStringLiteral("(no menu entries for %1)\n").arg(Printable(menu.user));
    const QStringList messages = menu.outcome.Messages();
    if (!messages.isEmpty()) {
        out += QStringLiteral("\nmessages the build shows, in order:\n");
        for (const QString& message : messages) {
            out += u"  ";
            AppendPrintable(out, message);
            out += u'\n';
            writer.LineEnded();
        }
    }
    // The failure is tested first, so at most one closing line appears and a failed build is not
    // also reported as ended early.
    if (menu.outcome.failure)
        out += Paint(QStringLiteral("the build was cut short by a failure: the entries after the last one shown "
                                    "are missing\n"),
                     Colour::Red, colour);
    else if (!menu.outcome.Complete())
        out += Paint(QStringLiteral("the build ended early: the entries after the last message are missing\n"),
                     Colour::Red, colour);
    writer.Finish();
}

QString MenuText(const UserMenu& menu, bool colour)
{
    QString text;
    // The pieces come in order during this call, so appending them gives the whole text, and
    // capturing the local by reference is enough.
    WriteMenuText(menu, colour, [&text](QStringView piece) { text += piece; });
    return text;
}
