#pragma once
// dynform-admin run as the real program, as an administrator would: its exit
// code and both output streams. The test target defines DYNFORM_ADMIN_BINARY.
#include <QByteArray>
#include <QProcess>
#include <QStringList>

struct AdminRun {
    int exitCode = -1; // -1: it did not start, or did not end normally
    QByteArray out, err;
};

inline QString AdminBinary()
{
    return QStringLiteral(DYNFORM_ADMIN_BINARY);
}

// Runs it with input on standard input (then closed); a minute at most.
inline AdminRun RunAdmin(const QStringList& args, const QByteArray& input = {},
                         const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(AdminBinary(), args);
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}
