// The audit trail: what a sign-in, a launch and an administrator's change
// leave in it, on the desk's own file and on the server; that a desk cannot
// forge a start nor anyone rewrite the server's trail; and the two reports
// an auditor reads from it (dynform-admin audit and access).
#include "Find_.h"
#include "Unit3.h"
#include "application.h"
#include "adminrun.h"
#include "credentials.h"
#include "desktrail.h"
#include "datasession.h"
#include "fixture.h"
#include "messageboxes.h"
#include "pgrole.h"
#include "serverstore.h"
#include "settingsfile.h"
#include "signin.h"
#include "signinholds.h"
#include "trailrecorder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QScopeGuard>
#include <QtTest>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

#define SERVER_ONLY()                                                                                                 \
    if (!TablesFixture::OnPostgres())                                                                                 \
    QSKIP("needs the server (NAME.postgres)")
#define DESK_ONLY()                                                                                                   \
    if (TablesFixture::OnPostgres())                                                                                  \
    QSKIP("the desk's own trail is kept with the embedded source")

// When the trail was last emptied, as the server tells time.
QString trailEmptied = QStringLiteral("-infinity");

// The server's events since the trail was emptied: its module writes the
// sign-ins of a moment ago a moment later, under the time they happened,
// and those of an earlier case are not this case's.
QString sinceEmptied()
{
    return QStringLiteral("(select * from dynform_audit.events where at >= '%1') as e").arg(trailEmptied);
}

// The trail as "user kind function", oldest first. On a server compare with
// QTRY_COMPARE: the module's sign-ins come a moment later.
QStringList trail()
{
    QStringList lines;
    if (TablesFixture::OnPostgres()) {
        const QString rows = PsqlAs("postgres", {"select user_id || ' ' || kind || ' ' || coalesce(function_id, '') "
                                                 "from " + sinceEmptied() + " order by at, id"});
        for (const QString& row : rows.split(u'\n', Qt::SkipEmptyParts))
            lines << row.trimmed();
        return lines;
    }
    for (const AuditEvent& event : DeskTrail::Read())
        lines << QStringLiteral("%1 %2 %3").arg(event.user, event.kind, event.functionId).trimmed();
    return lines;
}

void clearTrail()
{
    if (TablesFixture::OnPostgres()) {
        QCOMPARE(PsqlAs("postgres", {"truncate dynform_audit.events", "delete from dynform_auth.recorded_launches"}),
                 QString());
        trailEmptied = PsqlAs("postgres", {"select clock_timestamp()::text"});
    }
    else
        QFile::remove(DeskTrail::Path());
}

// A name disabled in the settings file, as a hundred failures leave it (a
// server's disabled people are its module's: test_people).
void disable(const QString& user)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    SettingsFile::Change("failures", user, SignInHolds::Format({100, {}, true, now}));
}

QString signInKind(const QString& user, const QString& password)
{
    QByteArray attempt = password.toUtf8();
    try {
        Credentials::Verify(user, attempt);
        TDataSession::Default().SignOut(); // a check, not a desk: nobody stays signed in
    } catch (const Credentials::SignInRefused&) {
        return QStringLiteral("refused");
    }
    return QStringLiteral("granted");
}

QString accountName()
{
    const struct passwd* account = ::getpwuid(::geteuid());
    return account ? QString::fromLocal8Bit(account->pw_name) : QString();
}

} // namespace

class TestAudit : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    // Both sources: the desk's file or the server's table.
    void signInAndLaunchesAreRecordedOnce();
    void refusalsHoldsAndDisablingAreRecorded();
    void administrationIsRecordedWithWhoDidIt();
    void findListsTheUsualFunctionsFirst();
    // The server.
    void serverRecordsWhereTheSessionComesFrom();
    void aLaunchSendsItsStartWithItsRightCheck();
    void aLongHistoryCostsAnAppendNothing();
    void forgedStartsRecordNothing_data();
    void forgedStartsRecordNothing();
    void nobodyRewritesTheTrail_data();
    void nobodyRewritesTheTrail();
    void kindsAgreeWithTheServer();
    // The desk's file.
    void deskTrailRefusesPlantedPlaces_data();
    void deskTrailRefusesPlantedPlaces();
    void concurrentAppendsKeepEveryLineWhole();
    // The reports.
    void auditListsFilteredEventsNewestLast();
    void auditPrunesOnlyTheServersTrail();
    void accessReviewsEveryRightAndItsUse();

private:
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
};

void TestAudit::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
}

void TestAudit::init()
{
    tables->SetTables("F,檔案,,1\nF_NEW,新文件,FNEW,2\nF_VIEW,檢視,PVIEW,3\nF_NONE,沒有畫面,NOSCREEN,4\n",
                      "JOHN,FNEW,WRITE\nJOHN,PVIEW,READ\nJOHN,NOSCREEN,N\nMARY,FNEW,READ\n");
    TablesFixture::ClearPasswords();
    tables->SetPassword("JOHN", "pw");
    clearTrail();
}

void TestAudit::cleanup()
{
    app.reset();
}

void TestAudit::signInAndLaunchesAreRecordedOnce()
{
    QVERIFY(StartSignIn(app));
    MessageBoxRecorder boxes;
    TypeCredentials("JOHN", "wrong");
    QTest::mouseClick(Form2->BOK, Qt::LeftButton);
    QTRY_COMPARE(int(boxes.boxes.size()), 1);
    TypeCredentials("JOHN", "pw");
    QVERIFY(SignIn([&] {
        PressEntry(MainFormEntry("F_NEW"));
        PressEntry(MainFormEntry("F_NONE"));
        // The right taken away after the menu was built: refused at the click.
        tables->SetRights("JOHN,FNEW,WRITE\nJOHN,NOSCREEN,N\n");
        PressEntry(MainFormEntry("F_VIEW"));
    }));
    QCOMPARE(boxes.Texts().mid(1), (QStringList{"找不到此功能畫面", "您無權限使用此功能,請按確定離開!"}));
    QTRY_COMPARE(trail(), (QStringList{"JOHN signin_refused", "JOHN signin_granted", "JOHN function_started FNEW",
                                   "JOHN screen_not_found NOSCREEN", "JOHN start_refused PVIEW", "JOHN signed_out"}));
}

void TestAudit::refusalsHoldsAndDisablingAreRecorded()
{
    // Four failures are refused, the fifth holds the name, a sixth finds it held.
    for (int i = 0; i < 6; ++i)
        QCOMPARE(signInKind("JOHN", "wrong"), QString("refused"));
    if (TablesFixture::OnPostgres()) {
        // The server's module records what it knows: the fifth failure is
        // refused like the others (and holds), the sixth finds the person
        // held; a name that is nobody's is no person to record anything of.
        QCOMPARE(signInKind("NOBODY", "any"), QString("refused"));
        QTRY_COMPARE(trail(), (QStringList{"JOHN signin_refused", "JOHN signin_refused", "JOHN signin_refused",
                                           "JOHN signin_refused", "JOHN signin_refused", "JOHN signin_held"}));
        return;
    }
    disable("MARY");
    QCOMPARE(signInKind("MARY", "any"), QString("refused"));
    QCOMPARE(signInKind("NOBODY", "any"), QString("refused"));
    QCOMPARE(trail(), (QStringList{"JOHN signin_refused", "JOHN signin_refused", "JOHN signin_refused",
                                   "JOHN signin_refused", "JOHN signin_held", "JOHN signin_held",
                                   "MARY signin_disabled", "NOBODY signin_refused"}));
}

void TestAudit::administrationIsRecordedWithWhoDidIt()
{
    clearTrail();
    QByteArray password("new-pw");
    Credentials::SetPassword("MARY", password, TablesFixture::AdminConnection());
    QVERIFY(Credentials::RemovePassword("MARY", TablesFixture::AdminConnection()));
    QVERIFY(!Credentials::RemovePassword("MARY", TablesFixture::AdminConnection())); // nothing done, nothing recorded
    QCOMPARE(signInKind("JOHN", "wrong"), QString("refused"));
    const QString by = TablesFixture::OnPostgres() ? QStringLiteral("menu_admin") : accountName();
    QVERIFY(!by.isEmpty());
    if (TablesFixture::OnPostgres()) {
        // Through a pooler the server knows of a failure once the next
        // attempt comes: a second one makes the first certain.
        QCOMPARE(signInKind("JOHN", "wrong"), QString("refused"));
        QTRY_VERIFY(trail().contains("JOHN signin_refused"));
        QVERIFY(Credentials::Unlock("JOHN", TablesFixture::AdminConnection()));
        QCOMPARE(PsqlAs("postgres", {"select string_agg(user_id || ' ' || kind || ' ' || coalesce(by_role, '-'), ',' "
                                     "order by id) from " + sinceEmptied() + " where kind like 'password%'"}),
                 QStringLiteral("MARY password_set %1,MARY password_removed %1,JOHN password_unlocked %1").arg(by));
        return;
    }
    QVERIFY(Credentials::Unlock("JOHN", TablesFixture::AdminConnection()));
    QStringList seen;
    for (const AuditEvent& event : DeskTrail::Read())
        seen << QStringLiteral("%1 %2 %3").arg(event.user, event.kind, event.by.isEmpty() ? "-" : event.by);
    QCOMPARE(seen, (QStringList{"MARY password_set " + by, "MARY password_removed " + by, "JOHN signin_refused -",
                                "JOHN password_unlocked " + by}));
}

void TestAudit::findListsTheUsualFunctionsFirst()
{
    QVERIFY(StartSignIn(app));
    MessageBoxRecorder boxes;
    TypeCredentials("JOHN", "pw");
    QVERIFY(SignIn([&] {
        PressEntry(MainFormEntry("F_VIEW"));
        PressEntry(MainFormEntry("F_VIEW"));
        PressEntry(MainFormEntry("F_NONE")); // no screen: not a start
        PressEntry(MainFormEntry("F_NEW"));
    }));
    QStringList shown;
    QVERIFY(SignIn([&] {
        Form1->FindFunction();
        const QAbstractItemModel* list = Form1->findChild<TFindForm*>()->findChild<QListView*>("FoundList")->model();
        for (int row = 0; row < list->rowCount(); ++row)
            shown << list->index(row, 0).data().toString();
    }));
    // Most started first, marked; then the rest in menu order.
    QCOMPARE(shown, (QStringList{"★ 檔案 > 檢視", "★ 檔案 > 新文件", "檔案 > 沒有畫面"}));
}

void TestAudit::serverRecordsWhereTheSessionComesFrom()
{
    SERVER_ONLY();
    QByteArray password("pw");
    QVERIFY(Credentials::Verify("JOHN", password).serverTrail);
    {
        const auto recorder = ServerTrailRecorder("JOHN", TDataSession::Default(), DataSourceConnection());
        QVERIFY(recorder->RecordStart("FNEW", StartOutcome::Started));
    }
    TDataSession::Default().SignOut();
    // The desk's DSN names the application. The address is the desk's, on
    // loopback here; behind the pooler, which reaches the server over its
    // socket as a pooler beside the server does, there is none.
    const QString from = qEnvironmentVariableIsSet("DYNFORM_PG_POOLER_PORT") ? "socket" : "127.0.0.1";
    QTRY_COMPARE(PsqlAs("postgres", {"select string_agg(kind || ' ' || coalesce(host(client_addr), 'socket') || ' ' || "
                                     "coalesce(by_role, '-'), ',' order by at, id) from " + sinceEmptied()}),
                 QString("signin_granted %1 -,function_started %1 -,signed_out %1 -").arg(from));
    QCOMPARE(PsqlAs("postgres", {"select string_agg(distinct application_name, ',') from " + sinceEmptied() + " "
                                 "where kind <> 'signin_granted'"}),
             QString("dynform"));
}

// On the server a launch is one statement, the right check and the start's
// record together: one round trip and one transaction. A server whose trail
// the desks may not write has the launch go on by its right alone; a trail
// that fails opens no screen.
void TestAudit::aLaunchSendsItsStartWithItsRightCheck()
{
    SERVER_ONLY();
    QCOMPARE(PsqlAs("postgres", {"create extension if not exists pg_stat_statements"}), QString());
    const auto dropStatistics = qScopeGuard([] { PsqlAs("postgres", {"drop extension pg_stat_statements"}); });
    // What JOHN's desk sent, as the server counted it.
    auto sent = [] {
        return PsqlAs("postgres", {"select string_agg(calls || ' ' || (query like '%record_start%')::text || ' ' || "
                                   "(query like '%userfunc.txt%')::text, ',' order by query) from pg_stat_statements s "
                                   "join pg_roles r on r.oid = s.userid where r.rolname = 'JOHN' and s.toplevel "
                                   "and (query like '%record_start%' or query like '%userfunc.txt%')"});
    };
    const QString revoke = "revoke execute on function dynform_auth.record_start(uuid, text, text) from dynform_people";
    const QString grant = "grant execute on function dynform_auth.record_start(uuid, text, text) to dynform_people";
    const auto regrant = qScopeGuard([&] { PsqlAs("postgres", {grant}); });
    auto fnewScreens = [] {
        int count = 0;
        for (int i = 0; i < Application->ComponentCount(); ++i)
            count += dynamic_cast<TFNEW*>(Application->Components(i)) != nullptr;
        return count;
    };
    QVERIFY(StartSignIn(app));
    MessageBoxRecorder boxes;
    TypeCredentials("JOHN", "pw");
    QString launches;
    QVERIFY(SignIn([&] {
        PsqlAs("postgres", {"select pg_stat_statements_reset()"});
        PressEntry(MainFormEntry("F_NEW"));
        PressEntry(MainFormEntry("F_VIEW"));
        launches = sent();
        // A server whose trail is not the desks' to write: the right alone.
        PsqlAs("postgres", {revoke});
        const int before = fnewScreens();
        PressEntry(MainFormEntry("F_NEW"));
        QCOMPARE(fnewScreens(), before + 1);
        PsqlAs("postgres", {grant});
        // A trail that fails: no screen opens without its start recorded.
        QCOMPARE(PsqlAs("postgres", {"alter function dynform_auth.record_start(uuid, text, text) "
                                     "rename to record_start_kept",
                                     "create function dynform_auth.record_start(uuid, text, text) "
                                     "returns text language plpgsql as $$ begin raise exception 'the trail is full'; "
                                     "end $$",
                                     grant}),
                 QString());
        PressEntry(MainFormEntry("F_NEW"));
        QCOMPARE(fnewScreens(), before + 1);
        QCOMPARE(PsqlAs("postgres", {"drop function dynform_auth.record_start(uuid, text, text)",
                                     "alter function dynform_auth.record_start_kept(uuid, text, text) "
                                     "rename to record_start"}),
                 QString());
        // A person past what they may append: the server records no start,
        // and no screen opens.
        QCOMPARE(PsqlAs("postgres", {"update dynform_auth.settings set value = 0 where name = 'trail_budget'"}),
                 QString());
        PressEntry(MainFormEntry("F_NEW"));
        QCOMPARE(fnewScreens(), before + 1);
        PsqlAs("postgres", {"update dynform_auth.settings set value = 300 where name = 'trail_budget'"});
    }));
    // Two launches, each one statement holding both; no start sent apart.
    QCOMPARE(launches, QString("2 true true"));
    // The failed ones told as a failed right check is.
    QCOMPARE(boxes.Texts(), QStringList(2, "您無權限使用此功能,請按確定離開!"));
    QTRY_COMPARE(trail(), (QStringList{"JOHN signin_granted", "JOHN function_started FNEW",
                                       "JOHN function_started PVIEW", "JOHN signed_out"}));
}

// What a person may append is counted over their recent events only, by
// the index: a year of clicks behind them must not be read again at each
// one (it was, once, and every click slowed as the trail grew).
void TestAudit::aLongHistoryCostsAnAppendNothing()
{
    SERVER_ONLY();
    QCOMPARE(PsqlAs("postgres", {"insert into dynform_audit.events (user_id, kind, function_id, at) "
                                 "select 'JOHN', 'function_started', 'FNEW', now() - interval '2 days' + n * interval '1 ms' "
                                 "from generate_series(1, 20000) as n",
                                 // as the server's own upkeep would have, over a year
                                 "analyze dynform_audit.events"}),
             QString());
    QCOMPARE(PsqlAs("postgres", {"create extension if not exists pg_stat_statements"}), QString());
    const auto dropStatistics = qScopeGuard([] { PsqlAs("postgres", {"drop extension pg_stat_statements"}); });
    QByteArray password("pw");
    QVERIFY(Credentials::Verify("JOHN", password).serverTrail);
    PsqlAs("postgres", {"select pg_stat_statements_reset()"});
    {
        const auto recorder = ServerTrailRecorder("JOHN", TDataSession::Default(), DataSourceConnection());
        for (int i = 0; i < 3; ++i)
            QVERIFY(recorder->RecordStart("FNEW", StartOutcome::Started));
    }
    TDataSession::Default().SignOut();
    // The pages the count touched per call: a few of the index, where the
    // whole history is a few hundred.
    const QString pages = PsqlAs("postgres", {"select coalesce(max((shared_blks_hit + shared_blks_read) / calls), -1) "
                                              "from pg_stat_statements where query like '%FROM dynform_audit.events e%' "
                                              "and query like '%LIMIT%'"});
    QVERIFY2(pages.toInt() >= 0 && pages.toInt() < 20, qPrintable("pages read per count: " + pages));
}

void TestAudit::forgedStartsRecordNothing_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("recorded"); // what the trail gains
    const QString launch = "select dynform_auth.record_start('%1', 'FNEW', '%2')";
    const QString id = "0b7e5a52-8a1e-4a8e-9a51-5d0f1c0d1e11";
    QTest::newRow("a start: under the person's own name") << "JOHN" << launch.arg(id, "started") << "recorded"
                                                          << QStringList{"JOHN function_started FNEW"};
    QTest::newRow("another person's start: recorded as theirs, never JOHN's")
        << "MARY" << launch.arg(id, "started") << "recorded" << QStringList{"MARY function_started FNEW"};
    QTest::newRow("an outcome that is none") << "JOHN" << launch.arg(id, "opened") << "refused" << QStringList{};
    QTest::newRow("no launch") << "JOHN" << "select dynform_auth.record_start(null, 'FNEW', 'started')"
                               << "refused" << QStringList{};
    QTest::newRow("a role that is no person") << "menu_admin" << launch.arg(id, "started") << "permission denied"
                                              << QStringList{};
}

// What a person can send of the trail's statements from psql: only their
// own events, each launch once.
void TestAudit::forgedStartsRecordNothing()
{
    SERVER_ONLY();
    QFETCH(QString, role);
    QFETCH(QString, sql);
    QFETCH(QString, answer);
    QFETCH(QStringList, recorded);
    tables->SetPassword("MARY", "pw");
    qputenv("PGPASSWORD", "pw");
    const auto forget = qScopeGuard([] { qunsetenv("PGPASSWORD"); });
    const QStringList before = trail();
    const QString said = PsqlAs(role, {sql});
    QVERIFY2(said.contains(answer), qPrintable(said));
    // The same launch sent again is the same start.
    if (answer == u"recorded")
        QCOMPARE(PsqlAs(role, {sql}), QString("recorded"));
    QCOMPARE(trail().mid(before.size()).filter("function_started"), recorded);
}

void TestAudit::nobodyRewritesTheTrail_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("sql");
    const QStringList writes{"select * from dynform_audit.events",
                             "insert into dynform_audit.events (user_id, kind) values ('EVE', 'signin_granted')",
                             "update dynform_audit.events set user_id = 'EVE'",
                             "delete from dynform_audit.events",
                             "truncate dynform_audit.events",
                             "select dynform_auth.record_event('EVE', 'function_started', 'FNEW')",
                             "select dynform_audit.prune_before(now())",
                             "select * from dynform_auth.recorded_launches",
                             "update dynform_auth.settings set value = 1000000 where name = 'trail_budget'"};
    for (const QString role : {"menu_admin", "JOHN"})
        for (const QString& sql : writes)
            QTest::newRow(qPrintable(role + QStringLiteral(": ") + sql.left(40))) << role << sql;
    // The auditors read and prune; they change nothing else.
    for (const QString& sql : writes.mid(1, 5))
        QTest::newRow(qPrintable(QStringLiteral("menu_auditor: ") + sql.left(40))) << "menu_auditor" << sql;
}

void TestAudit::nobodyRewritesTheTrail()
{
    SERVER_ONLY();
    QFETCH(QString, role);
    QFETCH(QString, sql);
    QCOMPARE(signInKind("JOHN", "pw"), QString("granted"));
    qputenv("PGPASSWORD", "pw");
    const auto forget = qScopeGuard([] { qunsetenv("PGPASSWORD"); });
    // JOHN's own sign-ins (psql's among them) the module writes a moment later.
    const auto written = [] { return trail().filter(QRegularExpression("^(?!JOHN signin_)")).join(u'\n'); };
    const QString before = written();
    const QString said = PsqlAs(role, {sql});
    QVERIFY2(said.contains("permission denied"), qPrintable(said));
    QCOMPARE(written(), before);
}

void TestAudit::kindsAgreeWithTheServer()
{
    SERVER_ONLY();
    QCOMPARE(PsqlAs("menu_auditor", {"select array_to_string(dynform_audit.kinds(), ',')"}),
             AuditKind::All().join(u','));
    // Every kind the server's functions record, as the server holds them
    // (record_event's second argument; record_start's outcome as a kind)...
    QStringList named =
        PsqlAs("menu_auditor", {"select string_agg(distinct coalesce(m[1], m[2]), ',') from pg_proc p"
                                " join pg_namespace n on n.oid = p.pronamespace"
                                " cross join lateral regexp_matches(p.prosrc,"
                                R"(  'record_event\(\s*[^,]+,\s*''([a-z_]+)''|THEN ''([a-z_]+)''', 'g') m)"
                                " where n.nspname in ('dynform_auth', 'dynform_audit')"})
            .split(u',');
    QVERIFY2(named.size() >= 8, qPrintable(named.join(u',')));
    // ...and every kind the server module writes (its source's kind_names).
    QFile guard(QStringLiteral(DYNFORM_SOURCE_DIR "/postgres/guard/dynform_guard.c"));
    QVERIFY(guard.open(QIODevice::ReadOnly));
    const QRegularExpressionMatch module =
        QRegularExpression(R"(kind_names\[\] = \{([^}]*)\})").match(QString::fromUtf8(guard.readAll()));
    QVERIFY(module.hasMatch());
    const QStringList written = module.captured(1).remove(u'"').remove(u' ').split(u',');
    QCOMPARE(written.size(), 4);
    named += written;
    for (const QString& kind : named)
        QVERIFY2(AuditKind::All().contains(kind), qPrintable(kind));
}

void TestAudit::deskTrailRefusesPlantedPlaces_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("a link in the file's place") << "file link";
    QTest::newRow("a link in the folder's place") << "folder link";
    QTest::newRow("a folder others may write") << "open folder";
    QTest::newRow("a file others may read") << "open file";
    QTest::newRow("a second name for the file") << "hard link";
}

void TestAudit::deskTrailRefusesPlantedPlaces()
{
    DESK_ONLY();
    QFETCH(QString, plant);
    const QString folder = QFileInfo(DeskTrail::Path()).path();
    QDir(folder).removeRecursively();
    QFile::remove(folder);
    const QString target = QDir(tables->Dir()).filePath("target");
    QFile::remove(target);
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mine\n");
    }
    ::chmod(QFile::encodeName(target).constData(), 0600);
    QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
    if (plant == u"folder link") {
        QVERIFY(QFile::link(tables->Dir(), folder));
    } else {
        QVERIFY(QDir().mkdir(folder));
        ::chmod(QFile::encodeName(folder).constData(), plant == u"open folder" ? 0777 : 0700);
        if (plant == u"file link")
            QVERIFY(QFile::link(target, DeskTrail::Path()));
        if (plant == u"hard link")
            QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(DeskTrail::Path()).constData()), 0);
        if (plant == u"open file") {
            QVERIFY(DeskTrail::Append({{}, "JOHN", AuditKind::SignInGranted}));
            ::chmod(QFile::encodeName(DeskTrail::Path()).constData(), 0644);
        }
    }
    QVERIFY(!DeskTrail::Append({{}, "EVE", AuditKind::SignInGranted}));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("mine\n"));
    QVERIFY(!trail().contains("EVE signin_granted"));
    QFile::remove(folder);
    QDir(folder).removeRecursively();
    // Once the place is clean again it is made afresh, 0700 and 0600.
    QVERIFY(DeskTrail::Append({{}, "JOHN", AuditKind::SignInGranted}));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    QCOMPARE(::stat(QFile::encodeName(DeskTrail::Path()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
}

void TestAudit::concurrentAppendsKeepEveryLineWhole()
{
    DESK_ONLY();
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    // A long function name: a line past what one small write would carry.
    const QString function = QString(3000, u'F');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                DeskTrail::Append({{}, QStringLiteral("U%1").arg(t), AuditKind::FunctionStarted, function});
        });
    for (std::thread& thread : threads)
        thread.join();
    const QList<AuditEvent> events = DeskTrail::Read();
    QCOMPARE(int(events.size()), kThreads * kEach);
    for (const AuditEvent& event : events)
        QCOMPARE(event.functionId, function);
}

namespace {
// A known trail: three events of JOHN's and one of a name with a control
// character, at fixed times (UTC).
void writeKnownTrail()
{
    // A history of its own, dated long ago: all of it is this case's.
    trailEmptied = QStringLiteral("-infinity");
    struct Known {
        const char* at;
        QString user, kind, function;
    };
    const QList<Known> known{{"2026-01-01T08:00:00Z", "JOHN", AuditKind::SignInGranted, {}},
                             {"2026-01-01T08:01:00Z", "JOHN", AuditKind::FunctionStarted, "FNEW"},
                             {"2026-01-02T09:00:00Z", QStringLiteral("E\x1b[2JVE"), AuditKind::SignInRefused, {}},
                             {"2026-01-03T10:00:00Z", "JOHN", AuditKind::StartRefused, "PVIEW"}};
    for (const Known& event : known) {
        if (TablesFixture::OnPostgres())
            QCOMPARE(PsqlAs("postgres", {QStringLiteral("insert into dynform_audit.events (at, user_id, kind, "
                                                        "function_id) values ('%1', convert_from('\\x%2', 'UTF8'), "
                                                        "'%3', nullif('%4', ''))")
                                             .arg(event.at, QString::fromLatin1(event.user.toUtf8().toHex()),
                                                  event.kind, event.function)}),
                     QString());
        else
            QVERIFY(DeskTrail::Append({QDateTime::fromString(event.at, Qt::ISODate), event.user, event.kind,
                                       event.function}));
    }
}

QStringList auditorOptions()
{
    return TablesFixture::OnPostgres() ? QStringList{"--dsn", "menu1-audit"} : QStringList();
}

// OPTIONS bounded to the known trail's days. On a server the module writes
// an earlier case's sign-ins on its own time, maybe after this case emptied
// the trail, and dates them when they happened: never on those days.
QStringList withinKnownTrail(QStringList options)
{
    if (!options.contains(QStringLiteral("--until")))
        options << QStringLiteral("--until") << QStringLiteral("2026-01-04T00:00:00Z");
    return options;
}
} // namespace

void TestAudit::auditListsFilteredEventsNewestLast()
{
    writeKnownTrail();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "Asia/Taipei");
    AdminRun run = RunAdmin(QStringList{"audit", "--json"} + withinKnownTrail(auditorOptions()), {}, env);
    QCOMPARE(run.exitCode, 0);
    const QJsonArray all = QJsonDocument::fromJson(run.out).object().value("events").toArray();
    QCOMPARE(int(all.size()), 4);
    // Local time with its zone, newest last.
    QCOMPARE(all.at(0).toObject().value("at").toString(), QString("2026-01-01T16:00:00.000+08:00"));
    QCOMPARE(all.at(3).toObject().value("at").toString(), QString("2026-01-03T18:00:00.000+08:00"));
    QCOMPARE(all.at(2).toObject().value("user").toString(), QStringLiteral("E\x1b[2JVE"));

    struct Case {
        QStringList options;
        QStringList kinds;
    };
    const QList<Case> cases{
        {{"--user", "john"}, {"signin_granted", "function_started", "start_refused"}},
        {{"--user", "JOHN", "--since", "2026-01-01T08:00:30Z"}, {"function_started", "start_refused"}},
        {{"--since", "2026-01-01T08:00:30Z", "--until", "2026-01-03T00:00:00Z"}, {"function_started", "signin_refused"}},
        {{"--kind", "start_refused", "--kind", "signin_refused"}, {"signin_refused", "start_refused"}},
        {{"--user", "MARY"}, {}},
    };
    for (const Case& c : cases) {
        run = RunAdmin(QStringList{"audit", "--json"} + withinKnownTrail(c.options + auditorOptions()), {}, env);
        QCOMPARE(run.exitCode, 0);
        QStringList kinds;
        for (const QJsonValue& event : QJsonDocument::fromJson(run.out).object().value("events").toArray())
            kinds << event.toObject().value("kind").toString();
        QVERIFY2(kinds == c.kinds, qPrintable(c.options.join(u' ') + QStringLiteral(": ") + kinds.join(u',')));
    }

    // The text: one line each, the control character escaped.
    run = RunAdmin(QStringList{"audit", "--user", "E\x1b[2JVE"} + auditorOptions(), {}, env);
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString::fromUtf8(run.out).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(int(lines.size()), 2);
    QVERIFY2(lines[1].startsWith("2026-01-02T17:00:00.000+08:00 E\\e[2JVE"), qPrintable(lines[1]));
    QVERIFY(!run.out.contains('\x1b'));

    // What is not a time or a kind is refused by name.
    run = RunAdmin(QStringList{"audit", "--since", "yesterday"} + auditorOptions());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("'yesterday' is not a time"), run.err.constData());
    run = RunAdmin(QStringList{"audit", "--kind", "signin"} + auditorOptions());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("no such kind of event"), run.err.constData());
    if (TablesFixture::OnPostgres()) {
        // menu1 (the administrator here, the cluster's PGUSER) and the password
        // role read nothing of it.
        for (const QString dsn : {"menu1", "menu1-admin"}) {
            run = RunAdmin({"audit", "--dsn", dsn});
            QCOMPARE(run.exitCode, 2);
            QVERIFY2(run.err.contains("may not read the trail"), run.err.constData());
        }
        run = RunAdmin({"audit"});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("--dsn NAME"), run.err.constData());
    }
}

void TestAudit::auditPrunesOnlyTheServersTrail()
{
    writeKnownTrail();
    AdminRun run = RunAdmin(QStringList{"audit", "--prune-before", "2026-01-02T00:00:00Z"} + auditorOptions());
    if (!TablesFixture::OnPostgres()) {
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("never rewritten"), run.err.constData());
        QCOMPARE(int(trail().size()), 4);
        return;
    }
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("2 event(s) pruned"), run.err.constData());
    QCOMPARE(trail(), (QStringList{QStringLiteral("E\x1b[2JVE signin_refused"), "JOHN start_refused PVIEW",
                                   "trail_pruned"}));
    QCOMPARE(PsqlAs("postgres", {"select by_role from dynform_audit.events where kind = 'trail_pruned'"}),
             QString("menu_auditor"));
}

void TestAudit::accessReviewsEveryRightAndItsUse()
{
    // JOHN started FNEW today and PVIEW long ago; NOSCREEN never; MARY never.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<std::pair<QDateTime, QString>> starts{
        {now.addDays(-200), "PVIEW"}, {now.addDays(-2), "FNEW"}, {now.addSecs(-60), "FNEW"}};
    for (const auto& [at, function] : starts) {
        if (TablesFixture::OnPostgres())
            PsqlAs("postgres", {QStringLiteral("insert into dynform_audit.events (at, user_id, kind, function_id) "
                                               "values ('%1', 'JOHN', 'function_started', '%2')")
                                    .arg(at.toString(Qt::ISODate), function)});
        else
            QVERIFY(DeskTrail::Append({at, "JOHN", AuditKind::FunctionStarted, function}));
    }
    tables->SetTables("F,檔案,,1\nF_NEW,新文件,FNEW,2\nF_VIEW,檢視,PVIEW,3\nF_NONE,沒有畫面,NOSCREEN,4\n",
                      "JOHN,FNEW,WRITE\nJOHN,PVIEW,READ\nJOHN,NOSCREEN,N\nMARY,FNEW,READ\nMARY,GONE,=cmd\n");
    AdminRun run = RunAdmin(QStringList{"access", "--json"} + auditorOptions());
    QCOMPARE(run.exitCode, 0);
    QStringList rows;
    for (const QJsonValue& value : QJsonDocument::fromJson(run.out).object().value("rights").toArray()) {
        const QJsonObject row = value.toObject();
        rows << QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(row.value("user").toString(), row.value("function").toString(),
                         row.value("in_menu").toBool() ? "menu" : "absent",
                         row.value("last_started").isNull() ? "never" : "started")
                    .arg(row.value("starts_recent").toInt());
    }
    // In the order the rights are read: by user, then function.
    QCOMPARE(rows, (QStringList{"JOHN FNEW menu started 2", "JOHN NOSCREEN menu never 0", "JOHN PVIEW menu started 0",
                                "MARY FNEW menu never 0", "MARY GONE absent never 0"}));

    // Not started for 30 days: PVIEW (200 days ago) and every right never used.
    run = RunAdmin(QStringList{"access", "--unused", "30"} + auditorOptions());
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString::fromUtf8(run.out).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(int(lines.size()), 5);
    QVERIFY(lines[0].startsWith("USER"));
    QVERIFY2(QRegularExpression("^JOHN +PVIEW +READ +20").match(lines[2]).hasMatch(), qPrintable(lines[2]));
    QVERIFY2(lines[2].endsWith(QStringLiteral("檔案 > 檢視")), qPrintable(lines[2]));
    QVERIFY2(lines[4].contains("not in the menu: no tree row has the function GONE"), qPrintable(lines[4]));

    // In CSV a permission a spreadsheet would run stays text.
    run = RunAdmin(QStringList{"access", "--csv", "--unused", "30"} + auditorOptions());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("MARY,GONE,'=cmd,no,"), run.out.constData());
}

QTEST_MAIN(TestAudit)
#include "test_audit.moc"
