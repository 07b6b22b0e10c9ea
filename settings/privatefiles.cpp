/*
 * Builds the program's folder paths, judges files and folders by owner, type and mode, and creates
 * both with exact modes. CheckFolder and CheckFile work on a stat the caller has taken and return
 * the first rule that fails; CheckCodePath takes its own with lstat and applies them to a path and
 * the folders above it. MakeFolder and WriteWhole report failure through errno, so their callers
 * must read it before making another call.
 */
#include "privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {
namespace {

const QString kFolderName = QStringLiteral("dynform");

bool ours(const struct stat& st, Profile profile, bool rootMayChange)
{
    // Code may belong to root whoever runs the program; rootMayChange matters only to the private
    // profile below.
    if (profile == Profile::Code)
        return st.st_uid == ::geteuid() || st.st_uid == 0;
    return st.st_uid == ::geteuid() || (rootMayChange && ::geteuid() == 0);
}

bool writeAll(int fd, const QByteArray& bytes)
{
    // write may take fewer bytes than asked, so each round goes on from done; an interrupted call
    // is simply repeated.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

QString ProgramFolder(Base base)
{
    const char* variable = base == Base::Config ? "XDG_CONFIG_HOME" : base == Base::State ? "XDG_STATE_HOME" : "XDG_DATA_HOME";
    const QString fallback = base == Base::Config ? QStringLiteral("/.config")
                             : base == Base::State ? QStringLiteral("/.local/state")
                                                   : QStringLiteral("/.local/share");
    QString folder = qEnvironmentVariable(variable);
    // An unset or empty variable is not an absolute path either, so it also ends in the fallback
    // under the home folder.
    if (!QDir::isAbsolutePath(folder))
        folder = QDir::homePath() + fallback;
    return QDir(folder).filePath(kFolderName);
}

Unfit CheckFolder(const struct stat& st, Profile profile, bool rootMayChange)
{
    // Only the code profile tests the type here. For a private folder the caller must already know
    // that st describes a folder, as an open with O_DIRECTORY ensures.
    if (profile == Profile::Code && !S_ISDIR(st.st_mode))
        return S_ISLNK(st.st_mode) ? Unfit::SymbolicLink : Unfit::NotFolder;
    if (!ours(st, profile, rootMayChange))
        return Unfit::NotOurs;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Unfit::OthersMayWrite;
    return Unfit::None;
}

Unfit CheckFile(const struct stat& st, Profile profile, bool rootMayChange)
{
    if (profile == Profile::Code && S_ISLNK(st.st_mode))
        return Unfit::SymbolicLink;
    if (!S_ISREG(st.st_mode))
        return Unfit::NotPlainFile;
    if (!ours(st, profile, rootMayChange))
        return Unfit::NotOurs;
    if (profile == Profile::Code && (st.st_mode & (S_IWGRP | S_IWOTH)))
        return Unfit::OthersMayWrite;
    if (st.st_nlink != 1)
        return Unfit::SeveralNames;
    // Any group or other bit is enough: 0600 passes, 0640 does not.
    if (profile == Profile::Private && (st.st_mode & (S_IRWXG | S_IRWXO)))
        return Unfit::OthersMayAccess;
    return Unfit::None;
}

PathVerdict CheckCodePath(const QString& path, bool folder, bool checkAbove)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {Unfit::Unreadable, {}, errno};
    if (const Unfit unfit = folder ? CheckFolder(st, Profile::Code) : CheckFile(st, Profile::Code); unfit != Unfit::None)
        return {unfit, {}};
    // For /opt/m/a.so this checks /opt/m, /opt and then /, where the break ends the walk, since
    // the parent of / is / again.
    for (QString above = QFileInfo(path).absolutePath(); checkAbove && !above.isEmpty();) {
        struct stat up {};
        if (::lstat(QFile::encodeName(above).constData(), &up) != 0)
            return {Unfit::Unreadable, above, errno};
        // CheckFolder tests the owner before the write bits, so OthersMayWrite means the owner has
        // already passed; the sticky exception never excuses a foreign owner.
        Unfit unfit = CheckFolder(up, Profile::Code);
        // A sticky folder lets nobody else move or replace what is ours in it.
        if (unfit == Unfit::OthersMayWrite && (up.st_mode & S_ISVTX))
            unfit = Unfit::None;
        if (unfit != Unfit::None)
            return {unfit, above};
        if (above == u"/")
            break;
        above = QFileInfo(above).absolutePath();
    }
    return {};
}

bool MakeFolder(const QString& path, unsigned mode)
{
    const QByteArray name = QFile::encodeName(path);
    // The result is not looked at: if a parent could not be made, mkdir below fails and sets
    // errno.
    QDir().mkpath(QFileInfo(path).path());
    if (::mkdir(name.constData(), mode) != 0)
        return errno == EEXIST;
    // mkdir took the umask off the mode; the folder gets the mode asked for.
    return ::chmod(name.constData(), mode) == 0;
}

bool WriteWhole(const QString& path, const QByteArray& bytes, unsigned mode)
{
    const QByteArray name = QFile::encodeName(path);
    QByteArray temporary = name + ".XXXXXX";
    // mkostemp fills in the X's in place, so temporary then holds the real name. It lies beside
    // the target, which keeps the rename within one folder.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The mode and the data are settled and synced before the rename, so the final name never
    // points to a half-written file.
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close and unlink may overwrite errno, so the first failure's value is kept and put back
    // before returning.
    const int savedErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), name.constData()) != 0) {
        const int error = written ? errno : savedErrno;
        ::unlink(temporary.constData());
        errno = error;
        return false;
    }
    return true;
}

} // namespace PrivateFiles
