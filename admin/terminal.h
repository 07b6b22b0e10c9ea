#pragma once
// Output conventions of the command-line tool: colour only for a person at a
// terminal, never in a pipe or a file, and no text from the tables that a
// terminal would take as a command.
#include <QString>

enum class Colour { Red, Yellow, Bold };

// Whether standard output is a terminal that takes colour (NO_COLOR and
// TERM=dumb turn it off).
bool StdoutWantsColour();
QString Paint(const QString& text, Colour colour, bool enabled);

// Text from the tables (or a driver) made safe to print, to a terminal or
// not: every character that is not shown as itself is written as an escape
// that is. Controls as \e, \n, \r, \t or \xHH; C1 controls, invisible format
// characters (bidirectional overrides among them), line and paragraph
// separators, lone surrogates and the replacement character that stands for
// bytes that were not UTF-8 as \uHHHH; a backslash as \\, so that an escape
// can never be forged.
QString Printable(const QString& text);
// The same, appended to out: what a report of many lines writes with.
void AppendPrintable(QString& out, QStringView text);
