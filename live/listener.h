// The station's status served over HTTP: the page at /, the metrics at
// /metrics (Prometheus' text format), the same figures as JSON at
// /status.json. Read-only: nothing can be started, stopped or changed
// through it; it runs on a thread of its own and reads the status as a copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "live/status.h"
#include "platform/net/http_server.h"

namespace live {

class Listener {
public:
    // Serves `status` (which must outlive it) on `address` and `port` (0: any
    // free one); false with why.
    bool start(const Status& status, const std::string& address, unsigned short port, std::string* why);
    unsigned short port() const { return server_.port(); }
    // "http://127.0.0.1:9100/"
    std::string url() const;
    // A bind to an address that others can reach, in words ("" for loopback).
    std::string exposure() const;
    void stop() { server_.stop(); }

    // A station that stops stays until what it says last has been scraped:
    // how long it waits for that at most, in seconds (FinalScrapeWait of
    // the scrapes seen so far).
    double finalScrapeWait() const;
    // Waits until a scrape of /metrics has read the finished station, for
    // at most `seconds` or until `stop` says to go now. True when read.
    bool awaitFinalScrape(double seconds, const std::function<bool()>& stop);

private:
    using Clock = std::chrono::steady_clock;
    void scraped(bool ended);

    platform::HttpServer server_;
    std::string address_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int scrapes_ = 0;
    Clock::time_point lastScrape_{};
    double longestGap_ = 0;  // seconds between two scrapes, the longest seen
    bool endedScraped_ = false;
};

// How long a stopping station waits for its last scrape: not at all when
// nothing has scraped it; else twice the longest gap seen between two
// scrapes and a second more (at least 5 s), and never more than
// kFinalScrapeMax; kFinalScrapeMax when only one scrape was seen.
constexpr double kFinalScrapeMax = 120;
double FinalScrapeWait(int scrapes, double longestGap);

// The answer for one path, from a snapshot (what the listener serves).
platform::HttpReply Answer(const Snapshot& s, const std::string& path);

}  // namespace live
