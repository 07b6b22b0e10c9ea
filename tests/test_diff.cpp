// dynform-admin diff, run as the real program: what it says a change of the
// two tables does is what the main form shows user by user before and after
// the files change; bad files stop it with their line; the loader stops
// before it takes an entry from anyone.
#include "Menu_.h"
#include "adminrun.h"
#include "application.h"
#include "fixture.h"
#include "menudump.h"
#include "messageboxes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Parses what the program wrote to standard output. Output that is not JSON gives an empty object,
// so the caller's comparison fails normally, and both streams are printed to show what came
// instead.
QJsonObject json(const AdminRun& run)
{
    const QJsonDocument document = QJsonDocument::fromJson(run.out);
    if (document.isNull())
        qWarning() << "not JSON:" << run.out << run.err;
    return document.object();
}

// What the sign-in gives one user: the menu, the messages, and the
// permission each entry's launch would record.
struct SignedIn {
    QString tree;
    QStringList messages;
    QStringList permissions;
    // Compares all three members, lists in order. Two sign-ins with the same menu but another
    // permission or message therefore count as different.
    bool operator==(const SignedIn&) const = default;
};

// Every user's menu through the main form's own code, as each signs in.
QMap<QString, SignedIn> signInAll(const QStringList& users)
{
    QMap<QString, SignedIn> menus;
    // Lives for this call only. The map returned holds plain strings, so it outlives the forms
    // made here.
    TApplication application;
    Application->Initialize();
    for (const QString& user : users) {
        // A new recorder for each user keeps one user's messages out of the next one's result.
        MessageBoxRecorder boxes;
        // BuildMenu takes no user argument, so the current user must be set before the form is
        // created and built.
        CurrentUser = user;
        TForm1* form = Application->CreateForm<TForm1>();
        form->BuildMenu();
        QStringList permissions;
        // A std::function, because the lambda calls itself by name. It visits a parent before its
        // children, which fixes the order of the permissions list.
        std::function<void(const TMenuItem*)> walk = [&](const TMenuItem* parent) {
            for (int i = 0; i < parent->Count(); ++i) {
                const TMenuItem* item = parent->Items(i);
                QString permission;
                // Only an item with a click handler and a permission that can be read adds a line,
                // such as "F_VIEW=READ". An entry that is shown but starts nothing is thus in the
                // tree and missing here, which is what the starts-nothing check looks for.
                if (item->OnClick() && form->ReadPermission(user, item->Hint(), permission))
                    permissions << item->Name() + u'=' + permission;
                walk(item);
            }
        };
        walk(form->MainMenu1->Items());
        // The messages are taken after the walk, so they cover the permission reads as well as the
        // build.
        menus.insert(user, {DumpMenuTree(form->MainMenu1->Items()), boxes.Texts(), permissions});
    }
    return menus;
}

// Lists the user ids in order of first appearance, each once. Ids that are not wholly upper case
// are left out: "ANNA,FNEW,WRITE\nanna,PVIEW,\n" gives just ANNA. The order matters, since the
// list of changed users built from it is compared in order with the program's.
QStringList usersOf(const QString& rights)
{
    QStringList users;
    for (const QString& line : rights.split(u'\n', Qt::SkipEmptyParts)) {
        const QString user = line.section(u',', 0, 0);
        if (user == user.toUpper() && !users.contains(user))
            users << user;
    }
    return users;
}

// "USER kind name" for each change, in the order given.
QStringList changesOf(const QJsonObject& diff)
{
    QStringList changes;
    for (const QJsonValue& user : diff["users"].toArray())
        for (const QJsonValue& value : user["changes"].toArray()) {
            const QJsonObject change = value.toObject();
            QString line = user["user"].toString() + u' ' + change["kind"].toString();
            // A message-shown change is expected without a name, as in "JOHN message-shown ->
            // ...".
            if (change.contains("name"))
                line += u' ' + change["name"].toString();
            // A change whose after is absent or not text ends at the name, as in "JOHN reordered
            // F".
            if (change.contains("after") && change["after"].isString())
                line += QStringLiteral(" -> ") + change["after"].toString();
            changes << line;
        }
    return changes;
}

// Whether the item named name is in a DumpMenuTree picture.
bool shows(const QString& dump, const QString& name)
{
    // The name must start the picture or follow a space or a brace, and be followed by "=".
    // Looking for COST therefore does not find "R_COST=".
    return dump.contains(QRegularExpression(QStringLiteral("(?:^|[ {])%1=").arg(QRegularExpression::escape(name))));
}

// Seven rows without a header: SetTables takes them like this, while the files written for the
// program get a header in front. Both texts end in a newline so that a case can append rows.
const QString kTree = QStringLiteral("F,File,,1\nF_NEW,New,FNEW,2\nF_VIEW,View,PVIEW,3\n"
                                     "R,Reports,,4\nR_SALES,Sales,SALES,5\nR_LINE,-,LINE,6\nR_COST,Cost,COST,7\n");
// JOHN has a right to all five functions of the tree, MARY to PVIEW and COST only. That difference
// decides which of them each case below affects.
const QString kRights = QStringLiteral("JOHN,FNEW,WRITE\nJOHN,PVIEW,READ\nJOHN,SALES,\nJOHN,LINE,\nJOHN,COST,\n"
                                       "MARY,PVIEW,READ\nMARY,COST,\n");

} // namespace

// In each test the fixture's tables are the state before, and the two files in m_new are the state
// proposed.
class TestDiff : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before every data row too, so no row inherits another's fixture.
    void init() { fixture = std::make_unique<TablesFixture>(); }
    void cleanup() { fixture.reset(); }

    void diffIsWhatTheSignInThenShows_data();
    void diffIsWhatTheSignInThenShows();
    void badFilesStopWithTheirLine_data();
    void badFilesStopWithTheirLine();
    void sameTablesPrintNothingAndTextIsEscaped();
    void loaderStopsBeforeAnEntryIsLost();

private:
    // Replaces both files whole and returns their directory. Text goes through toUtf8, so bytes
    // that are not valid UTF-8 cannot be written this way.
    QString writeNew(const QString& tree, const QString& rights)
    {
        auto write = [this](const QString& name, const QString& text) {
            QFile file(m_new.path() + u'/' + name);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                qFatal("cannot write %s", qPrintable(file.fileName()));
            file.write(text.toUtf8());
            return file.fileName();
        };
        write(QStringLiteral("tree.txt"), tree);
        write(QStringLiteral("userfunc.txt"), rights);
        return m_new.path();
    }
    QStringList newFiles() const
    {
        // The tree comes first and the rights second, the order in which the commands are given
        // them.
        return {m_new.path() + QStringLiteral("/tree.txt"), m_new.path() + QStringLiteral("/userfunc.txt")};
    }

    std::unique_ptr<TablesFixture> fixture;
    QTemporaryDir m_new;
};

void TestDiff::diffIsWhatTheSignInThenShows_data()
{
    QTest::addColumn<QString>("newTree");
    QTest::addColumn<QString>("newRights");
    // 1 when at least one user loses an entry, 0 when the changes cost nobody one. An entry that
    // stays but starts nothing counts as lost.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("changes");

    // replace edits the string in place, so tree is set back to kTree before each row that changes
    // it.
    QString tree = kTree;
    QTest::newRow("a directory's caption emptied")
        << tree.replace("R,Reports,", "R,,") << kRights << 1
        << QStringList{"JOHN removed R_SALES", "JOHN removed R_COST", "JOHN separator-removed R_LINE",
                       "MARY removed R_COST"};
    tree = kTree;
    QTest::newRow("a directory renamed")
        << tree.replace("R,Reports,", "R,Figures,") << kRights << 0
        << QStringList{"JOHN directory-renamed R -> Figures", "MARY directory-renamed R -> Figures"};
    tree = kTree;
    // JOHN has rights to both entries under 9R, yet one message is expected for him, about Sales,
    // which has the lower seq. MARY has no right to Sales, so hers is about Cost.
    QTest::newRow("an identifier broken")
        << tree.replace("R,Reports,,4\nR_SALES", "R,Reports,,4\n9R,Nine,,4\n9R_SALES").replace("R_COST,Cost,COST,7", "9R_COST,Cost,COST,7")
        << kRights << 1
        << QStringList{"JOHN removed R_SALES", "JOHN removed R_COST", "JOHN separator-removed R_LINE",
                       "JOHN message-shown -> 目錄 9R ->Sales 無法插入", "MARY removed R_COST",
                       "MARY message-shown -> 目錄 9R ->Cost 無法插入"};
    tree = kTree;
    // MARY is not listed: F_VIEW is the only entry she sees under F, so there is no order to
    // change for her.
    QTest::newRow("seq swapped")
        << tree.replace("F_NEW,New,FNEW,2", "F_NEW,New,FNEW,3").replace("F_VIEW,View,PVIEW,3", "F_VIEW,View,PVIEW,2")
        << kRights << 0 << QStringList{"JOHN reordered F"};
    QTest::newRow("a right removed, a permission changed")
        << kTree << QString(kRights).replace("JOHN,SALES,\n", "").replace("MARY,PVIEW,READ", "MARY,PVIEW,WRITE") << 1
        << QStringList{"JOHN removed R_SALES", "MARY permission-changed F_VIEW -> WRITE"};
    // The lower-case anna row must add nothing: only F_NEW is expected, not F_VIEW.
    QTest::newRow("a user added")
        << kTree << kRights + "ANNA,FNEW,WRITE\nanna,PVIEW,\n" << 0 << QStringList{"ANNA added F_NEW"};
    tree = kTree;
    // A right given twice leaves the entry in place, starting nothing: lost.
    QTest::newRow("an entry moved and renamed, a right given twice")
        << tree.replace("R_COST,Cost,COST,7", "F_COST,Costs,COST,7").replace("F_VIEW,View,", "F_VIEW,Look,")
        << kRights + "MARY,PVIEW,READ\n" << 1
        << QStringList{"JOHN moved F_COST -> File > Costs", "JOHN renamed F_VIEW -> Look",
                       "MARY starts-nothing F_VIEW", "MARY moved F_COST -> File > Costs",
                       "MARY renamed F_VIEW -> Look"};
}

void TestDiff::diffIsWhatTheSignInThenShows()
{
    QFETCH(QString, newTree);
    QFETCH(QString, newRights);
    QFETCH(int, exitCode);
    QFETCH(QStringList, changes);
    // The old tables must be in place before the program runs, as it compares the files with them.
    fixture->SetTables(kTree, kRights);
    writeNew(QStringLiteral("tree_id,tree_name,func_id,seq\n") + newTree,
             QStringLiteral("user_id,func_id,permission\n") + newRights);

    const AdminRun run = RunAdmin(QStringList{"diff", "--json"} + newFiles());
    QVERIFY2(run.exitCode == exitCode,
             qPrintable(QStringLiteral("exit %1, expected %2: %3").arg(run.exitCode).arg(exitCode).arg(
                 QString::fromUtf8(run.err))));
    const QJsonObject diff = json(run);
    // QCOMPARE reports only the first difference between two lists, so the whole list is printed
    // first.
    if (changesOf(diff) != changes)
        qWarning() << changesOf(diff);
    QCOMPARE(changesOf(diff), changes);

    // The same change, made, and every user signing in before and after.
    QStringList users = usersOf(kRights);
    // Users found only in the new rights are appended, so ANNA is signed in before the change as
    // well, when she has nothing.
    for (const QString& user : usersOf(newRights))
        if (!users.contains(user))
            users << user;
    // Must be read before SetTables replaces the tables below.
    const QMap<QString, SignedIn> before = signInAll(users);
    fixture->SetTables(newTree, newRights);
    const QMap<QString, SignedIn> after = signInAll(users);

    // Checked both ways: a user whose sign-in changed but is not reported fails, and so does one
    // reported without a visible difference.
    QStringList changed, reported;
    for (const QString& user : users)
        if (before[user] != after[user])
            changed << user;
    for (const QJsonValue& user : diff["users"].toArray())
        reported << user["user"].toString();
    QCOMPARE(reported, changed);

    // Counted again from the kinds to check the summary. With the emptied caption, JOHN loses two
    // entries and MARY one, so lost is 3; the removed separator is not counted, nor are moves and
    // renames.
    int gained = 0, lost = 0;
    for (const QJsonValue& user : diff["users"].toArray())
        for (const QJsonValue& value : user["changes"].toArray()) {
            const QJsonObject change = value.toObject();
            const QString kind = change["kind"].toString();
            const QString name = change["name"].toString();
            // Indexing a const QMap returns a copy and inserts nothing; the const reference keeps
            // that copy alive for the checks below.
            const SignedIn& was = before[user["user"].toString()];
            const SignedIn& now = after[user["user"].toString()];
            if (kind == u"added" || kind == u"moved")
                QVERIFY2(shows(now.tree, name) && !shows(was.tree, name), qPrintable(name + u' ' + now.tree));
            if (kind == u"removed")
                QVERIFY2(shows(was.tree, name) && !shows(now.tree, name), qPrintable(name + u' ' + now.tree));
            // A move must also take the entry away from its old place, so the old name has to be
            // gone.
            if (kind == u"moved")
                QVERIFY(shows(was.tree, change["oldName"].toString()) && !shows(now.tree, change["oldName"].toString()));
            if (kind == u"message-shown")
                QVERIFY(now.messages.contains(change["after"].toString()) &&
                        !was.messages.contains(change["after"].toString()));
            // The entry is still in the menu but has no permission line any more, though it had
            // one before.
            if (kind == u"starts-nothing")
                QVERIFY(shows(now.tree, name) && !now.permissions.filter(name + u'=').size() &&
                        was.permissions.filter(name + u'=').size());
            if (kind == u"permission-changed")
                QVERIFY(now.permissions.contains(name + u'=' + change["after"].toString()) &&
                        was.permissions.contains(name + u'=' + change["before"].toString()));
            gained += kind == u"added" || kind == u"starts-again";
            lost += kind == u"removed" || kind == u"starts-nothing";
        }
    QCOMPARE(diff["summary"]["lost"].toInt(), lost);
    QCOMPARE(diff["summary"]["gained"].toInt(), gained);
}

void TestDiff::badFilesStopWithTheirLine_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("rights");
    // Part of the expected error text, looked for anywhere in the error output.
    QTest::addColumn<QString>("said");

    const QString treeHeader = QStringLiteral("tree_id,tree_name,func_id,seq\n");
    const QString rightsHeader = QStringLiteral("user_id,func_id,permission\n");
    QTest::newRow("a field too many") << treeHeader + kTree + "X,x,X,8,9\n" << rightsHeader + kRights
                                      << "tree.txt line 9: 5 field(s)";
    QTest::newRow("seq not a number") << treeHeader + "F,File,,1\nF_NEW,New,FNEW,two\n" << rightsHeader + kRights
                                      << "tree.txt line 3: seq must be a whole number";
    // The open quote runs on over the next row; the line expected is 2, where it began.
    QTest::newRow("a quote never closed")
        << treeHeader + kTree << rightsHeader + "JOHN,FNEW,\"WRITE\nMARY,COST,\n" << "userfunc.txt line 2: a quoted field";
    QTest::newRow("no header") << kTree << rightsHeader + kRights << "tree.txt line 1: the first line must name";
    QTest::newRow("an empty line") << treeHeader + kTree << rightsHeader + "JOHN,FNEW,W\n\nMARY,COST,\n"
                                   << "userfunc.txt line 3: an empty line";
    // The literal is split after \xff because the e that follows would be read as another hex
    // digit.
    QTest::newRow("not UTF-8") << treeHeader + "F,File,,1\nF_NEW,N\xff" "ew,FNEW,2\n" << rightsHeader + kRights
                               << "tree.txt line 3: bytes that are not UTF-8";
}

void TestDiff::badFilesStopWithTheirLine()
{
    QFETCH(QString, tree);
    QFETCH(QString, rights);
    QFETCH(QString, said);
    fixture->SetTables(kTree, kRights);
    writeNew(tree, rights);
    // Converting the row's text to QString has already replaced the bad byte, so the file is
    // written again here as raw bytes. It closes at the end of this block, before the program
    // reads it.
    if (QTest::currentDataTag() == QByteArray("not UTF-8")) {
        QFile file(newFiles()[0]);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("tree_id,tree_name,func_id,seq\nF,File,,1\nF_NEW,N\xff" "ew,FNEW,2\n");
    }
    // Taken before the run, to show that a refused file leaves the tables as they were.
    const QString digest = fixture->Digest();
    const AdminRun run = RunAdmin(QStringList{"diff"} + newFiles());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(QString::fromUtf8(run.err).contains(said), run.err.constData());
    QVERIFY(run.out.isEmpty());
    QCOMPARE(fixture->Digest(), digest);
}

void TestDiff::sameTablesPrintNothingAndTextIsEscaped()
{
    // The caption carries a terminal control sequence. It hangs on PVIEW, which both users have,
    // so both see the entry.
    const QString tree = kTree + "F_ESC,Evil\x1b[2J,PVIEW,9\n";
    fixture->SetTables(tree, kRights);
    writeNew(QStringLiteral("tree_id,tree_name,func_id,seq\n") + tree,
             QStringLiteral("user_id,func_id,permission\n") + kRights);
    AdminRun run = RunAdmin(QStringList{"diff"} + newFiles());
    QCOMPARE(run.exitCode, 0);
    // Without a difference not even the summary line is printed.
    QCOMPARE(run.out, QByteArray());
    QCOMPARE(run.err, QByteArray());

    // Only the users asked about; table text escaped as in every command.
    writeNew(QStringLiteral("tree_id,tree_name,func_id,seq\n") + QString(tree).replace("Evil\x1b[2J", "Worse\x1b[2J"),
             QStringLiteral("user_id,func_id,permission\n") + kRights + "MARY,FNEW,\n");
    // The lower-case name must find JOHN. MARY would gain F_NEW and see the renamed caption too,
    // but is not asked about.
    run = RunAdmin(QStringList{"diff", "--user", "john"} + newFiles());
    QCOMPARE(run.exitCode, 0);
    const QString text = QString::fromUtf8(run.out);
    QVERIFY2(text.startsWith("JOHN\n") && !text.contains("MARY"), qPrintable(text));
    QVERIFY2(text.contains("\"Evil\\e[2J\" -> \"Worse\\e[2J\"") && !text.contains(u'\x1b'), qPrintable(text));
    // MARY's gain is left out of the totals as well: one user, nothing gained.
    QVERIFY2(text.contains("1 user(s) affected, 0 entries gained, 0 lost"), qPrintable(text));
}

void TestDiff::loaderStopsBeforeAnEntryIsLost()
{
    if (!TablesFixture::OnPostgres())
        QSKIP("the loader fills a server");
    fixture->SetTables(kTree, kRights);
    // Runs the load script on the two new files, with the options placed before them.
    auto load = [this](const QStringList& options) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Tells the script which admin program to use.
        env.insert("DYNFORM_ADMIN", AdminBinary());
        env.insert("PGCONNECT_TIMEOUT", "10");
        process.setProcessEnvironment(env);
        const QString host = qEnvironmentVariable("DYNFORM_PG_HOST", "127.0.0.1");
        process.start(QStringLiteral(DYNFORM_PG_SCRIPTS "/load.sh"),
                      QStringList{"--host", host, "--port", qEnvironmentVariable("DYNFORM_PG_PORT"), "--db", "menu1",
                                  "--user", "postgres"} + options + newFiles());
        if (!process.waitForFinished(120000))
            process.kill();
        // An abnormal end becomes -1, which matches none of the exit codes expected below.
        return AdminRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                        process.readAllStandardOutput(), process.readAllStandardError()};
    };
    const QString header = QStringLiteral("tree_id,tree_name,func_id,seq\n");
    const QString rightsHeader = QStringLiteral("user_id,func_id,permission\n");
    // The state that each refused load below must leave unchanged.
    const QString loaded = fixture->Digest();

    // JOHN would lose R_SALES: stopped with the summary, nothing loaded.
    writeNew(header + kTree, rightsHeader + QString(kRights).replace("JOHN,SALES,\n", ""));
    AdminRun run = load({});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("1 user(s) affected, 0 entries gained, 1 lost") && run.err.contains("--yes"),
             run.err.constData());
    QCOMPARE(fixture->Digest(), loaded);
    // A dry run ends with the same code as the refusal, but lists the changes on standard output.
    run = load({"--dry-run"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains("removed  Reports > Sales  [R_SALES]"), run.out.constData());
    QCOMPARE(fixture->Digest(), loaded);

    // A bad file: its own name and line, nothing loaded.
    writeNew(header + kTree + "X,x,X\n", rightsHeader + kRights);
    run = load({"--yes"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(newFiles()[0].toUtf8() + " line 9"), run.err.constData());
    QCOMPARE(fixture->Digest(), loaded);

    // Nobody loses anything: loaded without being asked; a loss, with --yes.
    writeNew(header + kTree, rightsHeader + kRights + "ANNA,FNEW,\n");
    // ANNA only gains an entry, so no --yes is needed.
    run = load({});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(run.err.contains("1 user(s) affected, 1 entry gained, 0 lost"));
    const QString withAnna = fixture->Digest();
    QVERIFY(withAnna != loaded);
    writeNew(header + kTree, rightsHeader + kRights);
    // Going back to the first rights takes ANNA's only entry away, a loss that needs --yes.
    run = load({"--yes"});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(fixture->Digest() != withAnna);
    // Signing in shows that the load took effect: without rights ANNA's menu is empty.
    const QMap<QString, SignedIn> anna = signInAll({"ANNA"});
    QCOMPARE(anna["ANNA"].tree, QString());
}

QTEST_MAIN(TestDiff)
#include "test_diff.moc"
