#include "embeddedsource.h"

#include "exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace EmbeddedSource {
namespace {

// csvtable takes its arguments as SQL string literals.
QString literal(const QString& text)
{
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

QString absoluteExisting(const QString& file)
{
    const QFileInfo info(file);
    if (!info.isFile())
        throw Exception(QStringLiteral("Table file not found: %1").arg(file));
    return info.absoluteFilePath();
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

void writeIni(const QString& iniPath, const QString& dsn, const QString& database)
{
    QSaveFile ini(iniPath);
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Text))
        throw Exception(QStringLiteral("Cannot write %1").arg(iniPath));
    const QString text = QStringLiteral("[%1]\nDriver=SQLite3\nDatabase=%2\nLoadExt=%3\nNoCreat=1\nTimeout=2000\n")
                             .arg(dsn, database, CsvTableModule());
    ini.write(text.toUtf8());
    if (!ini.commit())
        throw Exception(QStringLiteral("Cannot write %1").arg(iniPath));
}

} // namespace

QString CsvTableModule()
{
    return QStringLiteral(DYNFORM_CSVTABLE_MODULE);
}

void Create(const QString& dir, const QString& treeFile, const QString& userfuncFile, const QString& dsn)
{
    if (!QDir().mkpath(dir))
        throw Exception(QStringLiteral("Cannot create %1").arg(dir));
    const QString tree = absoluteExisting(treeFile);
    const QString userfunc = absoluteExisting(userfuncFile);
    const QString database = QDir(dir).absoluteFilePath(QStringLiteral("menu1.db"));
    QFile::remove(database);

    const QString name = QStringLiteral("dynform-setup-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString failure;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), name);
        db.setDatabaseName(QStringLiteral("Driver=SQLite3;Database=%1;LoadExt=%2").arg(database, CsvTableModule()));
        if (!db.open()) {
            failure = db.lastError().text();
        } else {
            QSqlQuery q(db);
            const QString statements[] = {
                createTable(QStringLiteral("tree.txt"), tree,
                            {QStringLiteral("TEXT"), QStringLiteral("TEXT"), QStringLiteral("TEXT"),
                             QStringLiteral("INTEGER")}),
                createTable(QStringLiteral("userfunc.txt"), userfunc,
                            {QStringLiteral("TEXT"), QStringLiteral("TEXT"), QStringLiteral("TEXT")}),
            };
            for (const QString& sql : statements)
                if (failure.isEmpty() && !q.exec(sql))
                    failure = q.lastError().text();
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    if (!failure.isEmpty())
        throw Exception(QStringLiteral("Cannot set up the embedded data source: %1").arg(failure));
    writeIni(QDir(dir).absoluteFilePath(QStringLiteral("odbc.ini")), dsn, database);
}

} // namespace EmbeddedSource
