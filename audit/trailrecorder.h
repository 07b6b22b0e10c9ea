#pragma once
// What one signed-in desk adds to the trail while its main form is open:
// the starts of its launches, the events its screens record of their own
// and, as the form closes, its sign-out. One interface, and a recorder
// behind it for each place a trail is kept:
//   - a database server (servertrailrecorder.cpp): the server's trail,
//     under the login the desk is signed in as (postgres/people.sql), so
//     that a person records only their own events;
//   - the desk's own file (desktrailrecorder.cpp, desktrail.h), with the
//     embedded source.
// Which one a desk uses is chosen once, with its store of passwords
// (Credentials::StoreOf). No widgets.
//
// A trail that cannot be written never stops a launch: each call yields
// whether its event was recorded.
#include "auditevent.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <optional>

class TDataSession;

// A recorder signs out as it goes, if not done yet.
class TrailRecorder {
public:
    virtual ~TrailRecorder() = default;
    TrailRecorder(const TrailRecorder&) = delete;
    TrailRecorder& operator=(const TrailRecorder&) = delete;

    const QString& User() const { return m_user; }
    // Whether a launch's start goes with its right check, as one statement
    // (CheckRightRecordingStart): the server's trail. The desk's file is
    // written once the launch knows its outcome.
    virtual bool TakesChecks() const = 0;

    bool RecordStart(const QString& funcId, StartOutcome outcome);
    // An event of an open screen's own (a row saved, a report printed): what
    // it says happened, cut to kMaxEventDetail characters, under the screen's
    // function. Yields whether it was recorded.
    bool RecordScreenEvent(const QString& funcId, const QString& detail);

    // A launch's right check and the record of its start as one statement,
    // where the trail is the server's: one round trip and one transaction
    // where the check and a start recorded apart take two of each.
    // checkedStartSql (CheckedStartSql, menu/functiontables.h) takes the
    // launch's identifier, funcId and the outcome when the right is held,
    // then rightValues; it yields the columns permission, present and answer.
    // The start is recorded as started (screenFound) or as not_found, or as
    // refused when the right is not held. Nothing comes back from a trail
    // that takes no checks, after the sign-out, or when the source could
    // not say what it is: the caller then checks the right itself. The launch carries an identifier of its own, so that a start
    // lost with its connection may be sent once more and is recorded once.
    // When the statement still fails, its EDataError is thrown.
    struct CheckedStart {
        bool found = false;
        QString permission; // "" when not found
        bool recorded = false;
    };
    std::optional<CheckedStart> CheckRightRecordingStart(const QString& checkedStartSql,
                                                         const QVariantList& rightValues, const QString& funcId,
                                                         bool screenFound);
    // Records the sign-out; later events are recorded no more.
    bool SignOut();
    // The same with no sign-out recorded: a sign-in that never reached the menu.
    void Discard() { m_signedOut = true; }
    bool SignedOut() const { return m_signedOut; }

    // The functions this user started most in the last days, most first, at
    // most limit. Nothing when the trail cannot be asked.
    QStringList UsualFunctions(int days, int limit);

protected:
    explicit TrailRecorder(QString user) : m_user(std::move(user)) {}

    virtual bool recordStart(const QString& funcId, StartOutcome outcome) = 0;
    virtual bool recordScreenEvent(const QString& funcId, const QString& detail) = 0;
    virtual std::optional<CheckedStart> checkRightRecordingStart(const QString& checkedStartSql,
                                                                 const QVariantList& values) = 0;
    virtual bool recordSignOut() = 0;
    virtual QStringList usualFunctions(int days, int limit) = 0;

private:
    QString m_user;
    bool m_signedOut = false;
};

// The desk's own trail, for user.
std::unique_ptr<TrailRecorder> DeskTrailRecorder(QString user);
// The server's trail, reached on connectionString through data, which is
// signed in as user.
std::unique_ptr<TrailRecorder> ServerTrailRecorder(QString user, TDataSession& data, QString connectionString);

// The server's answer to a start for outcome, as record_start takes it.
QString StartOutcomeName(StartOutcome outcome);
