#include "odbcconfig.h"

#include <QDir>
#include <QFile>

namespace OdbcConfig {
namespace {

// key's value in section of an ini file as unixODBC writes and reads it:
// "[section]" lines, "key = value", comments from ';' or '#' at the start
// of a line; names compared without regard to case.
QString iniValue(const QString& path, const QString& section, const QString& key)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    bool inSection = false;
    // A configuration file is small; one that is not stops being read here.
    for (int lines = 0; lines < 100000 && !file.atEnd(); ++lines) {
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inSection = line.endsWith(u']') && line.mid(1, line.size() - 2).trimmed().compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (inSection && eq > 0 && line.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1).trimmed();
    }
    return {};
}

QString systemFile(const char* name)
{
    const QString dir = qEnvironmentVariable("ODBCSYSINI");
    return QDir(dir.isEmpty() ? QStringLiteral("/etc") : dir).filePath(QLatin1String(name));
}

} // namespace

QString DriverOf(const QString& dsn)
{
    const QString user = qEnvironmentVariableIsSet("ODBCINI") ? qEnvironmentVariable("ODBCINI")
                                                                : QDir::home().filePath(QStringLiteral(".odbc.ini"));
    const QString inUser = iniValue(user, dsn, QStringLiteral("Driver"));
    return inUser.isEmpty() ? iniValue(systemFile("odbc.ini"), dsn, QStringLiteral("Driver")) : inUser;
}

QString LibraryOf(const QString& driverName)
{
    const QString file = qEnvironmentVariableIsSet("ODBCINSTINI") && !qEnvironmentVariable("ODBCINSTINI").contains(u'/')
                             ? systemFile(qgetenv("ODBCINSTINI").constData())
                             : qEnvironmentVariable("ODBCINSTINI", systemFile("odbcinst.ini"));
    return iniValue(file, driverName, QStringLiteral("Driver"));
}

} // namespace OdbcConfig
