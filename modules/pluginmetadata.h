#pragma once
// The metadata of a Qt plugin file, read without loading it and without
// mapping it: the ELF note that Qt's moc writes into every plugin (named
// "qt-project!", a small header, then CBOR), given in the shape
// QPluginLoader::metaData() gives ("IID", "className", "MetaData").
//
// The program reads the metadata of every module at start-up. QPluginLoader
// resolves each path component by component and maps each file whole to
// find its metadata; this reads a few hundred bytes with three or four
// reads, so that a hundred modules cost the start-up a few milliseconds at
// most. A module is still loaded through QPluginLoader, which checks its
// metadata again.
#include <QJsonObject>
#include <QString>

struct stat;

namespace PluginMetadata {

// The metadata of the plugin at path, or an empty object when it is no
// plugin of this machine's kind (a 64-bit little-endian ELF shared object)
// or carries no Qt metadata note; then why says what is wrong. seen, when
// given, gets what fstat says of the file read (left as it was when none was
// opened), so that the file loaded later can be held to be this one.
QJsonObject Read(const QString& path, QString* why = nullptr, struct stat* seen = nullptr);

// The same from the file's bytes, for the fuzz target: what Read gives once
// the file is read.
QJsonObject Parse(const QByteArray& file, QString* why = nullptr);

} // namespace PluginMetadata
