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
