// A small read-only HTTP/1.1 server on a thread of its own, for a status
// page and metrics: GET and HEAD only, every answer made by one handler
// from the path. It is built to sit beside a production run without ever
// slowing it: requests are parsed by Boost.Beast (no parser of our own),
// headers are bounded, a request must arrive within a few seconds, a body
// is refused, and beyond a number of open connections a new one is closed
// at once. Nothing it does blocks the thread that started it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

struct HttpReply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

struct HttpLimits {
    size_t headerBytes = 8192;  // a request's line and headers together
    double readSeconds = 5;     // for a whole request to arrive, and for an answer to leave
    int connections = 32;       // open at once; more are closed as they come
};

class HttpServer {
public:
    // The answer for a GET of `path` (the target without its query); HEAD
    // gets the same headers without the body. Called on the server's thread.
    using Handler = std::function<HttpReply(const std::string& path)>;

    HttpServer();
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address` ("127.0.0.1", "::1", "0.0.0.0") and `port` (0:
    // any free one) and serves until stopped. False with why when the
    // address is not one or cannot be bound.
    bool start(const std::string& address, unsigned short port, Handler handler, std::string* why,
               const HttpLimits& limits = {});
    // The port it listens on (the one chosen for 0).
    unsigned short port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:9100" or "[::1]:9100" or "9100" (loopback) into an address and
// a port; false with why.
bool ParseListenAddress(const std::string& text, std::string* address, unsigned short* port, std::string* why);
// True for an address that only this machine reaches (127.0.0.0/8, ::1).
bool IsLoopbackAddress(const std::string& address);

}  // namespace platform
