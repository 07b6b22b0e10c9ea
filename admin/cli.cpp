/*
 * Runs one administration command: RunAdmin finds it by name in the table that commands() holds,
 * parses the options it declares and returns what its run function returns. Commands that need the
 * tables read them inside fromDataSource, which gives them a MenuSession and words every failure
 * alike. Wrong usage is answered with fail(), deeper failures are thrown as Exception and end in
 * RunAdmin, which turns them into the same message and status. Reports go to standard output and
 * errors and side notes to standard error, so that a script can parse the one without the other.
 */
#include "cli.h"

#include "accessreport.h"
#include "audittrail.h"
#include "checker.h"
#include "credentials.h"
#include "exceptions.h"
#include "functiontables.h"
#include "generatedpassword.h"
#include "heap.h"
#include "menudiff.h"
#include "menureport.h"
#include "menurules.h"
#include "menusession.h"
#include "moduledirectory.h"
#include "passwordinput.h"
#include "passwordquality.h"
#include "screenlist.h"
#include "screens.h"
#include "tablefiles.h"
#include "tables.h"
#include "terminal.h"
#include "whoreport.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QScopeGuard>
#include <QSet>
#include <QStringEncoder>
#include <QTextStream>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <unistd.h>

namespace {

constexpr int kSuccess = 0;
// Returned by runCheck when it lists a problem and by runDiff when an entry is lost. Keeping it
// apart from kFailure lets a script tell a bad finding from a command that could not do its work.
constexpr int kProblemsFound = 1;
constexpr int kFailure = 2;

// One stream, and so one buffer, for the whole process. Code that writes to standard output past
// it, as printPiece and writeSecret do, needs it flushed beforehand, or the text comes out in the
// wrong order.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

// Makes the whole message printable, so callers may put names from the command line or the tables
// into it as they are. It returns the status, so a command can leave with return fail(...).
int fail(const QString& message)
{
    err() << "dynform-admin: " << Printable(message) << Qt::endl;
    return kFailure;
}

// A piece of a long text, written as soon as it is made: converted to UTF-8
// into one buffer kept for every piece, and written at once (a menu of a
// hundred thousand entries is megabytes, which a stream would convert and
// write a little at a time). A piece ends at a line's end, so no character
// is split between two.
void printPiece(QStringView piece)
{
    static QStringEncoder toUtf8(QStringConverter::Utf8);
    static QByteArray bytes;
    // requiredSpace is an upper bound, not the length of the result. appendToBuffer returns the
    // true end, and only the bytes up to there are written.
    bytes.resize(toUtf8.requiredSpace(piece.size()));
    const char* end = toUtf8.appendToBuffer(bytes.data(), piece);
    std::fwrite(bytes.constData(), 1, size_t(end - bytes.constData()), stdout);
}

void printJson(const QJsonObject& object)
{
    out() << QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// The data source the tables are read through: the one --dsn names, else
// menu1. A server signs in at menu1 only people, each reading their own
// rights, so there an administrator reads the tables through their own.
QString tablesSourceName(const QCommandLineParser& parser)
{
    // Trimmed as in adminConnection, so a message names the very data source that was opened.
    return parser.isSet(QStringLiteral("dsn")) ? parser.value(QStringLiteral("dsn")).trimmed()
                                               : QStringLiteral("menu1");
}

QString fromDataSourceFailure(const QCommandLineParser& parser, const QString& message)
{
    // Both texts go into one arg call, which fills the markers in a single pass: a %1 or %2 inside
    // the server's message stays as it is.
    return QStringLiteral("cannot read the tables through the data source %1: %2")
        .arg(tablesSourceName(parser), message);
}

// Reads through the data source; a failure says where it came from. One
// command is one attempt (a data source that did not answer is not waited
// for twice) and one reading of one version of the tables, on one
// connection.
QString adminConnection(const QCommandLineParser& parser);

template <class Read>
auto fromDataSource(const QCommandLineParser& parser, Read read)
{
    // Outside the try on purpose of wording: a bad --dsn is an error of usage and is told without
    // the words about reading the tables. The command must declare an option named dsn, since the
    // parser is asked for it here and in the catch.
    const QString admin = adminConnection(parser);
    MenuSession menus(TDataSession::Default(), admin.isEmpty() ? DataSourceConnection() : admin);
    // The command ends with its reading.
    menus.LeaveReadingsToProcessEnd(
        [](TreeNameCache&& names) { Heap::KeepUntilExit(std::make_unique<TreeNameCache>(std::move(names))); });
    // As read may run twice, the functions passed in must assign to the variables they capture, as
    // runUsers and runAccess do, and not add to them; otherwise a second attempt would count
    // things double.
    try {
        // A connection lost on the way (a server restarted) reads it all
        // again once before the command reports anything.
        return menus.Retrying([&] { return read(menus); });
    } catch (const EDataError& e) {
        // Nobody the server knows: on a server, menu1 with no one signed in.
        if (e.What() == EDataError::Kind::LoginRefused && !parser.isSet(QStringLiteral("dsn")))
            throw Exception(fromDataSourceFailure(parser, e.Message()) +
                            QStringLiteral(" (a database server lets only people sign in there, each to their own "
                                           "rights: name an administrator's data source with --dsn NAME)"));
        throw Exception(fromDataSourceFailure(parser, e.Message()));
    } catch (const Exception& e) {
        // Also reached by an Exception from work done within the reading, such as the one
        // runAsAuditor throws when runAccess asks for the trail without the grants.
        throw Exception(fromDataSourceFailure(parser, e.Message()));
    }
}

const QCommandLineOption kJson(QStringLiteral("json"), QStringLiteral("Print JSON, for scripts."));

const QCommandLineOption kDsn(QStringLiteral("dsn"),
                              QStringLiteral("An administrator's own ODBC data source for a database server (its role "
                                             "must hold dynform_passwords): the tables and the people are read "
                                             "through it. Needed when menu1 is such a server; never the desks' menu1 "
                                             "itself."),
                              QStringLiteral("NAME"));

// An administrator's connection when --dsn names one, or none.
QString adminConnection(const QCommandLineParser& parser)
{
    if (!parser.isSet(kDsn))
        return {};
    const QString dsn = parser.value(kDsn).trimmed();
    // In an ODBC connection string a semicolon ends one attribute and begins the next, so a name
    // holding one would be read as a name and further settings. A --dsn that is blank is refused
    // too, and does not fall back to menu1.
    if (dsn.isEmpty() || dsn.contains(u';'))
        throw Exception(QStringLiteral("--dsn needs the name of an ODBC data source"));
    return ConnectionStringFor(dsn);
}

// Every user with a password; nothing when the store does not tell: a server
// tells only an administrator's role, so without --dsn there it is unknown.
// Asked within the command's reading, so that the data source's engine is
// asked on the connection the tables are read on.
std::optional<QStringList> usersWithPassword(const QString& admin)
{
    // No value and an empty list differ: the first means that nobody can say, the second that no
    // user has a password. Reports must keep the two apart.
    if (Credentials::NeedsAdministrator(admin))
        return std::nullopt;
    return Credentials::Users(admin);
}

// Called after the report is printed, by runUsers and runWho; being on standard error it leaves
// JSON output whole.
void tellPasswordsUnknown()
{
    err() << "dynform-admin: the server tells who has a password only through an administrator's data source "
             "(--dsn NAME)" << Qt::endl;
}

// Secret bytes straight to standard output, past every stream's buffer.
void writeSecret(const QByteArray& secret)
{
    // Text still waiting in the stream, such as the words that introduce the password, would
    // otherwise appear after it.
    out().flush();
    // write may take only part of the bytes, so the loop goes on from where it stopped: with 5 of
    // 12 written, the next call offers the 7 that remain.
    for (qsizetype written = 0; written < secret.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, secret.constData() + written, size_t(secret.size() - written));
        // A signal came before anything was written; the same bytes are offered again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure as well, or the loop could go round for ever without progress.
        if (n <= 0)
            throw Exception(QStringLiteral("the password could not be printed"));
        written += n;
    }
}

// A fresh initial password, set and then printed once: the one time the
// tool shows a password, for one that is good for a single sign-in.
// unlessOwn: nothing is done (or printed) once user has a password of their
// own, i.e. one that is not initial.
int generateInitial(const QString& user, const QString& admin, bool unlessOwn)
{
    const QMap<QString, SignInHolds::Standing> standings = Credentials::Standings(admin);
    const auto found = standings.constFind(user);
    // Noted before SetPassword, since it describes the password being replaced. No entry means
    // that the user had none.
    const bool replacesInitial = found != standings.constEnd() && found->initial;
    // With --unless-own, a user without a password and one with an initial password both go on and
    // get a fresh one; only a password of their own stops here. That is a success with nothing on
    // standard output, so a script can run it again over the same users.
    if (unlessOwn && found != standings.constEnd() && !found->initial)
        return kSuccess;
    // Without an administrator's connection the smallest length is what the store reports; with
    // one it is the fixed kMinLength.
    Secret password = GeneratePassword(user, admin.isEmpty() ? Credentials::MinPasswordLength()
                                                             : PasswordQuality::kMinLength);
    // SetPassword wipes what it is given; the copy to print is a deep one.
    Secret shown;
    shown.Bytes() = QByteArray(password.Bytes().constData(), password.Bytes().size());
    // Set before anything is printed: if the store refuses and this throws, no password that does
    // not work has been shown.
    Credentials::SetPassword(user, password.Bytes(), admin, Credentials::PasswordKind::Initial);
    if (replacesInitial)
        out() << user << " has not signed in yet (the initial password given before is unused, or unused too "
                         "long): it is replaced by a fresh one.\n";
    out() << "Initial password of " << user << ": ";
    writeSecret(shown.Bytes());
    // The line starts with a line break because writeSecret adds none after the password.
    out() << "\nIt signs in once: at that sign-in the program asks " << user << " for a new password.\n";
    out().flush();
    return kSuccess;
}

// Every check comes before ReadNewPassword, so nobody types a password only to be told of a wrong
// option. The name goes through SignInName first, since it is stored and looked up in the form the
// sign-in uses.
int runPasswd(const QCommandLineParser& parser, const QStringList& args)
{
    if (args.size() != 1)
        return fail(QStringLiteral("passwd takes exactly one USER; the password itself is read from the terminal "
                                   "or standard input, never from the command line"));
    const QString user = SignInName(args.first());
    if (user.isEmpty())
        return fail(QStringLiteral("the user name is empty"));
    // Refused before the password is asked for, not after it was typed twice.
    Credentials::CheckUserName(user);
    const QString admin = adminConnection(parser);
    Credentials::CheckAdministration(admin);
    if (parser.isSet(QStringLiteral("remove")) && parser.isSet(QStringLiteral("permanent")))
        return fail(QStringLiteral("--remove and --permanent do not go together"));
    if (parser.isSet(QStringLiteral("remove")) && parser.isSet(QStringLiteral("generate")))
        return fail(QStringLiteral("--remove and --generate do not go together"));
    // Removing ends the command here, before the rules of the options that only setting a password
    // needs.
    if (parser.isSet(QStringLiteral("remove"))) {
        if (!Credentials::RemovePassword(user, admin))
            return fail(QStringLiteral("%1 has no password to remove").arg(user));
        err() << "dynform-admin: the password of " << user << " was removed" << Qt::endl;
        return kSuccess;
    }
    const bool permanent = parser.isSet(QStringLiteral("permanent"));
    const bool generate = parser.isSet(QStringLiteral("generate"));
    const bool unlessOwn = parser.isSet(QStringLiteral("unless-own"));
    if (generate && permanent)
        return fail(QStringLiteral("--generate makes an initial password: it does not go with --permanent"));
    if (unlessOwn && !generate)
        return fail(QStringLiteral("--unless-own goes only with --generate"));
    if (generate)
        return generateInitial(user, admin, unlessOwn);
    // Reached only without --generate. The password is initial unless --permanent was given.
    Secret password = ReadNewPassword(user);
    Credentials::SetPassword(user, password.Bytes(), admin,
                             permanent ? Credentials::PasswordKind::Permanent : Credentials::PasswordKind::Initial);
    err() << "dynform-admin: the password of " << user << " was set"
          << (permanent ? "" : " (initial: to be changed at its first use)") << Qt::endl;
    return kSuccess;
}

int runUnlock(const QCommandLineParser& parser, const QStringList& args)
{
    if (args.size() != 1)
        return fail(QStringLiteral("unlock takes exactly one USER"));
    const QString user = SignInName(args.first());
    if (user.isEmpty())
        return fail(QStringLiteral("the user name is empty"));
    const QString admin = adminConnection(parser);
    Credentials::CheckAdministration(admin);
    // Unlike in runPasswd, the name is not put through CheckUserName: a name that nobody has can
    // be held as well, and it must be possible to clear it.
    if (!Credentials::Unlock(user, admin))
        return fail(QStringLiteral("%1 is not held and has no failures to clear").arg(Printable(user)));
    err() << "dynform-admin: " << Printable(user) << " may sign in again" << Qt::endl;
    return kSuccess;
}

int runUsers(const QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        return fail(QStringLiteral("users takes no arguments"));
    const QString admin = adminConnection(parser);
    // Which store holds the passwords is asked inside the command's own reading.
    std::optional<QMap<QString, SignInHolds::Standing>> known;
    const Tables tables = fromDataSource(parser, [&](MenuSession& menus) {
        if (!Credentials::NeedsAdministrator(admin))
            known = Credentials::Standings(admin);
        return ReadTables(menus);
    });
    const bool passwordsKnown = known.has_value();
    const QMap<QString, SignInHolds::Standing> withPassword = known.value_or(QMap<QString, SignInHolds::Standing>());
    QMap<QString, QSet<QString>> functions; // user_id -> its distinct functions
    // The set drops repeated rows: F1, F1 and F2 for one user count as 2 functions. The map also
    // gives the list its order by user.
    for (const RightsRow& row : tables.rights)
        functions[row.userId].insert(row.funcId);
    struct Line {
        QString user;
        qsizetype functions;
        std::optional<SignInHolds::Standing> password;
    };
    QList<Line> lines;
    QSet<QString> listed;
    auto standingOf = [&](const QString& user) {
        const auto found = withPassword.constFind(user);
        return found == withPassword.constEnd() ? std::nullopt : std::optional(*found);
    };
    for (auto it = functions.cbegin(); it != functions.cend(); ++it) {
        lines << Line{it.key(), it.value().size(), standingOf(it.key())};
        listed.insert(SignInName(it.key()));
    }
    // Names with a password that the rights table does not list follow after those it does, with 0
    // functions.
    for (auto it = withPassword.cbegin(); it != withPassword.cend(); ++it)
        if (!listed.contains(it.key()))
            lines << Line{it.key(), 0, *it};

    // In UTC, unlike the times of the audit command, which are local. An invalid time gives empty
    // text, which the callers replace by null or a dash.
    auto time = [](const QDateTime& t) { return t.isValid() ? t.toUTC().toString(Qt::ISODate) : QString(); };
    if (parser.isSet(kJson)) {
        QJsonArray users;
        for (const Line& line : lines) {
            // password has three values: true, false, and null when the store does not tell. The
            // keys about the sign-in's standing are there only for a user known to have a
            // password, so a script must expect them to be missing.
            QJsonObject user{{"user", line.user},
                             {"functions", line.functions},
                             {"password", passwordsKnown ? QJsonValue(line.password.has_value()) : QJsonValue()}};
            if (line.password) {
                const SignInHolds::Standing& p = *line.password;
                user.insert("failures", p.failures);
                user.insert("held_until", p.heldUntil.isValid() ? QJsonValue(time(p.heldUntil)) : QJsonValue());
                user.insert("disabled", p.disabled);
                user.insert("initial", p.initial);
                user.insert("set_at", p.setAt.isValid() ? QJsonValue(time(p.setAt)) : QJsonValue());
            }
            users.append(user);
        }
        printJson({{"users", users}});
        return kSuccess;
    }
    // Negative widths align to the left, positive ones to the right. The rows below use the same
    // widths, so a change here must be made there too.
    out() << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
                 .arg("USER", -20)
                 .arg("FUNCTIONS", 9)
                 .arg("PASSWORD", -8)
                 .arg("FAILURES", 8)
                 .arg("HELD-UNTIL", -20)
                 .arg("DISABLED", -8)
                 .arg("INITIAL", -7)
                 .arg("SET");
    for (const Line& line : lines) {
        const QString dash = QStringLiteral("-");
        // The default standing only gives p a value; each use of it below asks has first and
        // prints a dash when there is none.
        const SignInHolds::Standing p = line.password.value_or(SignInHolds::Standing{});
        const bool has = line.password.has_value();
        out() << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
                     .arg(Printable(line.user), -20)
                     .arg(line.functions, 9)
                     .arg(!passwordsKnown ? QStringLiteral("?") : has ? QStringLiteral("yes") : QStringLiteral("no"), -8)
                     .arg(has ? QString::number(p.failures) : dash, 8)
                     .arg(has && p.heldUntil.isValid() ? time(p.heldUntil) : dash, -20)
                     .arg(has ? (p.disabled ? QStringLiteral("yes") : QStringLiteral("no")) : dash, -8)
                     .arg(has ? (p.initial ? QStringLiteral("yes") : QStringLiteral("no")) : dash, -7)
                     .arg(has && p.setAt.isValid() ? time(p.setAt) : dash);
    }
    if (!passwordsKnown)
        tellPasswordsUnknown();
    return kSuccess;
}

int runMenu(const QCommandLineParser& parser, const QStringList& args)
{
    if (args.size() != 1)
        return fail(QStringLiteral("menu takes exactly one USER"));
    // KeepUntilExit owns the menu and returns a reference, which stays valid for the drawing and
    // for the failure read from outcome at the end.
    const UserMenu& menu = Heap::KeepUntilExit(std::make_unique<UserMenu>(fromDataSource(parser, [&](MenuSession& menus) {
        // A build that left nothing to draw throws inside the reading, so that Retrying can see
        // the failure and fromDataSource words it. One that was cut short is returned instead,
        // with its failure kept in outcome for after the drawing.
        UserMenu built = BuildUserMenu(menus, SignInName(args.first()));
        // Rows that could not be read at all leave nothing to draw.
        if (built.outcome.failure && !built.outcome.CutShort())
            std::rethrow_exception(built.outcome.failure);
        return built;
    })));
    if (parser.isSet(kJson)) {
        printJson(MenuJson(menu));
    } else {
        out().flush(); // whatever the stream holds goes first
        WriteMenuText(menu, StdoutWantsColour(), printPiece);
        // printPiece fills the C library's buffer, not that of out(). It is emptied here so that
        // the menu stands before the message fail() may write next.
        std::fflush(stdout);
    }
    // The part that was built is drawn; the failure that cut it short is
    // told as any failure of the command is.
    if (menu.outcome.failure)
        return fail(fromDataSourceFailure(parser, menu.outcome.FailureMessage()));
    return kSuccess;
}

int runCheck(const QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        return fail(QStringLiteral("check takes no arguments; use --user USER for one user"));
    const QString user = SignInName(parser.value(QStringLiteral("user")));
    // CheckTables takes an empty name as every user, so a --user that comes to nothing must be
    // refused and not widen the check to all.
    if (parser.isSet(QStringLiteral("user")) && user.isEmpty())
        return fail(QStringLiteral("--user needs a user name"));
    const QList<Problem> problems = fromDataSource(parser, [&](MenuSession& menus) { return CheckTables(menus, ReadTables(menus), user); });
    if (parser.isSet(kJson)) {
        QJsonArray list;
        for (const Problem& problem : problems)
            list.append(problem.Json());
        printJson({{"problems", list}});
    } else {
        const bool colour = StdoutWantsColour();
        for (const Problem& problem : problems)
            out() << problem.Text(colour) << '\n';
    }
    // The count goes to standard error also with --json, and nothing is said when the tables have
    // no problem.
    if (!problems.isEmpty())
        err() << "dynform-admin: " << problems.size() << " problem(s) found" << Qt::endl;
    return problems.isEmpty() ? kSuccess : kProblemsFound;
}

// Opens no data source, so it works without menu1 and has no --dsn. A module's state follows from
// its refusal alone: empty text means usable.
int runModules(const QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        return fail(QStringLiteral("modules takes no arguments"));
    const QList<ScreenModuleInfo> modules = ScreenList::Modules().Modules();
    if (parser.isSet(kJson)) {
        QJsonArray list;
        for (const ScreenModuleInfo& module : modules)
            list.append(QJsonObject{{"file", module.file},
                                    {"name", module.name},
                                    {"version", module.version},
                                    {"classes", QJsonArray::fromStringList(module.classes)},
                                    {"state", module.refusal.isEmpty() ? "usable" : "refused"},
                                    {"refusal", module.refusal}});
        printJson({{"builtIn", QJsonArray::fromStringList(ScreenClassNames())}, {"modules", list}});
        return kSuccess;
    }
    out() << "built in: " << ScreenClassNames().join(QStringLiteral(", ")) << '\n';
    const bool colour = StdoutWantsColour();
    for (const ScreenModuleInfo& module : modules) {
        QString line = Printable(module.file) + QStringLiteral("  ") + Printable(module.version.isEmpty() ? QStringLiteral("-") : module.version)
                       + QStringLiteral("  ") + Printable(module.classes.join(QStringLiteral(", ")));
        line += module.refusal.isEmpty() ? QStringLiteral("  usable")
                                         : QStringLiteral("  ") + Paint(QStringLiteral("refused: "), Colour::Red, colour) + Printable(module.refusal);
        out() << line << '\n';
    }
    return kSuccess;
}

int runWho(const QCommandLineParser& parser, const QStringList& args)
{
    // FUNC_ID is taken exactly as typed, without the change of case that user names go through.
    if (args.size() != 1 || args.first().isEmpty())
        return fail(QStringLiteral("who takes exactly one FUNC_ID, as the tables write it (letter case counts)"));
    const QString admin = adminConnection(parser);
    std::optional<QStringList> withPassword;
    const WhoReport report = fromDataSource(parser, [&](MenuSession& menus) {
        // Must come before the report is built, which takes the list as an argument; the variable
        // lives outside because the note at the end needs it too.
        withPassword = usersWithPassword(admin);
        return BuildWhoReport(menus, ReadTables(menus), args.first(), withPassword);
    });
    if (parser.isSet(kJson))
        printJson(WhoJson(report));
    else
        out() << WhoText(report, StdoutWantsColour());
    if (!withPassword)
        tellPasswordsUnknown();
    return kSuccess;
}

int runDiff(const QCommandLineParser& parser, const QStringList& args)
{
    if (args.size() != 2)
        return fail(QStringLiteral("diff takes exactly two files: NEW_TREE NEW_RIGHTS"));
    // A bad line is named before anything is read: neither a desk nor the
    // loader would read the file as meant.
    CheckTableFile(args[0], kTreeColumns, kTreeColumns.indexOf(QStringLiteral("seq")));
    // The last argument is the index of the seq column; the rights file is checked with -1 in its
    // place.
    CheckTableFile(args[1], kRightsColumns, -1);
    QStringList users;
    for (const QString& value : parser.values(QStringLiteral("user"))) {
        // An empty name stops the command rather than being dropped, which could leave no user to
        // limit the output to.
        if (SignInName(value).isEmpty())
            return fail(QStringLiteral("--user needs a user name"));
        users << SignInName(value);
    }
    // The two versions are read side by side: each has a session and a
    // connection of its own and builds its menus apart, so on a machine with
    // two cores the new files cost little more than the source's own reading.
    std::future<SourceMenus> reading = std::async(std::launch::async, [&] {
        // An exception thrown on this thread is kept by the future and thrown again by get(). As
        // get() is called outside fromDataSource, the words about the new files have to be added
        // here.
        try {
            return ReadFileMenus(args[0], args[1]);
        } catch (const Exception& e) {
            throw Exception(QStringLiteral("cannot read the new files: ") + e.Message());
        }
    });
    // Runs on this thread while the other reads the files. If it throws, the future's destructor
    // waits for the other thread, so args, which that thread uses by reference, is still there
    // until it ends.
    const SourceMenus before = fromDataSource(parser, ReadSourceMenus);
    const SourceMenus after = reading.get();
    const MenuDiff diff = CompareVersions(before, after, users);
    if (parser.isSet(kJson))
        printJson(DiffJson(diff));
    else
        out() << DiffText(diff, StdoutWantsColour());
    // Only lost entries count: a version that merely adds, moves or renames entries ends with
    // status 0.
    return diff.lost > 0 ? kProblemsFound : kSuccess;
}

// Has the same name as kDsn but other help. The parser finds options by name, so adminConnection,
// which asks for kDsn, works for commands that declare this one. A command may list only one of
// the two.
const QCommandLineOption kAuditorDsn(QStringLiteral("dsn"),
                                     QStringLiteral("An auditor's own ODBC data source for the database server that "
                                                    "keeps the trail (its role must hold dynform_auditors). Needed "
                                                    "when menu1 is such a server."),
                                     QStringLiteral("NAME"));

// Where the trail is read: an auditor's connection, or "" for the desk's
// own file when menu1 is the embedded source. Nothing when menu1 is a
// server and no auditor's data source was given.
std::optional<QString> trailConnection(const QCommandLineParser& parser)
{
    const QString auditor = adminConnection(parser);
    // With --dsn the auditor's connection is asked about, without it the empty one, which stands
    // for menu1. Callers must test the result before using it, since an empty string inside it is
    // a valid answer.
    if (Credentials::NeedsAdministrator(auditor))
        return std::nullopt;
    return auditor;
}

QString needsAuditor()
{
    return QStringLiteral("the data source menu1 is a database server, which keeps the trail itself; it is read "
                          "through an auditor's own data source: give it with --dsn NAME");
}

QDateTime timeOption(const QCommandLineParser& parser, const QString& name)
{
    // An option not given yields an invalid time, which AuditFilter takes as an open end. One that
    // is given but cannot be read throws in ParseAuditTime, so a mistyped time never opens the
    // filter.
    return parser.isSet(name) ? ParseAuditTime(parser.value(name).trimmed()) : QDateTime();
}

int runAudit(const QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        return fail(QStringLiteral("audit takes no arguments; filter with --user, --since, --until and --kind"));
    const std::optional<QString> trail = trailConnection(parser);
    if (!trail)
        return fail(needsAuditor());
    if (parser.isSet(QStringLiteral("prune-before"))) {
        // The option is known to be set, so timeOption either gives a valid time or throws;
        // PruneTrail does not check the time itself.
        const qint64 gone = PruneTrail(*trail, timeOption(parser, QStringLiteral("prune-before")));
        err() << "dynform-admin: " << gone << " event(s) pruned" << Qt::endl;
        return kSuccess;
    }
    AuditFilter filter;
    if (parser.isSet(QStringLiteral("user"))) {
        filter.user = SignInName(parser.value(QStringLiteral("user")));
        // An empty user would match everyone's events in the filter, so it is refused here.
        if (filter.user.isEmpty())
            return fail(QStringLiteral("--user needs a user name"));
    }
    filter.since = timeOption(parser, QStringLiteral("since"));
    filter.until = timeOption(parser, QStringLiteral("until"));
    for (const QString& kind : parser.values(QStringLiteral("kind"))) {
        // A misspelt kind would match nothing and look like a trail without such events, hence the
        // error with the list of kinds.
        if (!AuditKind::All().contains(kind))
            return fail(QStringLiteral("no such kind of event: '%1'; the kinds are %2")
                            .arg(Printable(kind.left(60)), AuditKind::All().join(QStringLiteral(", "))));
        filter.kinds << kind;
    }
    const QList<AuditEvent> events = ReadTrail(*trail, filter);
    if (parser.isSet(kJson))
        printJson(AuditJson(events));
    else
        out() << AuditText(events);
    return kSuccess;
}

int runAccess(const QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        return fail(QStringLiteral("access takes no arguments"));
    if (parser.isSet(kJson) && parser.isSet(QStringLiteral("csv")))
        return fail(QStringLiteral("--json and --csv: choose one"));
    // Optional, because 0 is a valid number of days and must differ from the option not being
    // given.
    std::optional<int> unusedDays;
    if (parser.isSet(QStringLiteral("unused"))) {
        bool number = false;
        unusedDays = parser.value(QStringLiteral("unused")).toInt(&number);
        // toInt yields 0 for text that is no number, so the flag has to be asked as well: without
        // it --unused abc would pass as 0 days.
        if (!number || *unusedDays < 0)
            return fail(QStringLiteral("--unused needs a number of days"));
    }
    constexpr int kRecentDays = 90;
    // Taken once, so the count of recent starts and the report work from the same instant. At noon
    // on 2026-03-31 the 90 days begin at noon on 2025-12-31, however long the reading takes.
    const QDateTime now = QDateTime::currentDateTime();
    std::optional<QString> trail;
    std::optional<StartsByRight> starts;
    AccessReport report = fromDataSource(parser, [&](MenuSession& menus) {
        // Asked inside the reading, as the passwords are in runUsers. Without a trail starts stays
        // empty, and the report is built all the same, with its usage unknown.
        trail = trailConnection(parser);
        if (trail)
            starts = ReadStarts(*trail, now.addDays(-kRecentDays));
        return BuildAccessReport(menus, ReadTables(menus), starts, kRecentDays, now);
    });
    if (unusedDays) {
        // Unknown usage is not the same as never used: without the trail every right might look
        // idle, so the command refuses instead of printing such a list.
        if (!starts)
            return fail(QStringLiteral("--unused needs the trail: ") + needsAuditor());
        report = Unused(report, *unusedDays);
    }
    if (parser.isSet(kJson))
        printJson(AccessJson(report));
    else if (parser.isSet(QStringLiteral("csv")))
        out() << AccessCsv(report);
    else
        out() << AccessText(report);
    // The full report has been printed by now; this only explains why it cannot tell about use,
    // and the status stays 0.
    if (!starts)
        err() << "dynform-admin: " << needsAuditor() << " to tell when each right was used" << Qt::endl;
    return kSuccess;
}

// An entry of the command table. RunAdmin declares just these options on the parser, so run may
// ask only for options listed here. The summary serves both the general help and the command's
// own.
struct Command {
    QString name;
    QString summary;
    QString syntax;
    QList<QCommandLineOption> options;
    std::function<int(const QCommandLineParser&, const QStringList&)> run;
    bool readsOnThreads = false; // several readers at once: each keeps a heap of its own
};

const QList<Command>& commands()
{
    // Built at the first call, which RunAdmin makes, when kJson, kDsn and kAuditorDsn exist
    // already. The list is constant and lives until the process ends, so pointers to its entries
    // stay valid.
    static const QList<Command> list{
        {"passwd", "Sets a user's initial password, read twice from the terminal without echo, or once from standard "
                   "input: the user must change it at the first sign-in, and it no longer signs in once unused for "
                   "7 days (or the store's own number: [passwords] initialDays of the settings file).",
         "[--permanent | --generate [--unless-own] | --remove] [--dsn NAME] USER",
         {QCommandLineOption("permanent", "Sets a password that is not initial (a kiosk, a demonstration account)."),
          QCommandLineOption("generate", "Makes a random initial password instead of reading one, and prints it, "
                                         "once, on standard output."),
          QCommandLineOption("unless-own", "With --generate: does nothing when USER already has a password of their "
                                           "own (one that is not initial)."),
          QCommandLineOption("remove", "Takes the user's password away instead."), kDsn},
         runPasswd},
        {"unlock", "Lets a name that failed to sign in too often sign in again (a held or disabled name, known or not).",
         "[--dsn NAME] USER", {kDsn}, runUnlock},
        {"users", "Lists the users of the rights table, their number of functions, whether they have a password, "
                  "and where their sign-in stands: failures in a row, held until, disabled, initial password, when set.",
         "", {kJson, kDsn}, runUsers},
        {"menu", "Draws the menu USER gets, and the messages its build shows.", "USER", {kJson, kDsn}, runMenu},
        {"check", "Reports every problem in the tables, one line each with its row, and every screen module the "
                  "program refuses.", "",
         {QCommandLineOption("user", "Checks only this user.", "USER"), kJson, kDsn},
         runCheck},
        {"modules", "Lists the screens built in and the screen modules in the program's module folders: their "
                    "classes, versions, and whether the program uses them or refuses them, and why.",
         "", {kJson}, runModules},
        {"who", "Lists every user holding a right to FUNC_ID: permission, password, and where the function appears "
                "in their menu or why it does not.",
         "FUNC_ID", {kJson, kDsn}, runWho},
        {"diff", "Shows what two new table files would do to every user's menu, compared with menu1 as it is: "
                 "entries gained, lost, moved or renamed, messages, and the problems it brings in or takes away.",
         "NEW_TREE NEW_RIGHTS",
         {QCommandLineOption("user", "Shows only this user (may be given more than once).", "USER"), kJson, kDsn},
         runDiff, true},
        {"audit", "Lists the trail: sign-ins, starts of functions, changes of passwords; newest last, in local time.",
         "[--user USER] [--since TIME] [--until TIME] [--kind KIND]... [--json] [--dsn NAME] | --prune-before TIME",
         {QCommandLineOption("user", "Only this user's events.", "USER"),
          QCommandLineOption("since", "Only events at or after TIME (2026-12-01, 2026-12-01T08:30, 30d).", "TIME"),
          QCommandLineOption("until", "Only events before TIME.", "TIME"),
          QCommandLineOption("kind", "Only events of this kind (may be given more than once).", "KIND"),
          QCommandLineOption("prune-before", "Deletes every event before TIME from a server's trail instead "
                                             "(the pruning is recorded).", "TIME"),
          kJson, kAuditorDsn},
         runAudit},
        {"access", "Reviews who holds which right: one row per user and function, with the permission, where it "
                   "sits in the user's menu or why it does not, and from the trail when it was last started and "
                   "how often in the last 90 days.",
         "[--unused DAYS] [--json | --csv] [--dsn NAME]",
         {QCommandLineOption("unused", "Only rights not started for DAYS days (or never).", "DAYS"), kJson,
          QCommandLineOption("csv", "Print CSV, for a spreadsheet."), kAuditorDsn},
         runAccess},
    };
    return list;
}

QString overview()
{
    QString text = QStringLiteral("Usage: dynform-admin COMMAND [options] [arguments]\n\n"
                                  "Administration of dynform: passwords, a user's menu, a check of the tables.\n"
                                  "It reads the DSN menu1 and the settings file; only passwd and unlock write: to the settings "
                                  "file, or to a server's credentials through an administrator's --dsn (and audit "
                                  "--prune-before, to a server's trail through an auditor's --dsn).\n\nCommands:\n");
    // The names are padded to 7 characters, the length of the longest, modules; a longer name
    // needs a larger width to keep the summaries in line.
    for (const Command& command : commands())
        text += QStringLiteral("  %1 %2\n").arg(command.name, -7).arg(command.summary);
    text += QStringLiteral("\n'dynform-admin COMMAND --help' tells more.\n"
                           "Exit status: 0 success, 1 check found problems (diff: someone loses an entry),\n"
                           "2 usage or data-source error (diff: a bad file).\n");
    return text;
}

} // namespace

int RunAdmin(const QStringList& arguments)
{
    // What was printed is out before the status is known.
    const auto flush = qScopeGuard([] { out().flush(); });
    // value() gives empty text when there is no such argument, where an index would be out of
    // range. Element 0 is the program, so the command must come before its options.
    const QString name = arguments.value(1);
    if (name == u"-h" || name == u"--help" || name == u"help") {
        out() << overview();
        return kSuccess;
    }
    // The same text as for help, but as an error: on standard error and with status 2, so a script
    // that forgot the command notices.
    if (name.isEmpty()) {
        err() << overview();
        return kFailure;
    }
    const Command* command = nullptr;
    for (const Command& candidate : commands())
        if (candidate.name == name)
            command = &candidate;
    if (!command)
        return fail(QStringLiteral("unknown command '%1'; try dynform-admin --help").arg(name));

    QCommandLineParser parser;
    parser.setApplicationDescription(command->summary);
    const QCommandLineOption help = parser.addHelpOption();
    // Options are added per command, so one that belongs to another command, such as --csv with
    // users, is an error of parsing.
    parser.addOptions(command->options);
    parser.addPositionalArgument(command->name, QStringLiteral("The command."), command->name + u' ' + command->syntax);
    // parse() only reports an error, where process() would end the program itself with status 1,
    // which here means that problems were found, and without passing the scope guard that flushes
    // the output.
    if (!parser.parse(arguments))
        return fail(parser.errorText() + QStringLiteral(" (see dynform-admin %1 --help)").arg(command->name));
    // parse() does not act on the help option either, so it is answered here, before anything is
    // read or asked.
    if (parser.isSet(help)) {
        out() << parser.helpText();
        return kSuccess;
    }
    // Done before run, ahead of the first reading, and left out for diff, which reads on two
    // threads.
    if (!command->readsOnThreads)
        Heap::PrepareForLargeReads();
    try {
        // The first positional argument is the command's own name and is dropped: passwd
        // --generate ANN reaches runPasswd with ANN alone.
        return command->run(parser, parser.positionalArguments().mid(1));
    } catch (const Exception& e) {
        // Whatever a command threw ends as a message and status 2, the same as wrong usage. Text
        // it had already put into out() is still written by the guard above.
        return fail(e.Message());
    }
}
