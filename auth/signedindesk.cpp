#include "signedindesk.h"

#include "datasession.h"

SignedInDesk::SignedInDesk(QString user, TDataSession& data, QString connectionString,
                           std::unique_ptr<TrailRecorder> trail)
    : m_user(std::move(user)), m_data(data), m_connectionString(std::move(connectionString)), m_trail(std::move(trail))
{
}

// A desk dropped without a sign-out never reached a main form (a check of a
// password alone): there is no sign-out to record. The form signs its desk
// out as it closes or goes.
SignedInDesk::~SignedInDesk()
{
    m_trail->Discard();
}

void SignedInDesk::SignOut()
{
    if (!m_signedIn)
        return;
    m_trail->SignOut();
    Abandon();
}

void SignedInDesk::Abandon()
{
    m_signedIn = false;
    m_trail->Discard();
    m_data.SignOut();
}
