// How a request to the records went: the one result of every operation of
// the store, with its reason typed, so that a caller tells a database that
// did not answer (wait, look again, go on) from one that said no.
#pragma once

#include <string>

namespace records {

struct Result {
    enum class Kind {
        Ok,
        Refused,      // the records said no: a pool used up or unknown, an address taken, a newer schema
        Unavailable,  // the database did not answer (gone, locked, busy, timed out): worth waiting for
    } kind = Kind::Ok;
    std::string why;  // for a person, the database's password never in it

    bool ok() const { return kind == Kind::Ok; }
    bool unavailable() const { return kind == Kind::Unavailable; }
    static Result Ok() { return {}; }
    static Result Refused(std::string why) { return {Kind::Refused, std::move(why)}; }
    static Result Unavailable(std::string why) { return {Kind::Unavailable, std::move(why)}; }
};

}  // namespace records
