#pragma once
// One signed-in desk: the person, the data session they are signed in to,
// the source it reads and the trail their work goes to, made together by
// the sign-in (Credentials::Verify) and owned by the main form for as long
// as it is open. Where the trail is kept (the server or the desk's own
// file) was chosen with the store of passwords, once. Screens opened from
// the form hold it weakly (TLaunch): a screen that outlives its form finds
// it gone, or signed out, and reads or records nothing more under it.
// No widgets.
#include "trailrecorder.h"

#include <QString>
#include <memory>

class TDataSession;

class SignedInDesk {
public:
    SignedInDesk(QString user, TDataSession& data, QString connectionString, std::unique_ptr<TrailRecorder> trail);
    ~SignedInDesk(); // records nothing: its owner signs it out

    SignedInDesk(const SignedInDesk&) = delete;
    SignedInDesk& operator=(const SignedInDesk&) = delete;

    // As the sign-in yields the name (upper case).
    const QString& User() const { return m_user; }
    TDataSession& Data() const { return m_data; }
    // The data source the person's tables and statements are read from.
    const QString& ConnectionString() const { return m_connectionString; }
    TrailRecorder& Trail() const { return *m_trail; }

    bool SignedIn() const { return m_signedIn; }
    // The person leaves: the trail records it, and the session forgets
    // their password, so that nothing more runs under their login.
    void SignOut();
    // The same with nothing recorded: a sign-in that never reached the
    // menu (an initial password left unchanged).
    void Abandon();

private:
    QString m_user;
    TDataSession& m_data;
    QString m_connectionString;
    std::unique_ptr<TrailRecorder> m_trail;
    bool m_signedIn = true;
};
