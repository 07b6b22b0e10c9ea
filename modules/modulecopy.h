#pragma once
// The copy of a module file the program loads: made in a folder of its own
// (mode 0700, under $XDG_RUNTIME_DIR, else the program's state folder) that
// no other user may write in or replace, from the descriptor of the file
// the program has just checked. Once the copy is loaded its name goes again;
// the code stays mapped, and nothing written into the installed file since
// reaches it.
#include <QString>

namespace ModuleCopy {

// A copy of the size bytes fd reads, named fileName in a new private
// folder; its path, or "" with why said.
QString Make(int fd, const QString& fileName, qint64 size, QString* why);
// Removes a copy Make made, and its folder.
void Remove(const QString& copy);

} // namespace ModuleCopy
