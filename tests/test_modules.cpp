// Screen modules: found by their metadata in trusted places only, refused
// with one line that says why, loaded when a screen of theirs is first
// opened, and given what the launch knows. The modules are real plugins,
// built beside this suite (tests/modules).
#include "DravonelVCL.h"
#include "adminrun.h"
#include "Menu_.h"
#include "ModuleScreen_.h"
#include "application.h"
#include "classregistry.h"
#include "fixture.h"
#include "login_.h"
#include "messageboxes.h"
#include "moduledirectory.h"
#include "pluginmetadata.h"
#include "screens.h"
#include "desktrail.h"
#include "signin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPluginLoader>
#include <QPushButton>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Copies real plugin files into a fresh folder, hands that folder to UseScreenModules and checks
// which screen classes can then be opened, what the screens were given and what the error output
// says. The tables are made once for the suite, while the application, the main form and the
// module folder are new for each test. A test first copies a module, then changes the copy if it
// must, then calls UseScreenModules, which reads the metadata, and last CreateFunctionForm, which
// loads the code. The list of modules is shared by the whole process, so cleanup sets it back to
// empty. The later tests compare the metadata reader with Qt's, give it damaged files and run the
// admin tool.
const QString kBuilt = QStringLiteral(DYNFORM_TEST_MODULES);
constexpr uid_t kOtherUser = 65534; // nobody

// What the program writes on its error output while it lives.
class ErrorOutput {
public:
    // Swaps the descriptor and not the stream, so output that goes straight to descriptor 2 is
    // caught too.
    ErrorOutput() : m_file(std::tmpfile())
    {
        // Text still buffered belongs to the old output and has to leave before the swap.
        std::fflush(stderr);
        // Keeps the old output open under another number; dup2 closes descriptor 2 before reusing
        // it, and the destructor needs something to put back.
        m_saved = ::dup(2);
        ::dup2(::fileno(m_file), 2);
    }
    ~ErrorOutput()
    {
        // Flushed before the old output returns, so late text ends in the temporary file and not
        // on the terminal.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::fclose(m_file);
    }
    // Gives what was written since construction and may be called repeatedly. Descriptor 2 and the
    // file share one position: rewinding moves the place of writing too, and reading to the end
    // brings it back, so later output is appended.
    QString Text()
    {
        std::fflush(stderr);
        std::rewind(m_file);
        QByteArray bytes;
        char buffer[4096];
        // Reads in pieces of up to 4096 bytes; a count of 0 means the end of the file or an error
        // and ends the loop.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;)
            bytes.append(buffer, qsizetype(n));
        return QString::fromLocal8Bit(bytes);
    }

private:
    std::FILE* m_file;
    int m_saved = -1;
};

// Tells whether the file's path is among the files mapped into this process, as Linux lists them,
// which is how loaded code shows. It is also false when the list cannot be opened, so the test
// that expects true after loading gives the false answers their worth.
bool mapped(const QString& file)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(QFile::encodeName(file));
}
} // namespace

// The tables every case reads, unless it sets its own for a while.
const char kTree[] = "F,檔案,,1\nF_MOD,模組,MODOK,2\nF_CATCH,捕捉,MODCATCH,3\n";
const char kRights[] = "ANNA,MODOK,WRITE\nANNA,MODCATCH,WRITE\n";

class TestModules : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void theBuiltInModulesAreTheListedScreens();
    void aModuleIsReadThenLoadedWhenOpened();
    void refusals_data();
    void refusals();
    void aClassIsGivenByOneModuleOnly_data();
    void aClassIsGivenByOneModuleOnly();
    void aModuleChangedAfterStartIsRefusedAtItsNextOpen_data();
    void aModuleChangedAfterStartIsRefusedAtItsNextOpen();
    void aScreenThatThrowsOpensNothing();
    void aScreenRecordsItsOwnEventsUnderTheSignIn();
    void aScreenThatOutlivesItsMainFormWorksUnderItNoMore();
    void okPressedAtOnceAfterStartFindsEveryScreen();
    void aModuleBuiltAgainstTheDevelopmentPackageCatchesDataErrors();
    void metadataIsReadAsQtReadsIt();
    void damagedFilesGiveNoMetadata_data();
    void damagedFilesGiveNoMetadata();
    void placesComeFromTheProgramOnly();
    void theAdministratorsSettingNamesOneFolder();
    void theToolListsAndChecksModules();

private:
    // Puts a built module into the test's folder, under another name if one is given, and returns
    // its path, or an empty string if copying failed.
    QString copy(const QString& module, const QString& as = {});
    std::unique_ptr<TablesFixture> tables;
    std::unique_ptr<TApplication> app;
    std::unique_ptr<QTemporaryDir> work;
    // The folder handed to UseScreenModules. It lies inside work and is not work itself, so a test
    // can keep files such as elsewhere.so next to it without their being looked at as modules.
    QString place;
};

void TestModules::initTestCase()
{
    tables = std::make_unique<TablesFixture>();
    tables->SetTables(kTree, kRights);
}

void TestModules::init()
{
    app = std::make_unique<TApplication>();
    Application->Initialize();
    Form2 = Application->CreateForm<TForm2>(); // the main form, as in the program
    work = std::make_unique<QTemporaryDir>();
    place = work->filePath(QStringLiteral("modules"));
    QVERIFY(QDir().mkpath(place));
    // The mode mkpath leaves depends on the umask, and a folder others may write in is refused, so
    // it is set outright.
    QCOMPARE(::chmod(QFile::encodeName(place).constData(), 0755), 0);
}

void TestModules::cleanup()
{
    // The application owns the opened screens, so it goes before the list of modules they came
    // from is replaced.
    app.reset();
    UseScreenModules({}); // the built-in screens only, as the suites expect
}

void TestModules::cleanupTestCase()
{
    tables.reset();
}

// QFile::copy does not overwrite, so copying twice to one name gives the empty string. The mode is
// then set to 0755 because the copy takes over the built file's mode, and a write bit for others
// there would get the module refused for a reason the test did not mean.
QString TestModules::copy(const QString& module, const QString& as)
{
    const QString target = QDir(place).filePath(as.isEmpty() ? module : as);
    if (!QFile::copy(QDir(kBuilt).filePath(module), target))
        return {};
    ::chmod(QFile::encodeName(target).constData(), 0755);
    return target;
}

// The modules linked in are those the list of built-in screens names, each
// giving the one class its unit's metadata names: the list the tool reads
// is what the program has.
void TestModules::theBuiltInModulesAreTheListedScreens()
{
    ModuleDirectory directory({});
    QStringList found;
    for (const ScreenModuleInfo& module : directory.Modules()) {
        QVERIFY2(module.file.isEmpty() && module.refusal.isEmpty(), qPrintable(module.name + module.refusal));
        found << module.name + u':' + module.classes.join(u',');
    }
    QStringList listed;
    for (const QString& className : ScreenClassNames())
        listed << className + QStringLiteral("Module:") + className;
    found.sort();
    listed.sort();
    QCOMPARE(found, listed);
}

void TestModules::aModuleIsReadThenLoadedWhenOpened()
{
    const QString file = copy(QStringLiteral("libgoodmodule.so"));
    QVERIFY(!file.isEmpty());
    ErrorOutput errors;
    UseScreenModules({place});
    QVERIFY(RegisteredClassNames().contains(QStringLiteral("TMODOK")));
    QVERIFY(RegisteredClassNames().contains(QStringLiteral("TFNEW"))); // the built-in ones stay
    const QList<ScreenModuleInfo> modules = ScreenModules().Modules();
    const auto found = std::find_if(modules.cbegin(), modules.cend(),
                                    [&](const ScreenModuleInfo& m) { return m.file == file; });
    QVERIFY(found != modules.cend());
    QCOMPARE(found->version, QStringLiteral("2.5"));
    QCOMPARE(found->classes, QStringList({"TMODOK", "TMODTHROWS"}));
    QVERIFY(!found->loaded);
    QVERIFY(!mapped(file)); // its metadata read, none of its code

    CurrentUser = QStringLiteral("ANNA");
    CurrentPermission = QStringLiteral("WRITE");
    MessageBoxRecorder boxes;
    QPointer<TForm> screen = CreateFunctionForm(QStringLiteral("tmodok"), QStringLiteral("模組"), "MODOK", 0);
    QVERIFY(screen);
    // Loaded from the program's own copy, never from the installed file.
    QVERIFY(std::find_if(ScreenModules().Modules().cbegin(), ScreenModules().Modules().cend(),
                         [&](const ScreenModuleInfo& m) { return m.file == file && m.loaded; }) !=
            ScreenModules().Modules().cend());
    QVERIFY(!mapped(file));
    QVERIFY(mapped(QStringLiteral("/dynform-module-")));
    QCOMPARE(screen->Caption(), QStringLiteral("模組"));
    QCOMPARE(screen->Hint(), QStringLiteral("MODOK"));
    QCOMPARE(screen->Owner(), Application);
    QCOMPARE(screen->findChild<QLabel*>("Who")->text(), QStringLiteral("ANNA|WRITE|MODOK|模組"));
    QCOMPARE(screen->findChild<QLabel*>("Rows")->text(), QStringLiteral("F_MOD:模組"));
    // Nobody signed in through a main form: there is no trail to record in.
    QCOMPARE(screen->findChild<QLabel*>("Recorded")->text(), QStringLiteral("not recorded"));
    // What the launch recorded stays the screen's: a later one changes nothing.
    CurrentPermission = QStringLiteral("READ");
    screen->Show();
    screen->Close();
    QTRY_VERIFY(screen.isNull()); // it frees itself
    QCOMPARE(boxes.boxes.size(), 0);
    QCOMPARE(errors.Text(), QString());
}

void TestModules::refusals_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<QString>("change"); // what is done to the place or the file
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("line");
    QTest::newRow("a file its group may write") << "libgoodmodule.so" << "chmod 0775" << "TMODOK"
                                                << "the file may be written by other users";
    QTest::newRow("a file anyone may write") << "libgoodmodule.so" << "chmod 0757" << "TMODOK"
                                             << "the file may be written by other users";
    QTest::newRow("a symbolic link") << "libgoodmodule.so" << "link" << "TMODOK" << "the file is a symbolic link";
    QTest::newRow("a hard link") << "libgoodmodule.so" << "hard link" << "TMODOK"
                                 << "the file has more than one name (a hard link)";
    QTest::newRow("a folder others may write in") << "libgoodmodule.so" << "chmod place 0777" << "TMODOK"
                                                  << "the folder may be written by other users";
    QTest::newRow("a folder its group may write in") << "libgoodmodule.so" << "chmod place 0775" << "TMODOK"
                                                     << "the folder may be written by other users";
    QTest::newRow("a symbolic link as the folder") << "libgoodmodule.so" << "link place" << "TMODOK"
                                                   << "the folder is a symbolic link";
    QTest::newRow("a symbolic link above the folder") << "libgoodmodule.so" << "link above" << "TMODOK"
                                                      << "linked, which is a symbolic link";
    QTest::newRow("a folder above others may write in") << "libgoodmodule.so" << "chmod above 0777" << "TMODOK"
                                                        << ", which other users may write in";
    QTest::newRow("another user's file") << "libgoodmodule.so" << "chown" << "TMODOK"
                                         << "the file belongs to another user";
    QTest::newRow("another user's folder") << "libgoodmodule.so" << "chown place" << "TMODOK"
                                           << "the folder belongs to another user";
    QTest::newRow("another user's folder above") << "libgoodmodule.so" << "chown above" << "TMODOK"
                                                 << ", which belongs to another user";
    QTest::newRow("built for another interface") << "liboldmodule.so" << "" << "TMODOLD"
                                                  << "is built for the interface org.dynform.ScreenModule/1";
    QTest::newRow("broken metadata") << "libbrokenmodule.so" << "" << "TMODBROKEN" << "names no screen class";
    QTest::newRow("no plugin at all") << "" << "text" << "TMODOK" << "is no Qt plugin";
}

void TestModules::refusals()
{
    QFETCH(QString, module);
    QFETCH(QString, change);
    QFETCH(QString, className);
    QFETCH(QString, line);
    if (change.startsWith(u"chown") && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    if (change == u"link above") { // the place reached through a link to the folder it is in
        const QString real = work->filePath(QStringLiteral("real"));
        QVERIFY(QDir().rename(work->path() + QStringLiteral("/modules"), real));
        QVERIFY(QFile::link(real, work->filePath(QStringLiteral("linked"))));
        place = work->filePath(QStringLiteral("linked/modules"));
        QVERIFY(QDir().mkpath(place));
        QCOMPARE(::chmod(QFile::encodeName(place).constData(), 0755), 0);
    }
    QString file = module.isEmpty() ? QString() : copy(module);
    const QByteArray placeName = QFile::encodeName(place);
    const QByteArray aboveName = QFile::encodeName(work->path());
    if (change.startsWith(u"chmod")) {
        const unsigned mode = change.section(u' ', -1).toUInt(nullptr, 8);
        const QByteArray target = change.contains(u"place") ? placeName
                                  : change.contains(u"above") ? aboveName
                                                              : QFile::encodeName(file);
        QCOMPARE(::chmod(target.constData(), mode), 0);
    }
    if (change.startsWith(u"chown")) {
        const QByteArray target = change == u"chown place" ? placeName
                                  : change == u"chown above" ? aboveName
                                                             : QFile::encodeName(file);
        QCOMPARE(::chown(target.constData(), kOtherUser, kOtherUser), 0);
    }
    if (change == u"link") {
        const QString elsewhere = work->filePath(QStringLiteral("elsewhere.so"));
        QVERIFY(QFile::rename(file, elsewhere));
        QVERIFY(QFile::link(elsewhere, file));
    }
    if (change == u"hard link") // its other name outside the place, where anyone it belongs to may change it
        QCOMPARE(::link(QFile::encodeName(file).constData(), QFile::encodeName(work->filePath("other.so")).constData()), 0);
    if (change == u"link place") {
        const QString real = work->filePath(QStringLiteral("real"));
        QVERIFY(QDir().rename(place, real));
        QVERIFY(QFile::link(real, place));
    }
    if (change == u"text") {
        QFile fake(QDir(place).filePath(QStringLiteral("notes.so")));
        QVERIFY(fake.open(QIODevice::WriteOnly));
        fake.write("not a library\n");
        fake.close();
        QCOMPARE(::chmod(QFile::encodeName(fake.fileName()).constData(), 0644), 0);
    }

    ErrorOutput errors;
    UseScreenModules({place});
    const QString told = errors.Text();
    QCOMPARE(told.count(line), 1);
    QCOMPARE(told.count(u'\n'), 1); // one line, for the one module refused
    QVERIFY(!told.contains(u'\x1b'));
    QVERIFY(!RegisteredClassNames().contains(className));
    MessageBoxRecorder boxes;
    QVERIFY(!CreateFunctionForm(className, QString(), QString(), 0));
    QCOMPARE(boxes.Texts(), QStringList{QStringLiteral("找不到此功能畫面")});
}

// A class is given by one module file alone, and never one of a built-in
// screen: which module gives a screen does not hang on how file names sort.
void TestModules::aClassIsGivenByOneModuleOnly_data()
{
    QTest::addColumn<QStringList>("files"); // module:as
    QTest::addColumn<QString>("className");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("a built-in screen's") << QStringList{"libclashmodule.so:libclash.so"} << "TMODCLASH"
                                         << QStringList{"libclash.so is refused: it names TFNEW, a screen built "
                                                        "into the program"};
    QTest::newRow("two modules'") << QStringList{"libgoodmodule.so:libzz.so", "libgoodmodule.so:libaa.so"} << "TMODOK"
                                  << QStringList{"libaa.so is refused: it names TMODOK, which %1/libzz.so names too",
                                                 "libzz.so is refused: it names TMODOK, which %1/libaa.so names too"};
}

void TestModules::aClassIsGivenByOneModuleOnly()
{
    QFETCH(QStringList, files);
    QFETCH(QString, className);
    QFETCH(QStringList, lines);
    for (const QString& file : files)
        QVERIFY(!copy(file.section(u':', 0, 0), file.section(u':', 1)).isEmpty());
    ErrorOutput errors;
    UseScreenModules({place});
    const QString told = errors.Text();
    QCOMPARE(told.count(u'\n'), lines.size());
    for (const QString& line : lines)
        QVERIFY2(told.contains(line.arg(place)), qPrintable(told));
    QVERIFY(!RegisteredClassNames().contains(className));
    QVERIFY(!ScreenModules().Provides(className));
    MessageBoxRecorder boxes;
    QVERIFY(!CreateFunctionForm(className, QString(), QString(), 0));
    QVERIFY(CreateFunctionForm(QStringLiteral("TFNEW"), QString(), QString(), 0)); // the built-in one stays
    QCOMPARE(boxes.Texts(), QStringList{QStringLiteral("找不到此功能畫面")});
}

// What an administrator does to a module file while the program runs is seen
// at the next open of its screens: they are not found until the program starts
// again, and the error output says why. A screen already open goes on working
// on the copy loaded, whatever was written into the file.
void TestModules::aModuleChangedAfterStartIsRefusedAtItsNextOpen_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("openFirst"); // loaded, and its screen open, before the change
    QTest::addColumn<QString>("why");
    const QString changed = QStringLiteral("the file has been changed or replaced since the program started");
    for (const bool openFirst : {true, false}) {
        const char* when = openFirst ? ", its screen open" : ", never opened";
        QTest::addRow("cp over it%s", when) << "cp" << openFirst << changed;
        QTest::addRow("rm%s", when) << "rm" << openFirst << "the file cannot be read (No such file or directory)";
        QTest::addRow("a link in its place%s", when) << "link" << openFirst << "the file is a symbolic link";
        QTest::addRow("chmod 0777%s", when) << "chmod" << openFirst << "the file may be written by other users";
        QTest::addRow("chmod 0777 of its folder%s", when) << "chmod place" << openFirst << ", which other users may write in";
    }
}

void TestModules::aModuleChangedAfterStartIsRefusedAtItsNextOpen()
{
    QFETCH(QString, change);
    QFETCH(bool, openFirst);
    QFETCH(QString, why);
    const QString file = copy(QStringLiteral("libgoodmodule.so"));
    QVERIFY(!file.isEmpty());
    UseScreenModules({place});
    MessageBoxRecorder boxes;
    QPointer<TForm> open;
    if (openFirst) {
        open = CreateFunctionForm(QStringLiteral("TMODOK"), QString(), QString(), 0);
        QVERIFY(open);
        open->Show();
    }
    const QByteArray name = QFile::encodeName(file);
    if (change == u"cp") { // in place, as cp does: the same inode, truncated and written again
        QFile other(QDir(kBuilt).filePath(QStringLiteral("libclashmodule.so")));
        QFile over(file);
        QVERIFY(other.open(QIODevice::ReadOnly) && over.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(over.write(other.readAll()) > 0);
    } else if (change == u"rm") {
        QCOMPARE(::unlink(name.constData()), 0);
    } else if (change == u"link") {
        const QString elsewhere = work->filePath(QStringLiteral("elsewhere.so"));
        QVERIFY(QFile::rename(file, elsewhere));
        QVERIFY(QFile::link(elsewhere, file));
    } else {
        QCOMPARE(::chmod(change == u"chmod" ? name.constData() : QFile::encodeName(place).constData(), 0777), 0);
    }
    if (open) { // used after the change, then closed
        QTest::mouseClick(open->findChild<QPushButton*>("Later"), Qt::LeftButton);
        QVERIFY2(open->findChild<QLabel*>("LaterSaid")->text().endsWith(QStringLiteral(" rows|not recorded")),
                 qPrintable(open->findChild<QLabel*>("LaterSaid")->text()));
        open->Close();
        QTRY_VERIFY(open.isNull());
    }
    ErrorOutput errors;
    for (int time = 0; time < 2; ++time) // and so until the program starts again
        QVERIFY(!CreateFunctionForm(QStringLiteral("TMODOK"), QString(), QString(), 0));
    QCOMPARE(boxes.Texts(), QStringList(2, QStringLiteral("找不到此功能畫面")));
    const QStringList told = errors.Text().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(told.size(), 2);
    for (const QString& line : told)
        QVERIFY2(line.contains(QStringLiteral("TMODOK")) && line.contains(file) && line.contains(why), qPrintable(line));
    QVERIFY(!ScreenModules().Provides(QStringLiteral("TMODOK")));
}

void TestModules::aScreenThatThrowsOpensNothing()
{
    QVERIFY(!copy(QStringLiteral("libgoodmodule.so")).isEmpty());
    UseScreenModules({place});
    // Made after UseScreenModules, so the single line counted below comes from opening the screen.
    ErrorOutput errors;
    MessageBoxRecorder boxes;
    // The exception must not leave CreateFunctionForm. The user sees the same message as for a
    // missing screen, while the class and the exception's text go to the error output.
    QVERIFY(!CreateFunctionForm(QStringLiteral("TMODTHROWS"), QString(), QString(), 0));
    QCOMPARE(boxes.Texts(), QStringList{QStringLiteral("找不到此功能畫面")});
    const QString told = errors.Text();
    QCOMPARE(told.count(u'\n'), 1);
    QVERIFY(told.contains(QStringLiteral("TMODTHROWS")));
    QVERIFY(told.contains(QStringLiteral("the screen's own failure")));
    QVERIFY(!told.contains(u'\x1b')); // shown inert
    // The module's other screen still opens.
    QVERIFY(CreateFunctionForm(QStringLiteral("TMODOK"), QString(), QString(), 0));
}

// A screen's own event goes to the trail of the sign-in that opened it, as
// the signed-in person, cut to what the trail keeps: the desk's file, or the
// server's table under the desk's session.
void TestModules::aScreenRecordsItsOwnEventsUnderTheSignIn()
{
    QVERIFY(!copy(QStringLiteral("libgoodmodule.so")).isEmpty());
    UseScreenModules({place});
    tables->SetPassword(QStringLiteral("ANNA"), QStringLiteral("Anna-pw-1"));
    if (TablesFixture::OnPostgres()) // the server's trail is the cluster's, whoever ran before
        QCOMPARE(TablesFixture::AskServer(QStringLiteral("truncate dynform_audit.events")), QString());
    // The application and main form made by init go first, as StartSignIn puts its own application
    // into app.
    app.reset();
    QVERIFY(StartSignIn(app));
    TypeCredentials(QStringLiteral("ANNA"), QStringLiteral("Anna-pw-1"));
    QString told;
    // The steps inside run while the sign-in's main form is open. A failing QCOMPARE there leaves
    // the lambda and not the test; told then stays empty and the check after it fails as well.
    QVERIFY(SignIn([&] {
        PressEntry(MainFormEntry(QStringLiteral("F_MOD")));
        const QList<TModuleScreen*> screens = OpenScreens<TModuleScreen>();
        QCOMPARE(screens.size(), 1);
        // Copied before Close, because the label goes away with its screen.
        told = screens.first()->findChild<QLabel*>("Recorded")->text();
        screens.first()->Close();
    }));
    QCOMPARE(told, QStringLiteral("recorded"));

    QStringList events;
    if (TablesFixture::OnPostgres()) {
        // The server's answer has one event on each line. Skipping empty parts makes an empty
        // answer an empty list and not a list with one empty text.
        events = TablesFixture::AskServer(QStringLiteral("select user_id || ' ' || function_id || ' ' || detail from "
                                                         "dynform_audit.events where kind = 'screen_event'"))
                     .split(u'\n', Qt::SkipEmptyParts);
    } else {
        for (const AuditEvent& event : DeskTrail::Read())
            if (event.kind == AuditKind::ScreenEvent)
                events << event.user + u' ' + event.functionId + u' ' + event.detail;
    }
    // The 15 characters of "opened by ANNA " and 300 of "x" make 315, cut here to the trail's own
    // limit so that the expectation follows the constant.
    const QString detail = (QStringLiteral("opened by ANNA ") + QString(300, u'x')).left(kMaxEventDetail);
    QCOMPARE(events, QStringList{QStringLiteral("ANNA MODOK ") + detail});
}

// The program reads the module folders once the sign-in form is up: 確定
// pressed before the first turn of the message loop still finds every
// screen, a module's and a built-in one, read before the sign-in began.
void TestModules::okPressedAtOnceAfterStartFindsEveryScreen()
{
    QVERIFY(!copy(QStringLiteral("libgoodmodule.so")).isEmpty());
    tables->SetTables(QStringLiteral("F,檔案,,1\nF_MOD,模組,MODOK,2\nF_NEW,新文件,FNEW,3\n"),
                      QStringLiteral("ANNA,MODOK,WRITE\nANNA,FNEW,WRITE\n"));
    const auto restore = qScopeGuard([this] { tables->SetTables(kTree, kRights); });
    tables->SetPassword(QStringLiteral("ANNA"), QStringLiteral("Anna-pw-1"));
    app.reset();
    app = std::make_unique<TApplication>();
    Application->Initialize();
    bool readBeforeSignIn = false;
    Application->Defer([&] {
        readBeforeSignIn = !Form1;
        UseScreenModules({place});
    });
    Form2 = Application->CreateForm<TForm2>();
    QStringList opened;
    bool signedIn = false;
    // Queued before Run's own first turn, so 確定 comes before it.
    QTimer::singleShot(0, Form2, [&] {
        QVERIFY(!RegisteredClassNames().contains(QStringLiteral("TMODOK"))); // not read yet
        TypeCredentials(QStringLiteral("ANNA"), QStringLiteral("Anna-pw-1"));
        signedIn = SignIn([&] {
            PressEntry(MainFormEntry(QStringLiteral("F_MOD")));
            for (TModuleScreen* screen : OpenScreens<TModuleScreen>()) {
                opened << screen->Caption();
                screen->Close();
            }
            PressEntry(MainFormEntry(QStringLiteral("F_NEW")));
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* screen = qobject_cast<TForm*>(widget);
                    screen && screen->isVisible() && screen->metaObject()->className() == QByteArray("TFNEW")) {
                    opened << screen->Caption();
                    screen->Close();
                }
        });
        Application->Terminate();
    });
    Application->Run();
    QVERIFY(signedIn);
    QVERIFY(readBeforeSignIn);
    QCOMPARE(opened, (QStringList{QStringLiteral("模組"), QStringLiteral("新文件")}));
}

// A screen stays open when its main form closes; what it does afterwards is
// done under that sign-in no more: it reads nothing and records nothing, and
// says why in words.
void TestModules::aScreenThatOutlivesItsMainFormWorksUnderItNoMore()
{
    QVERIFY(!copy(QStringLiteral("libgoodmodule.so")).isEmpty());
    UseScreenModules({place});
    tables->SetPassword(QStringLiteral("ANNA"), QStringLiteral("Anna-pw-1"));
    app.reset();
    QVERIFY(StartSignIn(app));
    TypeCredentials(QStringLiteral("ANNA"), QStringLiteral("Anna-pw-1"));
    QPointer<TModuleScreen> screen;
    QString whileOpen;
    QVERIFY(SignIn([&] {
        PressEntry(MainFormEntry(QStringLiteral("F_MOD")));
        const QList<TModuleScreen*> screens = OpenScreens<TModuleScreen>();
        QCOMPARE(screens.size(), 1);
        screen = screens.first();
        QTest::mouseClick(screen->findChild<QPushButton*>("Later"), Qt::LeftButton);
        whileOpen = screen->findChild<QLabel*>("LaterSaid")->text();
    }));
    QVERIFY2(QRegularExpression(QStringLiteral("^[1-9][0-9]* rows\\|recorded$")).match(whileOpen).hasMatch(),
             qPrintable(whileOpen));
    QTRY_VERIFY(Form1.isNull()); // the main form has gone
    QVERIFY(screen);
    QTest::mouseClick(screen->findChild<QPushButton*>("Later"), Qt::LeftButton);
    const QString after = screen->findChild<QLabel*>("LaterSaid")->text();
    QVERIFY2(after.startsWith(QStringLiteral("開啟此畫面的登入已結束")), qPrintable(after));
    QVERIFY2(after.endsWith(QStringLiteral("|not recorded")), qPrintable(after));
    screen->Close();
    QTRY_VERIFY(screen.isNull());
}

// A module built apart from this tree, against the development package as
// it installs and with the commands the chapter on modules gives: a
// statement the data source refuses reaches its screen as the program's own
// EDataError, caught by that type, with the source's SQLSTATE. cmake
// --install puts it where the staged program reads modules.
void TestModules::aModuleBuiltAgainstTheDevelopmentPackageCatchesDataErrors()
{
    const QString stage = work->filePath(QStringLiteral("stage"));
    const QString build = work->filePath(QStringLiteral("catching"));
    const QList<QStringList> steps{
        {"--install", DYNFORM_BUILD_DIR, "--component", "dev", "--prefix", stage},
        {"-S", DYNFORM_PACKAGED_MODULE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_PREFIX_PATH=" + stage},
        {"--build", build},
        // Into the staged program's module folder, whatever the prefix asked for.
        {"--install", build, "--prefix", work->filePath(QStringLiteral("elsewhere"))},
    };
    for (const QStringList& arguments : steps) {
        QProcess cmake;
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(DYNFORM_CMAKE), arguments);
        QVERIFY(cmake.waitForFinished(300000));
        const QByteArray said = cmake.readAll();
        QVERIFY2(cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0,
                 qPrintable(arguments.join(u' ') + u'\n' + QString::fromLocal8Bit(said)));
    }
    const QString installed = stage + QStringLiteral("/" DYNFORM_MODULE_DIR "/libcatching.so");
    QVERIFY2(QFileInfo::exists(installed), qPrintable(installed));
    QVERIFY(!QFileInfo::exists(work->filePath(QStringLiteral("elsewhere"))));
    const QString file = QDir(place).filePath(QStringLiteral("libcatching.so"));
    QVERIFY(QFile::copy(installed, file));
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0755), 0);
    UseScreenModules({place});
    QVERIFY(RegisteredClassNames().contains(QStringLiteral("TMODCATCH")));

    tables->SetPassword(QStringLiteral("ANNA"), QStringLiteral("Anna-pw-1"));
    app.reset();
    QVERIFY(StartSignIn(app));
    TypeCredentials(QStringLiteral("ANNA"), QStringLiteral("Anna-pw-1"));
    QString caught;
    QVERIFY(SignIn([&] {
        PressEntry(MainFormEntry(QStringLiteral("F_CATCH")));
        const QList<TModuleScreen*> screens = OpenScreens<TModuleScreen>();
        QCOMPARE(screens.size(), 1);
        caught = screens.first()->findChild<QLabel*>("Caught")->text();
        screens.first()->Close();
    }));
    const QString state = TablesFixture::OnPostgres() ? QStringLiteral("42P01") : QStringLiteral("HY000");
    QCOMPARE(caught, QStringLiteral("EDataError ") + state + QStringLiteral(" refused"));
}

// The program's own reader of a plugin's metadata gives what Qt's loader
// gives, for a module, one built for another interface and one with
// broken metadata alike.
void TestModules::metadataIsReadAsQtReadsIt()
{
    for (const QString module : {QStringLiteral("libgoodmodule.so"), QStringLiteral("liboldmodule.so"),
                                 QStringLiteral("libbrokenmodule.so")}) {
        const QString file = QDir(kBuilt).filePath(module);
        const QJsonObject qt = QPluginLoader(file).metaData();
        QString why;
        // Broken metadata is still readable metadata: the reader reports no error for that module,
        // and it is refused elsewhere, for naming no screen class.
        const QJsonObject own = PluginMetadata::Read(file, &why);
        QVERIFY2(why.isEmpty(), qPrintable(module + ": " + why));
        // Just these three keys are compared; what else Qt's loader may add is left open.
        for (const char* key : {"IID", "className", "MetaData"})
            QCOMPARE(own.value(QLatin1String(key)), qt.value(QLatin1String(key)));
        QVERIFY(!mapped(file)); // read, never loaded
    }
}

void TestModules::damagedFilesGiveNoMetadata_data()
{
    QFile built(QDir(kBuilt).filePath(QStringLiteral("libgoodmodule.so")));
    QVERIFY(built.open(QIODevice::ReadOnly));
    const QByteArray good = built.readAll();
    // This is the owner name of the ELF note that holds a Qt plugin's metadata. The offsets below
    // count from it, so it has to be found before bytes are changed.
    const qsizetype note = good.indexOf("qt-project!");
    QVERIFY(note > 0);
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("#!/bin/sh\nrm -rf ~\n");
    // 64 bytes are exactly the header of a 64-bit ELF file, so the tables it points to are
    // missing.
    QTest::newRow("header only") << good.left(64);
    // The name and its closing zero take 12 bytes, so the cut leaves the note recognisable with 8
    // bytes of its descriptor.
    QTest::newRow("cut inside the note") << good.left(note + 20);
    QByteArray hugeNote = good;
    // An ELF note starts with three 4-byte numbers, the sizes of name and descriptor and the type,
    // so the descriptor's size lies 8 bytes before the name. In little-endian order these bytes
    // are 0x7fffffff, about 2 GB.
    hugeNote.replace(note - 8, 4, QByteArray("\xff\xff\xff\x7f", 4)); // its descriptor's size
    QTest::newRow("a note larger than the file") << hugeNote;
    QByteArray badCbor = good;
    badCbor.replace(note + 16, 8, QByteArray(8, '\xff'));
    QTest::newRow("CBOR that is none") << badCbor;
    QByteArray phdrs = good;
    // In a 64-bit ELF header the offset of the program headers is the 8 bytes at 32. The value is
    // 16 below 2^63, so adding even one header's size to it overflows a signed 64-bit number; a
    // range check has to avoid that sum.
    phdrs.replace(32, 8, QByteArray("\xf0\xff\xff\xff\xff\xff\xff\x7f", 8)); // e_phoff
    QTest::newRow("program headers past the end") << phdrs;
}

void TestModules::damagedFilesGiveNoMetadata()
{
    QFETCH(QByteArray, file);
    QString why;
    // Damage has to end in an empty object and a reason, not in a read outside the bytes given.
    QVERIFY(PluginMetadata::Parse(file, &why).isEmpty());
    QVERIFY(!why.isEmpty());
    // And from a file, as the program reads one.
    const QString path = work->filePath(QStringLiteral("damaged.so"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();
    QVERIFY(PluginMetadata::Read(path).isEmpty());
}

void TestModules::placesComeFromTheProgramOnly()
{
    QVERIFY(!copy(QStringLiteral("libgoodmodule.so")).isEmpty());
    // Neither an environment variable nor the current folder adds a place.
    qputenv("QT_PLUGIN_PATH", QFile::encodeName(place));
    qputenv("DYNFORM_MODULES", QFile::encodeName(place));
    const QString here = QDir::currentPath();
    QVERIFY(QDir::setCurrent(place));
    const QStringList places = ModuleDirectory::TrustedPlaces();
    // The folder and both variables are put back before the checks, since a failing check returns
    // at once and would leave them changed for later tests.
    QDir::setCurrent(here);
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("DYNFORM_MODULES");
    QVERIFY(!places.contains(place));
    QCOMPARE(places.first(), ModuleDirectory::ProgramPlace());
    for (const QString& trusted : places)
        QVERIFY2(QDir::isAbsolutePath(trusted), qPrintable(trusted));
    QVERIFY(ModuleDirectory::ProgramPlace().startsWith(QDir::cleanPath(QCoreApplication::applicationDirPath() + "/..")));
    UseScreenModules(places);
    // The module does lie in place, so its class would be registered if either variable or the
    // current folder had added that place.
    QVERIFY(!RegisteredClassNames().contains(QStringLiteral("TMODOK")));
}

// The administrator's setting names one folder: a folder that is not there
// and a second directory= line are said in words, and neither is read.
void TestModules::theAdministratorsSettingNamesOneFolder()
{
    const QString setting = work->filePath(QStringLiteral("modules.conf"));
    const QString missing = work->filePath(QStringLiteral("gone"));
    const auto places = [&](const QByteArray& text, QString* told) {
        QFile file(setting);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
        file.close();
        ::chmod(QFile::encodeName(setting).constData(), 0644);
        ErrorOutput errors;
        const QStringList found = ModuleDirectory::TrustedPlaces(setting);
        *told = errors.Text();
        return found;
    };
    QString told;
    QCOMPARE(places("# the organisation's\ndirectory=" + QFile::encodeName(place) + '\n', &told),
             QStringList({ModuleDirectory::ProgramPlace(), place}));
    QCOMPARE(told, QString());
    QCOMPARE(places("directory=" + QFile::encodeName(missing) + '\n', &told), QStringList{ModuleDirectory::ProgramPlace()});
    QCOMPARE(told, QStringLiteral("dynform: %1, line 1: the folder %2 does not exist, so no module is read from it\n")
                       .arg(setting, missing));
    QCOMPARE(places("directory=" + QFile::encodeName(place) + "\ndirectory=" + QFile::encodeName(work->path()) + '\n', &told),
             QStringList({ModuleDirectory::ProgramPlace(), place}));
    QCOMPARE(told, QStringLiteral("dynform: %1, line 2: only one folder is read, the one line 1 names; this line is not "
                                  "read\n").arg(setting));
}

// dynform-admin finds what the program finds, in the program's own module
// folder (this suite's binary lies beside the tool's), and loads nothing.
void TestModules::theToolListsAndChecksModules()
{
    const QString programPlace = ModuleDirectory::ProgramPlace();
    QVERIFY2(!QFileInfo::exists(programPlace), qPrintable(programPlace + " is in use"));
    const auto removePlace = qScopeGuard([&] { QDir(programPlace).removeRecursively(); });
    QVERIFY(QDir().mkpath(programPlace));
    QCOMPARE(::chmod(QFile::encodeName(programPlace).constData(), 0755), 0);
    for (const QString module :
         {QStringLiteral("libgoodmodule.so"), QStringLiteral("liboldmodule.so"), QStringLiteral("libclashmodule.so")})
        QVERIFY(QFile::copy(QDir(kBuilt).filePath(module), QDir(programPlace).filePath(module)));
    tables->SetTables("F,檔案,,1\nF_MOD,模組,MODOK,2\nF_OLD,舊,MODOLD,3\n", "ANNA,MODOK,WRITE\nANNA,MODOLD,\n");

    const AdminRun listed = RunAdmin({"modules", "--json"});
    QCOMPARE(listed.exitCode, 0);
    const QJsonObject json = QJsonDocument::fromJson(listed.out).object();
    QCOMPARE(json.value("builtIn").toArray().size(), 2);
    QHash<QString, QJsonObject> byFile;
    for (const QJsonValue& module : json.value("modules").toArray())
        byFile.insert(QFileInfo(module.toObject().value("file").toString()).fileName(), module.toObject());
    QCOMPARE(byFile.value("libgoodmodule.so").value("state").toString(), QStringLiteral("usable"));
    QCOMPARE(byFile.value("libgoodmodule.so").value("classes").toArray().first().toString(), QStringLiteral("TMODOK"));
    QCOMPARE(byFile.value("liboldmodule.so").value("state").toString(), QStringLiteral("refused"));
    QVERIFY(byFile.value("liboldmodule.so").value("refusal").toString().contains("org.dynform.ScreenModule/1"));
    // Refused with the program's own words, though the tool has no built-in screen linked in.
    const QString clash = QStringLiteral("it names TFNEW, a screen built into the program");
    QCOMPARE(byFile.value("libclashmodule.so").value("refusal").toString(), clash);
    {
        ErrorOutput errors;
        UseScreenModules({programPlace});
        QVERIFY2(errors.Text().contains(QStringLiteral("libclashmodule.so is refused: ") + clash), qPrintable(errors.Text()));
    }

    const AdminRun checked = RunAdmin({"check"});
    QCOMPARE(checked.exitCode, 1);
    QVERIFY2(checked.out.contains("refused-module"), checked.out.constData());
    QVERIFY2(checked.out.contains("unregistered-screen") && checked.out.contains("MODOLD"), checked.out.constData());
    QVERIFY2(checked.out.contains("libclashmodule.so") && checked.out.contains(clash.toUtf8()), checked.out.constData());
    QVERIFY2(!checked.out.contains("MODOK,"), checked.out.constData()); // the usable module's screen is there
}

QTEST_MAIN(TestModules)
#include "test_modules.moc"
