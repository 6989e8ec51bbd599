// How a step of the production road ended, for every front end alike.
#pragma once

#include <string>

#include "records/result.h"

namespace run {

struct Verdict {
    enum class Kind {
        Ok,
        Refused,      // will not do: a pool used up, a series refused, a bad name
        Unavailable,  // the record database did not answer: wait, look again, go on
        Stopped,      // Ctrl-C or a closed window ended a wait
    } kind = Kind::Ok;
    std::string why;

    bool ok() const { return kind == Kind::Ok; }
    bool unavailable() const { return kind == Kind::Unavailable; }
    bool stopped() const { return kind == Kind::Stopped; }
    static Verdict Ok() { return {}; }
    static Verdict Refused(std::string why) { return {Kind::Refused, std::move(why)}; }
    static Verdict Unavailable(std::string why) { return {Kind::Unavailable, std::move(why)}; }
    static Verdict Stopped(std::string why) { return {Kind::Stopped, std::move(why)}; }
    // What the records said, as this layer says it; `context` leads the reason.
    static Verdict Of(const records::Result& r, const std::string& context = "") {
        switch (r.kind) {
            case records::Result::Kind::Ok: return Ok();
            case records::Result::Kind::Unavailable: return Unavailable(context + r.why);
            case records::Result::Kind::Refused: break;
        }
        return Refused(context + r.why);
    }
};

}  // namespace run
