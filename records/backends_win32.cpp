// The Windows build reaches SQLite files and PostgreSQL servers through the
// system's ODBC driver manager and the databases' own ODBC drivers; a data
// source the user set up is named with "odbc:".
#include <filesystem>

#include "platform/os/system.h"
#include "records/database.h"
#include "records/odbc.h"

namespace records {
namespace {

std::unique_ptr<Database> noDriver(const std::string& what, std::string* why, bool* unavailable) {
    if (unavailable) *unavailable = false;
    *why = "no ODBC driver for " + what + " is installed: " + DriverAdvice();
    return nullptr;
}

}  // namespace

// records.db in the user's data folder, when a driver can reach it.
std::string DefaultRecordsFile() {
    const std::string dir = platform::userDataFolder();
    if (dir.empty() || SqliteDriver(OdbcDrivers()).empty()) return "";
    return (std::filesystem::u8path(dir) / "records.db").u8string();
}

std::string NoDefaultRecordsReason() {
    if (platform::userDataFolder().empty()) return "this user has no data folder for the default records file";
    return "no SQLite ODBC driver is installed for the default records file: " + DriverAdvice();
}

std::string NoDefaultRecordsWhy() {
    if (platform::userDataFolder().empty()) return "this command needs the record database: name it with --db";
    return "this command needs the record database, and no SQLite ODBC driver is installed for the default one: " +
           DriverAdvice();
}

std::unique_ptr<Database> OpenSqlite(const std::string& path, std::string* why, bool* unavailable) {
    const std::string driver = SqliteDriver(OdbcDrivers());
    if (driver.empty()) return noDriver("SQLite (" + path + ")", why, unavailable);
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    return OpenOdbcConnection(SqliteConnection(driver, path), path, why, unavailable);
}

std::unique_ptr<Database> OpenPostgres(const std::string& conninfo, std::string* why, bool* unavailable) {
    const std::string driver = PostgresDriver(OdbcDrivers());
    if (driver.empty()) return noDriver("PostgreSQL", why, unavailable);
    std::string connection;
    if (!PostgresConnection(driver, conninfo, &connection, why)) {
        if (unavailable) *unavailable = false;
        *why = HidePassword(conninfo) + ": " + *why;
        return nullptr;
    }
    return OpenOdbcConnection(connection, HidePassword(conninfo), why, unavailable);
}

std::unique_ptr<Database> OpenOdbc(const std::string& connection, std::string* why, bool* unavailable) {
    // A data source's name alone is taken as DSN=NAME.
    const std::string full = connection.find('=') == std::string::npos ? "DSN=" + connection : connection;
    return OpenOdbcConnection(full, "odbc:" + HidePassword(full), why, unavailable);
}

}  // namespace records
