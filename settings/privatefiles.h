#pragma once
// The program's folders under the XDG base directories, and the rules a
// folder or file must meet before the program trusts it. One home for both,
// so that every reader applies the same checks. Two sets of rules:
//   - private, for a desk's private data (its settings and passwords, its
//     trail, the definition of its data source, whose LoadExt names a
//     library the driver loads): the user's alone.
//       a folder: owned by the user running the program, and nobody else
//       may write in it (else another account could put a file in the
//       place of ours);
//       a file: a plain file of that user, one name only (a hard link would
//       let its other name's owner in), and no access for group or others.
//   - code, for what the program runs (a screen module, the folder it lies
//     in, the setting that names such a folder): owned by root or by the
//     user, writable by nobody else, one name for a file, and no symbolic
//     link anywhere on its path. A folder above that others may write in is
//     allowed only when sticky (as /tmp is): nobody else may move or replace
//     what is ours there.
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

enum class Profile { Private, Code };

// Why a folder or file cannot be trusted; None when it can.
enum class Unfit {
    None,
    NotOurs,         // owned by another user (for code: neither root nor the user)
    OthersMayWrite,
    NotPlainFile,
    NotFolder,
    SeveralNames,    // a file with a hard link
    OthersMayAccess, // a private file that group or others may read
    SymbolicLink,
    Unreadable,      // lstat failed (PathVerdict::error says why)
};
// What st describes, held to profile's rules as a folder or as a file.
// rootMayChange, for the private profile: root working on a user's behalf
// may change what the user owns (an administrator setting a password in
// that user's file). Code may always be root's.
Unfit CheckFolder(const struct stat& st, Profile profile, bool rootMayChange = false);
Unfit CheckFile(const struct stat& st, Profile profile, bool rootMayChange = false);
// The private profile's, as the desk's own files ask.
inline Unfit CheckFolder(const struct stat& st, bool rootMayChange = false)
{
    return CheckFolder(st, Profile::Private, rootMayChange);
}
inline Unfit CheckFile(const struct stat& st, bool rootMayChange = false)
{
    return CheckFile(st, Profile::Private, rootMayChange);
}

// Where a path fails the code profile: Unfit::None when it does not; else
// why, and the folder above it that fails ("" when it is the path itself).
struct PathVerdict {
    Unfit unfit = Unfit::None;
    QString above;
    int error = 0; // errno, for Unreadable
};
// Holds path, as a folder or as a file, to the code profile with lstat,
// never following a symbolic link, and then each folder above it up to /
// (unless checkAbove is false: the folders above a module file are its
// place's, checked once for them all). path is taken as given, no link
// resolved: an absolute, clean path.
PathVerdict CheckCodePath(const QString& path, bool folder, bool checkAbove = true);

// Makes path's parents as mkdir -p does and path itself with mode, whatever
// the umask; a folder already there is left as it is. False, with errno
// set, when it cannot be made.
bool MakeFolder(const QString& path, unsigned mode = 0700);

// Writes bytes to path in one step (a new file renamed over the old one),
// with mode whatever the umask. False, with errno set, on failure; the old
// file is then left as it was.
bool WriteWhole(const QString& path, const QByteArray& bytes, unsigned mode);

} // namespace PrivateFiles
