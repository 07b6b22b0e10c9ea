#pragma once
// A statement through psql as one of the test cluster's roles, as a person
// at a terminal would send it: its output, or the server's refusal. The
// test target defines DYNFORM_PSQL. Header only.
#include <QProcess>
#include <QString>
#include <QStringList>

inline QString PsqlAs(const QString& role, const QStringList& statements)
{
    QStringList args{"-X", "-q", "-w", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", qEnvironmentVariable("DYNFORM_PG_HOST"),
                     "-p", qEnvironmentVariable("DYNFORM_PG_PORT"), "-U", role, "-d", "menu1"};
    for (const QString& statement : statements)
        args << "-c" << statement;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(DYNFORM_PSQL), args);
    if (!process.waitForFinished(60000))
        process.kill();
    return QString::fromUtf8(process.readAll()).trimmed();
}
