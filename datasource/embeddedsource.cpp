#include "embeddedsource.h"

#include "exceptions.h"
#include "privatefiles.h"
#include "query.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cctype>
#include <cstdio>
#include <sqlite3.h>
#include <sys/stat.h>

namespace EmbeddedSource {
namespace {

const QString kDatabaseName = QStringLiteral("menu1.db");
const QString kIniName = QStringLiteral("odbc.ini");
const QString kDsn = QStringLiteral("menu1");
const QStringList kTableNames{QStringLiteral("tree.txt"), QStringLiteral("userfunc.txt")};
// The SQLite ODBC driver keeps at most 511 bytes of a database name, and cuts
// a longer one short without a word: the cut name could be any other file.
constexpr qsizetype kMaxDatabaseValue = 511;
// How far into a table its first line end is looked for.
constexpr qsizetype kLineEndProbe = 64 * 1024;

// csvtable reads each argument between a pair of quotes, ' or ", and takes
// no doubled quote inside: a text is quoted with the one it does not hold.
QString literal(const QString& text)
{
    if (!text.contains(u'\''))
        return u'\'' + text + u'\'';
    if (!text.contains(u'"'))
        return u'"' + text + u'"';
    throw Exception(QStringLiteral("The path %1 holds both kinds of quote (' and \"), which the csvtable module "
                                   "cannot take: rename the folder")
                        .arg(text));
}

// The tables are read by every connection: a device, a FIFO or a link to one
// would have every sign-in wait or spin without end.
QString regularTable(const QString& file)
{
    const QByteArray name = QFile::encodeName(file);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0)
        throw Exception(QStringLiteral("Table file not found: %1").arg(file));
    if (!S_ISREG(st.st_mode))
        throw Exception(QStringLiteral("Table %1 is not a regular file (a device, a FIFO, a folder or a link "
                                       "to one): refused")
                            .arg(file));
    if (HasCarriageReturnLineEnds(file))
        throw Exception(CarriageReturnMessage(file));
    return QFileInfo(file).absoluteFilePath();
}

// Header row for the names; the types after the quote character make seq an
// integer, so it sorts 9 before 10. Separator and quote are given, not guessed.
QString createTable(const QString& table, const QString& file, const QStringList& types)
{
    QStringList args{literal(file), QStringLiteral("-1"), QStringLiteral("0"), QStringLiteral("','"),
                     QStringLiteral("'\"'")};
    for (const QString& type : types)
        args << literal(type);
    return QStringLiteral("CREATE VIRTUAL TABLE \"%1\" USING csvtable(%2)").arg(table, args.join(u", "));
}

// The driver's keys for the database, one a line: the DSN's, and the same
// keys make a connection string without one.
QStringList driverKeys(const QString& database)
{
    return {QStringLiteral("Driver=SQLite3"), QStringLiteral("Database=") + DatabaseUri(database),
            QStringLiteral("LoadExt=") + CsvTableModule(), QStringLiteral("NoCreat=1"), QStringLiteral("Timeout=2000")};
}

QByteArray iniText(const QString& dsn, const QString& database)
{
    return (QStringLiteral("[%1]\n").arg(dsn) + driverKeys(database).join(u'\n') + u'\n').toUtf8();
}

void writeIni(const QString& iniPath, const QString& dsn, const QString& database)
{
    // Its LoadExt names a library the driver loads: nobody else may change it.
    if (!PrivateFiles::WriteWhole(iniPath, iniText(dsn, database), 0644))
        throw Exception(QStringLiteral("Cannot write %1").arg(iniPath));
}

bool definesMenu1(const QString& iniFile)
{
    QFile file(iniFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    while (!file.atEnd())
        if (QString::fromUtf8(file.readLine()).trimmed().compare(u"[menu1]", Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

bool HasCarriageReturnLineEnds(const QString& file)
{
    // The first line end tells how the file was saved; an old Mac file has
    // no line feed at all. Only the start is read: this runs at every start.
    QFile table(file);
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = table.read(kLineEndProbe + 1);
    const qsizetype end = head.indexOf('\r');
    const qsizetype feed = head.indexOf('\n');
    if (end < 0 || (feed >= 0 && feed < end) || end >= kLineEndProbe)
        return false;
    return end + 1 == head.size() ? table.atEnd() : head.at(end + 1) != '\n';
}

QString CarriageReturnMessage(const QString& file)
{
    return QStringLiteral("Table %1 ends its lines with a carriage return alone (an old Mac file), which the "
                          "embedded data source cannot read whole: save it with LF or CR LF line ends")
        .arg(file);
}

QString TableFileOf(const QString& definition)
{
    // The first argument of csvtable(...), quoted as literal() quotes it.
    const qsizetype open = definition.indexOf(QStringLiteral("csvtable("), 0, Qt::CaseInsensitive);
    if (open < 0)
        return {};
    const qsizetype start = open + 9;
    if (start >= definition.size() || (definition[start] != u'\'' && definition[start] != u'"'))
        return {};
    const qsizetype close = definition.indexOf(definition[start], start + 1);
    return close < 0 ? QString() : definition.mid(start + 1, close - start - 1);
}

QString CsvTableModule()
{
    return QStringLiteral(DYNFORM_CSVTABLE_MODULE);
}

namespace {
// Letters, digits, "/._-~" and (unless asciiOnly) anything beyond ASCII go
// as they are; the rest as %XX, which SQLite decodes in a URI.
QString uriOf(const QString& databaseFile, bool asciiOnly)
{
    QByteArray uri = "file:";
    for (const char c : QFile::encodeName(databaseFile)) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x80 && !asciiOnly) || std::isalnum(byte) || QByteArrayView("/._-~").contains(c))
            uri += c;
        else
            uri += '%' + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
    }
    if (uri.size() > kMaxDatabaseValue)
        throw Exception(QStringLiteral("The path %1 is too long for the SQLite ODBC driver (at most %2 bytes once "
                                       "encoded): choose a shorter folder")
                            .arg(databaseFile)
                            .arg(kMaxDatabaseValue));
    return QString::fromUtf8(uri);
}
} // namespace

QString DatabaseUri(const QString& databaseFile)
{
    return uriOf(databaseFile, false);
}

void Create(const QString& dir, const QString& treeFile, const QString& userfuncFile, const QString& dsn)
{
    // Everything that can be refused is refused before anything is written.
    const QString folder = QDir::cleanPath(QDir(dir).absolutePath());
    const QFileInfo folderInfo(folder);
    if (folderInfo.exists() && !folderInfo.isDir())
        throw Exception(QStringLiteral("%1 is not a folder").arg(folder));
    const QString tree = regularTable(treeFile);
    const QString userfunc = regularTable(userfuncFile);
    literal(tree);
    literal(userfunc);
    const QString database = folder + u'/' + kDatabaseName;
    // The new database is made under a temporary name of this length, then
    // renamed over the old one: a failed setup leaves the old one as it was.
    const QString databaseTemplate = database + QStringLiteral(".XXXXXX");
    DatabaseUri(databaseTemplate);
    uriOf(databaseTemplate, true);

    if (!PrivateFiles::MakeFolder(folder, 0755))
        throw Exception(QStringLiteral("Cannot create %1").arg(folder));
    QString temporary;
    {
        QTemporaryFile reserve(databaseTemplate);
        if (!reserve.open())
            throw Exception(QStringLiteral("Cannot write in %1").arg(folder));
        temporary = reserve.fileName();
        reserve.setAutoRemove(false);
    }
    try {
        // A session of its own, with the default deadlines: the setup runs
        // before the settings file is read, and its connection goes with it.
        // One action, so that both definitions go on one connection. An
        // empty file is a database SQLite may write into. Its name is
        // given in ASCII alone: the session connects with the wide call,
        // whose text the driver manager converts on its way, which does not
        // keep a path beyond ASCII as the driver reads it; SQLite decodes
        // the %XX itself.
        TDataSession session;
        const TDataSession::Attempt setup(session);
        const QString uri = uriOf(temporary, true);
        TQuery define(QStringLiteral("Driver=SQLite3;Database=%1;LoadExt=%2").arg(uri, CsvTableModule()), &session);
        define.SetSQL(createTable(kTableNames.at(0), tree,
                                  {QStringLiteral("TEXT"), QStringLiteral("TEXT"), QStringLiteral("TEXT"),
                                   QStringLiteral("INTEGER")}));
        define.Open();
        define.SetSQL(createTable(kTableNames.at(1), userfunc,
                                  {QStringLiteral("TEXT"), QStringLiteral("TEXT"), QStringLiteral("TEXT")}));
        define.Open();
    } catch (const Exception& e) {
        QFile::remove(temporary);
        throw Exception(QStringLiteral("Cannot set up the embedded data source: %1").arg(e.Message()));
    }
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(database).constData()) != 0) {
        QFile::remove(temporary);
        throw Exception(QStringLiteral("Cannot write %1").arg(database));
    }
    writeIni(folder + u'/' + kIniName, dsn, database);
}

QString ConnectionString(const QString& dir)
{
    return driverKeys(QDir::cleanPath(QDir(dir).absolutePath()) + u'/' + kDatabaseName).join(u';');
}

QString DataDir()
{
    return PrivateFiles::ProgramFolder(PrivateFiles::Base::Data);
}

QString SamplesDir()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/dynform"));
}

bool HasOwnSource()
{
    if (!qEnvironmentVariableIsEmpty("ODBCINI"))
        return true;
    const QString systemDir = qEnvironmentVariableIsEmpty("ODBCSYSINI") ? QStringLiteral("/etc")
                                                                        : qEnvironmentVariable("ODBCSYSINI");
    return definesMenu1(QDir::homePath() + QStringLiteral("/.odbc.ini")) ||
           definesMenu1(systemDir + QStringLiteral("/odbc.ini"));
}

bool UseDefault(const QString& samplesDir)
{
    if (HasOwnSource())
        return false;
    const QString data = DataDir();
    if (!PrivateFiles::MakeFolder(data, 0755))
        throw Exception(QStringLiteral("Cannot create %1").arg(data));
    for (const QString& table : kTableNames) {
        const QString target = data + u'/' + table;
        // Never over what is there, a link that leads nowhere included.
        if (QFileInfo(target).exists() || QFileInfo(target).isSymLink())
            continue;
        if (!QFile::copy(samplesDir + u'/' + table, target))
            throw Exception(QStringLiteral("Cannot copy the sample table %1 to %2").arg(samplesDir + u'/' + table, target));
        QFile(target).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                     QFileDevice::ReadOther);
    }
    const QString tree = data + QStringLiteral("/tree.txt");
    const QString userfunc = data + QStringLiteral("/userfunc.txt");
    const QString ini = data + u'/' + kIniName;
    const QString database = data + u'/' + kDatabaseName;
    // The definitions depend only on the paths: when the last start left
    // them in place, loading the driver to write them again (a tenth of a
    // second) buys nothing. The tables are checked on every start.
    regularTable(tree);
    regularTable(userfunc);
    QFile current(ini);
    const bool upToDate = QFileInfo(database).isFile() && QFileInfo(database).size() > 0 &&
                          current.open(QIODevice::ReadOnly) && current.readAll() == iniText(kDsn, database);
    if (!upToDate)
        Create(data, tree, userfunc);
    qputenv("ODBCINI", QFile::encodeName(ini));
    return true;
}

void WithoutMemoryStatistics()
{
    // The driver's SQLite is this same shared library: one configuration.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

} // namespace EmbeddedSource
