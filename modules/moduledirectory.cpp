#include "moduledirectory.h"

#include "exceptions.h"
#include "menuitem.h"
#include "menurules.h"
#include "modulecopy.h"
#include "pluginmetadata.h"
#include "privatefiles.h"
#include "screens.h"

#include <dynform/screenmodule.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct ModuleDirectory::Entry {
    ScreenModuleInfo info;
    std::unique_ptr<QPluginLoader> loader; // a file's; none for a built-in module
    QObject* instance = nullptr;            // a built-in module's, or a file's once loaded
    bool gives = false;                     // its classes are counted as given
    struct stat seen {};                    // the file whose metadata was read
};

namespace {

// A path as the error output may show it: a name made to move the cursor or
// clear a terminal comes out inert.
QString shown(const QString& text)
{
    QString out;
    // A line break is not printable either, so a message passed through here stays on one line.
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
    // Stored before the checks that follow, so that a module refused by one of them still has a
    // name to list.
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
    // Names are added as they pass. A bad third name leaves the first two in info.classes, and the
    // refusal the caller sets is what keeps them from being given.
    for (const QJsonValue& value : classes.toArray()) {
        const QString name = value.toString();
        if (!value.isString() || !name.startsWith(u'T') || !TMenuItem::IsValidIdent(name))
            return QStringLiteral("has metadata that names %1, which is no screen class name")
                .arg(value.isString() ? name : QStringLiteral("a value that is no text"));
        info.classes << name;
    }
    return {};
}

// Whether two looks at a module file saw the one whose metadata was read.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

QString changedSinceStart()
{
    return QStringLiteral("the file has been changed or replaced since the program started; its screens "
                          "come back when the program starts again");
}

} // namespace

// A binary in /opt/x/bin gives /opt/x/ followed by DYNFORM_MODULE_DIR. The application object must
// exist before this is called, since Qt takes the binary's folder from it.
QString ModuleDirectory::ProgramPlace()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../") +
                           QStringLiteral(DYNFORM_MODULE_DIR));
}

QStringList ModuleDirectory::TrustedPlaces(const QString& setting)
{
    QStringList places{ProgramPlace()};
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
    int named = 0; // the line that named the folder
    for (const QByteArray& raw : file.readAll().split('\n')) {
        ++lineNumber;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (eq <= 0 || key != u"directory" || !QDir::isAbsolutePath(value)) {
            Tell(QStringLiteral("%1, line %2: only directory=/an/absolute/path is read").arg(setting).arg(lineNumber));
        } else if (named > 0) {
            Tell(QStringLiteral("%1, line %2: only one folder is read, the one line %3 names; this line is not read")
                     .arg(setting).arg(lineNumber).arg(named));
        } else {
            named = lineNumber;
            const QString place = QDir::cleanPath(value);
            if (!QFileInfo::exists(place) && !QFileInfo(place).isSymLink())
                Tell(QStringLiteral("%1, line %2: the folder %3 does not exist, so no module is read from it")
                         .arg(setting).arg(lineNumber).arg(place));
            else
                places << place;
        }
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
            QJsonObject metaData = PluginMetadata::Read(added.info.file, nullptr, &added.seen);
            if (metaData.isEmpty()) {
                added.loader = std::make_unique<QPluginLoader>(added.info.file);
                metaData = added.loader->metaData();
            }
            if (const QString why = readMetadata(metaData, added.info); !why.isEmpty())
                refuse(added, QStringLiteral("it %1").arg(why));
        }
    }
    // The built-in screens are the program's own; any other class is given
    // only when one module file alone names it. Refusing every module that
    // names a class twice, rather than keeping the first, means that which
    // module a screen comes from never hangs on how file names sort.
    QHash<QString, QStringList> namers; // ClassNameKey -> the files of the usable modules naming it
    for (const std::unique_ptr<Entry>& entry : m_entries)
        if (entry->info.refusal.isEmpty() && !entry->info.file.isEmpty())
            for (const QString& name : std::as_const(entry->info.classes))
                namers[ClassNameKey(name)] << entry->info.file;
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        if (!entry->info.refusal.isEmpty())
            continue;
        if (!entry->info.file.isEmpty()) {
            const QString why = clash(*entry, namers);
            if (!why.isEmpty()) {
                refuse(*entry, why);
                continue;
            }
        }
        for (const QString& name : std::as_const(entry->info.classes))
            m_given.insert(ClassNameKey(name));
        entry->gives = true;
    }
}

QString ModuleDirectory::clash(const Entry& entry, const QHash<QString, QStringList>& namers)
{
    for (const QString& name : entry.info.classes)
        if (IsScreenClassName(name))
            return QStringLiteral("it names %1, a screen built into the program").arg(name);
    for (const QString& name : entry.info.classes) {
        QStringList others = namers.value(ClassNameKey(name));
        others.removeAll(entry.info.file);
        if (!others.isEmpty())
            return QStringLiteral("it names %1, which %2 names too (a class is given by one module only)")
                .arg(name, others.join(QStringLiteral(", ")));
    }
    return {};
}

// Defined here because destroying the entries needs the full types of Entry and QPluginLoader,
// which the header only declares.
ModuleDirectory::~ModuleDirectory() = default;

void ModuleDirectory::refuse(Entry& entry, const QString& why, bool tell)
{
    if (entry.gives)
        for (const QString& name : std::as_const(entry.info.classes))
            m_given.remove(ClassNameKey(name));
    entry.gives = false;
    entry.info.refusal = why;
    if (tell)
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

// True before the module is loaded, so it does not promise that loading will work. It turns false
// once Provider has refused the module.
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
    Entry* giver = nullptr;
    const Entry* refused = nullptr;
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        bool names = false;
        for (const QString& name : std::as_const(entry->info.classes))
            names = names || SameClassName(name, className);
        if (!names)
            continue;
        if (entry->info.refusal.isEmpty()) {
            giver = entry.get();
            break;
        }
        if (!refused)
            refused = entry.get();
    }
    if (!giver && refused)
        throw Exception(QStringLiteral("its module %1 is refused: %2").arg(refused->info.file, refused->info.refusal));
    if (!giver)
        throw Exception(QStringLiteral("no screen module gives %1").arg(className));
    // A file is held to the rules again at every open, loaded or not: what
    // an administrator changed after start-up is refused from then on, and
    // the code already loaded (a copy) goes on serving the screens open.
    if (!giver->info.file.isEmpty()) {
        const QString why = giver->instance ? unchanged(*giver) : load(*giver);
        if (!why.isEmpty()) {
            refuse(*giver, why, false); // the factory tells it, at this open and every later one
            throw Exception(QStringLiteral("its module %1 is refused: %2").arg(giver->info.file, why));
        }
    }
    auto* module = qobject_cast<dynform::ScreenModule*>(giver->instance);
    if (!module) {
        const QString why = QStringLiteral("it does not give the screen module interface it names");
        refuse(*giver, why, false);
        throw Exception(QStringLiteral("its module %1 is refused: %2").arg(giver->info.file, why));
    }
    return *module;
}

QString ModuleDirectory::unchanged(const Entry& entry)
{
    if (const QString why = untrusted(entry.info.file, false); !why.isEmpty())
        return QStringLiteral("the file %1").arg(why);
    struct stat now {};
    if (::lstat(QFile::encodeName(entry.info.file).constData(), &now) != 0 || !sameFile(now, entry.seen))
        return changedSinceStart();
    return {};
}

QString ModuleDirectory::load(Entry& entry)
{
    if (const QString why = unchanged(entry); !why.isEmpty())
        return why;
    // What is loaded is read from the file just checked, through one
    // descriptor, into a copy only this program may write: a later write
    // into the installed file cannot reach the code once it runs.
    const int fd = ::open(QFile::encodeName(entry.info.file).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return QStringLiteral("the file cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat opened {};
    QString copy;
    QString why;
    if (::fstat(fd, &opened) != 0 || !sameFile(opened, entry.seen))
        why = changedSinceStart();
    else
        copy = ModuleCopy::Make(fd, QFileInfo(entry.info.file).fileName(), opened.st_size, &why);
    ::close(fd);
    if (copy.isEmpty())
        return why.isEmpty() ? changedSinceStart() : why;
    entry.loader = std::make_unique<QPluginLoader>(copy);
    entry.instance = entry.loader->instance();
    const QString error = entry.loader->errorString();
    ModuleCopy::Remove(copy); // mapped now, or not at all: the name is no longer needed
    if (!entry.instance)
        return QStringLiteral("it cannot be loaded: %1").arg(error);
    entry.info.loaded = true;
    return {};
}
