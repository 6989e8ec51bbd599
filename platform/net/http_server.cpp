/*
 * Answers GET and HEAD requests on one background thread. start() binds the listener and queues
 * the first accept before the thread runs the io_context. Each admitted connection becomes a
 * Session that goes from read() to onRead() to send() and back to read(), until an error or a
 * reply without keep-alive leads to close(). A waiting Session is kept alive by the shared pointer
 * in its pending callback, and it refers to the handler and the open count inside Impl. So stop()
 * ends the loop and joins the thread before it destroys Impl.
 */
#include "platform/net/http_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <thread>

namespace platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const char* const kServerName = "vesk";

// One connection: requests read one after another (a page that polls keeps
// its connection), each answered before the next is read.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const HttpServer::Handler& handler, const HttpLimits& limits, std::atomic<int>& open)
        : stream_(std::move(socket)), handler_(handler), limits_(limits), open_(open) {
        // Counts Session objects, so a slot is given back when the last callback holding the
        // session goes, whichever path ended it.
        ++open_;
    }
    ~Session() { --open_; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void read() {
        // A Beast parser takes a single message, so each request gets a new one. buffer_ stays,
        // because it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
        parser_->body_limit(0);  // nothing here takes a body
        // One deadline for the whole request, not for each piece that arrives; when it passes,
        // onRead() gets beast::error::timeout.
        stream_.expires_after(timeout());
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

private:
    std::chrono::milliseconds timeout() const {
        // Multiplying before the cast keeps fractions of a second: 0.25 becomes 250 ms.
        return std::chrono::milliseconds(static_cast<long long>(limits_.readSeconds * 1000));
    }

    void onRead(beast::error_code ec) {
        // The peer has gone, stayed silent too long or the read was cancelled, so no answer is
        // sent. A kept connection that the client ends between requests comes through here too.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return close();
        if (ec) {
            // Too large, or not HTTP: answered once, then the connection goes.
            const int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
            HttpReply r;
            r.status = status;
            r.body = status == 431 ? "request headers too large\n" : status == 413 ? "no request takes a body here\n"
                                                                                   : "bad request\n";
            // There is no complete request to take a version from, so HTTP/1.1 (11) is assumed.
            // The connection is not kept, since the bytes left in the buffer may not begin at a
            // request.
            return send(r, 11, false, false);
        }
        const auto& req = parser_->get();
        const bool head = req.method() == http::verb::head;
        HttpReply r;
        if (req.method() != http::verb::get && !head) {
            r.status = 405;
            r.body = "read-only: only GET and HEAD\n";
        } else {
            std::string path(req.target());
            // "/metrics?x=1" reaches the handler as "/metrics"; percent escapes are left as they
            // came.
            if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
            try {
                // Without this catch the exception would leave through io.run(), and the client
                // would lose its connection instead of getting a 500.
                r = handler_(path);
            } catch (const std::exception&) {
                r = HttpReply{500, "text/plain; charset=utf-8", "the page could not be made\n"};
            }
        }
        // A status of 400 or more ends the connection even when the client asked to keep it.
        send(r, req.version(), req.keep_alive() && r.status < 400, head);
    }

    void send(const HttpReply& r, unsigned version, bool keepAlive, bool head) {
        // async_write only refers to the message, so the callback shares ownership of it until the
        // write is done.
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
        res->set(http::field::server, kServerName);
        res->set(http::field::content_type, r.contentType);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        // Nothing a page here shows comes from anywhere else.
        res->set("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                 "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        if (r.status == 405) res->set(http::field::allow, "GET, HEAD");
        res->keep_alive(keepAlive);
        res->body() = r.body;
        // Takes Content-Length from the body as it stands, so it must come after the body is set
        // and before a HEAD's body is cleared.
        res->prepare_payload();
        if (head) res->body().clear();  // the length stays the GET's
        stream_.expires_after(timeout());
        http::async_write(stream_, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
            // The next read starts only here, after the whole answer is written, so answers on a
            // connection never overlap.
            if (ec || !keepAlive) return self->close();
            self->read();
        });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::empty_body>> parser_;
    const HttpServer::Handler& handler_;
    const HttpLimits limits_;
    std::atomic<int>& open_;
};

}  // namespace

struct HttpServer::Impl {
    // What sessions refer to comes first: the io_context, when it goes,
    // takes the sessions still waiting with it.
    Handler handler;
    HttpLimits limits;
    std::atomic<int> open{0};
    // One thread runs every callback, which is why sessions use no locks or strands.
    asio::io_context io{1};
    // Declared after io so that it is destroyed before the context it belongs to.
    tcp::acceptor acceptor{io};
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            // Closing the acceptor ends the accept chain here; after other errors it goes on with
            // the next connection.
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                // With the default of 32, a connection that arrives while 32 sessions exist is
                // closed unanswered.
                if (open.load() >= limits.connections) {
                    beast::error_code ignored;
                    socket.close(ignored);  // too many at once: this one waits for no one
                } else {
                    std::make_shared<Session>(std::move(socket), handler, limits, open)->read();
                }
            }
            accept();
        });
    }
};

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const std::string& address, unsigned short port, Handler handler, std::string* why,
                       const HttpLimits& limits) {
    // A server already running is stopped first, even if the new address then turns out to be
    // unusable.
    stop();
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->limits = limits;
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        *why = "\"" + address + "\" is not an IP address";
        return false;
    }
    const tcp::endpoint at(ip, port);
    const std::string shown = (ip.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(port);
    // Each step runs only while ec is clear, so the message reports the first one that failed.
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *why = "cannot listen on " + shown + ": " + ec.message();
        return false;
    }
    // Must precede the thread: io.run() returns at once when no work is queued.
    impl->accept();
    // Stays valid when the unique_ptr is moved into impl_, as the Impl itself does not move.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        for (;;) {
            try {
                raw->io.run();
                return;
            } catch (const std::exception&) {
                // A connection's fault is its own: the server goes on.
            }
        }
    });
    impl_ = std::move(impl);
    return true;
}

unsigned short HttpServer::port() const {
    if (!impl_) return 0;
    beast::error_code ec;
    // Asks the socket, not the argument of start(), so a request for port 0 gives the real port.
    const auto at = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : at.port();
}

void HttpServer::stop() {
    if (!impl_) return;
    asio::post(impl_->io, [raw = impl_.get()] {
        beast::error_code ignored;
        raw->acceptor.close(ignored);
    });
    impl_->io.stop();
    // The thread uses Impl until it returns, so it is joined before the reset. The wait includes a
    // handler call in progress, and stop() must not be called from the handler.
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_.reset();
}

bool ParseListenAddress(const std::string& text, std::string* address, unsigned short* port, std::string* why) {
    std::string host = "127.0.0.1", digits = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // In "[::1]:9100" the bracket closes at index 4, the colon must be at 5 and the digits
        // start at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *why = "listen takes ADDRESS:PORT or PORT, not \"" + text + "\"";
            return false;
        }
        host = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        digits = text.substr(colon + 1);
    }
    unsigned long n = 0;
    // At most five digits keeps std::stoul from overflowing; 99999 passes here and is refused by
    // the 65535 check.
    bool ok = !digits.empty() && digits.size() <= 5 && !host.empty();
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (ok) n = std::stoul(digits);
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    if (!ok || n > 65535 || ec) {
        *why = "listen takes ADDRESS:PORT or PORT (an IP address and a port up to 65535), not \"" + text + "\"";
        return false;
    }
    *address = host;
    *port = static_cast<unsigned short>(n);
    return true;
}

bool IsLoopbackAddress(const std::string& address) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    // Names are not resolved, so "localhost" gives false.
    return !ec && ip.is_loopback();
}

}  // namespace platform
