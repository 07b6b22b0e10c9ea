#include "terminal.h"

#include <QtGlobal>
#include <unistd.h>

bool StdoutWantsColour()
{
    return ::isatty(STDOUT_FILENO) && qEnvironmentVariableIsEmpty("NO_COLOR")
           && qEnvironmentVariable("TERM") != u"dumb";
}

QString Paint(const QString& text, Colour colour, bool enabled)
{
    if (!enabled)
        return text;
    const char* code = colour == Colour::Red ? "31" : colour == Colour::Yellow ? "33" : "1";
    return QStringLiteral("\x1b[%1m").arg(QLatin1String(code)) + text + QStringLiteral("\x1b[0m");
}

namespace {
// Whether a UTF-16 unit is shown as itself on its own (half of a surrogate
// pair never is: the pair is looked at whole). Plain ASCII, nearly all of what
// the tables hold, is answered without the character tables.
bool shownAsItself(char16_t code)
{
    if (code >= 0x20 && code < 0x7f)
        return code != u'\\';
    if (code < 0x20 || code == 0x7f || code == 0xfffd || QChar::isSurrogate(code))
        return false;
    const auto category = QChar::category(char32_t(code));
    return category != QChar::Other_Control && category != QChar::Other_Format
           && category != QChar::Separator_Line && category != QChar::Separator_Paragraph;
}

void appendHex(QString& out, uint value, int digits)
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += QChar(kDigits[(value >> shift) & 0xf]);
}

// The escape of one unit that is not shown as itself.
void appendEscape(QString& out, char16_t code)
{
    switch (code) {
    case u'\\': out += u"\\\\"; return;
    case 0x1b: out += u"\\e"; return;
    case u'\n': out += u"\\n"; return;
    case u'\r': out += u"\\r"; return;
    case u'\t': out += u"\\t"; return;
    default: break;
    }
    if (code < 0x20 || code == 0x7f) {
        out += u"\\x";
        appendHex(out, code, 2);
        return;
    }
    out += u"\\u";
    appendHex(out, code, 4);
}
} // namespace

void AppendPrintable(QString& out, QStringView text)
{
    // Runs of characters shown as themselves are copied whole.
    qsizetype run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t code = text[i].unicode();
        if (shownAsItself(code))
            continue;
        if (QChar::isHighSurrogate(code) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t wide = QChar::surrogateToUcs4(code, text[i + 1].unicode());
            ++i;
            if (QChar::category(wide) != QChar::Other_Format)
                continue; // a pair shown as itself stays in the run
            out.append(text.mid(run, i - 1 - run));
            out += u"\\U";
            appendHex(out, uint(wide), 8);
            run = i + 1;
            continue;
        }
        out.append(text.mid(run, i - run));
        appendEscape(out, code);
        run = i + 1;
    }
    out.append(text.mid(run));
}

QString Printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    AppendPrintable(out, text);
    return out;
}
