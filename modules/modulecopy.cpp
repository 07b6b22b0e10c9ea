/*
 * Copies an open file, through its descriptor, into a newly made folder and returns the path of
 * the copy. Make takes the parent folder from base, creates the folder and the file, then moves
 * the bytes across in blocks. Each failure ends in failed, which words the current errno, so the
 * order of calls around it matters. Remove undoes both creations, for Make after a broken copy and
 * for ModuleDirectory::load once the loader is done.
 */
#include "modulecopy.h"

#include "privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ModuleCopy {
namespace {

QString failed(QString* why, const QString& what)
{
    *why = QStringLiteral("it cannot be copied to be loaded: %1 (%2)")
               .arg(what, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

// Where the private folders are made: the session's runtime folder, which
// is the user's alone and goes with the session, else the state folder.
QString base()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st {};
    // An unset variable gives "", which is not absolute, so the state folder is used; lstat makes
    // a symbolic link fail S_ISDIR.
    if (QDir::isAbsolutePath(runtime) && ::lstat(QFile::encodeName(runtime).constData(), &st) == 0 &&
        S_ISDIR(st.st_mode) && PrivateFiles::CheckFolder(st) == PrivateFiles::Unfit::None)
        return runtime;
    const QString state = PrivateFiles::ProgramFolder(PrivateFiles::Base::State);
    return PrivateFiles::MakeFolder(state) ? state : QString();
}

} // namespace

QString Make(int fd, const QString& fileName, qint64 size, QString* why)
{
    const QString under = base();
    if (under.isEmpty())
        return failed(why, QStringLiteral("no private folder can be made"));
    // mkdtemp overwrites the six X in place, so folder holds the real name afterwards.
    QByteArray folder = QFile::encodeName(QDir(under).filePath(QStringLiteral("dynform-module-XXXXXX")));
    if (!::mkdtemp(folder.data())) // mode 0700
        return failed(why, QStringLiteral("no private folder can be made in %1").arg(under));
    const QString copy = QDir(QFile::decodeName(folder)).filePath(fileName);
    // Mode 0500 binds later opens only; out itself stays writable.
    const int out = ::open(QFile::encodeName(copy).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0500);
    if (out < 0) {
        // Worded before rmdir, which may change errno.
        const QString said = failed(why, copy);
        ::rmdir(folder.constData());
        return said;
    }
    // Read through fd, which is the file checked, never by its name again.
    qint64 done = 0;
    int error = 0;
    char buffer[65536];
    while (done < size && error == 0) {
        // An unchanged file of 150000 bytes arrives as 65536, 65536 and 18928.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : EIO; // shorter than it was when checked
            break;
        }
        // write may take only part of a block; the rest follows from put.
        for (ssize_t put = 0; put < got && error == 0;) {
            const ssize_t n = ::write(out, buffer + put, size_t(got - put));
            if (n > 0)
                put += n;
            else if (n == 0 || errno != EINTR)
                error = n == 0 ? EIO : errno;
        }
        done += got;
    }
    // close can report a late write error; an earlier error takes precedence.
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        Remove(copy);
        // Remove may have changed errno, which failed reads.
        errno = error;
        return failed(why, copy);
    }
    return copy;
}

// The file goes first, since rmdir takes only an empty folder.
void Remove(const QString& copy)
{
    ::unlink(QFile::encodeName(copy).constData());
    ::rmdir(QFile::encodeName(QFileInfo(copy).path()).constData());
}

} // namespace ModuleCopy
