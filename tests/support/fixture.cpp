/*
 * Writes two small CSV tables into a temporary directory and serves them either from the embedded
 * data source or from a PostgreSQL test cluster, as DYNFORM_TEST_SOURCE says. The row setters keep
 * their text in members and go through publish(), which rewrites both files and, on PostgreSQL,
 * loads them into the server. The fault, digest, lock and password helpers branch on OnPostgres(),
 * so a case can call them alike on either source. Server work is done by running psql and shell
 * scripts as separate processes, apart from the connections the application makes. The constructor
 * sets environment variables for the whole process, so it has to run before anything connects or
 * reads the settings.
 */
#include "fixture.h"

#include "credentials.h"
#include "datasession.h"
#include "embeddedsource.h"
#include "query.h"
#include "settingsfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <utility>

namespace {
// The file is closed when this returns, so its text is on disk before a loader started afterwards
// opens it. By default a failed QVERIFY2 returns from this helper alone: the test is marked
// failed, but the caller runs on.
void writeFile(const QString& path, const QString& text)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(text.toUtf8());
}

// The server's tables carry the names of the text files, dot included. In SQL they must therefore
// be quoted: bare tree.txt would mean table txt in schema tree.
QString tableName(TablesFixture::Table table)
{
    return table == TablesFixture::Table::Tree ? QStringLiteral("tree.txt") : QStringLiteral("userfunc.txt");
}

// Makes an SQL identifier, doubling any quote inside it: a"b becomes "a""b". The copy is there
// because replace() changes the string it is called on.
QString quoted(const QString& identifier)
{
    return u'"' + QString(identifier).replace(u'"', QStringLiteral("\"\"")) + u'"';
}

// Runs one of the PostgreSQL tools; its output, or why it failed.
struct ToolRun {
    bool ok;
    // Standard output alone when ok; otherwise a message with the command line, its standard error
    // and QProcess's own error text.
    QString output;
};

// Blocks until the program ends. Failing to start, running out of time, crashing and a non-zero
// exit code all come back as ok = false, so callers have one flag to test.
ToolRun runTool(const QString& program, const QStringList& args)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A test that hangs on the server is worse than one that fails: give up
    // on a server that does not answer, or a lock the application holds.
    env.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
    // libpq hands these options to the server on connecting, so a statement that waits more than
    // ten seconds for a lock fails instead of hanging the suite.
    env.insert(QStringLiteral("PGOPTIONS"), QStringLiteral("-c lock_timeout=10s"));
    process.setProcessEnvironment(env);
    process.start(program, args);
    // False after two minutes, and also when the program never started. A process still running
    // then is killed by QProcess's destructor on return.
    const bool finished = process.waitForFinished(120000);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {false, QStringLiteral("%1 %2 failed: %3%4").arg(program, args.join(u' '), err, process.errorString())};
    return {true, out};
}

QString pgHost()
{
    const QString host = qEnvironmentVariable("DYNFORM_PG_HOST");
    return host.isEmpty() ? QStringLiteral("127.0.0.1") : host;
}

QString pgScript(const char* name)
{
    return QStringLiteral(DYNFORM_PG_SCRIPTS "/") + QLatin1String(name);
}

// The loads and the faults go in as the cluster's superuser; the
// application itself only ever signs in as the read-only role.
QStringList pgConnection()
{
    return {QStringLiteral("--host"), pgHost(), QStringLiteral("--port"), qEnvironmentVariable("DYNFORM_PG_PORT"),
            QStringLiteral("--db"), QStringLiteral("menu1"), QStringLiteral("--user"), QStringLiteral("postgres")};
}

// The roles desks connect as: each person's own, and the administrator
// whom a connection with nobody signed in goes as here (the cluster's PGUSER).
const QString kDeskRoles = QStringLiteral(
    "(usename = 'menu_admin' or usename in (select r.rolname from pg_roles r join pg_auth_members m "
    "on m.member = r.oid where m.roleid = 'dynform_people'::regrole))");

// The options make the output fit for parsing: -X ignores the user's psqlrc, -A and -t leave bare
// rows with "|" between fields. With -w psql fails rather than waiting at a password prompt, and
// ON_ERROR_STOP turns an SQL error into a non-zero exit code, which runTool reports.
ToolRun psql(const QString& sql)
{
    return runTool(QStringLiteral(DYNFORM_PSQL),
                   {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-w"), QStringLiteral("-A"),
                    QStringLiteral("-t"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                    QStringLiteral("-h"), pgHost(), QStringLiteral("-p"), qEnvironmentVariable("DYNFORM_PG_PORT"),
                    QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"), QStringLiteral("menu1"),
                    QStringLiteral("-c"), sql});
}

void cluster(const char* command)
{
    QVERIFY2(TablesFixture::OnPostgres(), "only the PostgreSQL source has a server to take away");
    const ToolRun run = runTool(pgScript("cluster.sh"), {QLatin1String(command), qEnvironmentVariable("DYNFORM_PG_CLUSTER")});
    QVERIFY2(run.ok, qPrintable(run.output));
}

// Every table of the schema with its columns and a hash of its rows, taken
// through the catalogue so that a missing table is a line less, not an error.
constexpr char kDigestSql[] = R"SQL(
select string_agg(format('%s(%s) %s', c.relname,
         (select string_agg(a.attname, ',' order by a.attnum) from pg_attribute a
           where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped),
         (xpath('/row/d/text()', query_to_xml(format(
           'select count(*) || '' '' || md5(coalesce(string_agg(t::text, E''\n'' order by t::text), '''')) as d from %I t',
           c.relname), false, true, '')))[1]::text), '; ' order by c.relname)
from pg_class c join pg_namespace n on n.oid = c.relnamespace
where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'p', 'f')
)SQL";
} // namespace

TablesFixture::TablesFixture()
{
    QVERIFY(m_dir.isValid());
    // Settings and state are turned to the temporary directory first, because ClearPasswords
    // further down deletes the settings file on the text tables.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(QDir(m_dir.path()).filePath(QStringLiteral("config"))));
    qputenv("XDG_STATE_HOME", QFile::encodeName(QDir(m_dir.path()).filePath(QStringLiteral("state"))));
    // A misspelt source fails here; OnPostgres() alone would take any unknown name for the text
    // tables.
    QVERIFY2(Source() == u"csv" || Source() == u"postgres",
             qPrintable(QStringLiteral("unknown DYNFORM_TEST_SOURCE: %1").arg(Source())));
    if (OnPostgres())
        QVERIFY2(qEnvironmentVariableIsSet("DYNFORM_PG_PORT") && qEnvironmentVariableIsSet("ODBCINI"),
                 "the PostgreSQL runs need the test cluster: run them through ctest (NAME.postgres)");
    // Publishes tables with a header and no rows. The two files thus exist before their paths are
    // given to EmbeddedSource::Create below.
    SetTables(QString(), QString());
    // Every suite starts from a store of its own, as a fresh settings file
    // gives the desk's: no password, no failure counted by a suite before.
    if (OnPostgres())
        ClearPasswords();
    // ODBCINI is replaced for the text tables only; on PostgreSQL it already names the cluster's
    // data sources and must stay as it is.
    if (!OnPostgres()) {
        EmbeddedSource::Create(m_dir.path(), TreeFile(), RightsFile());
        qputenv("ODBCINI", QFile::encodeName(QDir(m_dir.path()).filePath(QStringLiteral("odbc.ini"))));
    }
}

TablesFixture::~TablesFixture() = default;

QString TablesFixture::Source()
{
    const QString source = qEnvironmentVariable("DYNFORM_TEST_SOURCE");
    return source.isEmpty() ? QStringLiteral("csv") : source;
}

QString TablesFixture::TreeFile() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("tree.txt"));
}

QString TablesFixture::RightsFile() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("userfunc.txt"));
}

// Both texts are set before the one publish, so the new tree is not loaded beside the old rights.
void TablesFixture::SetTables(const QString& treeRows, const QString& rightsRows)
{
    m_tree = treeRows;
    m_rights = rightsRows;
    publish();
}

// The rights last set are published again with the new tree, so a rights file removed or altered
// by a fault is rewritten too.
void TablesFixture::SetTree(const QString& treeRows)
{
    m_tree = treeRows;
    publish();
}

void TablesFixture::SetRights(const QString& rightsRows)
{
    m_rights = rightsRows;
    publish();
}

void TablesFixture::publish()
{
    // The header is added here, so callers pass rows only, and no rows still gives a well-formed
    // table. Opening for writing also brings back a file that RemoveTable deleted.
    writeFile(TreeFile(), QStringLiteral("tree_id,tree_name,func_id,seq\n") + m_tree);
    writeFile(RightsFile(), QStringLiteral("user_id,func_id,permission\n") + m_rights);
    if (OnPostgres()) {
        // The exchange empties the list as the loop takes it, so a later publish does not drop the
        // tables again. "If exists" matters when a table is listed twice after two renames, or was
        // removed after its rename: the second drop finds nothing and still succeeds.
        for (const Table table : std::exchange(m_reshaped, {})) {
            const ToolRun drop = psql(QStringLiteral("drop table if exists %1").arg(quoted(tableName(table))));
            QVERIFY2(drop.ok, qPrintable(drop.output));
        }
        const ToolRun load = runTool(pgScript("load.sh"), pgConnection() << QStringLiteral("--no-diff") << TreeFile() << RightsFile());
        QVERIFY2(load.ok, qPrintable(load.output));
    }
}

void TablesFixture::RemoveTable(Table table)
{
    if (OnPostgres()) {
        const ToolRun run = psql(QStringLiteral("drop table %1").arg(quoted(tableName(table))));
        QVERIFY2(run.ok, qPrintable(run.output));
    } else {
        QVERIFY(QFile::remove(table == Table::Tree ? TreeFile() : RightsFile()));
    }
}

void TablesFixture::RenameColumn(Table table, const QString& from, const QString& to)
{
    if (OnPostgres()) {
        const ToolRun run = psql(QStringLiteral("alter table %1 rename column %2 to %3")
                                     .arg(quoted(tableName(table)), quoted(from), quoted(to)));
        QVERIFY2(run.ok, qPrintable(run.output));
        // Reached only when the rename succeeded, as the check above returns otherwise.
        m_reshaped << table;
        return;
    }
    // The text tables take their column names from the header line.
    const QString path = table == Table::Tree ? TreeFile() : RightsFile();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    // Only the header is edited. With func_id renamed to f, "user_id,func_id,permission" becomes
    // "user_id,f,permission"; mid(end) begins at the line break itself, so the rows follow
    // unchanged. The name must match a whole column, or indexOf would yield -1 for the replace.
    const qsizetype end = text.indexOf(u'\n');
    QStringList names = text.left(end).split(u',');
    QVERIFY2(names.contains(from), qPrintable(from));
    names.replace(names.indexOf(from), to);
    writeFile(path, names.join(u',') + text.mid(end));
}

// Meant for comparing two calls on the same source, as the two forms differ: the server gives a
// line of table names, columns and row hashes, the text tables the SHA-256 of each file, tree
// first. A deleted file counts as "absent", so its loss changes the digest.
QString TablesFixture::Digest() const
{
    if (OnPostgres()) {
        const ToolRun run = psql(QString::fromLatin1(kDigestSql));
        return run.ok ? run.output.trimmed() : run.output;
    }
    QStringList parts;
    for (const QString& path : {TreeFile(), RightsFile()}) {
        QFile file(path);
        parts << (file.open(QIODevice::ReadOnly)
                      ? QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex())
                      : QStringLiteral("absent"));
    }
    return parts.join(u' ');
}

void TablesFixture::StopServer()
{
    cluster("pause");
}

void TablesFixture::StartServer()
{
    cluster("resume");
}

int TablesFixture::ServerConnections()
{
    const ToolRun run = psql(QStringLiteral(
        "select count(*) from pg_stat_activity where %1 and backend_type = 'client backend'").arg(kDeskRoles));
    // -1 keeps a failed query apart from a true count of zero.
    return run.ok ? run.output.trimmed().toInt() : -1;
}

QString TablesFixture::AskServer(const QString& sql)
{
    return psql(sql).output.trimmed();
}

QList<qint64> TablesFixture::DeskBackends()
{
    QList<qint64> pids;
    const ToolRun run =
        psql(QStringLiteral("select pid from pg_stat_activity where %1 and backend_type = 'client backend'").arg(kDeskRoles));
    // One process id to a line: "41\n57\n" gives 41 and 57, and no rows give an empty list.
    for (const QString& line : run.output.split(u'\n', Qt::SkipEmptyParts))
        pids << line.trimmed().toLongLong();
    return pids;
}

// The caller holds the lock by keeping the returned pointer; its last copy going away releases it.
// The pointer's type is hidden because each source keeps a different object behind it.
std::shared_ptr<void> TablesFixture::LockTables()
{
    if (!OnPostgres()) {
        // A second connection of this process: SQLite keeps the locks of
        // connections in one process apart as it does between processes.
        // The lock lasts as long as the action that took it.
        struct Holder {
            // The order of these two matters: the action refers to the session, and members are
            // destroyed in reverse, so the action ends while its session still exists.
            TDataSession session;
            TDataSession::Attempt action{session};
        };
        auto holder = std::make_shared<Holder>();
        TQuery lock(QStringLiteral("Driver=SQLite3;Database=%1").arg(QDir(m_dir.path()).filePath("menu1.db")),
                    &holder->session);
        lock.SetSQL(QStringLiteral("BEGIN EXCLUSIVE"));
        lock.Open();
        return holder;
    }
    // A psql process of its own, since psql() above waits for its command to finish and this one
    // must stay inside its transaction, asleep, while the test goes on.
    auto holder = std::make_shared<QProcess>();
    holder->start(QStringLiteral(DYNFORM_PSQL),
                  {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"), pgHost(), QStringLiteral("-p"),
                   qEnvironmentVariable("DYNFORM_PG_PORT"), QStringLiteral("-U"), QStringLiteral("postgres"),
                   QStringLiteral("-d"), QStringLiteral("menu1"), QStringLiteral("-c"),
                   QStringLiteral("begin; lock table \"tree.txt\"; select pg_sleep(600); commit;")});
    // Starting the process does not mean the lock is held, so the server is asked until it shows
    // it: up to 200 times with 50 ms between, about ten seconds plus the queries. "Granted" leaves
    // out a request still waiting behind another client.
    for (int i = 0; i < 200; ++i) {
        const ToolRun run = psql(QStringLiteral("select count(*) from pg_locks where granted and mode = "
                                                "'AccessExclusiveLock' and relation = '\"tree.txt\"'::regclass"));
        // The deleter captures holder, which keeps the QProcess alive until the lock is let go,
        // though the returned pointer has a count of its own.
        if (run.ok && run.output.trimmed() == u"1")
            return std::shared_ptr<void>(holder.get(), [holder](void*) {
                // The server would keep the lock until the sleep ends.
                psql(QStringLiteral("select pg_terminate_backend(pid) from pg_locks where mode = "
                                    "'AccessExclusiveLock' and relation = '\"tree.txt\"'::regclass"));
                // With its server process ended psql exits too; waiting for that avoids destroying
                // a QProcess that is still running.
                holder->waitForFinished();
            });
        QTest::qWait(50);
    }
    // Ends the whole test program, so no caller goes on believing the tables are locked.
    qFatal("the tables could not be locked");
}

void TablesFixture::SetPassword(const QString& user, const QString& password, Credentials::PasswordKind kind)
{
    // Where the desk will check it: on the server through its administrator's
    // data source (the cluster's menu1-admin), else in the settings file.
    QByteArray secret = password.toUtf8();
    Credentials::SetPassword(user, secret, AdminConnection(), kind);
}

// No length means the default on both sources, reached differently: the server's row is set to 8,
// while in the settings file the minLength line is removed.
void TablesFixture::SetPasswordsMinLength(std::optional<int> length)
{
    if (OnPostgres()) {
        const ToolRun run = psql(QStringLiteral("update dynform_auth.settings set value = %1 where name = 'min_length'")
                                     .arg(length.value_or(8)));
        QVERIFY2(run.ok, qPrintable(run.output));
        return;
    }
    SettingsFile::Change(QStringLiteral("passwords"), QStringLiteral("minLength"),
                         length ? std::optional(QString::number(*length)) : std::nullopt);
}

void TablesFixture::AgePassword(const QString& user, int days)
{
    if (OnPostgres()) {
        // As set days ago: an initial password's week counts from then.
        const ToolRun run = psql(QStringLiteral("do $$ declare p record; begin "
                                                "update dynform_auth.people set set_at = now() - interval '%1 days' "
                                                "where person = '%2' returning * into p; "
                                                "if p.initial then execute format('alter role %I valid until %L', "
                                                "p.person, p.set_at + interval '7 days'); end if; end $$")
                                     .arg(days)
                                     .arg(user));
        QVERIFY2(run.ok, qPrintable(run.output));
        return;
    }
    // Only an entry under [initial] is changed; a user without one is left as is. The time is in
    // seconds since the epoch, so 8 days sets it 691200 seconds back. The product is taken in 64
    // bits, as an int would overflow from 24856 days on.
    for (const SettingsFile::Entry& entry : SettingsFile::Read())
        if (entry.section == u"initial" && entry.key == user)
            SettingsFile::Change(entry.section, user,
                                 QString::number(QDateTime::currentSecsSinceEpoch() - qint64(days) * 86400));
}

QString TablesFixture::AdminConnection()
{
    return OnPostgres() ? ConnectionStringFor(QStringLiteral("menu1-admin")) : QString();
}

QStringList TablesFixture::AdminOptions()
{
    return OnPostgres() ? QStringList{QStringLiteral("--dsn"), QStringLiteral("menu1-admin")} : QStringList();
}

// Only a refused sign-in counts as false. Any other exception goes on to the caller, so a
// different failure is not mistaken for a wrong password.
bool TablesFixture::Verifies(const QString& user, const QString& password)
{
    QByteArray attempt = password.toUtf8();
    try {
        Credentials::Verify(user, attempt);
        TDataSession::Default().SignOut(); // a check, not a desk: nobody stays signed in
        return true;
    } catch (const Credentials::SignInRefused&) {
        return false;
    }
}

bool TablesFixture::HasPassword(const QString& user)
{
    return Credentials::Users(AdminConnection()).contains(user);
}

// On the text tables the whole settings file goes, and with it a reminder or least length set
// before. On PostgreSQL passwords and failure counts go, but the min_length setting stays.
void TablesFixture::ClearPasswords()
{
    if (!OnPostgres()) {
        QFile::remove(Credentials::SettingsPath());
        return;
    }
    for (const QString& user : Credentials::Users(AdminConnection()))
        Credentials::RemovePassword(user, AdminConnection());
    // And every name's failures: a case starts with no name held.
    const ToolRun run = psql(QStringLiteral("delete from dynform_auth.signin_counts"));
    QVERIFY2(run.ok, qPrintable(run.output));
}

void TablesFixture::SetReminder(const QString& reminder)
{
    // Written by hand, as an administrator would: the tools never write it.
    const QString path = Credentials::SettingsPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QString text;
    // A missing file is no error here: the text stays empty and the file is created below.
    if (file.open(QIODevice::ReadOnly))
        text = QString::fromUtf8(file.readAll());
    file.close();
    // Takes out a reminder written by an earlier call, so that the key does not stand twice in its
    // section, which the settings reader refuses. It matches only where the reminder line directly
    // follows its [signin] header, as this method writes them.
    text.remove(QRegularExpression(QStringLiteral("(?m)^\\[signin\\]\\nreminder=.*\\n")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The settings reader refuses a file that group or others may access, and a newly created one
    // would take its mode from the umask.
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    file.write((text + QStringLiteral("[signin]\nreminder=") + reminder + u'\n').toUtf8());
}
