// The credentials as a hostile desk user meets them. On the desk: settings
// files turned against their owner, concurrent passwd runs, a terminal in
// another encoding. On a real server: a desk role that tries to read, change
// or forge what the server keeps, and an administrator who may.
#include "credentials.h"
#include "adminrun.h"
#include "fixture.h"
#include "passwordhash.h"
#include "query.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 4242;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(bytes);
}

// Every entry below dir, links not followed: name, kind, mode, owner and a
// hash of the content. Equal before and after: nothing was written there.
QStringList snapshot(const QString& dir, const QString& except = {})
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == except)
            continue;
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        QString line = QStringLiteral("%1 %2 %3 %4").arg(path).arg(st.st_mode, 0, 8).arg(st.st_uid).arg(st.st_gid);
        if (S_ISREG(st.st_mode))
            line += u' ' + QString::fromLatin1(QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex());
        else if (S_ISLNK(st.st_mode))
            line += u' ' + QFileInfo(path).symLinkTarget();
        entries << line;
    }
    entries.sort();
    return entries;
}

QString refusalOf(const QString& user, const QString& password)
{
    QByteArray attempt = password.toUtf8();
    try {
        Credentials::Verify(user, attempt);
    } catch (const Credentials::SignInRefused& refused) {
        return refused.Message();
    }
    return {};
}

} // namespace

// Each half of the suite runs against its own store.
#define DESK_ONLY()                                                                                                   \
    if (TablesFixture::OnPostgres())                                                                                  \
    QSKIP("on a server source the settings file holds no credentials")
#define SERVER_ONLY()                                                                                                 \
    if (!TablesFixture::OnPostgres())                                                                                 \
    QSKIP("needs the server (NAME.postgres)")

class TestCredentials : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    // the desk's settings file (embedded source)
    void hostileSettingsFiles_data();
    void hostileSettingsFiles();
    void namesThatCannotBeKeys_data();
    void namesThatCannotBeKeys();
    void concurrentPasswdRunsKeepEveryUser();
    void rootKeepsTheOwner();
    void passwdDecodesTheTerminalsEncoding_data();
    void passwdDecodesTheTerminalsEncoding();

    // the server's store
    void deskRoleCannotReachTheCredentials_data();
    void deskRoleCannotReachTheCredentials();
    void administratorSetsWhatTheDeskChecks();
    void unknownUserLooksLikeAWrongPassword();
    void passwdNeedsAnAdministratorsRole_data();
    void passwdNeedsAnAdministratorsRole();

private:
    QString folder() const { return QFileInfo(Credentials::SettingsPath()).path(); }

    std::unique_ptr<TablesFixture> fixture;
    QByteArray johnHash; // "john-pw"
};

void TestCredentials::initTestCase()
{
    fixture = std::make_unique<TablesFixture>();
    fixture->SetTables("F,File,,1\nF_NEW,New,FNEW,2\n", "JOHN,FNEW,W\nMARY,FNEW,R\n");
    johnHash = PasswordHash::HashString("john-pw");
}

void TestCredentials::init()
{
    QDir(folder()).removeRecursively();
    QFile::remove(folder()); // a link left by a case
    QDir(QDir(fixture->Dir()).filePath("elsewhere")).removeRecursively();
    TablesFixture::ClearPasswords();
}


// ---------------------------------------------------------------------------
// The desk

void TestCredentials::hostileSettingsFiles_data()
{
    QTest::addColumn<QByteArray>("content"); // %JOHN% stands for a hash of "john-pw"
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("link"); // "file" or "folder": that one is a link to the real one elsewhere
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QString>("refusal"); // part of the message; "" when the file is read
    QTest::addColumn<QString>("reminder");
    QTest::addColumn<bool>("johnSignsIn");

    const QByteArray plain = "[credentials]\nJOHN=\"%JOHN%\"\n\n[signin]\nreminder=見說明\n";
    QTest::newRow("plain") << plain << 0600 << 0700 << "" << false << "" << "見說明" << true;
    QTest::newRow("symlink to a file") << plain << 0600 << 0700 << "file" << false << "符號連結" << "" << false;
    QTest::newRow("symlinked folder") << plain << 0600 << 0700 << "folder" << false << "符號連結" << "" << false;
    QTest::newRow("other owner") << plain << 0600 << 0700 << "" << true << "不屬於目前的使用者" << "" << false;
    QTest::newRow("0640") << plain << 0640 << 0700 << "" << false << "chmod 600" << "" << false;
    QTest::newRow("0604") << plain << 0604 << 0700 << "" << false << "chmod 600" << "" << false;
    QTest::newRow("folder writable by its group") << plain << 0600 << 0770 << "" << false << "chmod 700" << "" << false;
    QTest::newRow("unparsable line")
        << QByteArray("[credentials]\nJOHN=\"%JOHN%\"\nthis is no setting\n") << 0600 << 0700 << "" << false
        << "第 3 行" << "" << false;
    QTest::newRow("a user twice") << QByteArray("[credentials]\nJOHN=\"%JOHN%\"\nJOHN=\"x\"\n") << 0600 << 0700 << ""
                                  << false << "第 3 行" << "" << false;
    QTest::newRow("not UTF-8") << QByteArray("[signin]\nreminder=\xa8\xa3\n") << 0600 << 0700 << "" << false
                               << "UTF-8" << "" << false;
    // Keys are whole names: neither shares JOHN's key.
    QTest::newRow("/ in a name") << QByteArray("[credentials]\n/JOHN=\"%JOHN%\"\nJOHN/=\"%JOHN%\"\n") << 0600 << 0700
                                 << "" << false << "" << "" << false;
    QTest::newRow("reminder with , ; and quotes")
        << QByteArray("[signin]\nreminder=見說明, 或問 \"管理員\"; 'A' # b\n[credentials]\nJOHN=%JOHN%\n") << 0600
        << 0700 << "" << false << "" << "見說明, 或問 \"管理員\"; 'A' # b" << true;
}

void TestCredentials::hostileSettingsFiles()
{
    DESK_ONLY();
    QFETCH(QByteArray, content);
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(QString, link);
    QFETCH(bool, otherOwner);
    QFETCH(QString, refusal);
    QFETCH(QString, reminder);
    QFETCH(bool, johnSignsIn);
    if (otherOwner && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");

    // The real folder and file, where the row puts them.
    const QString elsewhere = QDir(fixture->Dir()).filePath("elsewhere");
    const QString realFolder = link == u"folder" ? elsewhere : folder();
    QVERIFY(QDir().mkpath(realFolder));
    QVERIFY(QDir().mkpath(elsewhere));
    const QString realFile = link == u"file" ? QDir(elsewhere).filePath("target.conf")
                                             : QDir(realFolder).filePath("dynform.conf");
    writeFile(realFile, QByteArray(content).replace("%JOHN%", johnHash));
    QCOMPARE(::chmod(QFile::encodeName(realFile).constData(), mode_t(fileMode)), 0);
    QCOMPARE(::chmod(QFile::encodeName(realFolder).constData(), mode_t(folderMode)), 0);
    if (link == u"folder")
        QVERIFY(QFile::link(realFolder, folder()));
    if (link == u"file")
        QVERIFY(QFile::link(realFile, Credentials::SettingsPath()));
    if (otherOwner)
        QCOMPARE(::chown(QFile::encodeName(realFile).constData(), kOtherUser, kOtherUser), 0);
    const QStringList before = snapshot(fixture->Dir());
    const QByteArray textBefore = readAll(realFile);

    // The sign-in: refused with the reason, or the file read exactly.
    const QString signIn = refusalOf("JOHN", "john-pw");
    if (!refusal.isEmpty()) {
        QVERIFY2(signIn.contains(refusal), qPrintable(signIn));
        QVERIFY(Credentials::Reminder().isEmpty());
    } else {
        QCOMPARE(signIn.isEmpty(), johnSignsIn);
        QCOMPARE(Credentials::Reminder(), reminder);
    }
    QCOMPARE(snapshot(fixture->Dir()), before);

    // passwd: refused with nothing written, or one line added and no other
    // touched. (Root, running these tests, may change a user's file: that
    // case is rootKeepsTheOwner.)
    if (otherOwner)
        return;
    const AdminRun run = RunAdmin({"passwd", "MARY"}, "mary-pw\n");
    if (!refusal.isEmpty()) {
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(QString::fromUtf8(run.err).contains(refusal), run.err.constData());
        QCOMPARE(snapshot(fixture->Dir()), before);
    } else {
        QCOMPARE(run.exitCode, 0);
        QStringList others = before;
        others.removeIf([&](const QString& line) { return line.startsWith(realFile + u' '); });
        QCOMPARE(snapshot(fixture->Dir(), realFile), others);
        QList<QByteArray> lines = readAll(realFile).split('\n');
        QCOMPARE(lines.removeIf([](const QByteArray& line) { return line.startsWith("MARY=\"$argon2id$"); }), 1);
        QCOMPARE(lines.join('\n'), textBefore);
        QVERIFY(TablesFixture::Verifies("MARY", "mary-pw"));
        QCOMPARE(TablesFixture::Verifies("JOHN", "john-pw"), johnSignsIn);
        QCOMPARE(Credentials::Reminder(), reminder);
    }
}

void TestCredentials::namesThatCannotBeKeys_data()
{
    QTest::addColumn<QString>("user");
    for (const char* name : {"/JOHN", "JOHN/", "A=B", "[X]", "A B", "A\"B"})
        QTest::newRow(name) << QString::fromUtf8(name);
}

void TestCredentials::namesThatCannotBeKeys()
{
    DESK_ONLY();
    QFETCH(QString, user);
    fixture->SetPassword("JOHN", "john-pw");
    const QByteArray text = readAll(Credentials::SettingsPath());
    const AdminRun run = RunAdmin({"passwd", user}, "john-pw\n");
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("cannot have a password"), run.err.constData());
    QCOMPARE(readAll(Credentials::SettingsPath()), text);
    // Nor does such a name sign in with a password of another key.
    QCOMPARE(refusalOf(user, "john-pw"), QString("帳號或密碼錯誤"));
}

void TestCredentials::concurrentPasswdRunsKeepEveryUser()
{
    DESK_ONLY();
    constexpr int kUsers = 10;
    constexpr int kRounds = 6;
    QStringList users;
    for (int i = 0; i < kUsers; ++i)
        users << QStringLiteral("USER%1").arg(i);
    for (int round = 0; round < kRounds; ++round) {
        QDir(folder()).removeRecursively();
        std::vector<std::unique_ptr<QProcess>> runs;
        for (const QString& user : users) {
            auto& process = runs.emplace_back(std::make_unique<QProcess>());
            process->start(AdminBinary(), {"passwd", user});
            process->write(user.toLatin1() + "-pw\n");
            process->closeWriteChannel();
        }
        for (auto& process : runs) {
            QVERIFY(process->waitForFinished(120000));
            QVERIFY2(process->exitCode() == 0, process->readAllStandardError().constData());
        }
        QCOMPARE(Credentials::Users(), users);
    }
    for (const QString& user : users)
        QVERIFY(TablesFixture::Verifies(user, user + "-pw"));
}

void TestCredentials::rootKeepsTheOwner()
{
    DESK_ONLY();
    if (::geteuid() != 0)
        QSKIP("runs passwd as root on another user's file");
    fixture->SetPassword("JOHN", "john-pw");
    const QByteArray path = QFile::encodeName(Credentials::SettingsPath());
    QCOMPARE(::chown(QFile::encodeName(folder()).constData(), kOtherUser, kOtherUser), 0);
    QCOMPARE(::chown(path.constData(), kOtherUser, kOtherUser), 0);
    QCOMPARE(RunAdmin({"passwd", "MARY"}, "mary-pw\n").exitCode, 0);
    struct stat st {};
    QCOMPARE(::stat(path.constData(), &st), 0);
    QCOMPARE(st.st_uid, kOtherUser);
    QCOMPARE(st.st_gid, gid_t(kOtherUser));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QVERIFY(readAll(Credentials::SettingsPath()).contains("\nMARY=\"$argon2id$"));
}

void TestCredentials::passwdDecodesTheTerminalsEncoding_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QString>("stored"); // what then signs in; "" when refused
    QTest::newRow("UTF-8 terminal") << "C.UTF-8" << QByteArray("pässwörd 密碼\n") << "pässwörd 密碼";
    QTest::newRow("C locale, UTF-8 bytes") << "C" << QByteArray("pässwörd\n") << "pässwörd";
    QTest::newRow("Big5 terminal") << "zh_TW.BIG5" << QByteArray("\xb1\x4b\xbd\x58" "12\n") << "密碼12";
    QTest::newRow("not UTF-8") << "C.UTF-8" << QByteArray("p\xe4sswort\n") << "";
    QTest::newRow("broken Big5") << "zh_TW.BIG5" << QByteArray("\xb1\n") << "";
}

void TestCredentials::passwdDecodesTheTerminalsEncoding()
{
    DESK_ONLY();
    QFETCH(QString, locale);
    QFETCH(QByteArray, typed);
    QFETCH(QString, stored);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", locale);
    if (locale == u"zh_TW.BIG5") {
        // A Big5 locale of the test's own (Debian installs none by default).
        const QString locales = QDir(fixture->Dir()).filePath("locales");
        if (!QFileInfo::exists(locales + "/zh_TW.BIG5")) {
            QDir().mkpath(locales);
            QProcess localedef;
            localedef.start("localedef", {"-i", "zh_TW", "-f", "BIG5", locales + "/zh_TW.BIG5"});
            if (!localedef.waitForFinished(60000) || localedef.exitCode() != 0)
                QSKIP("localedef cannot make a Big5 locale here (package locales)");
        }
        env.insert("LOCPATH", locales);
    }
    const AdminRun run = RunAdmin({"passwd", "JOHN"}, typed, env);
    QCOMPARE(run.exitCode, stored.isEmpty() ? 2 : 0);
    if (stored.isEmpty()) {
        QVERIFY2(run.err.contains("not valid"), run.err.constData());
        QVERIFY(!TablesFixture::HasPassword("JOHN"));
    } else {
        QVERIFY(TablesFixture::Verifies("JOHN", stored));
    }
}

// ---------------------------------------------------------------------------
// The server

namespace {
// A statement through psql as one of the cluster's roles: its output, or
// the server's refusal.
QString psqlAs(const QString& role, const QStringList& statements)
{
    QStringList args{"-X", "-q", "-w", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", qEnvironmentVariable("DYNFORM_PG_HOST"),
                     "-p", qEnvironmentVariable("DYNFORM_PG_PORT"), "-U", role, "-d", "menu1"};
    for (const QString& statement : statements)
        args << "-c" << statement;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(DYNFORM_PSQL), args);
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAll()).trimmed();
}

QString deskSalt(const QString& user)
{
    TQuery query(Credentials::DataSourceConnection());
    query.SetSQL("select dynform_auth.signin_salt(?) as salt");
    query.SetParameters({user});
    query.Open();
    return query.FieldByName("salt").AsString();
}
} // namespace

void TestCredentials::deskRoleCannotReachTheCredentials_data()
{
    QTest::addColumn<QString>("sql");
    QTest::newRow("read the table") << "select * from dynform_auth.credentials";
    QTest::newRow("read the server's secret") << "select * from dynform_auth.server_secret";
    QTest::newRow("change a verifier") << "update dynform_auth.credentials set verifier = sha256('x')";
    QTest::newRow("add a user") << "insert into dynform_auth.credentials values ('EVE', '\\x00', '\\x00')";
    QTest::newRow("remove a user") << "delete from dynform_auth.credentials";
    QTest::newRow("call the setting function")
        << "select dynform_auth.set_password('JOHN', repeat('0', 32), repeat('0', 64))";
    QTest::newRow("call the removing function") << "select dynform_auth.remove_password('JOHN')";
    QTest::newRow("list who has a password") << "select * from dynform_auth.password_users()";
    QTest::newRow("redefine the check")
        << "create or replace function dynform_auth.signin_verify(text, text) returns integer "
           "language sql as 'select 1'";
    QTest::newRow("a function of its own") << "create function public.f() returns int language sql as 'select 1'";
    QTest::newRow("compute a salt itself") << "select dynform_auth.hmac('JOHN', 'guess', 'sha256')";
}

void TestCredentials::deskRoleCannotReachTheCredentials()
{
    SERVER_ONLY();
    QFETCH(QString, sql);
    fixture->SetPassword("JOHN", "john-pw");
    // The role's read-only default is the desk's to turn off: the grants must hold alone.
    const QString said = psqlAs("dynform", {"set default_transaction_read_only = off", sql});
    QVERIFY2(said.contains("permission denied") || said.contains("must be owner"), qPrintable(said));
    QVERIFY(TablesFixture::Verifies("JOHN", "john-pw"));
    QCOMPARE(Credentials::Users(TablesFixture::AdminConnection()), QStringList{"JOHN"});
}

void TestCredentials::administratorSetsWhatTheDeskChecks()
{
    SERVER_ONLY();
    fixture->SetPassword("JOHN", "john-pw");
    QVERIFY(TablesFixture::Verifies("JOHN", "john-pw"));
    QVERIFY(!TablesFixture::Verifies("JOHN", "john-pw "));

    // The attack of a desk user: a settings file of their own with JOHN's
    // password set to one they chose. The server does not ask the file.
    QVERIFY(QDir().mkpath(folder()));
    writeFile(Credentials::SettingsPath(), "[credentials]\nJOHN=\"" + PasswordHash::HashString("chosen") + "\"\n");
    QFile::setPermissions(Credentials::SettingsPath(), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(!TablesFixture::Verifies("JOHN", "chosen"));
    QVERIFY(TablesFixture::Verifies("JOHN", "john-pw"));

    // What a stolen table holds: the salt and SHA-256 of the Argon2id key,
    // so every guess costs a full Argon2id; nothing of the password itself.
    const QStringList row = psqlAs("postgres", {"select encode(salt, 'hex') || '|' || encode(verifier, 'hex') "
                                               "from dynform_auth.credentials where user_id = 'JOHN'"})
                                .split(u'|');
    QCOMPARE(row.size(), 2);
    const QByteArray salt = QByteArray::fromHex(row[0].toLatin1());
    QCOMPARE(row[0], deskSalt("JOHN"));
    const QByteArray key = PasswordHash::DeriveKey("john-pw", salt);
    QCOMPARE(row[1].toLatin1(), QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
}

void TestCredentials::unknownUserLooksLikeAWrongPassword()
{
    SERVER_ONLY();
    fixture->SetPassword("JOHN", "john-pw");
    // A salt for everyone, the same every time, of one shape.
    for (const QString& user : {QStringLiteral("JOHN"), QStringLiteral("NOBODY")}) {
        const QString salt = deskSalt(user);
        QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(salt).hasMatch(), qPrintable(salt));
        QCOMPARE(deskSalt(user), salt);
    }
    QVERIFY(deskSalt("NOBODY") != deskSalt("NOBODY2"));
    QVERIFY(deskSalt("NOBODY") != deskSalt("JOHN"));

    // The same answer, and the times printed side by side.
    auto attempt = [](const QString& user, const QString& password, qint64& ms) -> QString {
        QElapsedTimer clock;
        clock.start();
        QByteArray secret = password.toUtf8();
        try {
            Credentials::Verify(user, secret);
        } catch (const Credentials::SignInRefused& refused) {
            ms += clock.elapsed();
            const bool wrongNameOrPassword = refused.Why() == Credentials::SignInRefused::Reason::WrongNameOrPassword;
            return wrongNameOrPassword ? refused.Message() : QStringLiteral("another reason: ") + refused.Message();
        }
        return QStringLiteral("signed in");
    };
    qint64 unknownMs = 0, wrongMs = 0;
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(attempt("NOBODY", "john-pw", unknownMs), QString("帳號或密碼錯誤"));
        QCOMPARE(attempt("JOHN", "wrong-pw", wrongMs), QString("帳號或密碼錯誤"));
    }
    qInfo("5 sign-ins: unknown user %lld ms, wrong password %lld ms", unknownMs, wrongMs);
}

void TestCredentials::passwdNeedsAnAdministratorsRole_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::newRow("no --dsn") << QStringList{"passwd", "JOHN"} << 2 << "--dsn";
    QTest::newRow("the desks' own data source") << QStringList{"passwd", "--dsn", "menu1", "JOHN"} << 2
                                                << "may not set passwords";
    QTest::newRow("removal through the desks' data source")
        << QStringList{"passwd", "--remove", "--dsn", "menu1", "JOHN"} << 2 << "may not set passwords";
    QTest::newRow("the administrator's data source") << QStringList{"passwd", "--dsn", "menu1-admin", "JOHN"} << 0
                                                     << "was set";
}

void TestCredentials::passwdNeedsAnAdministratorsRole()
{
    SERVER_ONLY();
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    fixture->SetPassword("JOHN", "old-pw");
    const AdminRun run = RunAdmin(args, "new-pw\n");
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(QString::fromUtf8(run.err).contains(says), run.err.constData());
    QCOMPARE(TablesFixture::Verifies("JOHN", "old-pw"), exitCode != 0);
    QCOMPARE(TablesFixture::Verifies("JOHN", "new-pw"), exitCode == 0);
}

QTEST_GUILESS_MAIN(TestCredentials)
#include "test_credentials.moc"
