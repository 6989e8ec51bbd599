// The line, live: the metrics, the status JSON and page a running station
// serves, the HTTP server under them, and a real Prometheus scraping a
// real station whose figures must equal its records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "cli/json.h"
#include "live/listener.h"
#include "live/status.h"
#include "platform/digest/sha256.h"
#include "records/store.h"
#include "tests/records_support.h"
#include "tests/support.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Connects to 127.0.0.1:port (-1 when it cannot), reads and writes giving
// up after `seconds`.
int connectTo(unsigned short port, double seconds = 5) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Splits the time into whole seconds and microseconds: 2.5 becomes 2 and 500000. The limits
    // are set before connect, and on Linux the send limit bounds the connect as well.
    timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - static_cast<long>(seconds)) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as it is and reads the answer until the server closes
// (or `seconds` pass).
std::string talk(unsigned short port, const std::string& request, double seconds = 5) {
    // A failed connection gives an answer without a status line, which statusOf turns into 0.
    // MSG_NOSIGNAL makes a send to a closed connection return an error; otherwise SIGPIPE would
    // end the whole test program.
    const int fd = connectTo(port, seconds);
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    // Ends when the server closes (0) or when the time runs out or the connection breaks (-1). A
    // request that leaves the connection open therefore costs the full wait.
    for (long n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    return answer;
}

// Asks the server to close after the answer, which is what ends the reading in talk without
// waiting for the timeout.
std::string get(unsigned short port, const std::string& path) {
    return talk(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// A query string's value: every byte but letters and digits as %XX.
std::string urlEncoded(const std::string& text) {
    std::string out;
    // The byte is unsigned because isalnum is not defined for negative values and %02X would widen
    // them. A brace becomes %7B, three characters and the terminator in the buffer of four.
    for (unsigned char ch : text) {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", ch);
        out += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(b);
    }
    return out;
}

std::string bodyOf(const std::string& answer) {
    // The first empty line ends the headers; its four characters are skipped.
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Moves on by one character after each match, so overlapping ones count too: "aa" is found twice
// in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The code starts after the nine characters of "HTTP/1.1 ", and atoi stops at the space behind it.
// An answer too short to hold a code gives 0.
int statusOf(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

// A free TCP port on loopback (for a peer that must be told one).
unsigned short freePort() {
    // The address leaves the port at 0, so bind lets the system choose one and getsockname tells
    // which. The socket is closed before returning so that the peer can bind the port itself.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

Json event(const std::string& line) {
    Json e;
    // A line that does not parse fails the test but does not stop it; the caller then goes on with
    // what the parser left.
    EXPECT_TRUE(cli::parseEvent(line, &e)) << line;
    return e;
}

// Feeds a worker's JSON lines to a port of `status`, as the supervisor does.
void feed(live::Status& status, run::PortModel& m, size_t port, const std::vector<std::string>& lines,
          Clock::time_point now) {
    for (const auto& line : lines) {
        // The model takes the event first, and the status gets both the updated model and what
        // applying the event yielded. A caller keeps one model per port and passes the same one
        // each time, since it carries the board's state from event to event.
        const Json e = event(line);
        const run::Applied a = run::applyEvent(m, e);
        status.event(port, m, e, a, now);
    }
}

// The event that starts board n, with the totals before it: board(2, 0, 1) is the second board
// after one failure.
std::string board(int n, int passed, int failed) {
    return R"({"event":"station","state":"programming","board":)" + std::to_string(n) +
           ",\"passed\":" + std::to_string(passed) + ",\"failed\":" + std::to_string(failed) + "}";
}

// The metrics follow a station's events: boards by result, failures by the
// step's key, the duration histogram (cumulative), the port's state, the
// pool; no serial or MAC address in them; label values escaped; and the
// text passes Prometheus' own checker.
TEST(LiveMetrics, FollowTheWorkersEventsAndPassPromtool) {
    // The station name holds a quote, a backslash and a line break, the three characters that a
    // label value must escape in Prometheus' text format.
    live::Status status("line \"3\"\\a\nb", {"sim#1", "sim#2"}, 20);
    run::PortModel a, b;
    a.label = "sim#1", b.label = "sim#2";
    const auto t0 = Clock::now();
    using std::chrono::seconds;
    // The times are passed in, so the durations are exact. The first board runs from t0 to 7
    // seconds, the second from 8 to 30, which makes 7 and 22 seconds and a sum of 29.
    feed(status, a, 0,
         {board(1, 0, 0), R"({"event":"mac","mac":"02:00:5E:10:00:07"})",
          R"({"event":"pool","pool":"line","free":12})",
          R"({"event":"step_failed","bank":64,"step":"CRC check","step_key":"crc_check"})"},
         t0);
    feed(status, a, 0, {R"({"event":"result","ok":false,"exit":1,"reason":"failed: CRC check of bank 40"})"},
         t0 + seconds(7));
    feed(status, a, 0, {board(2, 0, 1)}, t0 + seconds(8));
    feed(status, a, 0, {R"({"event":"result","ok":true,"exit":0,"mac":"02:00:5E:10:00:08"})"}, t0 + seconds(30));
    // The second port has a board under way and a record still waiting, so its gauges can be told
    // apart from the first port's.
    feed(status, b, 1, {board(1, 0, 0), R"({"event":"record","pending":true,"reason":"server away"})"}, t0);
    const std::string m = live::Metrics(status.snapshot());

    // The labels as they must appear in the output: in this raw string the backslashes are
    // literal, so the line break of the name is a backslash and an n.
    const std::string at = R"(station="line \"3\"\\a\nb",port="sim#1")";
    // Buckets are cumulative: the board of 7 seconds counts from le="10" upwards and the one of 22
    // from le="30", so le="20" still holds 1. Each line is searched with its line break, so that a
    // value of 1 does not match the start of 12.
    for (const std::string& line : std::vector<std::string>{
         "vesk_boards_total{" + at + ",result=\"passed\"} 1", "vesk_boards_total{" + at + ",result=\"failed\"} 1",
          "vesk_board_failures_total{" + at + ",step=\"crc_check\"} 1",
          "vesk_board_duration_seconds_bucket{" + at + ",le=\"5\"} 0",
          "vesk_board_duration_seconds_bucket{" + at + ",le=\"10\"} 1",
          "vesk_board_duration_seconds_bucket{" + at + ",le=\"20\"} 1",
          "vesk_board_duration_seconds_bucket{" + at + ",le=\"30\"} 2",
          "vesk_board_duration_seconds_bucket{" + at + ",le=\"+Inf\"} 2",
          "vesk_board_duration_seconds_sum{" + at + "} 29", "vesk_board_duration_seconds_count{" + at + "} 2",
          "vesk_port_state{" + at + ",state=\"programming\"} 1",
          R"(vesk_port_state{station="line \"3\"\\a\nb",port="sim#2",state="programming"} 1)",
          R"(vesk_records_pending{station="line \"3\"\\a\nb",port="sim#2"} 1)",
          R"(vesk_mac_pool_free_addresses{station="line \"3\"\\a\nb",pool="line"} 12)",
          std::string("vesk_build_info{version=\"") + VESK_VERSION + "\"} 1"})
        EXPECT_NE(m.find(line + "\n"), std::string::npos) << line << "\n" << m;
    EXPECT_EQ(m.find("02:00:5E"), std::string::npos) << "an address is no label";

    // The checks above have run by now; only promtool's part is skipped where the tool is absent.
    if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "no promtool (scripts/install-deps installs prometheus)";
    // The process number keeps test programs that run side by side out of each other's files.
    const std::string file = ::testing::TempDir() + "metrics-" + std::to_string(getpid()) + ".txt";
    std::ofstream(file) << m;
    const std::string out = file + ".out";
    const int rc = std::system(("/usr/bin/promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
    EXPECT_EQ(rc, 0) << test::readFile(out);
    // promtool's output must be empty as well as its exit code 0, so a remark on naming or help
    // texts fails the test too.
    EXPECT_EQ(test::readFile(out), "") << "promtool's remarks";
    std::filesystem::remove(file);
    std::filesystem::remove(out);
}

// The status JSON gives the shift and each port as the page draws them.
TEST(LiveStatus, TheJsonHoldsTheShiftAndEveryPort) {
    live::Status status("line-3", {"1", "2"}, 20);
    run::PortModel a, b;
    a.label = "1", b.label = "2";
    const auto t0 = Clock::now();
    // Three failures in a row at the same step are what brings up the warning checked below. With
    // the one pass on the second port that makes four boards and a yield of 25 percent.
    for (int i = 0; i < 3; ++i)
        feed(status, a, 0,
             {board(i + 1, 0, i), R"({"event":"step_failed","bank":64,"step":"erase","step_key":"erase"})",
              R"({"event":"result","ok":false,"exit":1})"},
             t0);
    feed(status, b, 1, {board(1, 0, 0), R"({"event":"pool","pool":"line","free":3})",
                        R"({"event":"result","ok":true,"exit":0})"}, t0);
    const Json j = live::StatusJson(status.snapshot());
    EXPECT_EQ(j["shift"]["boards"], 4);
    EXPECT_EQ(j["shift"]["passed"], 1);
    EXPECT_DOUBLE_EQ(j["shift"]["yield_percent"].get<double>(), 25.0);
    EXPECT_TRUE(j["shift"]["passed_per_hour"].is_null()) << "none in the first minute";
    EXPECT_EQ(j["shift"]["failures"][0]["step"], "erase");
    EXPECT_EQ(j["pools"][0]["free"], 3);
    EXPECT_EQ(j["pools"][0]["low"], true);
    EXPECT_EQ(j["ports"][0]["warning"], "3 failures in a row at erase: check the fixture");
    // The event carries the bank as the decimal number 64, and the text shows it in hex as 40.
    EXPECT_EQ(j["ports"][0]["last_board"], "FAIL: erase of bank 40");
    EXPECT_EQ(j["ports"][1]["last_board"], "PASS");
}

// What the station programs heads the status page and is in its JSON,
// escaped as every text the page shows.
TEST(LiveStatus, ThePageAndTheJsonNameTheJobAndItsImage) {
    live::Status status("line-3", {"1"}, 20);
    const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    EXPECT_EQ(live::StatusJson(status.snapshot())["job"]["line"], "");
    status.job({"<main>&", "3", "PN-7", "main.bin", sha});
    const Json j = live::StatusJson(status.snapshot());
    EXPECT_EQ(j["job"]["name"], "<main>&");
    EXPECT_EQ(j["job"]["revision"], "3");
    EXPECT_EQ(j["job"]["part"], "PN-7");
    EXPECT_EQ(j["job"]["image"], "main.bin");
    EXPECT_EQ(j["job"]["sha256"], sha);
    EXPECT_EQ(j["job"]["line"], "job <main>& rev 3, part PN-7, image main.bin (SHA-256 9f86d081884c)");
    const std::string page = live::Page(status.snapshot());
    EXPECT_NE(page.find("id=\"job\">job &lt;main&gt;&amp; rev 3, part PN-7, image main.bin (SHA-256 9f86d081884c)<"),
              std::string::npos)
        << page.substr(0, 4000);
    EXPECT_EQ(page.find("<main>&"), std::string::npos);
    status.job({"", "", "", "board.hex", sha});
    EXPECT_NE(live::Page(status.snapshot()).find("id=\"job\">image board.hex (SHA-256 9f86d081884c)<"), std::string::npos);
}

// A station names what it programs in its first event, its first line and
// its summary: a released job with its revision, part and image, or the
// image file alone, each with its file's SHA-256.
TEST(LiveStation, TheStationNamesItsJobFirstAndInItsSummary) {
    const std::string dir = ::testing::TempDir() + "station-job-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto bytes = test::patternImage(1500, 4);
    const std::string sha = platform::Sha256(bytes.data(), bytes.size());
    std::ofstream(dir + "/main.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir + "/main.toml") << "name = \"main\"\nrevision = 3\npart = \"PN-7\"\nimage = \"main.bin\"\n"
                                      << "sha256 = \"" << sha << "\"\n";
    const std::string db = dir + "/records.db";
    test::CliRun r = test::runCli({"job", "release", dir + "/main.toml", "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string job = "job main rev 3, part PN-7, image main.bin (SHA-256 " + sha.substr(0, 12) + ")";
    const std::string image = "image main.bin (SHA-256 " + sha.substr(0, 12) + ")";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{{{"--job", "main", "--db", db}, job}, {{"--db", "none", dir + "/main.bin"}, image}}) {
        std::vector<std::string> args = {"station", "-p", "sim", "--boards", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = test::runCli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("station runs " + c.line + "\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\nran " + c.line + "\n"), std::string::npos) << r.out;
        args.push_back("--json");
        r = test::runCli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Json first;
        ASSERT_TRUE(cli::parseEvent(r.out.substr(0, r.out.find('\n')), &first)) << r.out;
        EXPECT_EQ(first["event"], "ports");
        EXPECT_EQ(first["image"]["file"], "main.bin") << first.dump();
        EXPECT_EQ(first["image"]["sha256"], sha) << first.dump();
        EXPECT_EQ(live::JobLine(live::JobFrom(first)), c.line);
        EXPECT_EQ(first.contains("job"), c.line == job) << first.dump();
        EXPECT_EQ(r.out.find("station runs"), std::string::npos) << "JSON lines only";
    }
    std::filesystem::remove_all(dir);
}

// The server answers what it serves, refuses what it does not, and a
// request too large, not HTTP, or with a body is answered and closed.
// Yield, first pass and the station's end as the metrics and the JSON give
// them: yield is passed / (passed + failed) with interrupted boards apart;
// a unit (a serial number) counts once, at its first attempt that came to
// a result; every step's failure series is there at 0 before any board;
// vesk_station_finished turns 1 when the station ends.
TEST(LiveStatus, FirstPassYieldAndTheStationsEnd) {
    live::Status status("line-3", {"1"}, 20);
    const std::string before = live::Metrics(status.snapshot());
    for (const auto& step : live::FailureStepKeys())
        EXPECT_NE(before.find("vesk_board_failures_total{station=\"line-3\",port=\"1\",step=\"" + step + "\"} 0\n"),
                  std::string::npos)
            << step;
    EXPECT_NE(before.find("vesk_station_finished{station=\"line-3\"} 0\n"), std::string::npos);
    run::PortModel m;
    m.label = "1";
    const auto t0 = Clock::now();
    const std::string failed = R"({"event":"step_failed","bank":64,"step":"erase","step_key":"erase"})";
    auto result = [](const char* ok, int exit, const char* serial) {
        return std::string(R"({"event":"result","ok":)") + ok + ",\"exit\":" + std::to_string(exit) +
               (*serial ? std::string(",\"serial\":\"") + serial + "\"" : "") + "}";
    };
    // SN-1 fails, then passes; SN-2 passes; SN-3 is stopped, then passes at
    // its first attempt that counts; a board without a serial fails; SN-4's
    // code came through the scanner (not its result) and passes.
    feed(status, m, 0, {board(1, 0, 0), failed, result("false", 1, "SN-1")}, t0);
    feed(status, m, 0, {board(2, 0, 1), result("true", 0, "SN-1")}, t0);
    feed(status, m, 0, {board(3, 1, 1), result("true", 0, "SN-2")}, t0);
    feed(status, m, 0, {board(4, 2, 1), result("false", run::kWorkerInterrupted, "SN-3")}, t0);
    feed(status, m, 0, {board(5, 2, 1), result("true", 0, "SN-3")}, t0);
    feed(status, m, 0, {board(6, 3, 1), failed, result("false", 1, "")}, t0);
    status.code(0, "SN-4");
    feed(status, m, 0, {board(7, 3, 2), result("true", 0, "")}, t0);
    const Json j = live::StatusJson(status.snapshot());
    EXPECT_EQ(j["shift"]["passed"], 4);
    EXPECT_EQ(j["shift"]["failed"], 2);
    EXPECT_EQ(j["shift"]["interrupted"], 1);
    EXPECT_NEAR(j["shift"]["yield_percent"].get<double>(), 100.0 * 4 / 6, 1e-9) << "interrupted: neither";
    EXPECT_EQ(j["shift"]["units"], 5);
    EXPECT_NEAR(j["shift"]["first_pass_yield_percent"].get<double>(), 100.0 * 3 / 5, 1e-9);
    // The station's own clock, with its offset.
    for (const char* key : {"now_local", "started_local"})
        EXPECT_EQ(j[key].get<std::string>().size(), std::string("2027-01-03 14:02:11 +01:00").size()) << j[key];

    status.ended();
    const std::string after = live::Metrics(status.snapshot());
    for (const std::string line :
         {"vesk_units_total{station=\"line-3\"} 5", "vesk_units_first_pass_total{station=\"line-3\"} 3",
          "vesk_station_finished{station=\"line-3\"} 1",
          "vesk_board_failures_total{station=\"line-3\",port=\"1\",step=\"erase\"} 2",
          "vesk_board_failures_total{station=\"line-3\",port=\"1\",step=\"crc_check\"} 0",
          "vesk_boards_total{station=\"line-3\",port=\"1\",result=\"interrupted\"} 1"})
        EXPECT_NE(after.find(line + "\n"), std::string::npos) << line << "\n" << after;
}

// How long a stopping station waits for its last scrape.
TEST(LiveStatus, TheWaitForTheLastScrapeIsBounded) {
    struct Case {
        int scrapes;
        double longestGap, seconds;
    } cases[] = {
        {0, 0, 0},                        // nobody scrapes: it goes at once
        {1, 0, live::kFinalScrapeMax},    // one scrape: its interval unknown
        {5, 1, 5},                        // every second: at least 5 s
        {100, 10, 21},                    // every 10 s: twice that and a second
        {100, 60, live::kFinalScrapeMax}, // a minute's interval: capped
        {3, 3600, live::kFinalScrapeMax},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(live::FinalScrapeWait(c.scrapes, c.longestGap), c.seconds) << c.scrapes << " " << c.longestGap;
}

// The server answers what it serves, refuses what it does not, and a
// request too large, not HTTP, or with a body is answered and closed.
TEST(LiveServer, AnswersReadOnlyAndBoundedRequests) {
    live::Status status("s", {"1"}, 20);
    live::Listener listener;
    std::string why;
    // Port 0 lets the system choose a free port, so the test does not clash with a running
    // station; port() then tells which it is.
    ASSERT_TRUE(listener.start(status, "127.0.0.1", 0, &why)) << why;
    const unsigned short port = listener.port();
    EXPECT_EQ(listener.exposure(), "");
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string has;
    } cases[] = {
        {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "text/plain; version=0.0.4"},
        {"json", "GET /status.json?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "\"station\":\"s\""},
        {"page", "GET / HTTP/1.0\r\n\r\n", 200, "default-src 'none'"},
        {"head", "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "Content-Length: "},
        {"post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405,
         "Allow: GET, HEAD"},
        {"elsewhere", "GET /admin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "not here"},
        {"huge headers", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431, ""},
        {"a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413, ""},
        {"not http", "HELLO THERE\r\n\r\n", 400, ""},
    };
    // Each request has its own connection, read until the server closes it. The last three cases
    // do not ask for that, so the server has to close by itself after an error; otherwise talk
    // would wait out its five seconds.
    for (const auto& c : cases) {
        const std::string answer = talk(port, c.request);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
        EXPECT_NE(answer.find(c.has), std::string::npos) << c.what << "\n" << answer.substr(0, 300);
    }
    const std::string head = talk(port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(head), "") << "HEAD has no body";
    // A page that polls keeps its connection: two requests on one.
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // Both requests go out in one send, so the server must keep what it has read beyond the first.
    // Only the second asks to close, and that ends the reading below.
    const std::string two = "GET /status.json HTTP/1.1\r\nHost: x\r\n\r\nGET /status.json HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n";
    ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
    std::string both;
    char buf[4096];
    for (long n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) both.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(countOf(both, "HTTP/1.1 200"), 2) << both;
}

// A client that sends nothing, or many at once, never holds up another's
// answer for long: the silent one is dropped after the read time, the ones
// beyond the limit at once, and the server answers again once they are gone.
TEST(LiveServer, ASlowOrCrowdedClientNeverHoldsUpAnother) {
    platform::HttpServer server;
    std::string why;
    platform::HttpLimits limits;
    // Small limits keep the test short: a connection may stay silent for half a second, and four
    // may be open at once.
    limits.readSeconds = 0.5;
    limits.connections = 4;
    ASSERT_TRUE(server.start("127.0.0.1", 0, [](const std::string&) { return platform::HttpReply{200, "text/plain", "ok"}; },
                             &why, limits))
        << why;
    const unsigned short port = server.port();
    const int silent = connectTo(port);
    ASSERT_GE(silent, 0);
    auto t = Clock::now();
    EXPECT_EQ(bodyOf(get(port, "/")), "ok") << "answered beside a silent client";
    // The bound lies under the half second of the read time, so the answer cannot have come only
    // after the silent client was dropped.
    EXPECT_LT(Clock::now() - t, std::chrono::milliseconds(400));
    // The silent one is closed by the server after its read time.
    char c;
    t = Clock::now();
    // 0 is an orderly close and a negative value a reset or this side's own timeout. The time
    // limit below tells them apart, as connectTo gave this socket five seconds.
    EXPECT_LE(::recv(silent, &c, 1, 0), 0);
    EXPECT_LT(Clock::now() - t, std::chrono::seconds(3));
    close(silent);

    std::vector<int> crowd;
    // Twelve connections against a limit of four leave eight to be turned away.
    for (int i = 0; i < 12; ++i) crowd.push_back(connectTo(port, 3));
    int closedAtOnce = 0;
    for (int fd : crowd) {
        // A short wait for each: a closed connection returns 0 at once, one still held runs into
        // the 200 ms. Four such waits outlast the server's half second, so a held one may be
        // closed by then as well, which is why the count is a minimum.
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::recv(fd, &c, 1, 0) == 0) ++closedAtOnce;
    }
    EXPECT_GE(closedAtOnce, 8) << "those beyond the limit are closed as they come";
    for (int fd : crowd) close(fd);
    // Longer than the read time of half a second, so the server has let go of the connections it
    // held.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(bodyOf(get(port, "/")), "ok") << "answered again once the crowd is gone";
}

TEST(LiveServer, ListenAddressesAsPeopleWriteThem) {
    // A bare port means loopback, and an IPv6 address needs brackets, which are not part of the
    // address returned. Host names are refused, as are an absent port and 70000, which is above
    // the highest port 65535.
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        unsigned short port;
    } cases[] = {{"9100", true, "127.0.0.1", 9100},      {"0.0.0.0:9100", true, "0.0.0.0", 9100},
                 {"[::1]:9100", true, "::1", 9100},     {"localhost:9100", false, "", 0},
                 {"127.0.0.1:70000", false, "", 0},     {"127.0.0.1:", false, "", 0},
                 {"[::1]9100", false, "", 0},           {"", false, "", 0}};
    for (const auto& c : cases) {
        std::string address, why;
        unsigned short port = 0;
        EXPECT_EQ(platform::ParseListenAddress(c.text, &address, &port, &why), c.ok) << c.text;
        // The address and port are looked at only after success; a refusal has to explain the
        // accepted form instead.
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(why.find("listen takes"), std::string::npos) << why;
        }
    }
    EXPECT_TRUE(platform::IsLoopbackAddress("127.0.0.2"));
    EXPECT_TRUE(platform::IsLoopbackAddress("::1"));
    EXPECT_FALSE(platform::IsLoopbackAddress("0.0.0.0"));
}

// Where a station listens is said at its start; an address others reach is
// said to be one; a port it cannot have (another holds it) and an address
// that is none are refused before any board; and a settings file's listen
// serves a station but never moves the simulated target's own port.
TEST(LiveStation, SaysWhereItListensAndRefusesWhereItCannot) {
    const std::string image = test::writeTempFile("listen.bin", test::patternImage(1000, 3));
    const test::CliRun open = test::runCli({"station", "-p", "sim", "--boards", "1", "--db", "none", "--listen",
                                            "0.0.0.0:0", image});
    EXPECT_EQ(open.status, 0) << open.err;
    EXPECT_NE(open.err.find("status page at http://0.0.0.0:"), std::string::npos) << open.err;
    EXPECT_NE(open.err.find("can be read by anyone who reaches this machine"), std::string::npos) << open.err;

    // A bare 0 is a port without an address: the station takes loopback and any free port, and the
    // warning of the run above must be absent.
    const test::CliRun local = test::runCli({"station", "-p", "sim", "--boards", "1", "--db", "none", "--listen", "0", image});
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_NE(local.err.find("status page at http://127.0.0.1:"), std::string::npos) << local.err;
    EXPECT_EQ(local.err.find("anyone"), std::string::npos) << local.err;

    // This server holds its port until the test ends, so the station's attempt to bind the same
    // one has to fail.
    platform::HttpServer taken;
    std::string why;
    ASSERT_TRUE(taken.start("127.0.0.1", 0, [](const std::string&) { return platform::HttpReply{}; }, &why)) << why;
    const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
    for (const auto& [listen, says] : std::vector<std::pair<std::string, std::string>>{
             {busy, "cannot listen on " + busy}, {"line3:9100", "listen takes ADDRESS:PORT or PORT"}}) {
        const test::CliRun r = test::runCli({"station", "-p", "sim", "--boards", "1", "--db", "none", "--listen", listen, image});
        // Status 2 is the refusal of the settings. The search for PASS below makes sure that the
        // refusal came before a board was programmed.
        EXPECT_EQ(r.status, 2) << listen << "\n" << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("PASS"), std::string::npos) << "no board before the refusal";
    }

    const std::string settings = ::testing::TempDir() + "listen-" + std::to_string(getpid()) + ".toml";
    // The same setting from a file instead of the command line. The run still has to reach its
    // simulated target and end with 0.
    std::ofstream(settings) << "listen = \"127.0.0.1:0\"\n";
    const test::CliRun fromFile =
        test::runCli({"station", "--config", settings, "-p", "sim", "--boards", "1", "--db", "none", image});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_NE(fromFile.err.find("status page at http://127.0.0.1:"), std::string::npos) << fromFile.err;
    std::filesystem::remove(settings);
}

// The alerting rules pass Prometheus' own rule tests, and every metric the
// rules and the sample dashboard name is one a station serves.
TEST(LiveDocs, TheRulesAndTheDashboardNameWhatAStationServes) {
    const std::string dir = test::sourceDir() + "/../docs/monitoring";
    live::Status status("s", {"1"}, 20);
    run::PortModel m;
    m.label = "1";
    // The pool event gives the station a pool to report, so the pool's metric is among those
    // looked up below.
    feed(status, m, 0, {board(1, 0, 0), R"({"event":"pool","pool":"line","free":9})"}, Clock::now());
    const std::string metrics = live::Metrics(status.snapshot());
    for (const char* file : {"alerts.yml", "grafana-dashboard.json"}) {
        const std::string text = test::readFile(dir + "/" + file);
        // A file that could not be read would name no metrics, and the loop would pass without
        // checking anything.
        ASSERT_FALSE(text.empty()) << file;
        std::set<std::string> names;
        // Collects each name from "vesk_" up to the first character that cannot belong to it, so
        // vesk_boards_total{station=...} gives vesk_boards_total. The set drops repeats.
        for (size_t at = text.find("vesk_"); at != std::string::npos; at = text.find("vesk_", at + 1)) {
            size_t end = at;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
            names.insert(text.substr(at, end - at));
        }
        // A copy, because the elements of a set are constant and the name may be shortened below.
        for (std::string name : names) {
            if (name == "vesk_stations") continue;  // the dashboard's uid
            // A histogram is declared once under its base name, while queries use its series.
            // vesk_board_duration_seconds_bucket must therefore lose its suffix before its TYPE
            // line can be found.
            for (const char* part : {"_bucket", "_sum", "_count"})
                if (name.size() > std::strlen(part) && name.compare(name.size() - std::strlen(part), std::string::npos, part) == 0)
                    name.resize(name.size() - std::strlen(part));
            EXPECT_NE(metrics.find("# TYPE " + name + " "), std::string::npos) << file << " names " << name;
        }
    }
    if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "no promtool (scripts/install-deps installs prometheus)";
    const std::string out = ::testing::TempDir() + "rules-" + std::to_string(getpid()) + ".out";
    // Runs inside the directory because the rule tests are given by their bare name. The output is
    // kept to be shown if promtool fails.
    EXPECT_EQ(std::system(("cd " + dir + " && /usr/bin/promtool test rules alerts_test.yml > " + out + " 2>&1").c_str()), 0)
        << test::readFile(out);
    std::filesystem::remove(out);
}

// Prometheus, the real one, scrapes a station from its start to its end:
// every board the records hold is counted, the failures by step exactly
// (each series from 0, so that the first failure at a step is an
// increase), the pool's free addresses and the status JSON equal the
// records, the station's last figures and that it finished reach
// Prometheus before the station goes; a browser draws the page.
TEST(LiveStation, PrometheusScrapesAStationToItsEnd) {
    if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "no prometheus (scripts/install-deps installs it)";
    const std::string db = ::testing::TempDir() + "live-" + std::to_string(getpid()) + ".db";
    std::filesystem::remove(db);
    ASSERT_EQ(test::runCli({"pool", "add", "line", "02:00:5E:71:00:00", "02:00:5E:71:00:3F", "--db", db}).status, 0);
    const std::string image = test::writeTempFile("live.bin", test::patternImage(3000, 7));
    const std::vector<std::string> ports = {"sim:swap=600", "sim:swap=600,wrongcrc", "sim:swap=600,noask"};
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(),
                        {"station", "-p", ports[0], "-p", ports[1], "-p", ports[2], "--next", "key", "--mac-pool",
                         "line", "--db", db, "--station", "line-7", "--listen", "127.0.0.1:0", "--json", image},
                        true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    std::string url;
    int results = 0, nextCodes = 0;
    auto readUntil = [&](const std::function<bool()>& until) {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) {
            if (until()) return true;
            const std::string line = station.readLine(1);
            Json e;
            if (line.empty() || !cli::parseEvent(line, &e)) continue;
            if (e.value("event", "") == "listening") url = e.value("url", "");
            if (e.value("event", "") == "result" && !e.contains("passed") && !e.contains("ports")) ++results;
            if (e.value("event", "") == "next_code") ++nextCodes;
        }
        return until();
    };
    ASSERT_TRUE(readUntil([&] { return !url.empty(); }));
    const unsigned short port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));

    // Prometheus scrapes it every second from the start.
    const std::string dir = ::testing::TempDir() + "prometheus-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                              "scrape_configs:\n  - job_name: vesk\n    static_configs:\n"
                                              "      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n";
    const unsigned short promPort = freePort();
    test::Child prometheus("/usr/bin/prometheus",
                           {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                            "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=error"});
    // Every answer of a query, as "labels=value" lines ("port" and "step"
    // labels only), sorted.
    // HTTP/1.0: a long answer comes whole, not in chunks.
    auto ask = [&](const std::string& q, const std::string& at) {
        const std::string answer = bodyOf(talk(promPort, "GET /api/v1/query?query=" + urlEncoded(q) +
                                                             (at.empty() ? "" : "&time=" + at) +
                                                             " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
        const Json j = Json::parse(answer, nullptr, false);
        return j.is_object() && j.contains("data") ? j["data"]["result"] : Json::array();
    };
    auto query = [&](const std::string& q, const std::string& at = "") -> std::map<std::string, std::string> {
        std::map<std::string, std::string> out;
        for (const auto& r : ask(q, at)) {
            std::string key;
            for (const char* label : {"port", "step", "result"})
                if (r["metric"].contains(label)) key += (key.empty() ? "" : ",") + r["metric"][label].get<std::string>();
            out[key] = r["value"][1].get<std::string>();
        }
        return out;
    };
    auto one = [&](const std::string& q) {
        const auto r = query(q);
        return r.size() == 1 ? r.begin()->second : std::string();
    };
    // Its first scrape, before any board.
    const auto firstScrape = Clock::now() + std::chrono::seconds(30);
    while (one("up{job=\"vesk\"}") != "1" && Clock::now() < firstScrape)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(one("up{job=\"vesk\"}"), "1");

    // Two codes a port: six boards, those on the second port failing at the
    // CRC check, those on the third at the erase.
    for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(readUntil([&] { return nextCodes >= i; })) << "a port for code " << i;
        ASSERT_TRUE(station.write("SN-" + std::to_string(i) + "\n"));
    }
    ASSERT_TRUE(readUntil([&] { return results == 6; }));
    // The status JSON and the page while it runs.
    const Json status = Json::parse(bodyOf(get(port, "/status.json")));
    EXPECT_EQ(status["station"], "line-7");
    EXPECT_EQ(status["job"]["line"], "image live.bin (SHA-256 " + platform::Sha256(test::readFile(image)).substr(0, 12) + ")");
    EXPECT_EQ(status["shift"]["units"], 6);
    const char* chromium = "/usr/bin/chromium";
    if (access(chromium, X_OK) == 0) {
        const std::string dom = dir + "/page.html";
        const std::string command = std::string(chromium) +
                                    " --headless --no-sandbox --disable-gpu --proxy-server=127.0.0.1:9 --user-data-dir=" +
                                    dir + "/chromium --virtual-time-budget=3000 --dump-dom " + url + " >" + dom +
                                    " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string shown = test::readFile(dom);
        EXPECT_NE(shown.find("<h2>sim:swap=600,wrongcrc</h2>"), std::string::npos) << shown.substr(0, 3000);
        EXPECT_NE(shown.find("id=\"passed\">" + std::to_string(status["shift"]["passed"].get<int>()) + "<"),
                  std::string::npos);
        EXPECT_NE(shown.find("SCAN THE NEXT BOARD"), std::string::npos);
        EXPECT_NE(shown.find(">image live.bin (SHA-256 "), std::string::npos) << "the page's header names the image";
        EXPECT_NE(shown.find("(station time)"), std::string::npos) << "the page's times are the station's";
    }
    // The operator stops it (as Ctrl-C does); it finishes, stays until
    // Prometheus has read its end, and goes.
    kill(station.pid(), SIGINT);
    EXPECT_EQ(station.wait(60), 130) << "a station stopped by its operator";

    // What the records say.
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    std::vector<records::Board> boards;
    ASSERT_TRUE(test::Ok(store->history({}, &boards)));
    std::map<std::string, std::string> byResult, byStep;
    std::map<std::string, int> counted, failedAt;
    for (const auto& b : boards) {
        ++counted[b.port + "," + (b.result == "ok" ? "passed" : "failed")];
        if (b.result != "ok") ++failedAt[b.port + "," + (b.port == ports[1] ? "crc_check" : "erase")];
    }
    ASSERT_EQ(boards.size(), 6u);
    for (const auto& [key, n] : counted) byResult[key] = std::to_string(n);
    for (const auto& [key, n] : failedAt) byStep[key] = std::to_string(n);
    long long free = 0;
    ASSERT_TRUE(test::Ok(store->freeAddresses("line", &free)));

    // What Prometheus holds: the last of each series is the records' count,
    // every failure series began at 0, and the station said it finished.
    const std::string range = "[5m]";
    auto nonZero = [](std::map<std::string, std::string> m) {
        for (auto it = m.begin(); it != m.end();) it = it->second == "0" ? m.erase(it) : std::next(it);
        return m;
    };
    EXPECT_EQ(nonZero(query("last_over_time(vesk_boards_total{result!=\"interrupted\"}" + range + ")")), byResult);
    EXPECT_EQ(nonZero(query("last_over_time(vesk_board_failures_total" + range + ")")), byStep);
    EXPECT_EQ(query("last_over_time(vesk_board_failures_total" + range + ")").size(), 3 * live::FailureStepKeys().size());
    EXPECT_EQ(nonZero(query("min_over_time(vesk_board_failures_total" + range + ")")).size(), 0u)
        << "every step's series starts at 0";
    // increase() over the shift, up to its last scrape, sees every failure
    // (a series that first appeared at 1 would lose one).
    const Json finished = ask("vesk_station_finished" + range, "");
    ASSERT_EQ(finished.size(), 1u);
    const std::string lastScrape = finished[0]["values"].back()[0].dump();
    EXPECT_EQ(finished[0]["values"].back()[1], "1");
    EXPECT_EQ(nonZero(query("increase(vesk_board_failures_total" + range + ")", lastScrape)), byStep);
    EXPECT_EQ(one("last_over_time(vesk_mac_pool_free_addresses{pool=\"line\"}" + range + ")"), std::to_string(free));
    EXPECT_EQ(one("last_over_time(vesk_station_finished" + range + ")"), "1");
    EXPECT_EQ(one("sum(last_over_time(vesk_units_total" + range + "))"), "6");
    // Every expression of the sample dashboard is one this Prometheus takes.
    const Json dashboard = Json::parse(test::readFile(test::sourceDir() + "/../docs/monitoring/grafana-dashboard.json"));
    for (const auto& panel : dashboard["panels"])
        for (const auto& target : panel["targets"]) {
            std::string expr = target["expr"];
            for (size_t at; (at = expr.find("$station")) != std::string::npos;) expr.replace(at, 8, ".*");
            const std::string answer = bodyOf(get(promPort, "/api/v1/query?query=" + urlEncoded(expr)));
            EXPECT_NE(answer.find("\"status\":\"success\""), std::string::npos) << expr << "\n" << answer;
        }
    prometheus.terminate();
    std::filesystem::remove_all(dir);
    std::filesystem::remove(db);
}

}  // namespace
