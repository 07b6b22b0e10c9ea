#pragma once
// What one signed-in desk adds to the trail while its main form is open:
// the starts of its launches, the events its screens record of their own
// and, as the form closes, its sign-out.
//
// On a database server the starts go to the server's trail under the login
// the desk is signed in as (postgres/people.sql): the server records who it
// knows the connection to be, so a person records only their own events.
// With the embedded source they go to the desk's own file (desktrail.h).
// No widgets.
//
// A trail that cannot be written never stops a launch: each call yields
// whether its event was recorded.
#include "auditevent.h"
#include "datasession.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

class TrailRecorder {
public:
    // user: as signed in. onServer: the server's trail, reached on
    // connectionString through data, which is signed in as the person;
    // false for the desk's own trail.
    TrailRecorder(QString user, bool onServer, TDataSession& data, QString connectionString);
    ~TrailRecorder(); // signs out, if not done yet
    TrailRecorder(const TrailRecorder&) = delete;
    TrailRecorder& operator=(const TrailRecorder&) = delete;

    const QString& User() const { return m_user; }
    bool OnServer() const { return m_onServer; }

    bool RecordStart(const QString& funcId, StartOutcome outcome);
    // An event of an open screen's own (a row saved, a report printed): what
    // it says happened, cut to kMaxEventDetail characters, under the screen's
    // function. Yields whether it was recorded.
    bool RecordScreenEvent(const QString& funcId, const QString& detail);

    // A launch's right check and the record of its start as one statement on
    // the server: one round trip and one transaction where the check and a
    // start recorded apart take two of each. rightSql, with rightValues,
    // reads the permission as the launch's own check does; its first row is
    // the right, and the start is recorded as started (screenFound) or as
    // not_found, or as refused when there is no row. Nothing comes back for
    // the desk's own trail or after the sign-out: the caller then checks the
    // right itself. The launch carries an identifier of its own, so that when
    // the connection is lost under it the statement is sent once more on a
    // fresh one and the server records the start once. When the statement
    // still fails, its EDataError is thrown.
    struct CheckedStart {
        bool found = false;
        QString permission; // "" when not found
        bool recorded = false;
    };
    std::optional<CheckedStart> CheckRightRecordingStart(const QString& rightSql, const QVariantList& rightValues,
                                                         const QString& funcId, bool screenFound);
    // Records the sign-out; later starts are recorded no more.
    bool SignOut();

    // The functions this user started most in the last days, most first, at
    // most limit: from the server's trail of this person, or from the desk's
    // own. Nothing when the trail cannot be asked.
    QStringList UsualFunctions(int days, int limit);

private:
    QString m_user;
    bool m_onServer = false;
    bool m_signedOut = false;
    TDataSession& m_data;
    QString m_connectionString;
};

// The server's answer to a start for outcome, as record_start takes it.
QString StartOutcomeName(StartOutcome outcome);
