// The Windows build: Debian offers no Windows build of the SQLite and
// PostgreSQL client libraries, so the records are not in this program.
#include "records/database.h"

namespace records {
namespace {
std::unique_ptr<Database> none(std::string* why, bool* unavailable) {
    if (unavailable) *unavailable = false;
    *why = "board records and MAC address pools (--db, --mac-pool, pool, history) need the SQLite or PostgreSQL "
           "client, which this Windows build does not have; use the Linux build, or --db none";
    return nullptr;
}
}  // namespace

// Without a database client the default is to keep no records.
std::string DefaultRecordsFile() { return ""; }

std::unique_ptr<Database> OpenSqlite(const std::string&, std::string* why, bool* unavailable) {
    return none(why, unavailable);
}
std::unique_ptr<Database> OpenPostgres(const std::string&, std::string* why, bool* unavailable) {
    return none(why, unavailable);
}
std::unique_ptr<Database> OpenOdbc(const std::string&, std::string* why, bool* unavailable) {
    return none(why, unavailable);
}

}  // namespace records
