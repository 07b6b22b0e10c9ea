#include "serverstore.h"

#include "datasession.h"
#include "exceptions.h"
#include "query.h"

#include <QDateTime>
#include <QScopeGuard>
#include <dlfcn.h>
#include <libpq-fe.h>

namespace ServerStore {
namespace {

// signed_in() tells the server's count that this person got in (through a
// pooler it cannot see that itself); is_person refuses a role that is none
// of ours, such as an administrator's, at the desk.
constexpr char16_t kSignedInSql[] =
    u"select dynform_auth.must_change()::integer as must, dynform_auth.is_person(session_user)::integer as person, "
    u"(select coalesce(max(version), 0) from dynform_meta.migrations) as objects "
    u"from dynform_auth.signed_in() as s";
// The version of the server's objects setup.sh recorded: every role may read it.
constexpr char16_t kVersionSql[] = u"select coalesce(max(version), 0) as objects from dynform_meta.migrations";
// The server's objects this program is built for: the newest migration of
// postgres/migrations.
constexpr int kObjectsVersion = DYNFORM_SERVER_OBJECTS;
constexpr char16_t kChangeSql[] = u"select 1 as done from dynform_auth.change_own_password(?) as c";
constexpr char16_t kRulesSql[] = u"select min_length from dynform_auth.password_rules()";
constexpr char16_t kSetSql[] = u"select dynform_auth.set_person_password(?, ?, cast(? as boolean))::integer as made";
constexpr char16_t kRemoveSql[] = u"select dynform_auth.remove_person(?)::integer as removed";
constexpr char16_t kUsersSql[] = u"select person from dynform_auth.people_list()";
constexpr char16_t kReportSql[] =
    u"select person, failures, coalesce(extract(epoch from held_until)::bigint, 0) as held_until, "
    u"disabled::integer as disabled, initial::integer as initial, "
    u"coalesce(extract(epoch from set_at)::bigint, 0) as set_at from dynform_auth.people_report()";
constexpr char16_t kUnlockSql[] = u"select dynform_auth.unlock_person(?)::integer as freed";

QString adminRefusal(const QString& connectionString)
{
    return QStringLiteral("the role that the data source %1 signs in as may not administer people: use an "
                          "administrator's own data source (--dsn), whose role holds dynform_passwords")
        .arg(TQuery::DataSourceOf(connectionString));
}

// A server whose objects are missing (an undefined function, schema or
// table): one set up before versions were recorded, by an earlier version
// whose desks all signed in as one shared role, or never set up at all.
bool olderServer(const EDataError& e)
{
    return e.UndefinedFunction() || e.UndefinedSchema() || e.UndefinedTable();
}

// What a desk or dynform-admin says of a server whose objects are of
// another version than its own: which it found, which it needs, what to run.
QString versionWords(const QString& connectionString, int found)
{
    const QString source = TQuery::DataSourceOf(connectionString);
    if (found > kObjectsVersion)
        return QStringLiteral("the database of the data source %1 holds dynform's server objects of version %2, "
                              "newer than this program, which knows version %3: install the dynform of the "
                              "server's version")
            .arg(source)
            .arg(found)
            .arg(kObjectsVersion);
    if (found == kObjectsVersion)
        return QStringLiteral("the database of the data source %1 holds dynform's server objects of version %2, "
                              "as this program needs, but without one of them: they were changed by hand since "
                              "setup.sh applied them")
            .arg(source)
            .arg(found);
    const QString held = found > 0 ? QStringLiteral("of version %1").arg(found)
                                   : QStringLiteral("set up before versions were recorded, or none");
    QString words = QStringLiteral("the database of the data source %1 holds dynform's server objects %2; this "
                                   "program needs version %3: as the server's superuser, run postgres/setup.sh "
                                   "against it (docs/postgres.md, section 1)")
                        .arg(source, held)
                        .arg(kObjectsVersion);
    if (found == 0)
        words += QStringLiteral(". A server whose desks all signed in as one shared role then needs an initial "
                                "password for each person, from dynform-admin passwd "
                                "(docs/postgres.md, \"A server set up by an earlier version\")");
    return words;
}

// The version of the server's objects, on the query's own connection: 0
// when none was recorded.
int objectsVersion(const TQuery& failed)
{
    TQuery query(failed.ConnectionString(), &failed.Session());
    query.SetSQL(QString::fromUtf16(kVersionSql));
    try {
        query.Open();
        return query.FieldByName(QStringLiteral("objects")).AsString().toInt();
    } catch (const EDataError& e) {
        if (olderServer(e))
            return 0;
        throw;
    }
}

// Runs one statement; a refusal of the server's grants says what is missing,
// and a server without this version's objects what to run on it.
void run(TQuery& query, const QString& sql, const QVariantList& values, const QString& refusal = {})
{
    query.SetSQL(sql);
    query.SetParameters(values);
    try {
        query.Open();
    } catch (const EDataError& e) {
        if (!refusal.isEmpty() && e.PermissionDenied())
            throw Exception(refusal + QStringLiteral(" (the server said: %1)").arg(e.Message().simplified()));
        if (olderServer(e))
            throw Exception(versionWords(query.ConnectionString(), objectsVersion(query)) +
                            QStringLiteral(" (the server said: %1)").arg(e.Message().simplified()));
        throw;
    }
}

// An administrator's command against a server of another version stops
// before it changes anything.
void checkVersion(TQuery& query)
{
    run(query, QString::fromUtf16(kVersionSql), {});
    const int found = query.FieldByName(QStringLiteral("objects")).AsString().toInt();
    query.Close();
    if (found != kObjectsVersion)
        throw Exception(versionWords(query.ConnectionString(), found));
}

QString field(TQuery& query, const char* name)
{
    return query.FieldByName(QLatin1String(name)).AsString();
}

// No password of a person is longer (256 characters of at most 4 bytes),
// and psqlODBC fails on a connection string much longer.
constexpr qsizetype kLongestPassword = 1024;

} // namespace

const QString kNoPerson = QStringLiteral("-nobody");

Answer SignIn(TDataSession& session, const QString& connectionString, const QString& user, const QByteArray& password)
{
    // A password no person can have is tried as no person, so that it costs
    // what any other refusal costs and never reaches the driver whole.
    if (password.size() > kLongestPassword) {
        SignIn(session, connectionString, kNoPerson, QByteArrayLiteral("-"));
        return {};
    }
    session.SignIn(connectionString, user, password);
    auto forget = qScopeGuard([&] { session.SignOut(); });
    Answer answer;
    try {
        TQuery query(connectionString, &session);
        run(query, QString::fromUtf16(kSignedInSql), {});
        if (field(query, "person") != u"1")
            return answer;
        if (const int found = field(query, "objects").toInt(); found != kObjectsVersion)
            throw Exception(versionWords(connectionString, found));
        answer.signedIn = true;
        answer.initial = field(query, "must") == u"1";
    } catch (const EDataError& failure) {
        // A role that may not call the sign-in's functions is no person of ours.
        if (failure.LoginRefused() || failure.PermissionDenied())
            return answer;
        throw;
    }
    forget.dismiss();
    return answer;
}

namespace {
// libpq, loaded the first time a verifier is made rather than as the
// program starts: it brings Kerberos, LDAP and GnuTLS with it, whose
// loading and set-up were a tenth of the time to the first window, for a
// password change on a server alone. Loaded once, never unloaded.
struct Libpq {
    decltype(&PQconnectStart) connectStart = nullptr;
    decltype(&PQfinish) finish = nullptr;
    decltype(&PQencryptPasswordConn) encryptPasswordConn = nullptr;
    decltype(&PQerrorMessage) errorMessage = nullptr;
    decltype(&PQfreemem) freemem = nullptr;
    QString failure;
};

const Libpq& libpq()
{
    static const Libpq loaded = [] {
        Libpq functions;
        void* library = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        const auto symbol = [&](auto& function, const char* name) {
            if (library && !(function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name))))
                functions.failure = QString::fromLocal8Bit(dlerror());
        };
        if (!library)
            functions.failure = QString::fromLocal8Bit(dlerror());
        symbol(functions.connectStart, "PQconnectStart");
        symbol(functions.finish, "PQfinish");
        symbol(functions.encryptPasswordConn, "PQencryptPasswordConn");
        symbol(functions.errorMessage, "PQerrorMessage");
        symbol(functions.freemem, "PQfreemem");
        return functions;
    }();
    if (!loaded.failure.isEmpty())
        throw Exception(QStringLiteral("libpq could not make a password verifier: %1").arg(loaded.failure));
    return loaded;
}
} // namespace

QByteArray Verifier(const QString& user, const QByteArray& password)
{
    const Libpq& pq = libpq();
    // libpq makes the verifier on a connection object that never connects:
    // an option it does not know stops it before it reaches any server.
    PGconn* unconnected = pq.connectStart("dynform_unconnected=1");
    if (!unconnected)
        throw Exception(QStringLiteral("libpq could not make a password verifier: out of memory"));
    const auto done = qScopeGuard([&] { pq.finish(unconnected); });
    QByteArray name = user.toUtf8();
    char* verifier = pq.encryptPasswordConn(unconnected, password.constData(), name.constData(), "scram-sha-256");
    if (!verifier)
        throw Exception(QStringLiteral("libpq could not make a password verifier: %1")
                            .arg(QString::fromUtf8(pq.errorMessage(unconnected)).trimmed()));
    QByteArray result(verifier);
    pq.freemem(verifier);
    return result;
}

void ChangeOwn(TDataSession& session, const QString& connectionString, const QByteArray& verifier)
{
    TQuery query(connectionString, &session);
    query.SetRepeat(RetryPolicy::Repeat::Never); // a password change is never run twice
    run(query, QString::fromUtf16(kChangeSql), {QString::fromLatin1(verifier)});
}

int MinLength(TDataSession& session, const QString& connectionString)
{
    TQuery query(connectionString, &session);
    run(query, QString::fromUtf16(kRulesSql), {});
    return field(query, "min_length").toInt();
}

void Set(const QString& connectionString, const QString& user, const QByteArray& password, bool initial)
{
    const QByteArray verifier = Verifier(user, password);
    TQuery query(connectionString);
    checkVersion(query);
    query.SetRepeat(RetryPolicy::Repeat::Never); // a password change is never run twice
    run(query, QString::fromUtf16(kSetSql),
        {user, QString::fromLatin1(verifier), initial ? QStringLiteral("true") : QStringLiteral("false")},
        adminRefusal(connectionString));
}

bool Remove(const QString& connectionString, const QString& user)
{
    TQuery query(connectionString);
    checkVersion(query);
    try {
        run(query, QString::fromUtf16(kRemoveSql), {user}, adminRefusal(connectionString));
    } catch (const EDataError& e) {
        // The server's function says in one sentence what the person still
        // holds and what to run; the driver's lines around it say nothing more.
        if (e.SqlState() != u"2BP01")
            throw;
        QString said = e.Message().section(u'\n', 0, 0).trimmed();
        if (said.startsWith(QLatin1String("ERROR:")))
            said = said.mid(6).trimmed();
        if (said.endsWith(u';'))
            said.chop(1);
        throw Exception(said);
    }
    return field(query, "removed") == u"1";
}

QStringList Users(const QString& connectionString)
{
    TQuery query(connectionString);
    checkVersion(query);
    run(query, QString::fromUtf16(kUsersSql), {}, adminRefusal(connectionString));
    QStringList users;
    for (query.First(); !query.Eof(); query.Next())
        users << field(query, "person");
    users.sort();
    return users;
}

QMap<QString, SignInHolds::Standing> Standings(const QString& connectionString)
{
    TQuery query(connectionString);
    checkVersion(query);
    run(query, QString::fromUtf16(kReportSql), {}, adminRefusal(connectionString));
    QMap<QString, SignInHolds::Standing> standings;
    for (query.First(); !query.Eof(); query.Next()) {
        SignInHolds::Standing& standing = standings[field(query, "person")];
        standing.failures = field(query, "failures").toInt();
        const qint64 held = field(query, "held_until").toLongLong();
        standing.heldUntil = held > 0 ? QDateTime::fromSecsSinceEpoch(held) : QDateTime();
        standing.disabled = field(query, "disabled") == u"1";
        standing.initial = field(query, "initial") == u"1";
        const qint64 set = field(query, "set_at").toLongLong();
        standing.setAt = set > 0 ? QDateTime::fromSecsSinceEpoch(set) : QDateTime();
    }
    return standings;
}

bool Unlock(const QString& connectionString, const QString& user)
{
    TQuery query(connectionString);
    checkVersion(query);
    run(query, QString::fromUtf16(kUnlockSql), {user}, adminRefusal(connectionString));
    return field(query, "freed") == u"1";
}

} // namespace ServerStore
