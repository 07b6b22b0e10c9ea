#include "moduledirectory.h"

#include "exceptions.h"
#include "menuitem.h"
#include "menurules.h"
#include "pluginmetadata.h"
#include "privatefiles.h"

#include <dynform/screenmodule.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

struct ModuleDirectory::Entry {
    ScreenModuleInfo info;
    std::unique_ptr<QPluginLoader> loader; // a file's; none for a built-in module
    QObject* instance = nullptr;            // a built-in module's, or a file's once loaded
    bool gives = false;                     // its classes are counted as given
};

namespace {

// A path as the error output may show it: a name made to move the cursor or
// clear a terminal comes out inert.
QString shown(const QString& text)
{
    QString out;
    for (const QChar c : text)
        out += c.isPrint() ? c : QChar(u'?');
    return out;
}

// Why path may not be trusted with code the program runs, or "": it is held
// to the code profile of PrivateFiles, the folders above it too unless they
// are a module file's place's (checkAbove false), checked once for them all.
QString untrusted(const QString& path, bool folder, bool checkAbove = true)
{
    using PrivateFiles::Unfit;
    const PrivateFiles::PathVerdict verdict = PrivateFiles::CheckCodePath(path, folder, checkAbove);
    if (!verdict.above.isEmpty()) {
        switch (verdict.unfit) {
        case Unfit::Unreadable:
            return QStringLiteral("lies in %1, which cannot be read").arg(verdict.above);
        case Unfit::NotOurs:
            return QStringLiteral("lies in %1, which belongs to another user").arg(verdict.above);
        case Unfit::OthersMayWrite:
            return QStringLiteral("lies in %1, which other users may write in").arg(verdict.above);
        case Unfit::SymbolicLink:
            return QStringLiteral("lies in %1, which is a symbolic link").arg(verdict.above);
        default:
            return QStringLiteral("lies in %1, which is not a folder").arg(verdict.above);
        }
    }
    switch (verdict.unfit) {
    case Unfit::None:
        return {};
    case Unfit::Unreadable:
        return QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(verdict.error)));
    case Unfit::SymbolicLink:
        return QStringLiteral("is a symbolic link");
    case Unfit::NotFolder:
        return QStringLiteral("is not a folder");
    case Unfit::NotPlainFile:
        return QStringLiteral("is not a plain file");
    case Unfit::NotOurs:
        return QStringLiteral("belongs to another user");
    case Unfit::OthersMayWrite:
        return QStringLiteral("may be written by other users");
    case Unfit::SeveralNames:
        return QStringLiteral("has more than one name (a hard link)");
    case Unfit::OthersMayAccess:
        break; // no rule of the code profile
    }
    return QStringLiteral("may not be trusted");
}

// The classes and version of a plugin's metadata, or why it is no module of ours.
QString readMetadata(const QJsonObject& metaData, ScreenModuleInfo& info)
{
    if (metaData.isEmpty())
        return QStringLiteral("is no Qt plugin (it has no metadata)");
    info.name = metaData.value(QLatin1String("className")).toString();
    const QString iid = metaData.value(QLatin1String("IID")).toString();
    if (iid != QLatin1String(DYNFORM_SCREEN_MODULE_IID))
        return QStringLiteral("is built for the interface %1, and this program has %2")
            .arg(iid.isEmpty() ? QStringLiteral("(none)") : iid, QLatin1String(DYNFORM_SCREEN_MODULE_IID));
    const QJsonObject own = metaData.value(QLatin1String("MetaData")).toObject();
    info.version = own.value(QLatin1String("version")).toString();
    const QJsonValue classes = own.value(QLatin1String("classes"));
    if (!classes.isArray() || classes.toArray().isEmpty())
        return QStringLiteral("has metadata that names no screen class (\"classes\": [\"T...\"])");
    for (const QJsonValue& value : classes.toArray()) {
        const QString name = value.toString();
        if (!value.isString() || !name.startsWith(u'T') || !TMenuItem::IsValidIdent(name))
            return QStringLiteral("has metadata that names %1, which is no screen class name")
                .arg(value.isString() ? name : QStringLiteral("a value that is no text"));
        info.classes << name;
    }
    return {};
}

} // namespace

QString ModuleDirectory::ProgramPlace()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../") +
                           QStringLiteral(DYNFORM_MODULE_DIR));
}

QStringList ModuleDirectory::TrustedPlaces()
{
    QStringList places{ProgramPlace()};
    const QString setting = QString::fromLatin1(kSystemSetting);
    if (!QFileInfo::exists(setting) && !QFileInfo(setting).isSymLink())
        return places;
    if (const QString why = untrusted(setting, false); !why.isEmpty()) {
        Tell(QStringLiteral("%1 is not read: it %2").arg(setting, why));
        return places;
    }
    QFile file(setting);
    if (!file.open(QIODevice::ReadOnly)) {
        Tell(QStringLiteral("%1 cannot be read").arg(setting));
        return places;
    }
    int lineNumber = 0;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        ++lineNumber;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (eq > 0 && key == u"directory" && QDir::isAbsolutePath(value))
            places << QDir::cleanPath(value);
        else
            Tell(QStringLiteral("%1, line %2: only directory=/an/absolute/path is read").arg(setting).arg(lineNumber));
    }
    return places;
}

ModuleDirectory::ModuleDirectory(const QStringList& places)
{
    for (const QStaticPlugin& plugin : QPluginLoader::staticPlugins()) {
        auto entry = std::make_unique<Entry>();
        const QString why = readMetadata(plugin.metaData(), entry->info);
        if (!why.isEmpty() && entry->info.name.isEmpty())
            continue; // another kind of plugin linked in
        entry->instance = plugin.instance();
        entry->info.loaded = true;
        m_entries.push_back(std::move(entry));
        if (!why.isEmpty())
            refuse(*m_entries.back(), why);
    }
    for (const QString& place : places) {
        if (!QFileInfo::exists(place))
            continue; // no modules there
        if (const QString why = untrusted(place, true); !why.isEmpty()) {
            Tell(QStringLiteral("modules in %1 are not loaded: the folder %2").arg(place, why));
            continue;
        }
        const QDir dir(place);
        for (const QString& fileName : dir.entryList({QStringLiteral("*.so")}, QDir::Files | QDir::System, QDir::Name)) {
            auto entry = std::make_unique<Entry>();
            entry->info.file = dir.filePath(fileName);
            m_entries.push_back(std::move(entry));
            Entry& added = *m_entries.back();
            if (const QString why = untrusted(added.info.file, false, false); !why.isEmpty()) {
                refuse(added, QStringLiteral("the file %1").arg(why));
                continue;
            }
            // Read cheaply; a file that reader cannot read is Qt's to judge.
            QJsonObject metaData = PluginMetadata::Read(added.info.file);
            if (metaData.isEmpty()) {
                added.loader = std::make_unique<QPluginLoader>(added.info.file);
                metaData = added.loader->metaData();
            }
            if (const QString why = readMetadata(metaData, added.info); !why.isEmpty())
                refuse(added, QStringLiteral("it %1").arg(why));
        }
    }
    // A class is given by the first module that names it.
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        if (!entry->info.refusal.isEmpty())
            continue;
        const auto twice = std::find_if(entry->info.classes.cbegin(), entry->info.classes.cend(),
                                        [&](const QString& name) { return m_given.contains(ClassNameKey(name)); });
        if (twice != entry->info.classes.cend()) {
            refuse(*entry, QStringLiteral("it names %1, which another module already gives").arg(*twice));
            continue;
        }
        for (const QString& name : std::as_const(entry->info.classes))
            m_given.insert(ClassNameKey(name));
        entry->gives = true;
    }
}

ModuleDirectory::~ModuleDirectory() = default;

void ModuleDirectory::refuse(Entry& entry, const QString& why)
{
    if (entry.gives)
        for (const QString& name : std::as_const(entry.info.classes))
            m_given.remove(ClassNameKey(name));
    entry.gives = false;
    entry.info.refusal = why;
    Tell(QStringLiteral("screen module %1 is refused: %2")
             .arg(entry.info.file.isEmpty() ? entry.info.name : entry.info.file, why));
}

QList<ScreenModuleInfo> ModuleDirectory::Modules() const
{
    QList<ScreenModuleInfo> modules;
    for (const std::unique_ptr<Entry>& entry : m_entries)
        modules << entry->info;
    return modules;
}

void ModuleDirectory::Tell(const QString& line)
{
    std::fprintf(stderr, "dynform: %s\n", shown(line).toLocal8Bit().constData());
}

bool ModuleDirectory::Provides(QStringView className) const
{
    return m_given.contains(ClassNameKey(className.toString()));
}

QStringList ModuleDirectory::Classes() const
{
    QStringList classes;
    for (const std::unique_ptr<Entry>& entry : m_entries)
        if (entry->info.refusal.isEmpty())
            classes << entry->info.classes;
    return classes;
}

dynform::ScreenModule& ModuleDirectory::Provider(const QString& className)
{
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        if (!entry->info.refusal.isEmpty())
            continue;
        bool names = false;
        for (const QString& name : std::as_const(entry->info.classes))
            names = names || SameClassName(name, className);
        if (!names)
            continue;
        if (!entry->instance) {
            if (!entry->loader)
                entry->loader = std::make_unique<QPluginLoader>(entry->info.file);
            entry->instance = entry->loader->instance();
            if (!entry->instance) {
                refuse(*entry, QStringLiteral("it cannot be loaded: %1").arg(entry->loader->errorString()));
                break;
            }
            entry->info.loaded = true;
        }
        auto* module = qobject_cast<dynform::ScreenModule*>(entry->instance);
        if (!module) {
            refuse(*entry, QStringLiteral("it does not give the screen module interface it names"));
            break;
        }
        return *module;
    }
    throw Exception(QStringLiteral("no screen module gives %1").arg(className));
}
