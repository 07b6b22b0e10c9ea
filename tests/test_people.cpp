// The people of dynform as logins of the server (postgres/people.sql) and
// the server module that bounds guessing (postgres/guard), tried as a
// person with their own login and psql's own library would: what the
// administrators' functions make, what a person reads, what one person can
// do to another, how failed sign-ins are counted, and that a person's link
// is TLS to a server the desk has checked. People sign in
// straight to the test cluster, which runs the module, and as NAME.pgbouncer
// through its pooler (SCRAM there, with the secret of auth_query); the
// administrators and the test's own statements always go straight.
#include "query.h"

#include <libpq-fe.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <utility>
#include <vector>

namespace {

struct ConnectionClose {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;

bool ThroughPooler()
{
    return qEnvironmentVariableIsSet("DYNFORM_PG_POOLER_PORT");
}

// libpq options of one connection beyond the usual ones; they win over the
// usual ones and over the environment (PGSSLMODE, PGSSLROOTCERT).
using Options = std::vector<std::pair<QByteArray, QByteArray>>;

// A connection as user with password, never waiting more than ten seconds:
// with a password through the pooler when the run has one, without (trust,
// for the cluster's own roles) to the server itself. TLS as the run's
// environment says (testcluster.sh: verify-full against the cluster's
// authority).
Connection Connect(const QString& user, const QString& password = {}, const Options& more = {})
{
    const QByteArray host = qgetenv("DYNFORM_PG_HOST");
    const QByteArray port = qgetenv(!password.isEmpty() && ThroughPooler() ? "DYNFORM_PG_POOLER_PORT" : "DYNFORM_PG_PORT");
    const QByteArray userBytes = user.toUtf8(), passwordBytes = password.toUtf8();
    std::vector<const char*> keys{"host", "port", "dbname", "user", "password", "connect_timeout", "application_name"};
    std::vector<const char*> values{host.constData(),         port.constData(), "menu1", userBytes.constData(),
                                    passwordBytes.constData(), "10",             "test_people"};
    for (const auto& [key, value] : more) { // libpq takes the last of a key given twice
        keys.push_back(key.constData());
        values.push_back(value.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    return Connection(PQconnectdbParams(keys.data(), values.data(), 0));
}

bool Connected(const Connection& connection)
{
    return connection && PQstatus(connection.get()) == CONNECTION_OK;
}

QString Ask(const Connection& connection, const QString& sql);

// A person's sign-in as a desk makes it: connected, and then saying so
// (through the pooler, that is how the server learns the attempt succeeded).
// The pooler notices a server connection that was ended (a password reset
// ends the person's sessions) only when it next hands it out, and then
// closes the client's too: it checks one first only once idle for
// server_check_delay (30 s), which a test does not wait for. The sign-in
// then tries again on a fresh connection. After its own logins to the server
// failed (a session from before a reset still tries the old keys) the pooler
// says "try again later" (server_login_retry) until one succeeds, and tries
// one at once: the sign-in tries again, for at most five seconds in all.
Connection SignIn(const QString& user, const QString& password)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        Connection connection = Connect(user, password);
        const bool connected = Connected(connection);
        const QString answer = connected ? Ask(connection, QStringLiteral("select dynform_auth.signed_in()"))
                                         : QString::fromUtf8(PQerrorMessage(connection.get()));
        if (connected && answer.isEmpty())
            return connection;
        // Each try is an attempt the server counts until one gets in: a
        // person waits out the pooler's "try again later" before the next.
        const bool lost = connected && PQstatus(connection.get()) == CONNECTION_BAD;
        if ((lost || answer.contains(QStringLiteral("server_login_retry"))) && clock.elapsed() < 5000) {
            QThread::msleep(lost ? 0 : 1500);
            continue;
        }
        if (connected) {
            qWarning("%s: %s", qPrintable(user), qPrintable(answer));
            return nullptr;
        }
        return connection;
    }
}

QString ErrorOf(const Connection& connection)
{
    return QString::fromUtf8(PQerrorMessage(connection.get())).trimmed();
}

// The first value of a statement's answer, or "ERROR: " and the server's words.
QString Ask(const Connection& connection, const QString& sql)
{
    PGresult* result = PQexec(connection.get(), sql.toUtf8().constData());
    QString answer;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK)
        answer = PQntuples(result) > 0 ? QString::fromUtf8(PQgetvalue(result, 0, 0)) : QString();
    else if (status == PGRES_COMMAND_OK)
        answer = QStringLiteral("OK");
    else
        answer = QStringLiteral("ERROR: ") + QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
    PQclear(result);
    return answer;
}

// Every row of a statement's answer, by column name: for the pooler's
// console, whose SHOW commands have many columns.
QList<QHash<QString, QString>> Rows(const Connection& connection, const char* sql)
{
    PGresult* result = PQexec(connection.get(), sql);
    QList<QHash<QString, QString>> rows;
    for (int row = 0; PQresultStatus(result) == PGRES_TUPLES_OK && row < PQntuples(result); ++row) {
        QHash<QString, QString>& fields = rows.emplace_back();
        for (int column = 0; column < PQnfields(result); ++column)
            fields.insert(QString::fromUtf8(PQfname(result, column)),
                          QString::fromUtf8(PQgetvalue(result, row, column)));
    }
    PQclear(result);
    return rows;
}

// An authority of the same name as the cluster's that never signed its
// certificate: only its key tells it apart. Its certificate's file in dir.
QString AnotherAuthority(const QTemporaryDir& dir)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {"x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in",
                                              qEnvironmentVariable("PGSSLROOTCERT")});
    openssl.waitForFinished(30000);
    const QString subject = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed().section(u'=', 1, -1);
    const QString file = dir.filePath(QStringLiteral("another-ca.crt"));
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc",
                   "-keyout", dir.filePath(QStringLiteral("another-ca.key")), "-out", file, "-days", "1", "-subj",
                   u'/' + subject});
    openssl.waitForFinished(30000);
    return subject.isEmpty() || openssl.exitCode() != 0 ? QString() : file;
}

QString Quoted(const Connection& connection, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    char* quoted = PQescapeLiteral(connection.get(), bytes.constData(), size_t(bytes.size()));
    const QString result = QString::fromUtf8(quoted);
    PQfreemem(quoted);
    return result;
}

// The verifier libpq makes of password for user, as psql's \password does.
QString Verifier(const Connection& connection, const QString& user, const QString& password)
{
    char* made = PQencryptPasswordConn(connection.get(), password.toUtf8().constData(), user.toUtf8().constData(),
                                       "scram-sha-256");
    const QString verifier = made ? QString::fromUtf8(made) : QString();
    PQfreemem(made);
    return verifier;
}

// Waits (at most ten seconds) for a statement of the superuser's to answer expected.
bool Eventually(const Connection& connection, const QString& sql, const QString& expected)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        if (Ask(connection, sql) == expected)
            return true;
        QThread::msleep(100);
    }
    return false;
}

// The words of a wrong password, with the name taken out: what every
// refusal of a sign-in must say, whoever the name is.
QString Refusal(const Connection& connection, const QString& user)
{
    QString words = ErrorOf(connection);
    words.replace(user, QStringLiteral("NAME"));
    // libpq says which address it tried first: the same for everyone.
    return words;
}

} // namespace

class TestPeople : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void aPersonIsAPlainMember();
    void theKeeperTakesOnlyVerifiersForPeople_data();
    void theKeeperTakesOnlyVerifiersForPeople();
    void aPersonReadsTheirOwnRightsOnceTheirPasswordIsTheirOwn();
    void aPersonHasNoHoldOnAnother_data();
    void aPersonHasNoHoldOnAnother();
    void aPersonSeesNothingOfAnothersSession();
    void aResetOrRemovalEndsThePersonsSessions();
    void theFifthFailureHoldsAndAFloodOfNamesChangesNothing();
    void theHundredthDisablesUntilUnlockedEvenAfterARestart();
    void aPersonRecordsTheirOwnEventsAndSoManyOfThem();
    void aPersonsLinkIsTlsToAServerTheyCheck_data();
    void aPersonsLinkIsTlsToAServerTheyCheck();

private:
    // Makes (or sets anew) a person's password through the administrators'
    // function; true when the login was made now.
    bool setPassword(const QString& person, const QString& password, bool initial);
    void setHolds(const QString& first, const QString& longest);
    void settle();
    Connection admin; // an administrator of passwords (menu_admin)
    Connection super; // the cluster's superuser, for what the test arranges
};

void TestPeople::initTestCase()
{
    super = Connect(QStringLiteral("postgres"));
    QVERIFY2(Connected(super), qPrintable(ErrorOf(super)));
    admin = Connect(QStringLiteral("menu_admin"));
    QVERIFY2(Connected(admin), qPrintable(ErrorOf(admin)));
    QVERIFY2(Ask(super, QStringLiteral("show shared_preload_libraries")).contains(QStringLiteral("dynform_guard")),
             "the test cluster runs without the server module");
    cleanup(); // what an interrupted run left
    QCOMPARE(Ask(super, QStringLiteral("delete from \"userfunc.txt\"")), QStringLiteral("OK"));
    QCOMPARE(Ask(super, QStringLiteral("insert into \"userfunc.txt\" (user_id, func_id, permission) values "
                                       "('P_ALICE', 'F1', 'R'), ('P_ALICE', 'F2', 'W'), ('P_BOB', 'F3', 'R')")),
             QStringLiteral("OK"));
}

void TestPeople::cleanup()
{
    for (const char* person : {"P_ALICE", "P_BOB", "P_CAROL", "P_DAVE"})
        Ask(admin, QStringLiteral("select dynform_auth.remove_person('%1')").arg(QLatin1String(person)));
    settle();
    setHolds(QStringLiteral("DEFAULT"), QStringLiteral("DEFAULT"));
}

bool TestPeople::setPassword(const QString& person, const QString& password, bool initial)
{
    const QString answer = Ask(admin, QStringLiteral("select dynform_auth.set_person_password(%1, %2, %3)")
                                          .arg(Quoted(admin, person), Quoted(admin, Verifier(admin, person, password)),
                                               initial ? QStringLiteral("true") : QStringLiteral("false")));
    if (answer.startsWith(QStringLiteral("ERROR")))
        qWarning("%s", qPrintable(answer));
    settle();
    return answer == QStringLiteral("t");
}

void TestPeople::settle()
{
    // Sessions a reset or a removal ended are gone before anyone signs in
    // again, so that a pooler has seen them go.
    if (!Eventually(super, QStringLiteral("select count(*) from pg_stat_activity where usename like 'P\\_%' and "
                                          "state = 'idle'"),
                    QStringLiteral("0")) &&
        !ThroughPooler())
        qWarning("people's sessions still open");
    QThread::msleep(ThroughPooler() ? 100 : 0);
}

void TestPeople::setHolds(const QString& first, const QString& longest)
{
    Ask(super, QStringLiteral("alter system set dynform_guard.first_hold = %1").arg(first));
    Ask(super, QStringLiteral("alter system set dynform_guard.longest_hold = %1").arg(longest));
    Ask(super, QStringLiteral("select pg_reload_conf()"));
    // The postmaster passes a reload on to new backends at once; give it a moment.
    QThread::msleep(200);
}

void TestPeople::aPersonIsAPlainMember()
{
    QVERIFY(setPassword(QStringLiteral("P_ALICE"), QStringLiteral("first Alice words"), false));
    QVERIFY(!setPassword(QStringLiteral("P_ALICE"), QStringLiteral("second Alice words"), false)); // set anew
    QCOMPARE(Ask(super, QStringLiteral("select rolcanlogin and not (rolsuper or rolcreaterole or rolcreatedb or "
                                       "rolreplication or rolbypassrls) from pg_roles where rolname = 'P_ALICE'")),
             QStringLiteral("t"));
    QCOMPARE(Ask(super, QStringLiteral("select string_agg(g.rolname, ',') from pg_auth_members m join pg_roles g on "
                                       "g.oid = m.roleid join pg_roles r on r.oid = m.member where r.rolname = "
                                       "'P_ALICE'")),
             QStringLiteral("dynform_people"));
    QCOMPARE(Ask(super, QStringLiteral("select left(rolpassword, 14) from pg_authid where rolname = 'P_ALICE'")),
             QStringLiteral("SCRAM-SHA-256$"));

    const Connection alice = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("second Alice words"));
    QVERIFY2(Connected(alice), qPrintable(ErrorOf(alice)));
    QCOMPARE(Ask(alice, QStringLiteral("select session_user")), QStringLiteral("P_ALICE"));

    // A wrong password and a name nobody has: the same words.
    const Connection wrong = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("first Alice words"));
    const Connection unknown = SignIn(QStringLiteral("P_NOBODY"), QStringLiteral("first Alice words"));
    QVERIFY(!Connected(wrong));
    QVERIFY(!Connected(unknown));
    // The server's words, or the pooler's.
    const QString refusal = ThroughPooler() ? QStringLiteral("SASL authentication failed")
                                            : QStringLiteral("password authentication failed");
    QVERIFY2(Refusal(wrong, QStringLiteral("P_ALICE")).contains(refusal), qPrintable(ErrorOf(wrong)));
    QCOMPARE(Refusal(unknown, QStringLiteral("P_NOBODY")), Refusal(wrong, QStringLiteral("P_ALICE")));
}

void TestPeople::theKeeperTakesOnlyVerifiersForPeople_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("verifier"); // "" for one made by libpq
    QTest::addColumn<QString>("refusal");
    QTest::newRow("a password itself") << "P_DAVE" << "hunter2 hunter2" << "not a SCRAM-SHA-256 verifier";
    QTest::newRow("an MD5 hash") << "P_DAVE" << "md5c4ca4238a0b923820dcc509a6f75849b"
                                 << "not a SCRAM-SHA-256 verifier";
    QTest::newRow("a verifier and a statement") << "P_DAVE" << "SCRAM-SHA-256$4096:AA==$AA=:AA=' superuser"
                                                << "not a SCRAM-SHA-256 verifier";
    QTest::newRow("the superuser") << "postgres" << "" << "is not a person";
    QTest::newRow("an administrator") << "menu_admin" << "" << "is not a person";
    QTest::newRow("the keeper") << "dynform_keeper" << "" << "is not a person";
    QTest::newRow("the group") << "dynform_people" << "" << "is not a person";
    QTest::newRow("a quote") << "P\"DAVE" << "" << "cannot be a person's login";
    QTest::newRow("a space") << "P DAVE" << "" << "cannot be a person's login";
    QTest::newRow("too long") << QString(64, QLatin1Char('P')) << "" << "cannot be a person's login";
}

void TestPeople::theKeeperTakesOnlyVerifiersForPeople()
{
    QFETCH(QString, name);
    QFETCH(QString, verifier);
    QFETCH(QString, refusal);
    if (verifier.isEmpty())
        verifier = Verifier(admin, name, QStringLiteral("some words"));
    const QString answer = Ask(admin, QStringLiteral("select dynform_auth.set_person_password(%1, %2, false)")
                                          .arg(Quoted(admin, name), Quoted(admin, verifier)));
    QVERIFY2(answer.startsWith(QStringLiteral("ERROR")) && answer.contains(refusal), qPrintable(answer));
    QCOMPARE(Ask(super, QStringLiteral("select count(*) from pg_roles where rolname = 'P_DAVE' or "
                                       "rolname like 'P%DAVE' or rolname = %1 and exists (select 1 from "
                                       "pg_auth_members m where m.member = pg_roles.oid and m.roleid = "
                                       "'dynform_people'::regrole)")
                            .arg(Quoted(super, name))),
             QStringLiteral("0"));
    // No person may call the administrators' functions at all.
    QVERIFY(setPassword(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"), false));
    const Connection bob = SignIn(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"));
    QVERIFY2(Connected(bob), qPrintable(ErrorOf(bob)));
    QVERIFY(Ask(bob, QStringLiteral("select dynform_auth.set_person_password('P_DAVE', %1, false)")
                         .arg(Quoted(bob, Verifier(bob, QStringLiteral("P_DAVE"), QStringLiteral("x")))))
                .contains(QStringLiteral("permission denied")));
}

void TestPeople::aPersonReadsTheirOwnRightsOnceTheirPasswordIsTheirOwn()
{
    QVERIFY(setPassword(QStringLiteral("P_ALICE"), QStringLiteral("initial Alice words"), true));
    QVERIFY(setPassword(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"), false));
    QCOMPARE(Ask(super, QStringLiteral("select rolvaliduntil between now() + interval '6 days 23 hours' and now() + "
                                       "interval '7 days' from pg_roles where rolname = 'P_ALICE'")),
             QStringLiteral("t"));

    Connection alice = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("initial Alice words"));
    QVERIFY2(Connected(alice), qPrintable(ErrorOf(alice)));
    QCOMPARE(Ask(alice, QStringLiteral("select dynform_auth.must_change()")), QStringLiteral("t"));
    QCOMPARE(Ask(alice, QStringLiteral("select count(*) from \"userfunc.txt\"")), QStringLiteral("0"));
    QVERIFY(!Ask(alice, QStringLiteral("select count(*) from \"tree.txt\"")).startsWith(QStringLiteral("ERROR")));

    // Her own change: only the verifier travels, and it is hers at once.
    QCOMPARE(Ask(alice, QStringLiteral("select dynform_auth.change_own_password('not a verifier')"))
                 .contains(QStringLiteral("not a SCRAM-SHA-256 verifier")),
             true);
    QCOMPARE(Ask(alice, QStringLiteral("select dynform_auth.change_own_password(%1)")
                            .arg(Quoted(alice, Verifier(alice, QStringLiteral("P_ALICE"),
                                                        QStringLiteral("Alice's own words"))))),
             QString());
    QCOMPARE(Ask(alice, QStringLiteral("select dynform_auth.must_change()")), QStringLiteral("f"));
    QCOMPARE(Ask(alice, QStringLiteral("select string_agg(user_id || ':' || func_id, ',' order by func_id) "
                                       "from \"userfunc.txt\"")),
             QStringLiteral("P_ALICE:F1,P_ALICE:F2"));
    QCOMPARE(Ask(super, QStringLiteral("select rolvaliduntil = 'infinity' from pg_roles where rolname = 'P_ALICE'")),
             QStringLiteral("t"));
    alice = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("initial Alice words"));
    QVERIFY(!Connected(alice));
    alice = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"));
    QVERIFY2(Connected(alice), qPrintable(ErrorOf(alice)));

    // Bob asks for Alice's rows by name and gets none.
    const Connection bob = SignIn(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"));
    QCOMPARE(Ask(bob, QStringLiteral("select count(*) from \"userfunc.txt\" where user_id = 'P_ALICE'")),
             QStringLiteral("0"));
    QCOMPARE(Ask(bob, QStringLiteral("select count(*) from \"userfunc.txt\"")), QStringLiteral("1"));
}

void TestPeople::aPersonHasNoHoldOnAnother_data()
{
    QTest::addColumn<QString>("statement");
    QTest::newRow("a password") << "alter role \"P_ALICE\" password 'taken over'";
    QTest::newRow("own expiry") << "alter role \"P_BOB\" valid until 'infinity'";
    QTest::newRow("own powers") << "alter role \"P_BOB\" createrole";
    QTest::newRow("the group") << "grant dynform_people to menu_admin";
    QTest::newRow("leave the group") << "revoke dynform_people from \"P_ALICE\"";
    QTest::newRow("a role") << "create role intruder login";
    QTest::newRow("a backend") << "select pg_terminate_backend(pid) from pg_stat_activity where usename = 'P_ALICE'";
    QTest::newRow("ending sessions") << "select dynform_auth.end_sessions('P_ALICE')";
    QTest::newRow("the people") << "select count(*) from dynform_auth.people";
    QTest::newRow("the counts") << "select count(*) from dynform_auth.signin_counts";
    QTest::newRow("a count") << "select dynform_auth.guard_standing('P_ALICE')";
    QTest::newRow("an unlock") << "select dynform_auth.guard_unlock('P_BOB')";
    QTest::newRow("the trail") << "select count(*) from dynform_audit.events";
    QTest::newRow("an exclusive lock") << "begin; lock table \"userfunc.txt\" in access exclusive mode";
    QTest::newRow("a row lock") << "select * from \"userfunc.txt\" for update";
    QTest::newRow("a write") << "insert into \"userfunc.txt\" (user_id, func_id, permission) values "
                                "('P_BOB', 'F1', 'W')";
    QTest::newRow("a table of one's own") << "create table public.mine (x int)";
    QTest::newRow("a temporary table") << "create temporary table mine (x int)";
    QTest::newRow("a function of one's own") << "create function public.mine() returns int language sql as 'select 1'";
    QTest::newRow("a function of the sign-in, redefined")
        << "create or replace function dynform_auth.signed_in() returns void language sql as ''";
    QTest::newRow("the pooler's key") << "select key from dynform_auth.pooler_key";
    QTest::newRow("the rules loosened") << "update dynform_auth.settings set value = 1 where name = 'min_length'";
    QTest::newRow("the menu changed") << "update \"tree.txt\" set tree_name = 'x'";
    QTest::newRow("the rights emptied") << "truncate \"userfunc.txt\"";
}

void TestPeople::aPersonHasNoHoldOnAnother()
{
    QFETCH(QString, statement);
    setPassword(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"), false);
    setPassword(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"), false);
    const Connection alice = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"));
    const Connection bob = SignIn(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"));
    QVERIFY2(Connected(alice) && Connected(bob), qPrintable(ErrorOf(bob)));
    const QString answer = Ask(bob, statement);
    QVERIFY2(answer.startsWith(QStringLiteral("ERROR")) &&
                 (answer.contains(QStringLiteral("permission denied")) ||
                  answer.contains(QStringLiteral("must be superuser")) ||
                  answer.contains(QStringLiteral("must have")) || answer.contains(QStringLiteral("must be a member")) ||
                  answer.contains(QStringLiteral("must be owner"))),
             qPrintable(answer));
    // Alice signs in and reads as before.
    QCOMPARE(Ask(alice, QStringLiteral("select count(*) from \"userfunc.txt\"")), QStringLiteral("2"));
    QVERIFY(Connected(SignIn(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"))));
}

void TestPeople::aPersonSeesNothingOfAnothersSession()
{
    setPassword(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"), false);
    setPassword(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"), false);
    const Connection alice = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"));
    const Connection bob = SignIn(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"));
    QVERIFY(Connected(alice) && Connected(bob));
    // Alice's last statement carries a value of hers.
    QCOMPARE(Ask(alice, QStringLiteral("select 'alice-secret-4711'")), QStringLiteral("alice-secret-4711"));
    QCOMPARE(Ask(bob, QStringLiteral("select string_agg(coalesce(query, ''), ',') from pg_stat_activity where "
                                     "usename = 'P_ALICE'")),
             QStringLiteral("<insufficient privilege>"));
    // (Split, so that Bob's own statement does not hold the words.)
    QCOMPARE(Ask(bob, QStringLiteral("select count(*) from pg_stat_activity where query like '%alice-' || "
                                     "'secret%'")),
             QStringLiteral("0"));
    const QString statistics = Ask(bob, QStringLiteral("select count(*) from pg_stat_statements where query like "
                                                       "'%alice-' || 'secret%'"));
    QVERIFY2(statistics.startsWith(QStringLiteral("ERROR")) || statistics == QStringLiteral("0"),
             qPrintable(statistics));
}

void TestPeople::aResetOrRemovalEndsThePersonsSessions()
{
    // Through the pooler, the session from before the reset makes it try the
    // old keys, which the server refuses; the sign-in with the new password
    // that follows brings the new keys, and gets in.
    setPassword(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"), false);
    const Connection bob = SignIn(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"));
    QVERIFY(Connected(bob));
    QVERIFY(!setPassword(QStringLiteral("P_BOB"), QStringLiteral("Bob's new initial words"), true));
    QVERIFY(Ask(bob, QStringLiteral("select 1")).startsWith(QStringLiteral("ERROR")));

    const Connection again = SignIn(QStringLiteral("P_BOB"), QStringLiteral("Bob's new initial words"));
    QVERIFY2(Connected(again), qPrintable(ErrorOf(again) + QStringLiteral(" standing ") +
                                          Ask(admin, QStringLiteral("select dynform_auth.guard_standing('P_BOB')"))));
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.remove_person('P_BOB')")), QStringLiteral("t"));
    QVERIFY(Ask(again, QStringLiteral("select 1")).startsWith(QStringLiteral("ERROR")));
    QVERIFY(!Connected(SignIn(QStringLiteral("P_BOB"), QStringLiteral("Bob's new initial words"))));
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.remove_person('P_BOB')")), QStringLiteral("f"));
    // The administrators' own roles are not people to remove.
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.remove_person('menu_admin')")), QStringLiteral("f"));
    QCOMPARE(Ask(super, QStringLiteral("select count(*) from pg_roles where rolname = 'menu_admin'")),
             QStringLiteral("1"));
}

void TestPeople::theFifthFailureHoldsAndAFloodOfNamesChangesNothing()
{
    setHolds(QStringLiteral("'3s'"), QStringLiteral("'3s'"));
    setPassword(QStringLiteral("P_CAROL"), QStringLiteral("Carol's own words"), false);
    const Connection refused = SignIn(QStringLiteral("P_CAROL"), QStringLiteral("a guess"));
    const QString wrongWords = Refusal(refused, QStringLiteral("P_CAROL"));
    for (int i = 1; i < 4; ++i)
        QVERIFY(!Connected(SignIn(QStringLiteral("P_CAROL"), QStringLiteral("guess %1").arg(i))));
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.guard_standing('P_CAROL')")), QStringLiteral("4"));

    // Made-up names by the hundred take nothing from her count.
    for (int i = 0; i < 300; ++i)
        QVERIFY(!Connected(SignIn(QStringLiteral("FLOOD_%1").arg(i), QStringLiteral("x"))));
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.guard_standing('P_CAROL')")), QStringLiteral("4"));

    // The fifth holds her: now even her own password gets the words of a wrong one.
    QVERIFY(!Connected(SignIn(QStringLiteral("P_CAROL"), QStringLiteral("guess 5"))));
    const Connection held = SignIn(QStringLiteral("P_CAROL"), QStringLiteral("Carol's own words"));
    QVERIFY(!Connected(held));
    QCOMPARE(Refusal(held, QStringLiteral("P_CAROL")), wrongWords);
    // Guesses while held are not counted: nobody lengthens her hold at will.
    QVERIFY(!Connected(SignIn(QStringLiteral("P_CAROL"), QStringLiteral("guess 6"))));
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.guard_standing('P_CAROL')")), QStringLiteral("5"));

    QThread::msleep(3200);
    const Connection carol = SignIn(QStringLiteral("P_CAROL"), QStringLiteral("Carol's own words"));
    QVERIFY2(Connected(carol), qPrintable(ErrorOf(carol)));
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.guard_standing('P_CAROL')")), QStringLiteral("0"));

    // The trail has the server's own account of it, written by the module.
    QVERIFY(Eventually(super,
                       QStringLiteral("select string_agg(kind, ',' order by id) from (select id, kind from "
                                      "dynform_audit.events where user_id = 'P_CAROL' order by id desc limit 4) e"),
                       QStringLiteral("signin_refused,signin_held,signin_held,signin_granted")));
}

void TestPeople::theHundredthDisablesUntilUnlockedEvenAfterARestart()
{
    setHolds(QStringLiteral("'1ms'"), QStringLiteral("'1ms'"));
    setPassword(QStringLiteral("P_DAVE"), QStringLiteral("Dave's own words"), false);
    for (int i = 0; i < 100; ++i) {
        QVERIFY(!Connected(SignIn(QStringLiteral("P_DAVE"), QStringLiteral("guess %1").arg(i))));
        QThread::msleep(2);
    }
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.guard_standing('P_DAVE')")), QStringLiteral("-1"));
    QThread::msleep(50);
    QVERIFY(!Connected(SignIn(QStringLiteral("P_DAVE"), QStringLiteral("Dave's own words"))));

    // Kept by the server: a restart leaves him disabled.
    QVERIFY(Eventually(super, QStringLiteral("select disabled from dynform_auth.signin_counts where person = 'P_DAVE'"),
                       QStringLiteral("t")));
    admin.reset();
    super.reset();
    const QString cluster = QStringLiteral(DYNFORM_CLUSTER_SCRIPT);
    for (const char* step : {"pause", "resume"}) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(cluster, {QLatin1String(step), qEnvironmentVariable("DYNFORM_PG_CLUSTER")});
        QVERIFY(process.waitForFinished(120000));
        QVERIFY2(process.exitCode() == 0, process.readAll().constData());
    }
    super = Connect(QStringLiteral("postgres"));
    admin = Connect(QStringLiteral("menu_admin"));
    QVERIFY(Connected(super) && Connected(admin));
    QVERIFY(Eventually(admin, QStringLiteral("select dynform_auth.guard_standing('P_DAVE')"), QStringLiteral("-1")));
    QVERIFY(!Connected(SignIn(QStringLiteral("P_DAVE"), QStringLiteral("Dave's own words"))));

    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.guard_unlock('P_DAVE')")), QStringLiteral("t"));
    const Connection dave = SignIn(QStringLiteral("P_DAVE"), QStringLiteral("Dave's own words"));
    QVERIFY2(Connected(dave), qPrintable(ErrorOf(dave)));
    QCOMPARE(Ask(admin, QStringLiteral("select dynform_auth.guard_unlock('P_DAVE')")), QStringLiteral("f"));
}

void TestPeople::aPersonRecordsTheirOwnEventsAndSoManyOfThem()
{
    setPassword(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"), false);
    setPassword(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"), false);
    setPassword(QStringLiteral("P_CAROL"), QStringLiteral("Carol's initial words"), true);
    const Connection alice = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"));
    const Connection bob = SignIn(QStringLiteral("P_BOB"), QStringLiteral("Bob's own words"));
    const Connection carol = SignIn(QStringLiteral("P_CAROL"), QStringLiteral("Carol's initial words"));
    QVERIFY(Connected(alice) && Connected(bob) && Connected(carol));
    QCOMPARE(Ask(super, QStringLiteral("delete from dynform_audit.events where user_id like 'P\\_%'")),
             QStringLiteral("OK"));
    const QString startsOf = QStringLiteral("select count(*) from dynform_audit.events where user_id = '%1' and "
                                            "kind = 'function_started'");

    // A start sent again after a lost answer is recorded once, under her own name.
    const QString launch = QStringLiteral("select dynform_auth.record_start('%1', 'F1', 'started')")
                               .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    QCOMPARE(Ask(alice, launch), QStringLiteral("recorded"));
    QCOMPARE(Ask(alice, launch), QStringLiteral("recorded"));
    QCOMPARE(Ask(super, startsOf.arg(QStringLiteral("P_ALICE"))), QStringLiteral("1"));
    QCOMPARE(Ask(alice, QStringLiteral("select function_id from dynform_auth.usual_functions(30, 5)")),
             QStringLiteral("F1"));
    QCOMPARE(Ask(alice, QStringLiteral("select dynform_auth.record_start(gen_random_uuid(), 'F1', 'opened')")),
             QStringLiteral("refused"));
    // Two desks of hers record at the same moment, each transaction on a
    // snapshot of its own (repeatable read): the later one is recorded too.
    const Connection aliceAgain = SignIn(QStringLiteral("P_ALICE"), QStringLiteral("Alice's own words"));
    QVERIFY(Connected(aliceAgain));
    QCOMPARE(Ask(alice, QStringLiteral("begin; select 1")), QStringLiteral("1"));
    QCOMPARE(Ask(aliceAgain, QStringLiteral("begin; select 1")), QStringLiteral("1"));
    QCOMPARE(Ask(alice, QStringLiteral("select dynform_auth.record_start(gen_random_uuid(), 'F1', 'started')")),
             QStringLiteral("recorded"));
    QCOMPARE(Ask(alice, QStringLiteral("commit")), QStringLiteral("OK"));
    QCOMPARE(Ask(aliceAgain, QStringLiteral("select dynform_auth.record_start(gen_random_uuid(), 'F1', 'started')")),
             QStringLiteral("recorded"));
    QCOMPARE(Ask(aliceAgain, QStringLiteral("commit")), QStringLiteral("OK"));
    QCOMPARE(Ask(super, startsOf.arg(QStringLiteral("P_ALICE"))), QStringLiteral("3"));
    // Whose password is still the administrator's records nothing.
    QCOMPARE(Ask(carol, QStringLiteral("select dynform_auth.record_start(gen_random_uuid(), 'F1', 'started')")),
             QStringLiteral("refused"));
    QCOMPARE(Ask(super, startsOf.arg(QStringLiteral("P_CAROL"))), QStringLiteral("0"));

    // A flood spends her own budget, and Bob records as before.
    const QString flood = Ask(alice, QStringLiteral("select count(*) filter (where r = 'recorded') from (select "
                                                    "dynform_auth.record_start(gen_random_uuid(), 'F2', 'started') "
                                                    "as r from generate_series(1, 1000)) x"));
    QVERIFY2(flood.toInt() >= 290 && flood.toInt() <= 300, qPrintable(flood));
    QCOMPARE(Ask(alice, QStringLiteral("select dynform_auth.record_screen_event('F2', 'one more')")),
             QStringLiteral("refused"));
    QCOMPARE(Ask(bob, QStringLiteral("select dynform_auth.record_start(gen_random_uuid(), 'F3', 'started')")),
             QStringLiteral("recorded"));
    QCOMPARE(Ask(bob, QStringLiteral("select dynform_auth.record_screen_event('F3', 'saved 2 rows')")),
             QStringLiteral("recorded"));
    QCOMPARE(Ask(bob, QStringLiteral("select dynform_auth.signout()")), QStringLiteral("recorded"));
    // What Bob appended himself. His sign-ins are the module's to record, a
    // moment later: through the pooler, one made just after his login was
    // made again may first meet the pooler failing that pool's server logins
    // (the keys of the login before), and be recorded as refused tries
    // before the one that got in.
    QCOMPARE(Ask(super, QStringLiteral("select string_agg(kind || ':' || coalesce(detail, '-'), ',' order by id) "
                                       "from dynform_audit.events where user_id = 'P_BOB' and kind not like 'signin\\_%'")),
             QStringLiteral("function_started:-,screen_event:saved 2 rows,signed_out:-"));
}

void TestPeople::aPersonsLinkIsTlsToAServerTheyCheck_data()
{
    QTest::addColumn<QString>("sslmode");  // "": the desk's own DSN, through psqlODBC
    QTest::addColumn<QString>("rootcert"); // "another": an authority that did not sign the server's certificate
    QTest::addColumn<QString>("refusal");  // "": connected
    QTest::newRow("the desk's DSN") << "" << "" << "";
    QTest::newRow("libpq, checking the server") << "verify-full" << "" << "";
    QTest::newRow("clear text") << "disable" << "" << (ThroughPooler() ? "SSL required" : "no encryption");
    QTest::newRow("the server checked against another authority")
        << "verify-full" << "another" << "certificate verify failed";
}

// Whatever crosses the link (the menu, the rights, the trail) goes by TLS,
// to a server the desk has checked: a person's cleartext connection is
// refused by the server and by the pooler alike, and a server whose
// certificate the desk's authority did not sign is refused by the desk.
void TestPeople::aPersonsLinkIsTlsToAServerTheyCheck()
{
    QFETCH(QString, sslmode);
    QFETCH(QString, rootcert);
    QFETCH(QString, refusal);
    const QString words = QStringLiteral("Alice's own words");
    QVERIFY(setPassword(QStringLiteral("P_ALICE"), words, false));
    QTemporaryDir dir;
    Options options{{"sslmode", sslmode.toUtf8()}};
    if (rootcert == u"another") {
        const QString another = AnotherAuthority(dir);
        QVERIFY2(!another.isEmpty(), "openssl made no authority");
        options.emplace_back("sslrootcert", another.toUtf8());
    }

    // The session's own view of its link: TLS, or the pooler's server
    // connection over the server's socket, where no TLS is made.
    const QString linkSql = QStringLiteral("select ssl::text || ' ' || coalesce(host(inet_client_addr()), 'socket') "
                                           "as link from pg_stat_ssl where pid = pg_backend_pid()");
    QString link;
    Connection person;
    TDataSession desk;
    if (sslmode.isEmpty()) {
        QByteArray password = words.toUtf8();
        desk.SignIn(DataSourceConnection(), QStringLiteral("P_ALICE"), password);
        TQuery query(DataSourceConnection(), &desk);
        try {
            query.SetSQL(QStringLiteral("select dynform_auth.signed_in()"));
            query.Open();
            query.SetSQL(linkSql);
            query.Open();
            link = query.FieldByName(QStringLiteral("link")).AsString();
        } catch (const EDataError& error) {
            QFAIL(qPrintable(error.Message()));
        }
    } else {
        person = Connect(QStringLiteral("P_ALICE"), words, options);
        if (!refusal.isEmpty()) {
            QVERIFY(!Connected(person));
            QVERIFY2(ErrorOf(person).contains(refusal), qPrintable(ErrorOf(person)));
            return;
        }
        QVERIFY2(Connected(person), qPrintable(ErrorOf(person)));
        QCOMPARE(Ask(person, QStringLiteral("select dynform_auth.signed_in()")), QString());
        link = Ask(person, linkSql);
    }

    if (!ThroughPooler()) {
        QCOMPARE(link, QStringLiteral("true 127.0.0.1"));
        return;
    }
    // Through the pooler: its server connection is TLS where it goes over
    // TCP; and on its console, each of her client connections is TLS.
    QVERIFY2(link == u"false socket" || link.startsWith(u"true "), qPrintable(link));
    const Connection console =
        Connect(QStringLiteral("postgres"), {}, {{"port", qgetenv("DYNFORM_PG_POOLER_PORT")}, {"dbname", "pgbouncer"}});
    QVERIFY2(Connected(console), qPrintable(ErrorOf(console)));
    QStringList hers;
    for (const auto& client : Rows(console, "show clients"))
        if (client.value(QStringLiteral("user")) == u"P_ALICE")
            hers << client.value(QStringLiteral("tls"));
    QVERIFY2(!hers.isEmpty() && !hers.contains(QString()), qPrintable(hers.join(u'|')));
}

QTEST_GUILESS_MAIN(TestPeople)
#include "test_people.moc"
