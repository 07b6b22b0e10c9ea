#include "tablefiles.h"

#include "exceptions.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

namespace {

[[noreturn]] void bad(const QString& file, qsizetype line, const QString& what)
{
    throw Exception(QStringLiteral("%1 line %2: %3").arg(file).arg(line).arg(what));
}

// The line of the first byte that is not UTF-8, or 0.
qsizetype firstLineNotUtf8(const QByteArray& bytes)
{
    qsizetype line = 1;
    qsizetype from = 0;
    // Splitting at the newline byte is sound, as that byte never occurs inside a multi-byte UTF-8
    // sequence. After a final newline the loop runs once more on an empty line, which decodes
    // without error.
    while (from <= bytes.size()) {
        qsizetype end = bytes.indexOf('\n', from);
        if (end < 0)
            end = bytes.size();
        // A new stateless decoder per line: a sequence cut off by the line's end is an error here
        // and is not carried into the next line.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder(QByteArrayView(bytes).sliced(from, end - from));
        if (decoder.hasError())
            return line;
        ++line;
        from = end + 1;
    }
    return 0;
}

} // namespace

void CheckTableFile(const QString& file, const QStringList& columns, int integerColumn)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("cannot read %1: %2").arg(file, input.errorString()));
    QByteArray bytes = input.readAll();
    if (const qsizetype line = firstLineNotUtf8(bytes))
        bad(file, line, QStringLiteral("bytes that are not UTF-8 text"));
    // What the loader takes away too: a byte order mark and the CR of CRLF.
    QString text = QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    text.remove(QStringLiteral("\r"));
    // A file of nothing but a byte order mark or CRs is empty by now as well.
    if (text.isEmpty())
        bad(file, 1, QStringLiteral("the file is empty: the first line must name the columns %1")
                         .arg(columns.join(u',')));

    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    qsizetype line = 1;
    qsizetype recordLine = 1; // where the record being read began
    QStringList fields{QString()};
    bool quoted = false;
    bool wasQuoted = false; // the current field began with a quote
    // Judges the finished record, then resets the field state for the next. The order of the tests
    // matters: integerColumn is used as an index once the field count is known to match. A line
    // holding just "" is a record with one empty field, not an empty line, which is why wasQuoted
    // is asked.
    auto endRecord = [&] {
        if (recordLine == 1) {
            QStringList header = fields;
            // Case and outer blanks are forgiven in the header but order is not, so columns must
            // be given in lower case.
            for (QString& name : header)
                name = name.trimmed().toLower();
            if (header != columns)
                bad(file, 1, QStringLiteral("the first line must name the columns %1").arg(columns.join(u',')));
        } else if (fields.size() == 1 && fields.first().isEmpty() && !wasQuoted) {
            bad(file, recordLine, QStringLiteral("an empty line, which is no row"));
        } else if (fields.size() != columns.size()) {
            bad(file, recordLine, QStringLiteral("%1 field(s) where the table has %2 columns (%3)")
                                      .arg(fields.size())
                                      .arg(columns.size())
                                      .arg(columns.join(u',')));
        } else if (integerColumn >= 0 && !fields[integerColumn].isEmpty() &&
                   !wholeNumber.match(fields[integerColumn]).hasMatch()) {
            bad(file, recordLine, QStringLiteral("%1 must be a whole number or nothing, not \"%2\"")
                                      .arg(columns[integerColumn], fields[integerColumn]));
        }
        fields = {QString()};
        wasQuoted = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"') {
                // A doubled quote stands for one quote: "a""b" gives a"b. The second one is
                // skipped, or it would close the field.
                if (i + 1 < text.size() && text[i + 1] == u'"') {
                    fields.last() += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (c == u'\n')
                    ++line;
                fields.last() += c;
            }
        } else if (c == u'"' && fields.last().isEmpty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == u'"') {
            bad(file, line, QStringLiteral("a quote inside a field that is not quoted as a whole"));
        } else if (c == u',') {
            fields << QString();
            wasQuoted = false;
        } else if (c == u'\n') {
            endRecord();
            recordLine = ++line;
        } else if (wasQuoted) {
            bad(file, line, QStringLiteral("text after the closing quote of a field"));
        } else {
            fields.last() += c;
        }
    }
    if (quoted)
        bad(file, recordLine, QStringLiteral("a quoted field that is never closed"));
    // Without a final newline the last record is still open. With one it was judged in the loop,
    // and a second call would report an empty line that is not there.
    if (!text.endsWith(u'\n'))
        endRecord();
}
