#pragma once
// The program's folders under the XDG base directories, and the rules a
// folder or file must meet before it is trusted with a desk's private data
// (its settings and passwords, its trail, the definition of its data source,
// whose LoadExt names a library the driver loads). One home for both, so
// that every reader applies the same, strictest, checks:
//   - a folder: owned by the user running the program, and nobody else may
//     write in it (else another account could put a file in the place of ours);
//   - a file: a plain file of that user, one name only (a hard link would
//     let its other name's owner in), and no access for group or others.
// Folders and files are made with their own modes whatever the umask.
#include <QByteArray>
#include <QString>

struct stat;

namespace PrivateFiles {

enum class Base {
    Config, // $XDG_CONFIG_HOME, by default ~/.config
    State,  // $XDG_STATE_HOME, by default ~/.local/state
    Data,   // $XDG_DATA_HOME, by default ~/.local/share
};
// The program's folder under base: <base>/dynform. A base that is not an
// absolute path is ignored, as the XDG rules ask.
QString ProgramFolder(Base base);

// Why a folder or file cannot be trusted; None when it can.
enum class Unfit { None, NotOurs, OthersMayWrite, NotPlainFile, SeveralNames, OthersMayAccess };
// rootMayChange: root working on a user's behalf may change what the user
// owns (an administrator setting a password in that user's file).
Unfit CheckFolder(const struct stat& st, bool rootMayChange = false);
Unfit CheckFile(const struct stat& st, bool rootMayChange = false);

// Makes path's parents as mkdir -p does and path itself with mode, whatever
// the umask; a folder already there is left as it is. False, with errno
// set, when it cannot be made.
bool MakeFolder(const QString& path, unsigned mode = 0700);

// Writes bytes to path in one step (a new file renamed over the old one),
// with mode whatever the umask. False, with errno set, on failure; the old
// file is then left as it was.
bool WriteWhole(const QString& path, const QByteArray& bytes, unsigned mode);

} // namespace PrivateFiles
