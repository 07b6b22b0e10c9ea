#include "fixture.h"

#include "credentials.h"
#include "embeddedsource.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

namespace {
void writeFile(const QString& path, const QString& text)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(text.toUtf8());
}
} // namespace

TablesFixture::TablesFixture()
{
    QVERIFY(m_dir.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(QDir(m_dir.path()).filePath(QStringLiteral("config"))));
    SetTables(QString(), QString());
    if (Source() == u"csv") {
        EmbeddedSource::Create(m_dir.path(), TreeFile(), RightsFile());
        qputenv("ODBCINI", QFile::encodeName(QDir(m_dir.path()).filePath(QStringLiteral("odbc.ini"))));
    }
}

TablesFixture::~TablesFixture() = default;

QString TablesFixture::Source()
{
    const QString source = qEnvironmentVariable("DYNFORM_TEST_SOURCE");
    return source.isEmpty() ? QStringLiteral("csv") : source;
}

QString TablesFixture::TreeFile() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("tree.txt"));
}

QString TablesFixture::RightsFile() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("userfunc.txt"));
}

void TablesFixture::SetTables(const QString& treeRows, const QString& rightsRows)
{
    m_tree = treeRows;
    m_rights = rightsRows;
    publish();
}

void TablesFixture::SetTree(const QString& treeRows)
{
    m_tree = treeRows;
    publish();
}

void TablesFixture::SetRights(const QString& rightsRows)
{
    m_rights = rightsRows;
    publish();
}

void TablesFixture::publish()
{
    writeFile(TreeFile(), QStringLiteral("tree_id,tree_name,func_id,seq\n") + m_tree);
    writeFile(RightsFile(), QStringLiteral("user_id,func_id,permission\n") + m_rights);
}

void TablesFixture::SetPassword(const QString& user, const QString& password)
{
    QByteArray secret = password.toUtf8();
    Credentials::SetPassword(user, secret);
}

void TablesFixture::SetReminder(const QString& reminder)
{
    QSettings settings(Credentials::SettingsPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("signin/reminder"), reminder);
}
