/*
 * Turns a request's path into a reply and hands that mapping to the HTTP server. The handler takes
 * a new snapshot of the status whenever it is called and renders from that copy, so the figures in
 * one reply belong to one moment. The address given at start is kept, because the URL and the
 * exposure notice are worded from it.
 */
#include "live/listener.h"

namespace live {

platform::HttpReply Answer(const Snapshot& s, const std::string& path) {
    platform::HttpReply r;
    if (path == "/metrics") {
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        r.body = Metrics(s);
    } else if (path == "/status.json") {
        r.contentType = "application/json";
        r.body = StatusJson(s).dump() + "\n";
    } else if (path == "/" || path == "/index.html") {
        r.contentType = "text/html; charset=utf-8";
        r.body = Page(s);
    } else {
        r.status = 404;
        r.body = "not here: the station serves /, /metrics and /status.json\n";
    }
    return r;
}

bool Listener::start(const Status& status, const std::string& address, unsigned short port, std::string* why) {
    address_ = address;
    const Status* s = &status;
    return server_.start(address, port, [s](const std::string& path) { return Answer(s->snapshot(), path); }, why);
}

std::string Listener::url() const {
    // A colon marks an IPv6 address, which goes in brackets so that its colons are not read as the
    // port's: ::1 becomes [::1].
    const bool v6 = address_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port()) + "/";
}

std::string Listener::exposure() const {
    if (platform::IsLoopbackAddress(address_)) return "";
    return "the status page and metrics at " + url() +
           " can be read by anyone who reaches this machine on that address (read-only; --listen 127.0.0.1:PORT "
           "keeps them to this machine)";
}

}  // namespace live
