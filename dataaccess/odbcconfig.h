#pragma once
// The ODBC configuration as the driver manager reads it, without asking the
// driver manager: unixODBC keeps what it read of odbc.ini in a cache of its
// own that does not follow a changed ODBCINI, and reading through it would
// leave the next connection to the old data source.
#include <QString>

namespace OdbcConfig {

// The Driver of data source dsn: from the user's file ($ODBCINI, else
// ~/.odbc.ini), else the system's ($ODBCSYSINI/odbc.ini, else
// /etc/odbc.ini). "" when no file names it.
QString DriverOf(const QString& dsn);
// The library of a driver installed under name ($ODBCSYSINI/odbcinst.ini,
// else /etc/odbcinst.ini, or $ODBCINSTINI); "" when it is not installed.
QString LibraryOf(const QString& driverName);

} // namespace OdbcConfig
