// The station's status served over HTTP: the page at /, the metrics at
// /metrics (Prometheus' text format), the same figures as JSON at
// /status.json. Read-only: nothing can be started, stopped or changed
// through it; it runs on a thread of its own and reads the status as a copy.
#pragma once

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

private:
    platform::HttpServer server_;
    std::string address_;
};

// The answer for one path, from a snapshot (what the listener serves).
platform::HttpReply Answer(const Snapshot& s, const std::string& path);

}  // namespace live
