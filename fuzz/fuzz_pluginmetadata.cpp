// The program's reader of a plugin file's metadata, on any bytes at all: it
// must never read outside the file, and what it yields has the shape the
// module folder reads (an IID and a class name, both texts), or is empty
// with the reason.
#include "pluginmetadata.h"

#include <QByteArray>
#include <QJsonObject>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray file = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QString why;
    const QJsonObject metaData = PluginMetadata::Parse(file, &why);
    const bool shaped = metaData.isEmpty() ? !why.isEmpty()
                                           : metaData.value(QStringLiteral("IID")).isString() &&
                                                 metaData.value(QStringLiteral("className")).isString();
    if (!shaped) {
        std::fprintf(stderr, "metadata of %zu bytes has the wrong shape (why: %s)\n", size, qPrintable(why));
        std::abort();
    }
    return 0;
}
