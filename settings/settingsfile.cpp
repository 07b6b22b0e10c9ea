#include "settingsfile.h"

#include "privatefiles.h"

#include <QDir>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QThread>
#include <cerrno>
#include <QHash>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SettingsFile {
namespace {

const QString kFileName = QStringLiteral("dynform.conf");
constexpr qint64 kMaxBytes = 1 << 20;
constexpr int kLockWaitMs = 10000;
// Times a change is made again on a file another writer replaced meanwhile.
constexpr int kReplaceTries = 5;

QString folderPath()
{
    return PrivateFiles::ProgramFolder(PrivateFiles::Base::Config);
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// A file descriptor that closes itself. Held across functions and moved
// out of them, which a scope guard cannot do.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

struct Folder {
    Descriptor fd;
    struct stat st {};
};

Folder openFolder(bool changing)
{
    const QString path = folderPath();
    Folder folder{Descriptor(::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
    if (folder.fd.Get() < 0) {
        if (errno == ENOENT)
            throw Missing(QStringLiteral("找不到設定檔 %1,無法驗證密碼。").arg(QDir(path).filePath(kFileName)));
        if (errno == ELOOP || errno == ENOTDIR)
            throw Exception(QStringLiteral("設定檔的資料夾 %1 是符號連結或不是資料夾,為安全起見不予使用。").arg(path));
        throw Exception(QStringLiteral("無法開啟設定檔的資料夾 %1:%2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    }
    if (::fstat(folder.fd.Get(), &folder.st) != 0)
        throw Exception(QStringLiteral("無法讀取設定檔的資料夾 %1").arg(path));
    // For a change, root may work on a user's behalf.
    switch (PrivateFiles::CheckFolder(folder.st, changing)) {
    case PrivateFiles::Unfit::None:
        return folder;
    case PrivateFiles::Unfit::OthersMayWrite:
        throw Exception(QStringLiteral("設定檔的資料夾 %1 可被其他使用者寫入,為安全起見不予使用。請執行 chmod 700 %1").arg(path));
    default:
        throw Exception(QStringLiteral("設定檔的資料夾 %1 不屬於目前的使用者,為安全起見不予使用。").arg(path));
    }
}

struct Contents {
    bool exists = false;
    struct stat st {};
    QByteArray bytes;
};

Contents readFile(const Folder& folder, bool changing)
{
    const QString path = QDir(folderPath()).filePath(kFileName);
    Contents contents;
    Descriptor fd(::openat(folder.fd.Get(), encoded(kFileName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT)
            return contents;
        if (errno == ELOOP)
            throw Exception(QStringLiteral("設定檔 %1 是符號連結,為安全起見不予使用。").arg(path));
        throw Exception(QStringLiteral("無法讀取設定檔 %1,無法驗證密碼。").arg(path));
    }
    if (::fstat(fd.Get(), &contents.st) != 0)
        throw Exception(QStringLiteral("無法讀取設定檔 %1,無法驗證密碼。").arg(path));
    switch (PrivateFiles::CheckFile(contents.st, changing)) {
    case PrivateFiles::Unfit::None:
        break;
    case PrivateFiles::Unfit::NotPlainFile:
        throw Exception(QStringLiteral("無法讀取設定檔 %1,無法驗證密碼。").arg(path));
    case PrivateFiles::Unfit::SeveralNames:
        throw Exception(QStringLiteral("設定檔 %1 另有其他名稱 (硬連結),為安全起見不予使用。").arg(path));
    case PrivateFiles::Unfit::OthersMayAccess:
        throw Exception(QStringLiteral("設定檔 %1 可被其他使用者存取,為安全起見不予使用。請執行 chmod 600 %1").arg(path));
    default:
        throw Exception(QStringLiteral("設定檔 %1 不屬於目前的使用者,為安全起見不予使用。").arg(path));
    }
    if (contents.st.st_size > kMaxBytes)
        throw Exception(QStringLiteral("設定檔 %1 超過 %2 位元組,不予使用。").arg(path).arg(kMaxBytes));
    contents.bytes.resize(qsizetype(contents.st.st_size));
    qsizetype done = 0;
    while (done < contents.bytes.size()) {
        const ssize_t n = ::read(fd.Get(), contents.bytes.data() + done, size_t(contents.bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    contents.bytes.truncate(done);
    contents.exists = true;
    return contents;
}

// The file as lines, and its entries with the line each came from.
struct Text {
    QStringList lines;
    bool endsWithNewline = true;
    QList<Entry> entries;
};

Text parse(const QByteArray& bytes)
{
    const QString path = QDir(folderPath()).filePath(kFileName);
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw Exception(QStringLiteral("設定檔 %1 不是 UTF-8 文字,不予使用。").arg(path));
    Text parsed;
    parsed.lines = text.split(u'\n');
    parsed.endsWithNewline = text.isEmpty() || text.endsWith(u'\n');
    if (text.isEmpty() || text.endsWith(u'\n'))
        parsed.lines.removeLast();
    // Lines are looked at through views: only what an entry keeps is copied.
    QString section;
    QHash<std::pair<QStringView, QStringView>, int> lineOfKey; // section and key -> its line
    lineOfKey.reserve(parsed.lines.size());
    parsed.entries.reserve(parsed.lines.size());
    for (int i = 0; i < parsed.lines.size(); ++i) {
        const int number = i + 1;
        auto refuse = [&](const QString& why) {
            return Exception(QStringLiteral("設定檔 %1 第 %2 行%3,不予使用。").arg(path).arg(number).arg(why));
        };
        const QStringView line = QStringView(parsed.lines[i]).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                throw refuse(QStringLiteral("無法解讀"));
            section = line.mid(1, line.size() - 2).trimmed().toString();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            throw refuse(QStringLiteral("無法解讀"));
        const QStringView key = line.left(eq).trimmed();
        // Each key looked up once, by section and key: a file of a hundred
        // thousand keys is read in one pass, not compared pair by pair. The
        // views point into the lines and the entries, which outlive the table.
        Entry entry{section, key.toString(), line.mid(eq + 1).trimmed().toString(), number};
        const auto seen = lineOfKey.constFind({QStringView(entry.section), key});
        if (seen != lineOfKey.cend())
            throw refuse(QStringLiteral("重複了第 %1 行的 %2").arg(*seen).arg(entry.key));
        parsed.entries << std::move(entry);
        const Entry& kept = parsed.entries.constLast();
        lineOfKey.insert({QStringView(kept.section), key}, number);
    }
    return parsed;
}

QByteArray compose(const Text& text)
{
    QString joined = text.lines.join(u'\n');
    if (text.endsWithNewline && !text.lines.isEmpty())
        joined += u'\n';
    return joined.toUtf8();
}

// The text with one key changed: its own line replaced or removed, or a new
// line after the section's last entry (the section made when missing).
Text changed(Text text, const QString& section, const QString& key, const std::optional<QString>& value)
{
    const QString line = value ? key + u'=' + *value : QString();
    for (const Entry& entry : std::as_const(text.entries))
        if (entry.section == section && entry.key == key) {
            if (value)
                text.lines[entry.line - 1] = line;
            else
                text.lines.removeAt(entry.line - 1);
            return text;
        }
    if (!value)
        return text;
    int after = -1; // index of the line to insert after
    QString current;
    for (int i = 0; i < text.lines.size(); ++i) {
        const QString trimmed = text.lines[i].trimmed();
        if (trimmed.startsWith(u'[') && trimmed.endsWith(u']'))
            current = trimmed.mid(1, trimmed.size() - 2).trimmed();
        if (current == section && (trimmed.contains(u'=') || trimmed.startsWith(u'[')) && !trimmed.startsWith(u';') &&
            !trimmed.startsWith(u'#'))
            after = i;
    }
    if (after >= 0) {
        text.lines.insert(after + 1, line);
    } else {
        if (!text.lines.isEmpty() && !text.lines.last().trimmed().isEmpty())
            text.lines << QString();
        text.lines << u'[' + section + u']' << line;
    }
    text.endsWithNewline = true;
    return text;
}

bool sameEntries(QList<Entry> a, QList<Entry> b)
{
    auto key = [](const Entry& e) { return e.section + u'\n' + e.key + u'\n' + e.value; };
    QStringList left, right;
    for (const Entry& e : a)
        left << key(e);
    for (const Entry& e : b)
        right << key(e);
    left.sort();
    right.sort();
    return left == right;
}

void lock(const Folder& folder)
{
    for (int waited = 0;; waited += 20) {
        if (::flock(folder.fd.Get(), LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw Exception(QStringLiteral("無法鎖定設定檔的資料夾 %1").arg(folderPath()));
        if (waited >= kLockWaitMs)
            throw Exception(QStringLiteral("設定檔正由另一個程式修改中,請稍後再試 (%1)").arg(folderPath()));
        QThread::msleep(20);
    }
}

void writeAll(int fd, const QByteArray& bytes, const QString& path)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Exception(QStringLiteral("無法寫入設定檔 %1:%2").arg(path, QString::fromLocal8Bit(strerror(errno))));
        done += n;
    }
}

// The file at its place is still the one read: no other writer (an editor
// that saves by renaming its own copy over it, which takes no lock of ours)
// replaced or changed it since.
bool stillTheOneRead(const Folder& folder, const Contents& read)
{
    struct stat now {};
    if (::fstatat(folder.fd.Get(), encoded(kFileName).constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return !read.exists && errno == ENOENT;
    return read.exists && now.st_dev == read.st.st_dev && now.st_ino == read.st.st_ino &&
           now.st_size == read.st.st_size && now.st_mtim.tv_sec == read.st.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == read.st.st_mtim.tv_nsec;
}

// The new file beside the old one, then renamed over it: a reader sees the
// old file or the new, never half of one. False, with nothing changed, when
// the old file was replaced meanwhile.
bool replace(const Folder& folder, const Contents& old, const QByteArray& bytes)
{
    const QString path = QDir(folderPath()).filePath(kFileName);
    const QByteArray temporary = encoded(kFileName) + ".new-" + QByteArray::number(::getpid());
    ::unlinkat(folder.fd.Get(), temporary.constData(), 0); // left by a run that was killed
    Descriptor fd(::openat(folder.fd.Get(), temporary.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd.Get() < 0)
        throw Exception(QStringLiteral("無法寫入設定檔 %1:%2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    auto removeTemporary = qScopeGuard([&] { ::unlinkat(folder.fd.Get(), temporary.constData(), 0); });
    // The owner stays: root changing a user's file gives it back to the user
    // (a new file to the folder's owner).
    const struct stat& owner = old.exists ? old.st : folder.st;
    if (runningAsRoot() && ::fchown(fd.Get(), owner.st_uid, owner.st_gid) != 0)
        throw Exception(QStringLiteral("無法保留設定檔 %1 的擁有者").arg(path));
    if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0)
        throw Exception(QStringLiteral("無法設定設定檔 %1 的權限").arg(path));
    writeAll(fd.Get(), bytes, path);
    if (::fsync(fd.Get()) != 0)
        throw Exception(QStringLiteral("無法寫入設定檔 %1:%2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    if (!stillTheOneRead(folder, old))
        return false;
    if (::renameat(folder.fd.Get(), temporary.constData(), folder.fd.Get(), encoded(kFileName).constData()) != 0)
        throw Exception(QStringLiteral("無法寫入設定檔 %1:%2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    removeTemporary.dismiss();
    ::fsync(folder.fd.Get());
    return true;
}

// The folder, made 0700 when it is not there (its parents as usual).
void makeFolder()
{
    const QString path = folderPath();
    if (!PrivateFiles::MakeFolder(path))
        throw Exception(QStringLiteral("無法建立設定檔的資料夾 %1:%2").arg(path, QString::fromLocal8Bit(strerror(errno))));
}

} // namespace

QString Path()
{
    return QDir(folderPath()).filePath(kFileName);
}

QList<Entry> Read()
{
    const Folder folder = openFolder(false);
    const Contents contents = readFile(folder, false);
    if (!contents.exists)
        throw Missing(QStringLiteral("找不到設定檔 %1,無法驗證密碼。").arg(Path()));
    return parse(contents.bytes).entries;
}

namespace {
// The read-modify-write both changes make, under the folder's lock. The file
// is read again under the lock: a change made meanwhile by another run is
// kept, not overwritten with what was read before. A writer that takes no
// lock (an editor that saves by renaming its copy over the file) is noticed
// before the new file goes in place: the file is then read again and the
// edits decided afresh on what it holds now.
void rewrite(const Folder& folder, bool mayCreate, const std::function<QList<Edit>(const QList<Entry>&)>& decide)
{
    lock(folder);
    for (int tries = 0; tries < kReplaceTries; ++tries) {
        const Contents old = readFile(folder, mayCreate);
        if (!old.exists && !mayCreate)
            throw Missing(QStringLiteral("找不到設定檔 %1,無法驗證密碼。").arg(Path()));
        const Text before = parse(old.bytes);
        const QList<Edit> changes = decide(before.entries);
        if (changes.isEmpty())
            return;
        // Applied one by one to the text, each on a fresh parse of the last;
        // then read back: exactly the old entries with these changes, or
        // nothing is written.
        QList<Entry> expected = before.entries;
        Text after = before;
        for (const Edit& change : changes) {
            after = changed(after, change.section, change.key, change.value);
            after = Text{after.lines, after.endsWithNewline, parse(compose(after)).entries};
            expected.removeIf([&](const Entry& e) { return e.section == change.section && e.key == change.key; });
            if (change.value)
                expected << Entry{change.section, change.key, *change.value, 0};
        }
        const QByteArray bytes = compose(after);
        if (!sameEntries(parse(bytes).entries, expected))
            throw Exception(QStringLiteral("設定檔 %1 改寫後無法如實讀回,未作任何變更。").arg(Path()));
        if (replace(folder, old, bytes))
            return;
    }
    throw Exception(QStringLiteral("設定檔 %1 正不斷被另一個程式改寫,未作任何變更,請稍後再試。").arg(Path()));
}
} // namespace

void Change(const QString& section, const QString& key, const std::optional<QString>& value)
{
    makeFolder();
    rewrite(openFolder(true), true, [&](const QList<Entry>&) { return QList<Edit>{Edit{section, key, value}}; });
}

void Update(const std::function<QList<Edit>(const QList<Entry>&)>& decide)
{
    rewrite(openFolder(false), false, decide);
}

} // namespace SettingsFile
