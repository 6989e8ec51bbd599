// The Linux build reaches SQLite and PostgreSQL with their own client
// libraries (sqlite_database.cpp, postgres_database.cpp); ODBC is the
// Windows build's road to them.
#include <filesystem>

#include "platform/os/system.h"
#include "records/database.h"

namespace records {

std::string DefaultRecordsFile() {
    const std::string dir = platform::userDataFolder();
    return dir.empty() ? "records.db" : (std::filesystem::path(dir) / "records.db").string();
}

std::string NoDefaultRecordsReason() { return "this user has no data folder for the default records file"; }

std::string NoDefaultRecordsWhy() { return "this command needs the record database (not --db none)"; }

std::unique_ptr<Database> OpenOdbc(const std::string& connection, std::string* why, bool* unavailable) {
    if (unavailable) *unavailable = false;
    *why = "odbc:" + HidePassword(connection) +
           " names an ODBC data source, which the Windows build reaches; here name the SQLite file or the "
           "postgresql:// server itself";
    return nullptr;
}

}  // namespace records
