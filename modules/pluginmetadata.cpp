/*
 * Both public calls end in one parser that sees the file only through a callback giving bytes at
 * an offset: Read backs it with pread on an open descriptor, Parse with slices of a byte array.
 * The parser goes from the ELF header to the program header table to the note segments, and the
 * first Qt note it finds settles the result, good or bad. Failures yield an empty object and, when
 * asked for, a reason.
 */
#include "pluginmetadata.h"

#include <QCborMap>
#include <QCborValue>
#include <QFile>
#include <QtEndian>
#include <QtGlobal>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace PluginMetadata {
namespace {

// The note moc writes: its name, its type, and the keys of its CBOR map.
constexpr char kNoteName[] = "qt-project!";
constexpr Elf64_Word kNoteType = 0x74510001;
enum CborKey : qint64 { kIid = 2, kClassName = 3, kMetaData = 4 };
// What a header says before the CBOR: format version, Qt's major and minor
// version, architecture requirements.
constexpr qsizetype kHeaderSize = 4;
constexpr quint8 kFormatVersion = 1;
// Bounds on what is read: a real note is a few hundred bytes.
constexpr quint64 kMaxNoteSegment = 64 * 1024;
constexpr Elf64_Half kMaxProgramHeaders = 256;

// size bytes at offset of the file, or fewer when it ends first.
using ReadAt = std::function<QByteArray(quint64 offset, quint64 size)>;

QJsonObject fail(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return {};
}

// offset + size, when it lies within a file of fileSize bytes.
bool within(quint64 offset, quint64 size, quint64 fileSize)
{
    // Subtracting avoids overflow: with offset 2^64 - 1 and size 2 a sum would wrap to 1 and pass.
    // The first comparison guards the difference, which would itself wrap for an offset past the
    // end.
    return offset <= fileSize && size <= fileSize - offset;
}

// The Qt metadata note among the notes of one segment, or an empty array.
QByteArray findNote(const QByteArray& notes, quint64 alignment)
{
    const quint64 end = quint64(notes.size());
    auto alignUp = [alignment](quint64 n) { return (n + alignment - 1) & ~(alignment - 1); };
    // at never passes end, since a note reaching beyond it ends the search, so end - at cannot
    // wrap; each step advances by at least the 12-byte header, so the loop ends.
    for (quint64 at = 0; end - at >= sizeof(Elf64_Nhdr);) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.constData() + at, sizeof header);
        const quint64 nameAt = at + sizeof header;
        // With alignment 4, a note at 0 with a 12-byte name and 201 bytes of content has its
        // content at 24 and the next note at 228.
        const quint64 descAt = alignUp(nameAt + header.n_namesz);
        const quint64 next = alignUp(descAt + header.n_descsz);
        // Sizes are 32 bits and at is below 64 KiB: none of this overflows.
        if (next > end || descAt + header.n_descsz > end)
            return {};
        if (header.n_type == kNoteType && header.n_namesz == sizeof kNoteName &&
            std::memcmp(notes.constData() + nameAt, kNoteName, sizeof kNoteName) == 0)
            return notes.mid(qsizetype(descAt), qsizetype(header.n_descsz));
        at = next;
    }
    return {};
}

QJsonObject parse(const ReadAt& readAt, quint64 fileSize, QString* why)
{
    const QByteArray head = readAt(0, sizeof(Elf64_Ehdr));
    if (head.size() != qsizetype(sizeof(Elf64_Ehdr)))
        return fail(why, QStringLiteral("is too short for a shared object"));
    Elf64_Ehdr elf;
    std::memcpy(&elf, head.constData(), sizeof elf);
    if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0)
        return fail(why, QStringLiteral("is no ELF file"));
    if (elf.e_ident[EI_CLASS] != ELFCLASS64 || elf.e_ident[EI_DATA] != ELFDATA2LSB || elf.e_type != ET_DYN ||
        elf.e_machine != EM_X86_64)
        return fail(why, QStringLiteral("is no shared object for this machine"));
    if (elf.e_phentsize != sizeof(Elf64_Phdr) || elf.e_phnum == 0 || elf.e_phnum > kMaxProgramHeaders ||
        !within(elf.e_phoff, quint64(elf.e_phnum) * sizeof(Elf64_Phdr), fileSize))
        return fail(why, QStringLiteral("has a broken program header table"));
    const QByteArray table = readAt(elf.e_phoff, quint64(elf.e_phnum) * sizeof(Elf64_Phdr));
    // The range fitted the size known at the start; a file that shrank since, or a failed read,
    // shows here as too few bytes.
    if (table.size() != qsizetype(elf.e_phnum * sizeof(Elf64_Phdr)))
        return fail(why, QStringLiteral("has a broken program header table"));
    for (Elf64_Half i = 0; i < elf.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, table.constData() + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_NOTE || segment.p_filesz > kMaxNoteSegment ||
            !within(segment.p_offset, segment.p_filesz, fileSize))
            continue;
        // Any other value, 0 included, counts as 4: the rounding mask works only for powers of
        // two.
        const quint64 alignment = segment.p_align == 8 ? 8 : 4;
        const QByteArray note = findNote(readAt(segment.p_offset, segment.p_filesz), alignment);
        if (note.isEmpty())
            continue;
        // The length is tested first because the bytes are indexed next. Built against Qt 6.5,
        // this accepts notes from 6.0 to 6.5 and refuses 6.6 or 7.0.
        if (note.size() < kHeaderSize + 1 || quint8(note[0]) != kFormatVersion || quint8(note[1]) != QT_VERSION_MAJOR ||
            quint8(note[2]) > QT_VERSION_MINOR)
            return fail(why, QStringLiteral("was built with another version of Qt"));
        QCborParserError error;
        const QCborValue cbor = QCborValue::fromCbor(note.mid(kHeaderSize), &error);
        if (error.error != QCborError::NoError || !cbor.isMap())
            return fail(why, QStringLiteral("has broken metadata"));
        const QCborMap map = cbor.toMap();
        // Both keys go in even when the map lacks them, as empty strings, so a success is never
        // the empty object that means failure.
        QJsonObject metaData{{QStringLiteral("IID"), map.value(kIid).toString()},
                             {QStringLiteral("className"), map.value(kClassName).toString()}};
        if (map.value(kMetaData).isMap())
            metaData.insert(QStringLiteral("MetaData"), map.value(kMetaData).toMap().toJsonObject());
        return metaData;
    }
    return fail(why, QStringLiteral("carries no Qt plugin metadata"));
}

} // namespace

QJsonObject Read(const QString& path, QString* why, struct stat* seen)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component; O_NONBLOCK keeps the open
    // from waiting on a FIFO without a writer, which the S_ISREG test then turns away.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return fail(why, QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(why, QStringLiteral("is not a plain file"));
    }
    // Set before parsing, so the caller has it even when the metadata turns out bad.
    if (seen)
        *seen = st;
    const QJsonObject metaData = parse(
        [fd](quint64 offset, quint64 size) {
            QByteArray bytes(qsizetype(size), Qt::Uninitialized);
            ssize_t got;
            do
                got = ::pread(fd, bytes.data(), size_t(size), off_t(offset));
            while (got < 0 && errno == EINTR);
            // A failed read becomes an empty array, which the parser treats like a file that ended
            // early.
            bytes.truncate(got < 0 ? 0 : qsizetype(got));
            return bytes;
        },
        quint64(st.st_size), why);
    ::close(fd);
    return metaData;
}

QJsonObject Parse(const QByteArray& file, QString* why)
{
    // mid stops at the end of the array, giving the shorter result ReadAt allows.
    return parse([&file](quint64 offset, quint64 size) { return file.mid(qsizetype(offset), qsizetype(size)); },
                 quint64(file.size()), why);
}

} // namespace PluginMetadata
