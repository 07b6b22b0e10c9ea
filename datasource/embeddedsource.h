#pragma once
// The embedded default data source: the two tables stay CSV text files, served
// through unixODBC by the SQLite3 ODBC driver, whose csvtable module reads the
// files themselves (kept open for as long as a connection lives, so an edit
// shows on the next connection: the data session holds none idle). Setting it up writes a small database holding
// only the two virtual-table definitions, and an odbc.ini with the DSN.
//
// Any folder name works: the database is named to the driver as a SQLite URI
// whose unusual characters are percent-encoded, so neither the connection
// string nor odbc.ini ever holds a ";", a quote or a line break of a path.
// What cannot work (a path too long for the driver, a table that is not a
// regular file) is refused before anything is written.
#include <QString>

namespace EmbeddedSource {

// The csvtable module the driver loads (found when the project was built).
QString CsvTableModule();

// Whether a text table ends its lines with a carriage return alone (an old
// Mac file): the csvtable module reads such a file short, so the source
// refuses it, with CarriageReturnMessage, when it is set up or started.
bool HasCarriageReturnLineEnds(const QString& file);
QString CarriageReturnMessage(const QString& file);
// The text file a table of the embedded source reads, from the table's
// definition (its CREATE VIRTUAL TABLE statement); "" when it names none.
QString TableFileOf(const QString& definition);

// Writes dir/menu1.db over the two text files and dir/odbc.ini with a DSN
// named dsn. Throws Exception with a clear reason on failure.
void Create(const QString& dir, const QString& treeFile, const QString& userfuncFile,
            const QString& dsn = QStringLiteral("menu1"));

// A connection string for the source Create set up in dir, with the DSN's
// own keys and no DSN: for a program that reads another source beside menu1.
QString ConnectionString(const QString& dir);

// The value odbc.ini and the connection string give the driver for a
// database file: a "file:" URI, percent-encoded where a path could break
// either. Throws Exception when it is longer than the driver can take.
QString DatabaseUri(const QString& databaseFile);

// The user's own tables: $XDG_DATA_HOME/dynform (~/.local/share/dynform).
QString DataDir();
// The sample tables beside the program: <bindir>/../share/dynform.
QString SamplesDir();

// Whether menu1 is the user's own: ODBCINI is set (the caller chose a DSN
// file), or ~/.odbc.ini or the system odbc.ini defines [menu1].
bool HasOwnSource();

// For a program that reads two versions of the tables side by side (the
// administration tool's diff): SQLite keeps process-wide memory statistics
// under one lock that every allocation of every connection takes, so two
// readings on two threads spend their time waiting for each other. Nothing
// here reads those statistics. Must run before the first connection; later
// it changes nothing.
void WithoutMemoryStatistics();

// What both programs run as they start. Unless the user has a menu1 of their
// own: copies the sample tables into DataDir() where there are none yet
// (never over a file or a link that is there), sets the source up over them
// and points ODBCINI at its odbc.ini. Yields whether it set it up; throws
// Exception with a clear reason when it cannot.
bool UseDefault(const QString& samplesDir = SamplesDir());

} // namespace EmbeddedSource
