#include "desktrail.h"

#include "privatefiles.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DeskTrail {
namespace {

const QString kFileName = QStringLiteral("audit.log");
constexpr int kLockWaitMs = 2000;
// Read: only the newest part of a file grown this large.
constexpr qint64 kMaxReadBytes = qint64(16) << 20;

QString folderPath()
{
    return PrivateFiles::ProgramFolder(PrivateFiles::Base::State);
}

// The folder, made 0700 when missing, opened without following a link, and
// only when it is ours and nobody else may put a file in it. -1 otherwise.
int openFolder(bool make)
{
    const QByteArray path = QFile::encodeName(folderPath());
    if (make)
        PrivateFiles::MakeFolder(folderPath());
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || PrivateFiles::CheckFolder(st) != PrivateFiles::Unfit::None) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file in folder, never through a link, only a plain file of ours with
// no access for anyone else and one name. -1 otherwise.
int openFile(int folder, int flags)
{
    const int fd = ::openat(folder, QFile::encodeName(kFileName).constData(),
                            flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || PrivateFiles::CheckFile(st) != PrivateFiles::Unfit::None) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool lockWithin(int fd)
{
    for (int waited = 0;; waited += 10) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs)
            return false;
        QThread::msleep(10);
    }
}

QJsonObject toJson(const AuditEvent& event)
{
    QJsonObject line{{"at", event.at.toOffsetFromUtc(event.at.offsetFromUtc()).toString(Qt::ISODateWithMs)},
                     {"user", event.user},
                     {"kind", event.kind}};
    if (!event.functionId.isEmpty())
        line.insert("function", event.functionId);
    if (!event.by.isEmpty())
        line.insert("by", event.by);
    if (!event.detail.isEmpty())
        line.insert("detail", event.detail);
    return line;
}

} // namespace

QString Path()
{
    return QDir(folderPath()).filePath(kFileName);
}

bool Append(AuditEvent event)
{
    if (!event.at.isValid())
        event.at = QDateTime::currentDateTime();
    const QByteArray line = QJsonDocument(toJson(event)).toJson(QJsonDocument::Compact) + '\n';
    const int folder = openFolder(true);
    if (folder < 0)
        return false;
    const auto closeFolder = qScopeGuard([&] { ::close(folder); });
    const int fd = openFile(folder, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return false;
    const auto closeFile = qScopeGuard([&] { ::close(fd); });
    if (!lockWithin(fd))
        return false;
    // One write of the whole line: another desk process appending at the
    // same time (under the same lock) never splits it.
    ssize_t written;
    do
        written = ::write(fd, line.constData(), size_t(line.size()));
    while (written < 0 && errno == EINTR);
    return written == line.size();
}

QList<AuditEvent> Read()
{
    QList<AuditEvent> events;
    const int folder = openFolder(false);
    if (folder < 0)
        return events;
    const auto closeFolder = qScopeGuard([&] { ::close(folder); });
    const int fd = openFile(folder, O_RDONLY);
    if (fd < 0)
        return events;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return events;
    }
    if (file.size() > kMaxReadBytes) {
        file.seek(file.size() - kMaxReadBytes);
        file.readLine(); // a line cut in two
    }
    while (!file.atEnd()) {
        const QJsonObject object = QJsonDocument::fromJson(file.readLine()).object();
        AuditEvent event{QDateTime::fromString(object.value("at").toString(), Qt::ISODateWithMs),
                         object.value("user").toString(),
                         object.value("kind").toString(),
                         object.value("function").toString(),
                         {},
                         {},
                         object.value("by").toString(),
                         object.value("detail").toString()};
        if (event.at.isValid() && AuditKind::All().contains(event.kind))
            events << event;
    }
    return events;
}

} // namespace DeskTrail
