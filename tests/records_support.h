// Records for the record database's tests: a board as a job leaves it, and
// a history query.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "records/store.h"

namespace test {

// A store's result for an assertion: it passes when the request went well
// and says why when not.
inline ::testing::AssertionResult Ok(const records::Result& r) {
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.why;
}

// True when the request failed, with its reason in *why.
inline bool Fails(const records::Result& r, std::string* why) {
    *why = r.why;
    return !r.ok();
}

// The store at `where` (null with *why when it cannot be opened).
inline std::unique_ptr<records::Store> OpenStore(const std::string& where, std::string* why) {
    std::unique_ptr<records::Store> store;
    *why = records::Store::Open(where, &store).why;
    return store;
}
inline std::unique_ptr<records::Store> OpenStore(const records::Location& where, std::string* why) {
    std::unique_ptr<records::Store> store;
    *why = records::Store::Open(where, &store).why;
    return store;
}

inline records::Query query(const std::string& mac, const std::string& port, const std::string& station,
                     const std::string& result, const std::string& since) {
    records::Query q;
    q.mac = mac, q.port = port, q.station = station, q.result = result, q.since = since;
    return q;
}

inline records::Board sampleBoard(const std::string& port, const std::string& station = "bench-1") {
    records::Board b;
    b.started = records::Store::Now();
    b.station = station;
    b.port = port;
    b.device = "/dev/ttyUSB0";
    b.usbSerial = "A10K3";
    b.command = "download";
    b.imageName = "fw.hex";
    b.imageFormat = "Intel HEX";
    b.imageSize = 70000;
    b.imageSha256 = std::string(64, 'a');
    b.toolVersion = "9.9.9";
    return b;
}

}  // namespace test
