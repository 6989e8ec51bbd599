// The Windows build: Debian offers no Windows build of the SQLite and
// PostgreSQL client libraries, so the records are not in this program.
#include "records/store.h"

namespace records {

std::string Store::Now() { return ""; }
// Without a database client the default is to keep no records.
std::string Store::DefaultPath() { return "none"; }

std::unique_ptr<Store> Store::Open(const std::string&, std::string* why) {
    *why = "board records and MAC address pools (--db, --mac-pool, pool, history) need the SQLite or PostgreSQL "
           "client, which this Windows build does not have; use the Linux build, or --db none";
    return nullptr;
}

bool Store::begin(Board*, std::string*) { return false; }
bool Store::finish(const Board&, std::string*) { return false; }
bool Store::takeAddress(const std::string&, Board*, std::string*) { return false; }
bool Store::addPool(const std::string&, const std::string&, const std::string&, bool, std::string*, bool) {
    return false;
}
bool Store::listPools(std::vector<PoolInfo>*, std::string*) { return false; }
bool Store::freeAddresses(const std::string&, long long*, std::string*) { return false; }
bool Store::spend(const std::string&, const std::string&, const std::string&, std::string*) { return false; }
bool Store::history(const Query&, std::vector<Board>*, std::string*) { return false; }
bool Store::migrate(std::string*) { return false; }

}  // namespace records
