/*
 * Serves the station's status over HTTP, each answer made from a snapshot taken for that request,
 * and keeps count of the /metrics scrapes so that a stopping station can wait until its last
 * figures were read. The server's handler notes scrapes under mutex_ and signals changed_, on
 * which awaitFinalScrape waits. The handler keeps `this` and a pointer to the status, so neither
 * may go while the server runs.
 */
#include "live/listener.h"

#include <algorithm>
#include <thread>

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
    return server_.start(
        address, port,
        [this, s](const std::string& path) {
            const Snapshot snap = s->snapshot();
            platform::HttpReply reply = Answer(snap, path);
            // The flag comes from the snapshot the answer was made from: a station that ends in
            // between is not taken as read. The page and the JSON do not count as scrapes.
            if (path == "/metrics") scraped(snap.ended);
            return reply;
        },
        why);
}

void Listener::scraped(bool ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    // The first scrape has none before it, so it sets no gap.
    if (scrapes_ > 0) longestGap_ = std::max(longestGap_, std::chrono::duration<double>(now - lastScrape_).count());
    ++scrapes_;
    lastScrape_ = now;
    // The answer is made before it leaves: it counts once it was made from
    // the finished station (a scrape that fails on its way is a lost one,
    // as any other).
    if (ended) endedScraped_ = true;
    changed_.notify_all();
}

double Listener::finalScrapeWait() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return FinalScrapeWait(scrapes_, longestGap_);
}

bool Listener::awaitFinalScrape(double seconds, const std::function<bool()>& stop) {
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!endedScraped_ && Clock::now() < until) {
        if (stop && stop()) break;
        // Nothing signals a change of `stop`, so it is asked at least every 100 ms. It is called
        // with mutex_ held and must not call back into methods that lock it.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (!endedScraped_) return false;
    // The answer was made; a moment for it to leave before the station goes.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return true;
}

double FinalScrapeWait(int scrapes, double longestGap) {
    if (scrapes <= 0) return 0;
    if (scrapes == 1) return kFinalScrapeMax;
    // Gaps of 1, 15 and 60 s give waits of 5, 31 and 120 s.
    return std::min(kFinalScrapeMax, std::max(5.0, 2 * longestGap + 1));
}

std::string Listener::url() const {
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
