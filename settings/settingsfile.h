#pragma once
// The desk's settings file, $XDG_CONFIG_HOME/dynform/dynform.conf (by default
// ~/.config/dynform/dynform.conf): lines "[section]" and "key=value", blank
// lines and comments (";" or "#"). Read by a reader of our own, strictly:
//   - the file and its folder "dynform" may not be symbolic links; the file
//     must be a plain file of the user running the program, with no access
//     for group or others, in a folder only that user may change;
//   - a value is the text after the first "=", spaces at its ends aside,
//     exactly as written: commas, semicolons and quotes are part of it;
//   - a line that is none of the above, a key twice in one section, or text
//     that is not UTF-8 makes the whole file refused, naming the line.
// A change rewrites only the line of the key it changes (or adds one), under
// an exclusive lock on the folder and from a fresh read made inside it, then
// replaces the file in one step; the new text is read back before it is
// written. Failures throw Exception with a message for the user.
#include "exceptions.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace SettingsFile {

QString Path();

struct Entry {
    QString section;
    QString key;
    QString value;
    int line = 0;
};

// Neither the file nor its folder is there.
class Missing : public Exception {
public:
    using Exception::Exception;
};

// Every key=value of the file, in file order. Throws Missing or Exception.
QList<Entry> Read();

// Sets key in section to value, or removes its line (no value). The folder
// and file are made, mode 0700 and 0600, when they are not there. Run by
// root on another user's file, the file keeps its owner.
void Change(const QString& section, const QString& key, const std::optional<QString>& value);

// One edit of Update: key in section set to value, or its line removed.
struct Edit {
    QString section;
    QString key;
    std::optional<QString> value;
};

// A read-modify-write as one step: under the lock Change takes, decide sees
// the file's entries as they stand and yields the changes to make (none: the
// file is left as it is). The file must be there (else Missing), as a
// reader finds it; the result is read back before it is written, as with
// Change. When another writer replaced the file meanwhile (an editor's
// rename), decide is asked again on what it holds then.
void Update(const std::function<QList<Edit>(const QList<Entry>&)>& decide);

} // namespace SettingsFile
