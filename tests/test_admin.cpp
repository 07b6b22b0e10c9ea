// dynform-admin, run as the real program against fixture tables: the checks
// find each kind of problem with its row, the menu it draws is the main
// form's, and passwd stores a password typed on a real terminal or piped in.
#include "Menu_.h"
#include "application.h"
#include "credentials.h"
#include "adminrun.h"
#include "fixture.h"
#include "menudump.h"
#include "menureport.h"
#include "messageboxes.h"
#include "terminal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Unparsable output is logged with both streams and comes back as an empty object, so a caller's
// comparison of its fields then fails instead of the helper stopping the test.
QJsonObject json(const AdminRun& run)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning() << "not JSON:" << run.out << run.err;
    return document.object();
}

// "kind|row as CSV", the row's values in the table's column order.
QStringList problemsOf(const QJsonObject& report)
{
    QStringList problems;
    for (const QJsonValue& value : report["problems"].toArray()) {
        const QJsonObject problem = value.toObject();
        const QJsonObject row = problem["row"].toObject();
        // JSON objects keep no column order, so the order is spelled out here for each table. A
        // rights problem reads "no-tree-row|JOHN,GONE,R", a tree problem
        // "skipped-row|X_NEW,Orphan,FNEW,4".
        const QStringList columns = problem["table"].toString() == u"tree.txt"
                                        ? QStringList{"tree_id", "tree_name", "func_id", "seq"}
                                        : QStringList{"user_id", "func_id", "permission"};
        QStringList fields;
        // A value that is absent or not a JSON string turns into an empty field, so seq has to
        // arrive as a string to show up here.
        for (const QString& column : columns)
            fields << row[column].toString();
        problems << problem["kind"].toString() + u'|' + fields.join(u',');
    }
    return problems;
}

// The JSON menu in the form DumpMenuTree draws an item tree.
QString dumpOf(const QJsonArray& items)
{
    // Has to follow the notation of DumpMenuTree sign for sign, since the two texts are compared
    // whole: siblings joined by one space, then "*", "[function]" and "{children}" in that order,
    // the last two left out when empty.
    QStringList parts;
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        QString text = item["name"].toString() + u'=' + item["caption"].toString();
        if (item["starts"].toBool())
            text += u'*';
        if (!item["function"].toString().isEmpty())
            text += u'[' + item["function"].toString() + u']';
        if (!item["children"].toArray().isEmpty())
            text += u'{' + dumpOf(item["children"].toArray()) + u'}';
        parts << text;
    }
    return parts.join(u' ');
}

// How the entry named name stands in a DumpMenuTree picture.
QString entryIn(const QString& dump, const QString& name)
{
    // The name must stand at the start or after a space or "{", so F_NEW is not found inside
    // X_F_NEW. In "F=File{F_NEW=New*[FNEW]}" the caption part takes "New" and the group takes "*",
    // which gives "starts". The caption part stops at a space, so an entry looked up here needs a
    // caption without one, or its "*" is missed.
    const QRegularExpression entry(QStringLiteral("(?:^|[ {])%1=[^ {}*\\[]*(\\*?)").arg(QRegularExpression::escape(name)));
    const QRegularExpressionMatch match = entry.match(dump);
    if (!match.hasMatch())
        return QStringLiteral("absent");
    return match.captured(1).isEmpty() ? QStringLiteral("starts nothing") : QStringLiteral("starts");
}

// Tables with no problem in them: one directory with two entries, both granted to JOHN. The tests
// append rows to these, so any problem reported comes from what was appended. The tree columns are
// tree_id, tree_name, func_id and seq, the rights columns user_id, func_id and permission.
const QString kCleanTree = QStringLiteral("F,File,,1\nF_NEW,New,FNEW,2\nF_VIEW,View,PVIEW,3\n");
const QString kCleanRights = QStringLiteral("JOHN,FNEW,W\nJOHN,PVIEW,R\n");

// Counts both prompts of passwd. runOnTerminal paces its typing by this count, and
// passwdOnATerminal checks it to see how often the program asked.
qsizetype promptsIn(const QByteArray& seen)
{
    return seen.count("New password for ") + seen.count("Retype the new password: ");
}

// The exit code stays -1 when no process could be started, and is -1 too for a program ended by a
// signal, so neither can pass for an expected 0 or 2.
struct TerminalRun {
    int exitCode = -1;
    QByteArray seen; // everything the terminal showed
};

// Runs the tool on a fresh pseudo-terminal: each answer is typed once a new
// prompt has appeared.
TerminalRun runOnTerminal(const QStringList& args, const QList<QByteArray>& answers)
{
    // Owns the bytes that argv points into, so it has to live until execv has run. Both are filled
    // before the fork, which leaves the child nothing to do but execv or _exit.
    QList<QByteArray> argStorage{QFile::encodeName(AdminBinary())};
    for (const QString& arg : args)
        argStorage << arg.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& arg : argStorage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    // The child gets the new terminal as its controlling terminal and as its three standard
    // streams; the parent keeps the master side, where it types and reads what the terminal shows.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    // execv returns only when it fails. _exit then leaves the child at once, without running the
    // exit handlers and buffers it inherited from the test process.
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Appends one piece of output to run.seen. False means that nothing came for 20 seconds, or
    // that the terminal is closed, and it ends both loops below.
    auto readSome = [&] {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 20000) <= 0)
            return false;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            return false; // EIO once the program has closed the terminal
        run.seen.append(buffer, n);
        return true;
    };
    for (qsizetype answered = 0; answered < answers.size(); ++answered) {
        const QByteArray& answer = answers[answered];
        // Answer number n, counted from 0, waits until n + 1 prompts have been seen: the first for
        // one prompt, the second for two. Typed earlier, while the terminal may still echo, a
        // password could land in run.seen. The break leaves just this wait, so the line is still
        // written after a timeout.
        while (promptsIn(run.seen) <= answered)
            if (!readSome())
                break;
        const QByteArray line = answer + '\n';
        if (::write(master, line.constData(), size_t(line.size())) != line.size())
            break;
    }
    // Reads on to the end, so that the last messages are in run.seen and the program does not
    // block on a full terminal buffer. The process is reaped after that, which gives the exit
    // code.
    while (readSome()) {
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool verifies(const QString& user, const QByteArray& password)
{
    return TablesFixture::Verifies(user, QString::fromUtf8(password));
}

// passwd through the store the desk checks: on a server, the administrator's
// own data source.
QStringList passwd(const QStringList& args)
{
    // The administrator's options go between the command and its own arguments, so a call such as
    // passwd({"--remove", "john"}) works the same on either store.
    return QStringList{"passwd"} + TablesFixture::AdminOptions() + args;
}

} // namespace

// Qt Test runs the private slots in the order declared and pairs each test with the slot of the
// same name ending in _data. init() runs before every data row, not just once per function, so
// rows do not see one another's tables or passwords.
class TestAdmin : public QObject {
    Q_OBJECT
private slots:
    // One fixture for the whole run: QSettings settles on the configuration
    // directory the first time, so it must not move between tests.
    void initTestCase() { fixture = std::make_unique<TablesFixture>(); }
    // Back to the clean tables and no passwords. A test that needs other tables calls SetTables
    // again, which replaces these.
    void init()
    {
        fixture->SetTables(kCleanTree, kCleanRights);
        TablesFixture::ClearPasswords();
    }
    void cleanupTestCase() { fixture.reset(); }

    void checkFindsEachProblemWithItsRow_data();
    void checkFindsEachProblemWithItsRow();
    void menuIsTheMainFormsAndAgreesWithCheck_data();
    void menuIsTheMainFormsAndAgreesWithCheck();
    void usersListsRightsAndPasswords();
    void passwdOnATerminal_data();
    void passwdOnATerminal();
    void passwdFromAPipe_data();
    void passwdFromAPipe();
    void passwdRemove();
    void passwdRemoveOnAServerTakesWhatThePersonHolds();
    void usageAndDataSourceErrors_data();
    void usageAndDataSourceErrors();
    void tablesOfAServerThroughAnAdministratorsSource_data();
    void tablesOfAServerThroughAnAdministratorsSource();
    void versionOfEachProgram();
    void printableShowsEveryCharacter_data();
    void printableShowsEveryCharacter();
    void textOutputComesEscaped_data();
    void textOutputComesEscaped();
    void longMenuPrintsWhole();

private:
    // Declared outside the private slots, so Qt Test does not take it for a test of its own.
    void checkSettingsFileKeepsNoSecret(const QByteArray& password);
    std::unique_ptr<TablesFixture> fixture;
};

void TestAdmin::checkFindsEachProblemWithItsRow_data()
{
    // The two extra texts are appended to the clean tables, and args to the check command.
    // Expected holds the problems as problemsOf writes them, at most one per row here; message and
    // endsBuild describe that problem.
    QTest::addColumn<QString>("extraTree");
    QTest::addColumn<QString>("extraRights");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("endsBuild");

    // 101 names joined by 100 separators, 201 characters in all. The row's function NOBODY is in
    // no rights row, so the problem has to be found from the tree row itself and not from some
    // user's menu.
    const QString deep = QStringList(101, "A").join(u'_');
    QTest::newRow("clean tables") << "" << "" << QStringList{} << QStringList{} << "" << false;
    // The path of X_NEW is X, then X_NEW. No tree row gives X a caption, so the directory cannot
    // be made and the row is left out without a message.
    QTest::newRow("directory without tree row")
        << "X_NEW,Orphan,FNEW,4\n" << "" << QStringList{} << QStringList{"skipped-row|X_NEW,Orphan,FNEW,4"} << ""
        << false;
    QTest::newRow("entry name not an identifier")
        << "F_BAD-1,Bad,FNEW,4\n" << "" << QStringList{} << QStringList{"invalid-name|F_BAD-1,Bad,FNEW,4"}
        << "細項 F_BAD-1 ->Bad 無法插入" << false;
    // The name that fails is the directory 9X, yet the problem and the message carry the row being
    // inserted: "9X" comes from the path and "NineNew" from the row.
    QTest::newRow("directory name not an identifier ends the build")
        << "9X,Nine,,4\n9X_NEW,NineNew,FNEW,0\n" << "" << QStringList{}
        << QStringList{"invalid-name|9X_NEW,NineNew,FNEW,0"} << "目錄 9X ->NineNew 無法插入" << true;
    QTest::newRow("identifier past the limits")
        << deep + ",Deep,NOBODY,9\n" << "" << QStringList{} << QStringList{"past-limits|" + deep + ",Deep,NOBODY,9"}
        << "" << false;
    // The second rights row joins F_NEW to JOHN a second time. The build finds the entry again,
    // and an entry found again starts nothing, so one repeated right kills a working entry.
    QTest::newRow("duplicate rights row")
        << "" << "JOHN,FNEW,W\n" << QStringList{} << QStringList{"dead-entry|F_NEW,New,FNEW,2"} << "" << false;
    // The path of F_NEW_X runs through F_NEW, which is found again on the way and so starts
    // nothing. The problem names the entry that went dead, not the row that caused it.
    QTest::newRow("row placed below an entry")
        << "F_NEW_X,Below,PVIEW,4\n" << "" << QStringList{} << QStringList{"dead-entry|F_NEW,New,FNEW,2"} << ""
        << false;
    // The earlier rows have already made F as a directory. This row finds it again, so neither its
    // caption nor its function PVIEW appears in the menu.
    QTest::newRow("entry that is already a directory")
        << "F,Again,PVIEW,9\n" << "" << QStringList{} << QStringList{"shadowed-row|F,Again,PVIEW,9"} << ""
        << false;
    QTest::newRow("screen not registered")
        << "F_HELP,Help,HELP,4\n" << "JOHN,HELP,\n" << QStringList{}
        << QStringList{"unregistered-screen|F_HELP,Help,HELP,4"} << "" << false;
    QTest::newRow("rights row without tree row")
        << "" << "JOHN,GONE,R\n" << QStringList{} << QStringList{"no-tree-row|JOHN,GONE,R"} << "" << false;
    QTest::newRow("empty caption")
        << "F_EMPTY,,NOBODY,4\n" << "" << QStringList{} << QStringList{"empty-caption|F_EMPTY,,NOBODY,4"} << ""
        << false;
    QTest::newRow("user the sign-in never produces")
        << "" << "mary,FNEW,R\n" << QStringList{} << QStringList{"lower-case-user|mary,FNEW,R"} << "" << false;
    // Without the filter this row would be a no-tree-row problem, as in the case further up. The
    // lower-case "john" selects JOHN, whose rows are clean, so the exit code is 0.
    QTest::newRow("another user's problem is left out by --user")
        << "" << "MARY,GONE,R\n" << QStringList{"--user", "john"} << QStringList{} << "" << false;
}

void TestAdmin::checkFindsEachProblemWithItsRow()
{
    QFETCH(QString, extraTree);
    QFETCH(QString, extraRights);
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);
    QFETCH(QString, message);
    QFETCH(bool, endsBuild);
    fixture->SetTables(kCleanTree + extraTree, kCleanRights + extraRights);

    const AdminRun asJson = RunAdmin(QStringList{"check", "--json"} + args);
    // The exit code tells the outcome to a script: 0 for no problems, 1 for problems found. The
    // usage and data source errors tested further down give 2.
    QCOMPARE(asJson.exitCode, expected.isEmpty() ? 0 : 1);
    const QJsonObject report = json(asJson);
    // The whole list is compared, so a second problem reported for the same row fails the test
    // just as a missing one does.
    QCOMPARE(problemsOf(report), expected);
    if (!expected.isEmpty()) {
        const QJsonObject problem = report["problems"].toArray().first().toObject();
        // A key that the report leaves out reads as an empty text or as false, which is what the
        // cases without a message or an ended build expect.
        QCOMPARE(problem["message"].toString(), message);
        QCOMPARE(problem["endsBuild"].toBool(), endsBuild);
    }

    // The plain report: one line per problem, naming its row; nothing at all
    // for clean tables.
    const AdminRun asText = RunAdmin(QStringList{"check"} + args);
    QCOMPARE(asText.exitCode, asJson.exitCode);
    const QStringList lines = QString::fromUtf8(asText.out).split(u'\n', Qt::SkipEmptyParts);
    // Has to come before the loop, which uses the same index for both lists.
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i) {
        // Section 0 is the kind and everything from section 1 on is the row: "dead-entry" and
        // "F_NEW,New,FNEW,2". The kind must open the line, while the row may stand anywhere in it.
        QVERIFY2(lines[i].startsWith(expected[i].section(u'|', 0, 0)), qPrintable(lines[i]));
        QVERIFY2(lines[i].contains(expected[i].section(u'|', 1)), qPrintable(lines[i]));
        QVERIFY2(!lines[i].contains(u'\x1b'), "no colour into a pipe");
    }
    if (expected.isEmpty())
        QVERIFY(asText.err.isEmpty());
}

void TestAdmin::menuIsTheMainFormsAndAgreesWithCheck_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("rights");

    // FNEW is granted twice, so F_NEW, F_BAD-1 and X_NEW are each joined twice, and the refusal of
    // F_BAD-1 is shown twice. F_NEW goes dead, X_NEW is left out for want of a directory X, and
    // R_HELP is drawn although its screen is not registered.
    QTest::newRow("messages, dead and skipped entries, separator")
        << kCleanTree
               + "F_LINE,-,LINE,3\nF_BAD-1,Bad,FNEW,4\nX_NEW,Orphan,FNEW,5\nF_NEW_X,Below,PVIEW,6\n"
                 "R,Reports,,7\nR_HELP,Help,HELP,8\n"
        << kCleanRights + "JOHN,LINE,\nJOHN,FNEW,W\nJOHN,HELP,\n";
    // The build stops at 9X, so this is the case in which "complete" has to be false.
    QTest::newRow("a directory ends the build")
        << kCleanTree + "9X,Nine,,4\n9X_NEW,NineNew,PVIEW,3\n" << kCleanRights;
}

void TestAdmin::menuIsTheMainFormsAndAgreesWithCheck()
{
    QFETCH(QString, tree);
    QFETCH(QString, rights);
    fixture->SetTables(tree, rights);

    const AdminRun run = RunAdmin({"menu", "--json", "john"});
    QCOMPARE(run.exitCode, 0);
    const QJsonObject menu = json(run);
    QCOMPARE(menu["user"].toString(), "JOHN");

    // The main form, signed in as the same user, with its message boxes answered.
    QString formTree;
    QStringList formMessages;
    bool formBuilt = false;
    {
        // The block ends the application object before the checks start. What they need from the
        // form is therefore copied out as plain texts while the form still exists.
        TApplication application;
        Application->Initialize();
        // Has to exist before BuildMenu: a message box runs its own event loop until it is
        // answered, and without the recorder the build would wait there for good.
        MessageBoxRecorder boxes;
        // Stands in for the sign-in, which would otherwise set the user and then not return until
        // the main form closed.
        CurrentUser = QStringLiteral("JOHN");
        TForm1* form = Application->CreateForm<TForm1>();
        formBuilt = form->BuildMenu();
        formTree = DumpMenuTree(form->MainMenu1->Items());
        formMessages = boxes.Texts();
    }
    // Two empty menus would compare equal, so the form must first be shown to have built
    // something.
    QVERIFY(!formTree.isEmpty());
    QCOMPARE(dumpOf(menu["items"].toArray()), formTree);
    QCOMPARE(menu["messages"].toVariant().toStringList(), formMessages);
    QCOMPARE(menu["complete"].toBool(), formBuilt);

    // What check says about the same user is what that menu shows.
    const QJsonObject report = json(RunAdmin({"check", "--json", "--user", "JOHN"}));
    QStringList checkMessages;
    for (const QJsonValue& value : report["problems"].toArray()) {
        const QJsonObject problem = value.toObject();
        const QString kind = problem["kind"].toString();
        const QString treeId = problem["row"].toObject()["tree_id"].toString();
        if (problem.contains("message"))
            checkMessages << problem["message"].toString();
        // Each kind of problem makes a claim about the drawn menu, and the form's own tree is
        // asked whether it holds: a dead entry is drawn without its "*", a skipped row is not
        // drawn at all, and an unregistered screen still has an entry that starts something. Other
        // kinds are covered by their messages.
        const QString shown = entryIn(formTree, treeId);
        if (kind == u"dead-entry")
            QCOMPARE(shown, "starts nothing");
        if (kind == u"skipped-row")
            QCOMPARE(shown, "absent");
        if (kind == u"unregistered-screen")
            QCOMPARE(shown, "starts");
    }
    // A row joined twice shows its message twice; check names the problem once.
    formMessages.removeDuplicates();
    QCOMPARE(checkMessages, formMessages);
}

void TestAdmin::usersListsRightsAndPasswords()
{
    fixture->SetTables(kCleanTree, kCleanRights + "JOHN,FNEW,W\nMARY,FNEW,R\n");
    fixture->SetPassword("JOHN", "john-secret");
    fixture->SetPassword("ADMIN", "admin-secret");

    const AdminRun run = RunAdmin(QStringList{"users", "--json"} + TablesFixture::AdminOptions());
    QCOMPARE(run.exitCode, 0);
    QStringList users;
    for (const QJsonValue& value : json(run)["users"].toArray()) {
        const QJsonObject user = value.toObject();
        users << QStringLiteral("%1 %2 %3")
                     .arg(user["user"].toString())
                     .arg(user["functions"].toInt())
                     .arg(user["password"].toBool() ? "yes" : "no");
    }
    // JOHN has three rights rows but two different functions, FNEW and PVIEW, so he counts 2.
    // ADMIN has a password and no rights row, and is still listed, after the users who have
    // rights.
    QCOMPARE(users, (QStringList{"JOHN 2 yes", "MARY 1 no", "ADMIN 0 yes"}));
}

// A comparison that fails in here marks the test as failed but returns from this helper alone; the
// calling test goes on with its next line.
void TestAdmin::checkSettingsFileKeepsNoSecret(const QByteArray& password)
{
    if (TablesFixture::OnPostgres())
        return; // the server's store has tests of its own
    const QString path = Credentials::SettingsPath();
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits, which leaves the permissions: read and write for the
    // owner, nothing for the group or others.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains(password));
}

void TestAdmin::passwdOnATerminal_data()
{
    QTest::addColumn<QList<QByteArray>>("typed");
    QTest::addColumn<int>("exitCode");
    // The space and the two-byte "ä" show that the line is taken whole and read as UTF-8.
    QTest::newRow("typed twice alike") << QList<QByteArray>{"pty-Geheim 9ä", "pty-Geheim 9ä"} << 0;
    QTest::newRow("typed twice differently") << QList<QByteArray>{"pty-first-1", "pty-other-2"} << 2;
    // An empty first answer is refused at once. The list holds one answer and the prompts must
    // equal it in number, so a second prompt would fail the test.
    QTest::newRow("empty") << QList<QByteArray>{""} << 2;
}

void TestAdmin::passwdOnATerminal()
{
    QFETCH(QList<QByteArray>, typed);
    QFETCH(int, exitCode);

    const TerminalRun run = runOnTerminal(passwd({"john"}), typed);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(promptsIn(run.seen), typed.size());
    // An empty byte array counts as contained in any text, so the empty answer has to be left out
    // of the echo check.
    for (const QByteArray& password : typed)
        if (!password.isEmpty())
            QVERIFY2(!run.seen.contains(password), "the terminal echoed the password");
    // The name was given as "john" and is looked up as JOHN, so the tool has to store it in upper
    // case. After a refusal nothing may be stored.
    QCOMPARE(TablesFixture::HasPassword("JOHN"), exitCode == 0);
    if (exitCode == 0) {
        QVERIFY(verifies("JOHN", typed.first()));
        checkSettingsFileKeepsNoSecret(typed.first());
    }
}

void TestAdmin::passwdFromAPipe_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    // From a pipe one line is enough, with no retyping. The first three inputs differ just in
    // their line ending, and all must store the same 13 characters, with no CR or LF in the
    // password.
    QTest::newRow("one line") << QByteArray("pipe-Secret 1\n") << 0;
    QTest::newRow("no newline at the end") << QByteArray("pipe-Secret 1") << 0;
    QTest::newRow("CRLF line") << QByteArray("pipe-Secret 1\r\n") << 0;
    QTest::newRow("empty") << QByteArray("\n") << 2;
    QTest::newRow("nothing") << QByteArray() << 2;
}

void TestAdmin::passwdFromAPipe()
{
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    const QByteArray password("pipe-Secret 1");

    const AdminRun run = RunAdmin(passwd({"MARY"}), input);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY(!run.out.contains(password) && !run.err.contains(password));
    QCOMPARE(TablesFixture::HasPassword("MARY"), exitCode == 0);
    if (exitCode == 0) {
        QVERIFY(verifies("MARY", password));
        checkSettingsFileKeepsNoSecret(password);
    }
}

void TestAdmin::passwdRemove()
{
    fixture->SetPassword("JOHN", "to-be-removed");
    fixture->SetPassword("MARY", "stays");
    QCOMPARE(RunAdmin(passwd({"--remove", "john"})).exitCode, 0);
    QVERIFY(!TablesFixture::HasPassword("JOHN"));
    QVERIFY(verifies("MARY", "stays"));
    // The password is already gone, so removing it again is an error and not a silent success.
    QCOMPARE(RunAdmin(passwd({"--remove", "JOHN"})).exitCode, 2);
}

// On a server a person may hold rights of their own beyond the people's
// group: on a module's table and a column of it, in a group of their own.
// Removing them takes those away with the login, and never a row of the
// trail. What the removal cannot take away (a table the person owns, a
// right on the superuser's table) is refused in one line that names it and
// what to run, and the person keeps their login and rights.
void TestAdmin::passwdRemoveOnAServerTakesWhatThePersonHolds()
{
    if (!TablesFixture::OnPostgres())
        QSKIP("the desk's own store has no grants");
    const auto ask = [](const QString& sql) { return TablesFixture::AskServer(sql); };
    // Set up before the first object is created, because a failed check returns from the middle of
    // the test. The tables go first, as PostgreSQL does not drop a role that still owns one, and
    // "if exists" covers the tables that the steps below have already dropped.
    const auto cleanUp = qScopeGuard([&] {
        ask(QStringLiteral("drop table if exists public.carol_notes, public.root_notes, public.module_notes; "
                           "drop role if exists module_writers, module_owner"));
    });
    fixture->SetPassword("CAROL", "Carol-pw-1");
    // Three kinds of rights for one person: on a table, on one column, and through a group. CAROL
    // stands in quotes because PostgreSQL folds unquoted names to lower case.
    ask(QStringLiteral("create role module_owner; create role module_writers; "
                       "create table public.module_notes (id int, note text); "
                       "alter table public.module_notes owner to module_owner; "
                       "grant select, insert on public.module_notes to \"CAROL\"; "
                       "grant update (note) on public.module_notes to \"CAROL\"; grant module_writers to \"CAROL\""));
    const QString trail = QStringLiteral("select count(*) from dynform_audit.events where user_id = 'CAROL'");
    const QString before = ask(trail);

    // Each pair is a change to the server and the words its refusal must contain. The order
    // matters: the second change first drops the table from the first, so that the right on
    // root_notes is the one obstacle left.
    const QList<std::pair<QString, QStringList>> refusals{
        {QStringLiteral("create table public.carol_notes (id int); alter table public.carol_notes owner to \"CAROL\""),
         {"owns table public.carol_notes", "REASSIGN OWNED BY \"CAROL\" TO another role in database menu1"}},
        {QStringLiteral("drop table public.carol_notes; create table public.root_notes (id int); "
                        "grant select on public.root_notes to \"CAROL\""),
         {"rights on table public.root_notes", "as the superuser, run DROP OWNED BY \"CAROL\" in database menu1"}},
    };
    for (const auto& [change, words] : refusals) {
        ask(change);
        const AdminRun refused = RunAdmin(passwd({"--remove", "CAROL"}));
        QCOMPARE(refused.exitCode, 2);
        QCOMPARE(refused.err.count('\n'), 1);
        // A line break inside the message would come out escaped, as a backslash and an "n", and
        // still count as one line above. This check rules that out.
        QVERIFY2(!refused.err.contains("\\n"), refused.err.constData());
        for (const QString& said : words)
            QVERIFY2(refused.err.contains(said.toUtf8()), refused.err.constData());
        QVERIFY(TablesFixture::HasPassword("CAROL"));
        // A refusal has to leave everything as it was, so a right that the removal could have
        // taken away must still be there. psql prints true as "t".
        QCOMPARE(ask(QStringLiteral("select has_table_privilege('CAROL', 'public.module_notes', 'INSERT')")), "t");
    }

    // Takes away the last obstacle; the three rights granted at the start remain for the removal
    // itself to deal with.
    ask(QStringLiteral("drop table public.root_notes"));
    const AdminRun removed = RunAdmin(passwd({"--remove", "CAROL"}));
    QVERIFY2(removed.exitCode == 0, removed.err.constData());
    QVERIFY(!TablesFixture::HasPassword("CAROL"));
    QCOMPARE(ask(QStringLiteral("select count(*) from pg_roles where rolname = 'CAROL'")), "0");
    QVERIFY(ask(trail).toInt() > before.toInt()); // her trail stays, with the removal added
    // The owner's rights the removal acted with are the keeper's no more.
    QCOMPARE(ask(QStringLiteral("select pg_has_role('dynform_keeper', 'module_owner', 'MEMBER')")), "f");
}

void TestAdmin::usageAndDataSourceErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("withoutDataSource");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("no command") << QStringList{} << false << 2;
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << false << 2;
    QTest::newRow("unknown option") << QStringList{"check", "--frobnicate"} << false << 2;
    QTest::newRow("option without its value") << QStringList{"check", "--user"} << false << 2;
    QTest::newRow("menu without user") << QStringList{"menu"} << false << 2;
    // Arguments can be read in the process list, so a password given as one is refused as a usage
    // error. The last check of the test makes sure that it was not stored either.
    QTest::newRow("password as an argument") << QStringList{"passwd", "JOHN", "secret"} << false << 2;
    QTest::newRow("check without data source") << QStringList{"check"} << true << 2;
    QTest::newRow("menu without data source") << QStringList{"menu", "JOHN"} << true << 2;
    QTest::newRow("users without data source") << QStringList{"users"} << true << 2;
    QTest::newRow("help") << QStringList{"--help"} << false << 0;
    QTest::newRow("help of a command") << QStringList{"check", "--help"} << false << 0;
}

void TestAdmin::usageAndDataSourceErrors()
{
    QFETCH(QStringList, args);
    QFETCH(bool, withoutDataSource);
    QFETCH(int, exitCode);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // ODBCINI names the file in which unixODBC looks for the user's data sources. Pointing it at a
    // file that does not exist leaves the tool without its source.
    if (withoutDataSource)
        env.insert("ODBCINI", QDir(fixture->Dir()).filePath("no-such-odbc.ini"));

    const AdminRun run = RunAdmin(args, {}, env);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0) {
        QVERIFY(run.out.contains("check"));
    } else {
        // An error leaves the standard output empty, so a script that reads it does not take an
        // error text for a result.
        QVERIFY(run.out.isEmpty());
        QVERIFY(run.err.startsWith("dynform-admin: ") || run.err.startsWith("Usage:"));
    }
    QVERIFY(!TablesFixture::HasPassword("JOHN"));
}

void TestAdmin::tablesOfAServerThroughAnAdministratorsSource_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // The first two cases have to fail with a hint at the option that helps, the last one by
    // naming the source that was asked for.
    QTest::addColumn<QString>("says"); // on the error output; "" none
    const QStringList admin{"--dsn", "menu1-admin"};
    QTest::newRow("menu through menu1, signed in as nobody") << QStringList{"menu", "JOHN"} << 2 << "--dsn NAME";
    QTest::newRow("check through menu1, signed in as nobody") << QStringList{"check"} << 2 << "--dsn NAME";
    QTest::newRow("menu through the administrator's") << QStringList{"menu", "JOHN"} + admin << 0 << "";
    QTest::newRow("who through the administrator's") << QStringList{"who", "FNEW"} + admin << 0 << "";
    QTest::newRow("an administrator's source that is none")
        << QStringList{"menu", "JOHN", "--dsn", "no-such-source"} << 2 << "data source no-such-source";
}

// On a server the desks' menu1 signs in people only, each to their own
// rights: the administrator's tools read the tables through their own data
// source, and without one say so.
void TestAdmin::tablesOfAServerThroughAnAdministratorsSource()
{
    if (!TablesFixture::OnPostgres())
        QSKIP("the text tables sign nobody in");
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("PGUSER"); // nobody the server knows, as on an administrator's desk
    const AdminRun run = RunAdmin(args, {}, env);
    QCOMPARE(run.exitCode, exitCode);
    // Any text contains the empty text, so a case that expects no message needs its own check that
    // the error output is empty.
    QVERIFY2(says.isEmpty() ? run.err.isEmpty() : QString::fromUtf8(run.err).contains(says), run.err.constData());
    if (exitCode == 0)
        QVERIFY(!run.out.isEmpty());
}

void TestAdmin::versionOfEachProgram()
{
    // Answered before a display or a data source is looked for.
    const QDir bin = QFileInfo(AdminBinary()).dir();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("ODBCINI", QDir(fixture->Dir()).filePath("no-such-odbc.ini"));
    for (const QString program : {"dynform", "dynform-admin", "dynform-datasource"}) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(bin.filePath(program), {"--version"});
        QVERIFY2(process.waitForFinished(60000), qPrintable(program));
        QCOMPARE(process.exitCode(), 0);
        // The compiler joins the neighbouring literals, so DYNFORM_VERSION must be defined as a
        // quoted string. The comparison is exact: name, one space, version, one line break.
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), program + " " DYNFORM_VERSION "\n");
    }
}

void TestAdmin::printableShowsEveryCharacter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");
    QTest::newRow("plain") << "F_NEW New, 1" << "F_NEW New, 1";
    QTest::newRow("Chinese and an emoji") << "檔案(&F) 😀" << "檔案(&F) 😀";
    // The first sequence erases the line and the second moves the cursor to its start, so a
    // terminal would show just "JOHN". Escaped, the whole name can be read.
    QTest::newRow("a line that reads as another user")
        << "EVIL\x1b[2K\x1b[1GJOHN" << "EVIL\\e[2K\\e[1GJOHN";
    QTest::newRow("a title set, ended by a bell") << "\x1b]0;owned\x07" << "\\e]0;owned\\x07";
    QTest::newRow("line breaks and tabs") << "a\nb\rc\td" << "a\\nb\\rc\\td";
    // The NUL is added as a QChar because a literal converted to a QString would end at it.
    QTest::newRow("NUL and DEL") << QString(QChar(0)) + "\x7f" << "\\x00\\x7f";
    QTest::newRow("C1 control sequence introducer") << QString(QChar(0x9b)) + "2J" << "\\u009b2J";
    QTest::newRow("bidirectional override") << QString(QChar(0x202e)) + "txt.exe" << "\\u202etxt.exe";
    QTest::newRow("bidirectional isolate") << QString(QChar(0x2066)) << "\\u2066";
    QTest::newRow("zero-width space") << QString(QChar(0x200b)) << "\\u200b";
    QTest::newRow("line separator") << QString(QChar(0x2028)) << "\\u2028";
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) + "x" << "\\ud800x";
    // Neither byte can occur in UTF-8, and decoding turns each into U+FFFD. That character is
    // printed as an escape, so damaged input stays visible.
    QTest::newRow("bytes that were not UTF-8") << QString::fromUtf8("a\xff\xfe") << "a\\ufffd\\ufffd";
    // One character held in two UTF-16 units. It must be read as a pair and come out as one escape
    // with eight digits, not as two lone surrogates. The emoji above is such a pair too, but a
    // printable one, and stays as it is.
    QTest::newRow("format character past the BMP") << QString::fromUcs4(U"\U000E0001") << "\\U000e0001";
    // The text holds a real backslash and an "e". Doubling the backslash keeps it apart from "\e",
    // which stands for an actual escape character.
    QTest::newRow("a backslash cannot forge an escape") << "\\e[2K" << "\\\\e[2K";
}

void TestAdmin::printableShowsEveryCharacter()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(Printable(text), printed);
}

void TestAdmin::textOutputComesEscaped_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    const QString evil = "EVIL\x1b[2K\x1b[1GJOHN";
    QTest::newRow("menu") << QStringList{"menu", evil} << 0;
    QTest::newRow("users") << QStringList{"users"} << 0;
    // The exit code is 1 because the test's tables grant a function GONE that no tree row has. The
    // row that names the user must then be printed escaped.
    QTest::newRow("check") << QStringList{"check"} << 1;
    QTest::newRow("check of one user") << QStringList{"check", "--user", evil} << 1;
    QTest::newRow("an error naming the user") << QStringList{"passwd", "--remove", evil} << 2;
}

void TestAdmin::textOutputComesEscaped()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    const QString evil = "EVIL\x1b[2K\x1b[1GJOHN";
    // Control characters go in through each way that text reaches the output: a title sequence in
    // a directory's caption, a bidirectional override in an entry's caption, and a line erasure in
    // the user's name.
    fixture->SetTables("F,Fi\x1b]0;owned\x07le,,1\nF_NEW," + QString(QChar(0x202e)) + "weN,FNEW,2\n",
                       evil + ",FNEW,W\n" + evil + ",GONE,W\n");
    const AdminRun run = RunAdmin(args);
    QCOMPARE(run.exitCode, exitCode);
    const QByteArray all = run.out + run.err;
    QVERIFY2(!all.contains('\x1b') && !all.contains('\x07') && !all.contains("\u202e"), all.constData());
    // An output without the odd text would pass the check above, so one of the escaped forms must
    // be there as proof that it was printed: the user's name or the directory's caption.
    QVERIFY2(all.contains("EVIL\\e[2K\\e[1GJOHN") || all.contains("Fi\\e]0;owned\\x07le"), all.constData());
}

// A menu far longer than one of the pieces the tool prints it in: the
// program's output is the text MenuText makes in-process, every piece ends at
// a line's end, and the build's message still comes last.
void TestAdmin::longMenuPrintsWhole()
{
    QString tree = QStringLiteral("D,目錄,,1\n");
    QString rights;
    // Large enough that the text is written in several pieces, which the check on the number of
    // pieces confirms.
    constexpr int kEntries = 3000;
    for (int i = 0; i < kEntries; ++i) {
        // Every hundredth caption has a character that is printed escaped.
        const QString caption = i % 100 == 7 ? QStringLiteral("功能%1").arg(i) + QChar(0x202e) : QStringLiteral("功能 %1").arg(i);
        // The first arg() fills both places marked %1, so entry 107 becomes D_E107 with function
        // F107. Its seq is 109, since D itself has 1.
        tree += QStringLiteral("D_E%1,%2,F%1,%3\n").arg(i).arg(caption).arg(i + 2);
        rights += QStringLiteral("JOHN,F%1,W\n").arg(i);
    }
    // Its seq follows that of the last entry, which is 3001. The hyphen gets the row refused, so
    // the directory holds 3000 entries and the build has one message to show.
    tree += QStringLiteral("D_BAD-1,Bad,FBAD,%1\n").arg(kEntries + 2);
    rights += QStringLiteral("JOHN,FBAD,W\n");
    fixture->SetTables(tree, rights);

    QString text;
    QStringList pieces;
    {
        MenuSession menus;
        const UserMenu menu = BuildUserMenu(menus, QStringLiteral("JOHN"));
        QCOMPARE(menu.root->Items(0)->Count(), kEntries);
        text = MenuText(menu, false);
        // The piece is a view that does not own its characters, so it is copied before the
        // callback returns.
        WriteMenuText(menu, false, [&pieces](QStringView piece) { pieces << piece.toString(); });
    }
    // With three pieces or more there is at least one in the middle, whose two ends are both cuts
    // made by the writer.
    QVERIFY2(pieces.size() >= 3, qPrintable(QString::number(pieces.size())));
    for (const QString& piece : std::as_const(pieces))
        QVERIFY(piece.endsWith(u'\n'));
    QCOMPARE(pieces.join(QString()), text);
    // 107 is one of the numbers with a remainder of 7, so its caption ends in the override
    // character, printed here as six plain characters.
    QVERIFY(text.contains(QStringLiteral("功能107\\u202e  [D_E107]")));
    QVERIFY(text.endsWith(QStringLiteral("messages the build shows, in order:\n  細項 D_BAD-1 ->Bad 無法插入\n")));

    const AdminRun run = RunAdmin({"menu", "john"});
    QCOMPARE(run.exitCode, 0);
    // The program writes UTF-8, so the lengths are compared in bytes. On a failure this prints two
    // numbers, where the check below says just that the texts differ.
    QCOMPARE(run.out.size(), text.toUtf8().size());
    QVERIFY(QString::fromUtf8(run.out) == text);
}

// Makes main(), with the application object that widgets need. The class is declared in this
// source file, so the code moc generates for it is included after it.
QTEST_MAIN(TestAdmin)
#include "test_admin.moc"
