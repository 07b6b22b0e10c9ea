#pragma once
// The right check of one launch, and where the trail is the server's, the
// record of its start sent with it: one round trip and one transaction for
// both. Shared by the main form and the load tester's desks, so that the
// figures measured are those of the program. No widgets.
#include "trailrecorder.h"

class MenuSession;

struct LaunchCheck {
    bool found = false;         // the user holds the right
    bool startSent = false;     // the start's record went with the check: record nothing more
    bool startRecorded = false; // and the server recorded it
};

// Reads the permission of user for funcId as the launch does (permission as
// MenuSession::ReadPermission leaves it). With the server's trail the start
// goes with it, as started (screenFound) or not_found, or refused without
// the right. Should that statement fail, the right counts as not held (as a
// failed right check does) and nothing more is sent: a screen opens only
// with its start recorded. Only a server with no trail at all (its audit
// functions missing, or not the desks' to run, told by the SQLSTATE) has the
// right read alone. Without a trail, or with the desk's own, only the right
// is read, and the caller records the start once it knows the outcome.
LaunchCheck CheckLaunch(MenuSession& menus, TrailRecorder* trail, const QString& user, const QString& funcId,
                        bool screenFound, QString& permission);
