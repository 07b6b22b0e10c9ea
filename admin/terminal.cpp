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

QString Printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const char16_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t wide = QChar::surrogateToUcs4(c, text[i + 1]);
            const auto category = QChar::category(wide);
            if (category == QChar::Other_Format) {
                out += QStringLiteral("\\U%1").arg(uint(wide), 8, 16, QLatin1Char('0'));
            } else {
                out += c;
                out += text[i + 1];
            }
            ++i;
            continue;
        }
        switch (code) {
        case u'\\': out += QStringLiteral("\\\\"); continue;
        case 0x1b: out += QStringLiteral("\\e"); continue;
        case u'\n': out += QStringLiteral("\\n"); continue;
        case u'\r': out += QStringLiteral("\\r"); continue;
        case u'\t': out += QStringLiteral("\\t"); continue;
        default: break;
        }
        if (code < 0x20 || code == 0x7f) {
            out += QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
            continue;
        }
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Separator_Line || category == QChar::Separator_Paragraph || c.isSurrogate()
            || code == 0xfffd) {
            out += QStringLiteral("\\u%1").arg(uint(code), 4, 16, QLatin1Char('0'));
            continue;
        }
        out += c;
    }
    return out;
}
