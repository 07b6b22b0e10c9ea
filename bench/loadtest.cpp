// Many desks against one menu1 server, in one process: each simulated desk
// has its own connection and its own queries, signs in as the application
// does (the form's stored menu lookup, then the menu build with every caption
// lookup through MenuBuilder on a widget-free tree), then clicks random
// entries of its own menu (the right check of a launch) after random think
// times. Prints what it measured; asserts nothing. scripts/loadtest.sh sets
// up a server and a pooler on loopback and runs it.
//
//   dynform-loadtest tables --users N --version a|b OUTDIR
//   dynform-loadtest credentials --users N --password-file FILE OUTFILE
//   dynform-loadtest run [options]      (see usage())
#include "loadtestdata.h"
#include "loadtestrun.h"
#include "passwordhash.h"
#include "serverstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {
int usage()
{
    std::fprintf(stderr,
                 "usage: dynform-loadtest tables --users N --version a|b OUTDIR\n"
                 "       dynform-loadtest credentials --users N --password-file FILE OUTFILE\n"
                 "       dynform-loadtest run --label TEXT [--desks N] [--users N] [--rate PER_S]\n"
                 "                            [--think MEAN_S] [--duration S] [--workers N]\n"
                 "                            [--monitor-dsn DSN] [--reload-every S --reload-command PATH]\n"
                 "                            [--step-up PHASES --phase S] [--lone-only] [--no-trail]\n"
                 "                            [--password-file FILE] [--kill-at S --kill-command PATH]\n"
                 "The DSN menu1 (and the monitor's) must name a loopback server.\n");
    return 2;
}

bool number(const QString& text, double low, double high, double& value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && value >= low && value <= high;
}

// The setup commands' arguments: --users N, one option with a value, and one
// path, each given once; false when any is missing or not understood.
bool setupArguments(QStringList args, const QString& option, int& users, QString& value, QString& path)
{
    double n = 0;
    while (!args.isEmpty()) {
        const QString a = args.takeFirst();
        if (a == u"--users" && !args.isEmpty()) {
            if (!number(args.takeFirst(), 1, kMaxUsers, n))
                return false;
        } else if (a == option && !args.isEmpty()) {
            value = args.takeFirst();
        } else if (!a.startsWith(u'-') && path.isEmpty()) {
            path = a;
        } else {
            return false;
        }
    }
    users = static_cast<int>(n);
    return users >= 1 && !value.isEmpty() && !path.isEmpty();
}

// SQL for the server's superuser that makes every load-test user a person
// of the server with the password in passwordFile. It holds the password's
// SCRAM verifier only, which signs nobody in.
int writeCredentials(int users, const QString& passwordFile, const QString& out)
{
    QString why;
    QByteArray password = ReadLoadPassword(passwordFile, why);
    const auto wipe = qScopeGuard([&] { PasswordHash::Wipe(password); });
    if (password.isEmpty()) {
        std::fprintf(stderr, "dynform-loadtest: %s\n", qPrintable(why));
        return 2;
    }
    // A SCRAM verifier does not depend on the name: one serves every user.
    const QByteArray verifier = ServerStore::Verifier(LoadUserName(0), password);
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        std::fprintf(stderr, "dynform-loadtest: cannot write %s\n", qPrintable(out));
        return 1;
    }
    file.write("BEGIN;\n");
    for (int u = 0; u < users; ++u)
        file.write("SELECT dynform_auth.set_person_password('" + LoadUserName(u).toLatin1() + "', '" + verifier +
                   "', false);\n");
    file.write("COMMIT;\n");
    if (!file.commit()) {
        std::fprintf(stderr, "dynform-loadtest: cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst();

    if (command == u"tables") {
        int users = 0;
        QString version;
        QString dir;
        if (!setupArguments(args, QStringLiteral("--version"), users, version, dir) ||
            (version != u"a" && version != u"b"))
            return usage();
        QString error;
        if (!WriteLoadTables(dir, users, version == u"a" ? 0 : 1, error)) {
            std::fprintf(stderr, "dynform-loadtest: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }

    if (command == u"credentials") {
        int users = 0;
        QString passwordFile;
        QString out;
        if (!setupArguments(args, QStringLiteral("--password-file"), users, passwordFile, out))
            return usage();
        return writeCredentials(users, passwordFile, out);
    }

    if (command != u"run")
        return usage();
    RunOptions options;
    while (!args.isEmpty()) {
        const QString a = args.takeFirst();
        if (a == u"--lone-only") {
            options.loneOnly = true;
            continue;
        }
        if (a == u"--no-trail") {
            options.noTrail = true;
            continue;
        }
        if (args.isEmpty())
            return usage();
        const QString v = args.takeFirst();
        double n = 0;
        // Every figure is bounded: a mistyped option must not run away.
        if (a == u"--label")
            options.label = v;
        else if (a == u"--monitor-dsn")
            options.monitorDsn = v;
        else if (a == u"--password-file")
            options.passwordFile = v;
        else if (a == u"--kill-command")
            options.killCommand = QDir::current().absoluteFilePath(v);
        else if (a == u"--kill-at" && number(v, 0, 3600, n))
            options.killAt = n;
        else if (a == u"--reload-command")
            options.reloadCommand = QDir::current().absoluteFilePath(v);
        else if (a == u"--desks" && number(v, 1, kMaxDesks, n))
            options.desks = static_cast<int>(n);
        else if (a == u"--users" && number(v, 1, kMaxUsers, n))
            options.users = static_cast<int>(n);
        else if (a == u"--rate" && number(v, 0.1, 500, n))
            options.rate = n;
        else if (a == u"--think" && number(v, 0.01, 3600, n))
            options.think = n;
        else if (a == u"--duration" && number(v, 1, 3600, n))
            options.duration = n;
        else if (a == u"--workers" && number(v, 1, 256, n))
            options.workers = static_cast<int>(n);
        else if (a == u"--reload-every" && number(v, 0.5, 3600, n))
            options.reloadEvery = n;
        else if (a == u"--step-up" && number(v, 1, 10, n))
            options.stepUp = static_cast<int>(n);
        else if (a == u"--phase" && number(v, 1, 600, n))
            options.phase = n;
        else
            return usage();
    }
    if ((options.reloadEvery > 0) != !options.reloadCommand.isEmpty())
        return usage();
    if ((options.killAt > 0) != !options.killCommand.isEmpty())
        return usage();
    return RunLoadTest(options);
}
