#pragma once
// The password check of the sign-in, and the administration of passwords.
//
// Which store holds the credentials follows from the data source menu1:
//   - menu1 served by the embedded source (SQLite over the desk's text
//     files, known by the engine its driver names): the desk's settings file,
//     [credentials], one libsodium Argon2id string per user (settingsfile.h);
//   - menu1 served by anything else (a database server): that server
//     (serverstore.h). Rights read from a server are checked against
//     credentials on the same server, which no desk can write.
// Passwords are never stored, shown or logged; every buffer holding one is
// wiped. Failures throw: SignInRefused for a refused sign-in, Exception for
// anything else.
#include "exceptions.h"
#include "signinholds.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>

class SignedInDesk;
class TDataSession;

namespace Credentials {

class SignInRefused : public Exception {
public:
    enum class Reason {
        WrongNameOrPassword, // the one answer for an unknown user and a wrong password
        NoCredentials,       // the store holds none at all (no settings file, or no user in it)
        UnusableStore,       // a settings file that is unsafe or unreadable
        Held,                // too many failures in a row: the name waits (known or not alike)
        Disabled,            // a hundred failures in a row: until an administrator unlocks the name
        Expired,             // an initial password left unused too long
    };
    SignInRefused(Reason reason, QString message) : Exception(std::move(message)), m_reason(reason) {}
    Reason Why() const { return m_reason; }

private:
    Reason m_reason;
};

// A new password that the rules refuse; the message says why, in the desk's words.
class PasswordRefused : public Exception {
public:
    using Exception::Exception;
};

enum class Store { SettingsFile, Server };
// A password an administrator sets for a person is initial: it must be
// changed at its first use and no longer signs in once unused for a while
// (on the desk 7 days by default, [passwords] initialDays in the settings
// file; on a server 7 days, the VALID UNTIL that set_person_password in
// postgres/people.sql gives, held equal by test_numbers). A permanent one
// is for a kiosk or a demonstration account. Passwords stored before there
// were initial ones are permanent.
enum class PasswordKind { Initial, Permanent };

// The store for the data source menu1, told by its driver in the ODBC
// configuration without connecting: a server takes no connection before a
// person signs in.
Store StoreOfDataSource();
// The same for the source a connection string names.
Store StoreOf(const QString& connectionString);
// The store an administration command reaches: a server through the
// administrator's own connection, or menu1's without one.
Store AdministeredStore(const QString& adminConnection);
// Whether it reaches none: menu1 is a database server, which tells only an
// administrator, and no administrator's connection was given.
bool NeedsAdministrator(const QString& adminConnection);

// Returns when password is user's; throws SignInRefused when it is not.
// Wipes password. An unknown user and a wrong password take the same steps.
// Failures are counted per name by the store: from the 5th in a row the
// name is held (30 s, doubling to an hour), at the 100th it is disabled.
// Every outcome goes to the trail: the server's, or with the settings file
// the desk's own (desktrail.h). On a server the program's data session is
// signed in as the person from then on (TDataSession::SignIn): the menu is
// read, and the trail kept, under their own login.
struct Verified {
    bool initial = false; // the password must be changed before the menu is reached
    // The person is signed in to the server, which keeps the trail of their
    // starts under their own login (trailrecorder.h); false with the
    // settings file.
    bool serverTrail = false;
    // The desk signed in: the person, the program's data session, menu1 and
    // the trail kept in the same place as the passwords (signedindesk.h).
    std::shared_ptr<SignedInDesk> desk;
};
Verified Verify(const QString& user, QByteArray& password);

// A user changes their own password. current is checked as a sign-in is
// (SignInRefused, counted toward the hold) after next has passed the rules
// (PasswordRefused, nothing counted). Wipes both. The new password is not
// initial.
void ChangePassword(const QString& user, QByteArray& current, QByteArray& next);
// The least length of a new password in menu1's store: 8 characters, or
// more where the store's setting asks for more.
int MinPasswordLength();

// The reminder shown beside the password field ([signin] reminder in the
// settings file), exactly as written; "" when the file cannot be used.
QString Reminder();

// A user name that can have a password: letters and digits of any script
// and _ - . @, nothing that could separate keys in a settings file.
bool IsUserName(const QString& user);
// Throws Exception saying why user cannot have a password.
void CheckUserName(const QString& user);

// Administration. adminConnection: an administrator's own connection to a
// server store; empty for menu1's store, which must then be the settings
// file (a server's passwords are never set through the desks' menu1).
// SetPassword wipes password. CheckAdministration throws when there is no
// such store to write to.
void CheckAdministration(const QString& adminConnection);
void SetPassword(const QString& user, QByteArray& password, const QString& adminConnection = {},
                 PasswordKind kind = PasswordKind::Permanent);
// Yields whether the user had a password.
bool RemovePassword(const QString& user, const QString& adminConnection = {});
// Every user with a password, sorted.
QStringList Users(const QString& adminConnection = {});
// Whether user has a password. A server tells only an administrator: without
// adminConnection the answer there is false.
bool HasPassword(const QString& user, const QString& adminConnection = {});

// Every user with a password and where their sign-in stands (failures,
// held, disabled; on a server also initial and when set).
QMap<QString, SignInHolds::Standing> Standings(const QString& adminConnection = {});
// Frees a held or disabled name, known or not; yields whether it was held,
// disabled or had failures.
bool Unlock(const QString& user, const QString& adminConnection = {});

QString SettingsPath();

// The refusal of a held name: when it may try again, in the desk's own time.
QString HeldMessage(int waitSeconds);

} // namespace Credentials
