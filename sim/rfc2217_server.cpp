#include "sim/rfc2217_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/clock/deadline.h"
#include "platform/serial/mem_line.h"
#include "platform/serial/telnet.h"

namespace sim {

using namespace telnet;

namespace {
// Kept short because output of the board does not wake the socket wait: serve() has to come round
// and look for it.
constexpr int kTurnMs = 1;  // how long one turn of the serving loop waits for the client
constexpr size_t kRecordLimit = 64 * 1024;  // bytes of each transcript kept for --dump

// The reason of a failure is dropped, as callers end the session on false.
bool sendAll(const platform::net::Socket& s, const std::string& bytes) {
    platform::net::NetError e;
    return platform::net::sendAll(s, bytes.data(), bytes.size(), 5000, &e);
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
    // Five digits at most keep strtol() from overflowing; 99999 gets past here and fails the range
    // check below.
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

Rfc2217Server::~Rfc2217Server() = default;

bool Rfc2217Server::listen(std::string* error) {
    listener_ = platform::net::listenTcp(opt_.host, opt_.port, &boundPort_, error);
    return listener_.valid();
}

void Rfc2217Server::run() {
    namespace net = platform::net;
    while (!stop_) {
        // The wait ends now and then without a client so that the loop sees stop_.
        if (!(net::waitSocket(listener_, net::kReadable, 100) & net::kReadable)) continue;
        net::Socket client = net::acceptClient(listener_);
        if (!client.valid()) continue;
        // Cleared when a client comes, not when it leaves, so that dump() still finds the last
        // session's bytes.
        board_->clearTranscript();
        serve(client);
    }
}


void ServerSession::onData(const uint8_t* data, size_t n) {
    active_ = true;
    line_.write(data, n, platform::seconds(5.0));
}

void ServerSession::onNegotiation(uint8_t verb, uint8_t option) {
    active_ = true;
    reply += options_.answer(verb, option);
}

void ServerSession::onSubnegotiation(uint8_t option, const uint8_t* data, size_t n) {
    if (option != OPT_COM_PORT || n == 0) return;
    active_ = true;
    const uint8_t cmd = data[0];
    std::vector<uint8_t> value(data + 1, data + n);
    if (cmd == SET_BAUDRATE && value.size() == 4) {
        uint32_t v = baudFromValue(value);
        if (v == 0) {  // a query: answer with the present speed
            value = baudValue(baud_);
        } else {
            baud_ = v;
            if (baudSet) baudSet(static_cast<long>(v));
        }
    } else if (cmd == SET_CONTROL && value.size() == 1) {
        if (value[0] == CONTROL_DTR_ON) line_.setDtr(true);
        if (value[0] == CONTROL_DTR_OFF) line_.setDtr(false);
        if (value[0] == CONTROL_RTS_ON) line_.setRts(true);
        if (value[0] == CONTROL_RTS_OFF) line_.setRts(false);
    } else if (cmd == PURGE_DATA && value.size() == 1) {
        if (value[0] == PURGE_RECEIVE || value[0] == PURGE_BOTH) line_.flushIn();
        if (value[0] == PURGE_TRANSMIT || value[0] == PURGE_BOTH) line_.flushOut();
    }
    if (cmd >= SET_BAUDRATE && cmd <= PURGE_DATA)
        reply += comCommand(static_cast<uint8_t>(cmd + kServerOffset), value);
}

// Taking the connection off the queue tells the second client why it is turned away instead of
// leaving it to wait. One sendSome() call, without a loop, keeps it from holding up the client
// being served.
void Rfc2217Server::refuseWaiting() {
    platform::net::Socket other = platform::net::acceptClient(listener_);
    if (!other.valid()) return;
    const std::string busy = kBusyMessage;
    platform::net::NetError e;
    platform::net::sendSome(other, busy.data(), busy.size(), &e);
}

void Rfc2217Server::serve(const platform::net::Socket& client) {
    namespace net = platform::net;
    platform::LineModel model = opt_.sim.line;
    model.recordWire = false;
    platform::MemLine line(board_, model);
    Decoder decoder;
    ServerSession session(line);
    session.baudSet = [this](long baud) { board_->setPortBaud(baud); };
    // A client that does not use the port for this long holds it no more.
    platform::Deadline idle = platform::Deadline::inRealTime(opt_.idleTimeoutSeconds);

    while (!stop_) {
        net::Wait waits[2] = {{&client, net::kReadable}, {&listener_, net::kReadable}};
        net::waitSockets(waits, 2, kTurnMs);
        if (waits[1].ready & net::kReadable) refuseWaiting();
        if (waits[0].ready) {
            uint8_t buf[4096];
            net::NetError e;
            long n = net::recvSome(client, buf, sizeof buf, &e);
            if (n == 0 || n == net::kFailed) return;  // client gone
            if (n > 0) {
                decoder.feed(buf, static_cast<size_t>(n), session);
                if (session.takeActivity()) idle.restart();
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
        if (idle.passed()) return;
    }
}

// Stops at the first file that cannot be written; those before it stay.
bool Rfc2217Server::dump(const std::string& dir, std::string* error) const {
    const std::pair<const char*, const std::string*> records[] = {
        {"received.bin", &board_->transcript()}, {"sent.bin", &board_->sent()}};
    for (const auto& [name, bytes] : records) {
        const std::filesystem::path path = std::filesystem::path(dir) / name;
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        if (!f) {
            *error = "cannot write " + path.string();
            return false;
        }
    }
    return board_->writeBanks(dir, error);
}

}  // namespace sim
