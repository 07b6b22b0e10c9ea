#pragma once
// The desk's own trail, for the embedded data source: one JSON object a
// line in $XDG_STATE_HOME/dynform/audit.log (by default
// ~/.local/state/dynform/audit.log). The desk account's own record: that
// account may edit it, so it tells what happened at this desk, not what an
// auditor can hold anyone to (the server's trail is that).
//   - the folder is made 0700 and may not be a symbolic link, nor belong to
//     anyone else, nor be writable by others; the file is opened without
//     following a link planted in its place, and is a plain file of ours,
//     mode 0600;
//   - a line is appended whole, under an exclusive lock, with one write;
//     nothing is ever rewritten.
#include "auditevent.h"

#include <QList>
#include <QString>

namespace DeskTrail {

QString Path();

// Appends event (its time now when it has none). Yields whether it was
// written: a trail that cannot be written never stops the desk's work.
bool Append(AuditEvent event);

// Every event of the file, oldest first; lines that are not events (an
// edit by hand) are passed over. Nothing when there is no file or it is not
// one the desk would write.
QList<AuditEvent> Read();

} // namespace DeskTrail
