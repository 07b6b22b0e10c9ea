#pragma once
// The embedded default data source: the two tables stay CSV text files, served
// through unixODBC by the SQLite3 ODBC driver, whose csvtable module reads the
// files afresh on every query. Setting it up writes a small database holding
// only the two virtual-table definitions, and an odbc.ini with the DSN.
#include <QString>

namespace EmbeddedSource {

// The csvtable module the driver loads (found when the project was built).
QString CsvTableModule();

// Writes dir/menu1.db over the two text files and dir/odbc.ini with a DSN
// named dsn. Throws Exception with a clear reason on failure.
void Create(const QString& dir, const QString& treeFile, const QString& userfuncFile,
            const QString& dsn = QStringLiteral("menu1"));

} // namespace EmbeddedSource
