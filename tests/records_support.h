// Records for the record database's tests: a board as a job leaves it, and
// a history query.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/digest/sha256.h"
#include "records/store.h"
#include "tests/support.h"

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

// Releases a job named `name` with a serial pattern into the database `db`,
// its job file and image (`size` bytes) made in `dir`; false (and the
// test's failure) when the release is refused.
inline bool ReleaseJob(const std::string& db, const std::string& dir, const std::string& name,
                       const std::string& pattern, size_t size = 2000) {
    std::filesystem::create_directories(dir + "/fw");
    const auto bytes = patternImage(size, 5);
    std::ofstream(dir + "/fw/image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir + "/" + name + ".toml") << "name = \"" << name << "\"\nrevision = 1\npart = \"PN-9\"\n"
                                              << "image = \"fw/image.bin\"\nsha256 = \""
                                              << platform::Sha256(bytes.data(), bytes.size()) << "\"\n"
                                              << "serial-pattern = \"" << pattern << "\"\n";
    const CliRun r = runCli({"job", "release", dir + "/" + name + ".toml", "--db", db});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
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
