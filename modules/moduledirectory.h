#pragma once
// The screen modules the program may load, found by their metadata without
// running any of their code, and loaded the first time one of their screens
// is asked for.
//
// Modules come from trusted places only: the module folder of the installed
// program (<bindir>/../lib/dynform/modules) and one folder an administrator
// names in /etc/dynform/modules.conf ("directory=/abs/path", one line). No
// environment variable or current folder adds a place. A place, each module
// file in it and that setting are held to the code profile of PrivateFiles
// (owned by root or by the user running the program, writable by nobody
// else, a file with one name, no symbolic link on the path); otherwise they
// are refused. A module is refused, too, when its metadata is broken, names
// no class, or is for another version of the interface; when it names a
// built-in screen's class; and, every one of them, when two or more modules
// name one class. Every refusal says why, once, on the error output. The
// tool reads the same list.
//
// A module file is checked again each time one of its screens is opened, and
// must still be the file whose metadata was read (device, inode, size and
// modification time); what is loaded is a private copy of it (ModuleCopy),
// so that nothing written into the installed file reaches code that runs.
// A file changed after start-up is refused until the program starts again.
//
// Built-in modules (linked in with Q_IMPORT_PLUGIN) are listed first.
// No widgets: the administration tool lists and checks modules through this.
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>

class QPluginLoader;
namespace dynform {
class ScreenModule;
}

struct ScreenModuleInfo {
    QString file;       // "" for a built-in module
    QString name;       // the plugin's class name
    QString version;    // as its metadata says
    QStringList classes; // the screen classes it provides
    QString refusal;    // why it is not used; "" for a usable module
    bool loaded = false;
};

class ModuleDirectory {
public:
    // The administrator's setting that names a further place.
    static constexpr const char* kSystemSetting = "/etc/dynform/modules.conf";
    // The program's places: its own module folder and the one folder the
    // setting names (a folder that does not exist, a second directory= line
    // and any other line are told on the error output and not read).
    static QStringList TrustedPlaces(const QString& setting = QString::fromLatin1(kSystemSetting));
    // The module folder of the program, beside its binary.
    static QString ProgramPlace();

    // Reads the metadata of the built-in modules and of every file in
    // places, in order; refusals are told on the error output, once.
    explicit ModuleDirectory(const QStringList& places);
    ~ModuleDirectory();
    ModuleDirectory(const ModuleDirectory&) = delete;
    ModuleDirectory& operator=(const ModuleDirectory&) = delete;

    // Every module found, usable or refused, in the order found.
    QList<ScreenModuleInfo> Modules() const;
    // Every screen class a usable module provides.
    QStringList Classes() const;
    // Whether a usable module provides className, matched as screen classes
    // are; one lookup, however many modules there are.
    bool Provides(QStringView className) const;

    // A line on the error output, "dynform: " first; any character that is
    // not printable (a module's words could hold a terminal's controls)
    // comes out as "?".
    static void Tell(const QString& line);
    // The module that provides className (matched as screen classes are),
    // loaded now when it was not, its file checked again either way. Throws
    // Exception saying why when none can give it; a module that fails to
    // load, or whose file has changed, is refused from then on.
    dynform::ScreenModule& Provider(const QString& className);

private:
    struct Entry;
    void refuse(Entry& entry, const QString& why, bool tell = true);
    // Why entry may not give the screens a module file names, "" when it
    // may: a built-in screen's class, or one another file names too.
    static QString clash(const Entry& entry, const QHash<QString, QStringList>& namers);
    // Why a module file is no longer the one checked at start-up, or "".
    static QString unchanged(const Entry& entry);
    // Checks entry's file again and loads a copy of it; why not, or "".
    static QString load(Entry& entry);
    std::vector<std::unique_ptr<Entry>> m_entries;
    QSet<QString> m_given; // ClassNameKey of every class a usable module gives
};
