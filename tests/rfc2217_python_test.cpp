// The network serial port against an independent implementation
// (python3-serial's RFC 2217 client and server), and the simulated target's
// server run as its own program.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/main_panel.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "tests/support.h"

namespace {

std::string B(std::initializer_list<int> v) { return test::bytes(v); }

// ---- against python3-serial ------------------------------------------------------

const char* kPython = "/usr/bin/python3";

// The bytes pass through two processes: our client sends over TCP to the Python server, which
// relays them to the slave, while the test holds the master and plays the attached device. The
// server's printed lines report the port and the DTR changes.
TEST(Python, OurClientThroughItsServerToAPseudoTerminal) {
    std::string slave;
    int master = test::openPty(&slave);
    test::Child server(kPython, {test::sourceDir() + "/rfc2217/pty_server.py", slave});
    std::string line = server.readLine();
    while (line.rfind("dtr ", 0) == 0) line = server.readLine();  // opening the pty sets DTR
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    // The prefix "port " is five characters, so "port 40123" gives "40123".
    std::string url = "rfc2217://127.0.0.1:" + line.substr(5);
    ASSERT_EQ(OpenComConfig(5, url.c_str(), 115200, 0, 8, 1, 512, 512), 0) << platform::comOpenErrorDetail(5);
    SetComTime(5, 2.0);

    ComSetEscape(5, COM_SET_DTR);
    ComSetEscape(5, COM_CLEAR_DTR);
    // 0xFF is the Telnet escape, so it must be doubled on the network and arrive here once. The
    // list form also lets the string hold 0x00, where a plain literal would end.
    std::string out = B({'Z', '4', '0', 0xFF, 0x00, '\r'});
    ASSERT_EQ(ComWrt(5, out.data(), out.size()), static_cast<int>(out.size()));
    std::string got;
    // The six bytes may arrive in pieces, so the loop collects them in 50 ms polls. The deadline
    // ends it when some are lost.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < out.size() && std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char b[64];
        ssize_t n = read(master, b, sizeof b);
        if (n > 0) got.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, out);

    std::string back = B({'\r', '\n', 0xFF, 'D', 'S'});
    ASSERT_EQ(write(master, back.data(), back.size()), static_cast<ssize_t>(back.size()));
    char buf[5] = {0};
    EXPECT_EQ(ComRd(5, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), back);
    EXPECT_EQ(GetInQLen(5), 0);  // only data bytes count

    CloseCom(5);
    std::string dtr;
    // Joining the lines with ";" lets one search check both the values and their order: DTR on,
    // directly followed by DTR off.
    for (std::string l = server.readLine(2.0); !l.empty(); l = server.readLine(2.0)) dtr += l + ";";
    EXPECT_NE(dtr.find("dtr 1;dtr 0;"), std::string::npos) << dtr;
    server.wait(10);
    close(master);
}

TEST(Python, ItsClientAgainstOurServer) {
    // Port 0 lets the system pick a free port, which is then read from the server's first line.
    test::Child sim(test::binDir() + "/vesk-cli", {"sim", "--listen", "127.0.0.1:0"});
    std::string line = sim.readLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    std::string port = line.substr(line.rfind(':') + 1);
    test::Child client(kPython, {test::sourceDir() + "/rfc2217/client_check.py", port});
    std::string said = client.readLine(20);
    // The client script's exit status is the verdict; its first line only explains a failure.
    EXPECT_EQ(client.wait(20), 0) << said;
    sim.terminate();
    EXPECT_EQ(sim.wait(10), 0);
}

TEST(Python, ServerDumpsItsBanksOnExit) {
    std::string dir = ::testing::TempDir() + "/vesk-dump-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    test::Child sim(test::binDir() + "/vesk-cli", {"sim", "--listen", "0", "--dump", dir});
    std::string line = sim.readLine();
    std::string url = "rfc2217://127.0.0.1:" + line.substr(line.rfind(':') + 1);
    ASSERT_EQ(OpenComConfig(5, url.c_str(), 115200, 0, 8, 1, 512, 512), 0);
    // The f_ calls take no port number, so nCOMPORT must name the open port before the first of
    // them.
    nCOMPORT = 5;
    SetComTime(5, 5.0);
    ComSetEscape(5, COM_SET_DTR);
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_ZAP_BANK(0x44), 0);
    CloseCom(5);
    sim.terminate();
    // The dump is written on exit, so the file may be read only after this wait.
    EXPECT_EQ(sim.wait(10), 0);
    std::ifstream f(dir + "/bank-44.bin", std::ios::binary);
    std::string bank((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A missing file reads as an empty string and fails here too, since the length is compared
    // with the contents.
    EXPECT_EQ(bank, std::string(65536, '\xFF'));
}

}  // namespace
