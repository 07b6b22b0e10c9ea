// The credentials as a hostile desk user meets them. On the desk: settings
// files turned against their owner, concurrent passwd runs, a terminal in
// another encoding. On a real server: what signs in, what the server keeps
// of it, and an administrator who may set it.
#include "credentials.h"
#include "adminrun.h"
#include "desktrail.h"
#include "datasession.h"
#include "fixture.h"
#include "passwordhash.h"
#include "query.h"
#include "serverstore.h"
#include "settingsfile.h"
#include "signinholds.h"
#include "trailrecorder.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTime>
#include <QtTest>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 4242;

QString psqlAs(const QString& role, const QStringList& statements, const QString& port = {});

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
// hash of the content. Equal before and after: nothing was written there
// (but the desk's trail, which a sign-in appends to by design).
QStringList snapshot(const QString& dir, const QString& except = {})
{
    const QString trail = QFileInfo(DeskTrail::Path()).path();
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == except || path == trail || path.startsWith(trail + u'/') || trail.startsWith(path + u'/'))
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
        TDataSession::Default().SignOut(); // a check, not a desk: nobody stays signed in
    } catch (const Credentials::SignInRefused& refused) {
        return refused.Message();
    }
    return {};
}

} // namespace

namespace {
// A sign-in's outcome in short: "" signed in, else wrong, held, disabled, expired.
QString refusalKind(const QString& user, const QString& password)
{
    QByteArray attempt = password.toUtf8();
    try {
        Credentials::Verify(user, attempt);
        TDataSession::Default().SignOut(); // a check, not a desk: nobody stays signed in
    } catch (const Credentials::SignInRefused& refused) {
        using R = Credentials::SignInRefused::Reason;
        switch (refused.Why()) {
        case R::WrongNameOrPassword: return QStringLiteral("wrong");
        case R::Held: return QStringLiteral("held");
        case R::Disabled: return QStringLiteral("disabled");
        case R::Expired: return QStringLiteral("expired");
        default: return QStringLiteral("other: ") + refused.Message();
        }
    }
    return {};
}

// Where a name's count stands in the settings file: "failures held
// disabled", held being the seconds left (0 when not held). The server's
// count is its module's, tried in test_people.
QString standing(const QString& user)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const SettingsFile::Entry& entry : SettingsFile::Read())
        if (entry.section == u"failures" && entry.key == user) {
            const SignInHolds::Standing s = SignInHolds::Parse(entry.value, now);
            return QStringLiteral("%1 %2 %3")
                .arg(s.failures)
                .arg(s.HeldAt(now) ? now.secsTo(s.heldUntil) : 0)
                .arg(s.disabled ? "true" : "false");
        }
    return QStringLiteral("0 0 false");
}

// failures in a row for user, the last wait just over.
void setFailures(const QString& user, int failures)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    SettingsFile::Change("failures", user,
                         SignInHolds::Format({failures, now.addSecs(-1), false, now.addSecs(-1)}));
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
    void aChangeReadsAgainAFileAnEditorReplaced();
    void aFileAtTheSizeLimitIsReadWhole();
    void rootKeepsTheOwner();
    void passwdDecodesTheTerminalsEncoding_data();
    void passwdDecodesTheTerminalsEncoding();

    // the server's store

    void administratorSetsWhatTheDeskChecks();
    void unknownUserLooksLikeAWrongPassword();
    void passwdNeedsAnAdministratorsRole_data();
    void passwdNeedsAnAdministratorsRole();
    void nothingThatSignsInReachesTheLog();
    void aServerOfAnotherVersionSaysWhatToRun_data();
    void aServerOfAnotherVersionSaysWhatToRun();
    void failuresHoldTheName_data();
    void failuresHoldTheName();
    void mistypingThriceThenHeldThenUnlocked();

    // initial passwords and a user's own change
    void initialPasswords_data();
    void initialPasswords();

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
    // "file" or "folder": that one is a link to the real one elsewhere; "hard":
    // the file has a second name elsewhere.
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QString>("refusal"); // part of the message; "" when the file is read
    QTest::addColumn<QString>("reminder");
    QTest::addColumn<bool>("johnSignsIn");

    const QByteArray plain = "[credentials]\nJOHN=\"%JOHN%\"\n\n[signin]\nreminder=見說明\n";
    QTest::newRow("plain") << plain << 0600 << 0700 << "" << false << "" << "見說明" << true;
    QTest::newRow("symlink to a file") << plain << 0600 << 0700 << "file" << false << "符號連結" << "" << false;
    QTest::newRow("symlinked folder") << plain << 0600 << 0700 << "folder" << false << "符號連結" << "" << false;
    QTest::newRow("a second name") << plain << 0600 << 0700 << "hard" << false << "硬連結" << "" << false;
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
    if (link == u"hard")
        QCOMPARE(::link(QFile::encodeName(realFile).constData(),
                        QFile::encodeName(QDir(elsewhere).filePath("second-name.conf")).constData()),
                 0);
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
    if (refusal.isEmpty() && !johnSignsIn) {
        // The one write of a failed sign-in: its count, kept in the same file.
        QVERIFY2(readAll(realFile).contains("[failures]\nJOHN=1 "), readAll(realFile).constData());
        writeFile(realFile, textBefore);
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
        // And when it was set, as an initial password, in a section of its own.
        QCOMPARE(lines.removeIf([](const QByteArray& line) {
            return line == "[initial]" || QRegularExpression("^MARY=[0-9]+$").match(QString::fromLatin1(line)).hasMatch();
        }), 2);
        // (The new section goes last: only the blank lines at the end may differ.)
        QCOMPARE(lines.join('\n').trimmed(), textBefore.trimmed());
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

void TestCredentials::aChangeReadsAgainAFileAnEditorReplaced()
{
    DESK_ONLY();
    fixture->SetPassword("JOHN", "john-pw");
    const QString path = Credentials::SettingsPath();
    // While the change is being made, an editor saves the file the way
    // editors do: its own copy, with a line of its own, renamed over it.
    int asked = 0;
    SettingsFile::Update([&](const QList<SettingsFile::Entry>& entries) {
        if (++asked == 1) {
            writeFile(path + ".editor", readAll(path) + "[data]\nidleRelease=7\n");
            QFile::setPermissions(path + ".editor", QFile::ReadOwner | QFile::WriteOwner);
            ::rename(QFile::encodeName(path + ".editor").constData(), QFile::encodeName(path).constData());
        }
        const bool editorsLine = std::any_of(entries.begin(), entries.end(), [](const SettingsFile::Entry& e) {
            return e.section == u"data" && e.key == u"idleRelease";
        });
        return QList<SettingsFile::Edit>{{"data", "statementTimeout", editorsLine ? "9" : "never-seen"}};
    });
    // Read again once the editor's file was noticed, and changed as it is now.
    QCOMPARE(asked, 2);
    const QByteArray now = readAll(path);
    QVERIFY2(now.contains("idleRelease=7") && now.contains("statementTimeout=9"), now.constData());
    QVERIFY(TablesFixture::Verifies("JOHN", "john-pw"));
}

void TestCredentials::aFileAtTheSizeLimitIsReadWhole()
{
    DESK_ONLY();
    fixture->SetPassword("JOHN", "john-pw");
    const QString path = Credentials::SettingsPath();
    // Just under the reader's limit of 1 MiB, in distinct keys, as a file
    // grown by a script might be (room left for one line more below).
    const qsizetype before = SettingsFile::Read().size();
    QByteArray bytes = readAll(path) + "[padding]\n";
    int keys = 0;
    while (bytes.size() < 1024 * 1024 - 16)
        bytes += 'k' + QByteArray::number(keys++, 36) + "=1\n";
    writeFile(path, bytes);
    // Every key is read, and the sign-in still finds its own among them.
    const QList<SettingsFile::Entry> entries = SettingsFile::Read();
    QCOMPARE(entries.size(), before + keys);
    QCOMPARE(entries.constLast().key, QStringLiteral("k") + QString::number(keys - 1, 36));
    QVERIFY(TablesFixture::Verifies("JOHN", "john-pw"));
    // The same size with one key twice, at its end: still refused whole.
    writeFile(path, bytes + "k0=2\n");
    QVERIFY_THROWS_EXCEPTION(Exception, SettingsFile::Read());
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
QString psqlAs(const QString& role, const QStringList& statements, const QString& port)
{
    QStringList args{"-X", "-q", "-w", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", qEnvironmentVariable("DYNFORM_PG_HOST"),
                     "-p", port.isEmpty() ? qEnvironmentVariable("DYNFORM_PG_PORT") : port, "-U", role, "-d", "menu1"};
    for (const QString& statement : statements)
        args << "-c" << statement;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(DYNFORM_PSQL), args);
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAll()).trimmed();
}

// The cluster's port the desks use: the pooler's in the pooled run.
QString deskPort()
{
    return qEnvironmentVariable("DYNFORM_PG_POOLER_PORT", qEnvironmentVariable("DYNFORM_PG_PORT"));
}

} // namespace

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

    // What the server keeps of it: a SCRAM-SHA-256 verifier, from which
    // every guess costs the iterations; nothing of the password itself.
    const QString stored = psqlAs("postgres", {"select rolpassword from pg_authid where rolname = 'JOHN'"});
    QVERIFY2(stored.startsWith("SCRAM-SHA-256$4096:"), qPrintable(stored));
    QVERIFY(!stored.contains("john-pw"));
}

void TestCredentials::unknownUserLooksLikeAWrongPassword()
{
    SERVER_ONLY();
    fixture->SetPassword("JOHN", "john-pw");
    // The same answer, and the times printed side by side.
    auto attempt = [](const QString& user, const QString& password, qint64& ms) -> QString {
        QElapsedTimer clock;
        clock.start();
        QByteArray secret = password.toUtf8();
        try {
            Credentials::Verify(user, secret);
            TDataSession::Default().SignOut();
        } catch (const Credentials::SignInRefused& refused) {
            ms += clock.elapsed();
            const bool wrongNameOrPassword = refused.Why() == Credentials::SignInRefused::Reason::WrongNameOrPassword;
            return wrongNameOrPassword ? refused.Message() : QStringLiteral("another reason: ") + refused.Message();
        }
        return QStringLiteral("signed in");
    };
    qint64 unknownMs = 0, wrongMs = 0;
    // Four: the fifth failure in a row would hold either name.
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(attempt("NOBODY", "john-pw", unknownMs), QString("帳號或密碼錯誤"));
        QCOMPARE(attempt("JOHN", "wrong-pw", wrongMs), QString("帳號或密碼錯誤"));
    }
    qInfo("4 sign-ins: unknown user %lld ms, wrong password %lld ms", unknownMs, wrongMs);
}

void TestCredentials::passwdNeedsAnAdministratorsRole_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("login"); // whom the data source goes as ("": the administrator)
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::newRow("no --dsn") << QStringList{"passwd", "JOHN"} << "" << 2 << "--dsn";
    QTest::newRow("a person's own login") << QStringList{"passwd", "--dsn", "menu1", "JOHN"} << "MARY" << 2
                                          << "may not administer people";
    QTest::newRow("a removal by a person's own login")
        << QStringList{"passwd", "--remove", "--dsn", "menu1", "JOHN"} << "MARY" << 2 << "may not administer people";
    QTest::newRow("the administrator's data source") << QStringList{"passwd", "--dsn", "menu1-admin", "JOHN"} << ""
                                                     << 0 << "was set";
}

void TestCredentials::passwdNeedsAnAdministratorsRole()
{
    SERVER_ONLY();
    QFETCH(QStringList, args);
    QFETCH(QString, login);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    fixture->SetPassword("JOHN", "old-pw");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!login.isEmpty()) {
        // A person who runs the tool with the desks' data source, signed in
        // as themselves (libpq takes the login from the environment).
        fixture->SetPassword(login, "their-own-pw", Credentials::PasswordKind::Permanent);
        env.insert("PGUSER", login);
        env.insert("PGPASSWORD", "their-own-pw");
    }
    const AdminRun run = RunAdmin(args, "new-pw\n", env);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(QString::fromUtf8(run.err).contains(says), run.err.constData());
    QCOMPARE(TablesFixture::Verifies("JOHN", "old-pw"), exitCode != 0);
    QCOMPARE(TablesFixture::Verifies("JOHN", "new-pw"), exitCode == 0);
}

namespace {
// The server's statement log, on for as long as this lives: what any desk
// could read of another's statements in pg_stat_activity, kept.
class StatementLog {
public:
    StatementLog()
        : m_path(QDir(qEnvironmentVariable("DYNFORM_PG_CLUSTER")).filePath("server.log")),
          m_start(QFileInfo(m_path).size())
    {
        psqlAs("postgres", {"alter system set log_statement = 'all'", "alter system set log_min_duration_statement = 0",
                            "select pg_reload_conf()"});
    }
    ~StatementLog()
    {
        psqlAs("postgres", {"alter system reset log_statement", "alter system reset log_min_duration_statement",
                            "select pg_reload_conf()"});
    }
    // Whether the desks' sessions (through the pooler in the pooled run) log now.
    bool On() const { return psqlAs("menu_admin", {"show log_statement"}, deskPort()) == u"all"; }
    QString Text() const
    {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_start))
            return {};
        return QString::fromUtf8(file.readAll());
    }

private:
    QString m_path;
    qint64 m_start;
};

// The driver's own log on, as Debian's driver list has it (CommLog=1), in
// the driver list and in every data source, for as long as this lives: a
// file in /tmp per connection, readable by every account of the machine.
class DriverLogsOn {
public:
    DriverLogsOn()
        : m_paths{qEnvironmentVariable("ODBCINI"), QDir(qEnvironmentVariable("ODBCSYSINI")).filePath("odbcinst.ini")}
    {
        static const QRegularExpression commLog(QStringLiteral("(?mi)^(\\s*CommLog\\s*=).*$"));
        for (const QString& path : m_paths) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            m_saved << file.readAll();
            QString text = QString::fromUtf8(m_saved.last());
            text.replace(commLog, QStringLiteral("\\1 1"));
            writeFile(path, text.toUtf8());
        }
    }
    ~DriverLogsOn()
    {
        for (int i = 0; i < m_paths.size(); ++i)
            writeFile(m_paths[i], m_saved[i]);
    }
    // The driver's log files written since `since`, with what they hold.
    static QMap<QString, QByteArray> Written(const QDateTime& since)
    {
        QMap<QString, QByteArray> files;
        for (const QFileInfo& info : QDir(QStringLiteral("/tmp")).entryInfoList({"psqlodbc_*", "mylog_*"}, QDir::Files))
            if (info.lastModified() >= since) {
                QFile file(info.filePath());
                if (file.open(QIODevice::ReadOnly))
                    files.insert(info.fileName(), file.readAll());
            }
        return files;
    }

private:
    QStringList m_paths;
    QList<QByteArray> m_saved;
};
} // namespace

// Every way a password travels on a server (an administrator's passwd, a
// sign-in, a person's own change, a sign-in with the new one), with the
// server logging every statement: no password is in the log, only SCRAM
// verifiers, from which nothing signs in.
void TestCredentials::nothingThatSignsInReachesTheLog()
{
    SERVER_ONLY();
    const QDateTime since = QDateTime::currentDateTime().addSecs(-1);
    const StatementLog log;
    const DriverLogsOn driverLogs;
    QTRY_VERIFY_WITH_TIMEOUT(log.On(), 20000);
    const AdminRun set = RunAdmin(QStringList{"passwd"} + TablesFixture::AdminOptions() + QStringList{"JOHN"},
                                  "Old-Lantern-5\n");
    QVERIFY2(set.exitCode == 0, set.err.constData());
    QCOMPARE(refusalKind("JOHN", "Old-Lantern-5"), QString());
    QByteArray current("Old-Lantern-5"), next("New-Kettle-93");
    Credentials::ChangePassword("JOHN", current, next);
    QCOMPARE(refusalKind("JOHN", "New-Kettle-93"), QString());
    QCOMPARE(refusalKind("JOHN", "Old-Lantern-5"), QString("wrong"));
    // And a click, recorded under JOHN's own login.
    QByteArray typed("New-Kettle-93");
    Credentials::Verify("JOHN", typed);
    {
        const auto recorder = ServerTrailRecorder("JOHN", TDataSession::Default(), DataSourceConnection());
        QVERIFY(recorder->RecordStart("FNEW", StartOutcome::Started));
    }
    TDataSession::Default().SignOut();

    // The driver wrote its files (one per connection, empty of statements:
    // the programs turn its log off on every connection they make), and none
    // holds a password.
    const QMap<QString, QByteArray> driverFiles = DriverLogsOn::Written(since);
    QVERIFY(!driverFiles.isEmpty());
    for (auto file = driverFiles.begin(); file != driverFiles.end(); ++file)
        for (const char* password : {"Old-Lantern-5", "New-Kettle-93"})
            QVERIFY2(!file.value().contains(password), qPrintable(file.key()));

    const QString logged = log.Text();
    QVERIFY2(logged.contains("change_own_password") && logged.contains("set_person_password") &&
                 logged.contains("record_start"),
             qPrintable(logged.right(3000)));
    for (const char* password : {"Old-Lantern-5", "New-Kettle-93"})
        QVERIFY2(!logged.contains(QLatin1String(password)), password);
    // The one verifier the server keeps was sent, and is all that was.
    const QString stored = psqlAs("postgres", {"select rolpassword from pg_authid where rolname = 'JOHN'"});
    QVERIFY2(logged.contains(stored), qPrintable(stored));
}

void TestCredentials::aServerOfAnotherVersionSaysWhatToRun_data()
{
    QTest::addColumn<QStringList>("change"); // what makes the server another version's
    QTest::addColumn<QStringList>("undo");
    QTest::addColumn<QString>("said");       // what dynform-admin says
    QTest::addColumn<bool>("wholeVersion");  // the desk says it too, and passwd changes nothing
    const QStringList keepRecord{"create table dynform_meta.kept as select * from dynform_meta.migrations"};
    const QStringList putRecordBack{"delete from dynform_meta.migrations",
                                    "insert into dynform_meta.migrations select * from dynform_meta.kept",
                                    "drop table dynform_meta.kept"};
    // An earlier version's server, set up before versions were recorded:
    // what it lacks is missing functions and the record itself.
    QTest::newRow("no version recorded")
        << QStringList{"alter schema dynform_meta rename to dynform_meta_away"}
        << QStringList{"alter schema dynform_meta_away rename to dynform_meta"}
        << "set up before versions were recorded, or none; this program needs version 1: as the server's "
           "superuser, run postgres/setup.sh"
        << true;
    QTest::newRow("a newer version") << keepRecord + QStringList{"insert into dynform_meta.migrations (version, name, "
                                                                 "checksum) values (2, 'next', 'x')"}
                                     << putRecordBack << "of version 2, newer than this program, which knows version 1"
                                     << true;
    // This version's, with a function of it taken away by hand.
    QTest::newRow("a function missing")
        << QStringList{"alter function dynform_auth.people_report() rename to people_report_away"}
        << QStringList{"alter function dynform_auth.people_report_away() rename to people_report"}
        << "of version 1, as this program needs, but without one of them" << false;
}

// A desk or dynform-admin facing a server whose objects are of another
// version says which it found, which it needs and what to run, instead of
// failing on a missing function; nothing is changed meanwhile.
void TestCredentials::aServerOfAnotherVersionSaysWhatToRun()
{
    SERVER_ONLY();
    QFETCH(QStringList, change);
    QFETCH(QStringList, undo);
    QFETCH(QString, said);
    QFETCH(bool, wholeVersion);
    fixture->SetPassword("JOHN", "john-pw");
    QCOMPARE(psqlAs("postgres", change), QString());
    const auto back = qScopeGuard([&] { psqlAs("postgres", undo); });

    const AdminRun run = RunAdmin(QStringList{"users"} + TablesFixture::AdminOptions());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(QString::fromUtf8(run.err).contains(said), run.err.constData());
    if (!wholeVersion)
        return;
    const AdminRun set = RunAdmin(QStringList{"passwd"} + TablesFixture::AdminOptions() + QStringList{"MARY"},
                                  "Old-Lantern-5\n");
    QCOMPARE(set.exitCode, 2);
    QCOMPARE(psqlAs("postgres", {"select count(*) from pg_roles where rolname = 'MARY'"}), QString("0"));

    QByteArray password("john-pw");
    QString desk;
    try {
        Credentials::Verify("JOHN", password);
    } catch (const Exception& e) {
        desk = e.Message();
    }
    TDataSession::Default().SignOut();
    QVERIFY2(desk.contains(said), qPrintable(desk));
}

void TestCredentials::failuresHoldTheName_data()
{
    QTest::addColumn<int>("failuresBefore");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<QString>("answer"); // "" signed in, else the kind of refusal
    QTest::addColumn<QString>("after");  // failures, seconds held, disabled
    QTest::newRow("1st failure") << 0 << false << "wrong" << "1 0 false";
    QTest::newRow("4th failure") << 3 << false << "wrong" << "4 0 false";
    QTest::newRow("right after four") << 4 << true << "" << "0 0 false";
    QTest::newRow("5th failure: 30 s") << 4 << false << "held" << "5 30 false";
    QTest::newRow("6th: 60 s") << 5 << false << "held" << "6 60 false";
    QTest::newRow("10th: 960 s") << 9 << false << "held" << "10 960 false";
    QTest::newRow("12th: the hour, not 3840 s") << 11 << false << "held" << "12 3600 false";
    QTest::newRow("13th: the hour") << 12 << false << "held" << "13 3600 false";
    QTest::newRow("99th: the hour") << 98 << false << "held" << "99 3600 false";
    QTest::newRow("100th: disabled") << 99 << false << "disabled" << "100 0 true";
}

void TestCredentials::failuresHoldTheName()
{
    // A server's count, held and disabled people are its module's: test_people.
    DESK_ONLY();
    QFETCH(int, failuresBefore);
    QFETCH(bool, rightPassword);
    QFETCH(QString, answer);
    QFETCH(QString, after);
    fixture->SetPassword("JOHN", "john-pw");
    // A user and an unknown name, each with a wait that has just passed.
    for (const QString& user : {QStringLiteral("JOHN"), QStringLiteral("NOBODY")}) {
        if (user == u"NOBODY" && rightPassword)
            continue;
        setFailures(user, failuresBefore);
        QCOMPARE(refusalKind(user, rightPassword ? "john-pw" : "wrong-pw"), answer);
        const QStringList now = standing(user).split(' ');
        QCOMPARE(now.size(), 3);
        QCOMPARE(now[0], after.section(' ', 0, 0));
        QVERIFY2(std::abs(now[1].toInt() - after.section(' ', 1, 1).toInt()) <= 2, qPrintable(now.join(' ')));
        QCOMPARE(now[2], after.section(' ', 2, 2));
        // Held or disabled, even the right password is not compared.
        if (answer == u"held" || answer == u"disabled") {
            QCOMPARE(refusalKind(user, "john-pw"), answer);
            QCOMPARE(standing(user).section(' ', 0, 0), after.section(' ', 0, 0));
        }
    }
}

// A person who mistypes three times signs in at the fourth; the form says
// when a held name may try again (a server says only that the name or the
// password is wrong, held or not); an administrator's unlock frees it.
void TestCredentials::mistypingThriceThenHeldThenUnlocked()
{
    const bool server = TablesFixture::OnPostgres();
    fixture->SetPassword("JOHN", "john-pw");
    for (int i = 0; i < 3; ++i)
        QCOMPARE(refusalOf("JOHN", "jonh-pw"), QString("帳號或密碼錯誤"));
    QCOMPARE(refusalOf("JOHN", "john-pw"), QString());
    // The desk says at the 5th failure that the name is held; a server
    // gives every refusal the same words.
    for (int i = 0; i < (server ? 5 : 4); ++i)
        QCOMPARE(refusalOf("JOHN", "jonh-pw"), QString("帳號或密碼錯誤"));
    if (server) {
        QCOMPARE(refusalOf("JOHN", "john-pw"), QString("帳號或密碼錯誤"));
    } else {
        for (const QString& user : {QStringLiteral("JOHN"), QStringLiteral("NOBODY")}) {
            if (user == u"NOBODY")
                for (int i = 0; i < 4; ++i)
                    QCOMPARE(refusalOf(user, "jonh-pw"), QString("帳號或密碼錯誤"));
            const QString held = refusalOf(user, "jonh-pw");
            const QString until = QTime::currentTime().addSecs(30).toString("HH:mm");
            QVERIFY2(held.contains("暫停登入") && held.contains(until), qPrintable(held));
            QVERIFY2(refusalOf(user, "john-pw").contains("暫停登入"), qPrintable(user));
        }
    }

    // What an administrator sees (the server's module writes it down each
    // second), then frees.
    QJsonObject john;
    const auto johnListed = [&] {
        const AdminRun users = RunAdmin(QStringList{"users", "--json"} + TablesFixture::AdminOptions());
        for (const QJsonValue& user : QJsonDocument::fromJson(users.out).object()["users"].toArray())
            if (user.toObject()["user"].toString() == u"JOHN")
                john = user.toObject();
        return john["failures"].toInt() >= 5 && QDateTime::fromString(john["held_until"].toString(), Qt::ISODate).isValid();
    };
    QTRY_VERIFY_WITH_TIMEOUT(johnListed(), 10000);
    QCOMPARE(john["failures"].toInt(), 5);
    QVERIFY(QDateTime::fromString(john["held_until"].toString(), Qt::ISODate) > QDateTime::currentDateTimeUtc());
    QCOMPARE(john["disabled"].toBool(), false);

    const AdminRun unlock = RunAdmin(QStringList{"unlock", "john"} + TablesFixture::AdminOptions());
    QVERIFY2(unlock.exitCode == 0, unlock.err.constData());
    QCOMPARE(refusalOf("JOHN", "john-pw"), QString());
    if (!server)
        QVERIFY(refusalOf("NOBODY", "john-pw").contains("暫停登入"));
    QCOMPARE(RunAdmin(QStringList{"unlock", "JOHN"} + TablesFixture::AdminOptions()).exitCode, 2);
}

// ---------------------------------------------------------------------------
// Initial passwords

void TestCredentials::initialPasswords_data()
{
    QTest::addColumn<QString>("how");    // passwd, passwd --permanent, or the store's form before initial ones
    QTest::addColumn<int>("ageDays");    // how long ago it was set
    QTest::addColumn<QString>("answer"); // initial, permanent, expired
    QTest::newRow("passwd: initial") << "passwd" << 0 << "initial";
    QTest::newRow("passwd, 6 days unused") << "passwd" << 6 << "initial";
    QTest::newRow("passwd, 8 days unused") << "passwd" << 8 << "expired";
    QTest::newRow("--permanent") << "permanent" << 0 << "permanent";
    QTest::newRow("--permanent, 8 days old") << "permanent" << 8 << "permanent";
    QTest::newRow("stored before initial passwords, 8 days old") << "before" << 8 << "permanent";
}

void TestCredentials::initialPasswords()
{
    QFETCH(QString, how);
    QFETCH(int, ageDays);
    QFETCH(QString, answer);
    if (how == u"before" && TablesFixture::OnPostgres())
        QSKIP("a server's people have known initial passwords from the first");
    fixture->SetPassword("MARY", "mary-pw"); // the store has someone before
    if (how == u"before") {
        // The settings file as it was: a hash, nothing more.
        SettingsFile::Change("credentials", "JOHN", '"' + QString::fromLatin1(johnHash) + '"');
    } else {
        QStringList args{"passwd"};
        if (how == u"permanent")
            args << "--permanent";
        const AdminRun run = RunAdmin(args + TablesFixture::AdminOptions() + QStringList{"JOHN"}, "john-pw\n");
        QVERIFY2(run.exitCode == 0, run.err.constData());
    }
    if (ageDays > 0)
        TablesFixture::AgePassword("JOHN", ageDays);
    const AdminRun listed = RunAdmin(QStringList{"users", "--json"} + TablesFixture::AdminOptions());
    const QJsonArray users = QJsonDocument::fromJson(listed.out).object()["users"].toArray();
    QJsonObject john;
    for (const QJsonValue& user : users)
        if (user.toObject()["user"].toString() == u"JOHN")
            john = user.toObject();
    QVERIFY2(!john.isEmpty(), (listed.out + listed.err).constData());
    QCOMPARE(john["initial"].toBool(), answer != u"permanent");

    QByteArray password("john-pw");
    QString got;
    try {
        got = Credentials::Verify("JOHN", password).initial ? "initial" : "permanent";
        TDataSession::Default().SignOut();
    } catch (const Credentials::SignInRefused& refused) {
        // A server refuses an expired password as any wrong one: it tells a
        // client nothing more.
        const bool expired = TablesFixture::OnPostgres()
                                 ? refused.Why() == Credentials::SignInRefused::Reason::WrongNameOrPassword
                                 : refused.Why() == Credentials::SignInRefused::Reason::Expired &&
                                       refused.Message().contains("逾期");
        got = expired ? "expired" : refused.Message();
    }
    QCOMPARE(got, answer);
    // Expired or not, it was the right password: nothing counted against the name.
    QCOMPARE(refusalKind("JOHN", "jonh-pw"), QString("wrong"));
    if (!TablesFixture::OnPostgres())
        QCOMPARE(standing("JOHN"), QString("1 0 false"));
    // A user's own change makes it a password like any other.
    if (answer == u"initial") {
        QByteArray current("john-pw"), next("Kettle-Moss-93");
        Credentials::ChangePassword("JOHN", current, next);
        QCOMPARE(refusalKind("JOHN", "Kettle-Moss-93"), QString());
        QVERIFY(!Credentials::Standings(TablesFixture::AdminConnection())["JOHN"].initial);
    }
}

QTEST_GUILESS_MAIN(TestCredentials)
#include "test_credentials.moc"
