#include "sim/rfc2217_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/serial/mem_line.h"
#include "platform/serial/telnet.h"

namespace sim {

using namespace telnet;

namespace {
constexpr int kTurnMs = 1;  // how long one turn of the serving loop waits for the client
constexpr size_t kRecordLimit = 64 * 1024;  // bytes of each transcript kept for --dump

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
        } else {
            return false;
        }
    }
    return true;
}
}  // namespace

bool parseListen(const std::string& text, std::string* host, int* port) {
    std::string h = "127.0.0.1", p = text;
    if (!text.empty() && text[0] == '[') {  // [IPv6]:PORT
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (auto colon = text.rfind(':'); colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
    }
    if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::strtol(p.c_str(), nullptr, 10);
    if (v < 0 || v > 65535) return false;
    *host = h;
    *port = static_cast<int>(v);
    return true;
}

Rfc2217Server::Rfc2217Server(ServerOptions options)
    : opt_(std::move(options)), board_(std::make_shared<SimTarget>(opt_.sim.faults)) {
    board_->setRecordLimit(kRecordLimit);
}

Rfc2217Server::~Rfc2217Server() {
    if (listenFd_ >= 0) close(listenFd_);
}

bool Rfc2217Server::listen(std::string* error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string port = std::to_string(opt_.port);
    if (int e = getaddrinfo(opt_.host.c_str(), port.c_str(), &hints, &res); e != 0) {
        *error = opt_.host + ": " + gai_strerror(e);
        return false;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, 1) == 0) {
            listenFd_ = s;
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
            boundPort_ = ss.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
            break;
        }
        *error = opt_.host + ":" + port + ": " + std::strerror(errno);
        close(s);
    }
    freeaddrinfo(res);
    return listenFd_ >= 0;
}

void Rfc2217Server::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A client whose host vanished without closing is found by keepalive.
        int idle = 10, interval = 5, count = 3;
        setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(client, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(client, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(client, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        board_->clearTranscript();
        serve(client);
        close(client);
    }
}


void ServerSession::onData(const uint8_t* data, size_t n) { line_.write(data, n, platform::seconds(5.0)); }

void ServerSession::onNegotiation(uint8_t verb, uint8_t option) { reply += options_.answer(verb, option); }

void ServerSession::onSubnegotiation(uint8_t option, const uint8_t* data, size_t n) {
    if (option != OPT_COM_PORT || n == 0) return;
    const uint8_t cmd = data[0];
    std::vector<uint8_t> value(data + 1, data + n);
    if (cmd == SET_BAUDRATE && value.size() == 4) {
        uint32_t v = baudFromValue(value);
        if (v == 0) {  // a query: answer with the present speed
            value = baudValue(baud_);
        } else {
            baud_ = v;
        }
    } else if (cmd == SET_CONTROL && value.size() == 1) {
        if (value[0] == CONTROL_DTR_ON) line_.setDtr(true);
        if (value[0] == CONTROL_DTR_OFF) line_.setDtr(false);
    } else if (cmd == PURGE_DATA && value.size() == 1) {
        if (value[0] == PURGE_RECEIVE || value[0] == PURGE_BOTH) line_.flushIn();
        if (value[0] == PURGE_TRANSMIT || value[0] == PURGE_BOTH) line_.flushOut();
    }
    if (cmd >= SET_BAUDRATE && cmd <= PURGE_DATA)
        reply += comCommand(static_cast<uint8_t>(cmd + kServerOffset), value);
}

void Rfc2217Server::refuseWaiting() {
    int other = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (other < 0) return;
    const std::string busy = kBusyMessage;
    ssize_t w = send(other, busy.data(), busy.size(), MSG_NOSIGNAL);
    (void)w;
    close(other);
}

void Rfc2217Server::serve(int client) {
    platform::LineModel model = opt_.sim.line;
    model.recordWire = false;
    platform::MemLine line(board_, model);
    Decoder decoder;
    ServerSession session(line);
    using Steady = std::chrono::steady_clock;
    const auto idleLimit = std::chrono::duration<double>(opt_.idleTimeoutSeconds);
    auto lastHeard = Steady::now();

    while (!stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        const int ready = poll(p, 2, kTurnMs);
        if (ready > 0 && (p[1].revents & POLLIN)) refuseWaiting();
        if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[4096];
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // client gone
            if (n > 0) {
                lastHeard = Steady::now();
                decoder.feed(buf, static_cast<size_t>(n), session);
                if (!session.reply.empty() && !sendAll(client, session.reply)) return;
                session.reply.clear();
            }
        }
        long q = line.inQueued();
        if (q > 0) {
            std::string out(static_cast<size_t>(q), '\0');
            long got = line.read(reinterpret_cast<uint8_t*>(out.data()), out.size(), platform::Nanos(0));
            if (got > 0 && !sendAll(client, escape(reinterpret_cast<const uint8_t*>(out.data()),
                                                  static_cast<size_t>(got))))
                return;
        }
        if (line.vanished()) return;  // the board is gone: the connection drops
        if (Steady::now() - lastHeard > idleLimit) return;  // a silent client holds no port
    }
}

bool Rfc2217Server::dump(const std::string& dir, std::string* error) const {
    const std::pair<const char*, const std::string*> records[] = {
        {"/received.bin", &board_->transcript()}, {"/sent.bin", &board_->sent()}};
    for (const auto& [name, bytes] : records) {
        std::ofstream f(dir + name, std::ios::binary | std::ios::trunc);
        f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        if (!f) {
            *error = "cannot write " + dir + name;
            return false;
        }
    }
    for (uint8_t code : board_->bankCodes()) {
        char name[32];
        std::snprintf(name, sizeof name, "/bank-%02X.bin", code);
        std::ofstream f(dir + name, std::ios::binary | std::ios::trunc);
        const auto& data = board_->bank(code);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!f) {
            *error = "cannot write " + dir + name;
            return false;
        }
    }
    return true;
}

}  // namespace sim
