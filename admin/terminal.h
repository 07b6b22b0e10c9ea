#pragma once
// Output conventions of the command-line tool: colour only for a person at a
// terminal, never in a pipe or a file.
#include <QString>

enum class Colour { Red, Yellow, Bold };

// Whether standard output is a terminal that takes colour (NO_COLOR and
// TERM=dumb turn it off).
bool StdoutWantsColour();
QString Paint(const QString& text, Colour colour, bool enabled);
