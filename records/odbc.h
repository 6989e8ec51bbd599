// The ODBC road to the records (the Windows build's): which driver serves
// which database, and the connection strings for them. The text functions
// are plain and built on every system; opening a connection is Windows'.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/database.h"

namespace records {

// The driver of the installed ones (as the driver manager names them) that
// reaches SQLite 3 files, and PostgreSQL servers; "" when none does.
std::string SqliteDriver(const std::vector<std::string>& installed);
std::string PostgresDriver(const std::vector<std::string>& installed);
// What to install for a database that no driver reaches.
std::string DriverAdvice();

// A value in an ODBC connection string: braced when it holds what would end
// it or when it has spaces at its ends.
std::string OdbcValue(const std::string& v);
// The connection string for a SQLite file.
std::string SqliteConnection(const std::string& driver, const std::string& path);
// The connection string for a PostgreSQL server named by a postgresql://
// URL or libpq's key=value form; false with why for what ODBC cannot take
// (a socket folder, an option the driver has no word for).
bool PostgresConnection(const std::string& driver, const std::string& conninfo, std::string* out, std::string* why);

// The drivers the driver manager knows, and a connection through it
// (Windows only): `shown` names it in messages.
std::vector<std::string> OdbcDrivers();
std::unique_ptr<Database> OpenOdbcConnection(const std::string& connection, const std::string& shown,
                                             std::string* why, bool* unavailable);

}  // namespace records
