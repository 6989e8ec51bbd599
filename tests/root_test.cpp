// Faults that need root: a full file system, on a small tmpfs the test
// mounts itself. Skipped, with the reason, where it cannot mount one; CI runs
// as root and runs them.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support.h"

namespace {

using test::readFile;

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "/vesk-full-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0755);
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs (CI runs as root)";
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        rmdir(dir_.c_str());
    }
    // Fills what is left of the file system.
    void fill() {
        std::ofstream f(dir_ + "/filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'x');
        while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {
        }
    }
    std::string series() {
        const std::string s = dir_ + "/line.series";
        std::ofstream(s) << "next 02:00:5E:10:00:00\nlast 02:00:5E:10:00:FF\n";
        return s;
    }
    std::string dir_;
    bool mounted_ = false;
};

// No room for the journal's line: the address is not taken, nothing is sent.
TEST_F(FullDisk, NoRoomToRecordTheAddressTakesNothing) {
    const std::string s = series();
    fill();
    test::CliRun r = test::runCli({"mac", "-p", "sim", "--series", s});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("No space left on device; nothing was taken"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(s), "next 02:00:5E:10:00:00\nlast 02:00:5E:10:00:FF\n");
    EXPECT_EQ(r.out.find("to bank 45"), std::string::npos) << r.out;
}

// The disk fills during the job: the board's result cannot be recorded, and
// the run says so and fails, though the board was written.
TEST_F(FullDisk, NoRoomForTheResultFailsTheRun) {
    const std::string s = series();
    // The journal's page is full once the "taken" line is in it (49 bytes),
    // so the result line needs room the disk no longer has.
    std::ofstream(s + ".journal") << std::string(4096 - 49 - 1, '#') << "\n";
    const std::string before = readFile(s);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VESK_TEST_VIRTUAL_CLOCK", "0", 1);
        freopen("/dev/null", "w", stdout);
        freopen((dir_ + "/../vesk-full-err.txt").c_str(), "w", stderr);
        test::execProgram(test::cliPath(), {"mac", "-p", "sim", "--series", s});
    }
    // Filled once the address is taken and the series advanced (the job
    // takes seconds on the real clock).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(s) == before && std::chrono::steady_clock::now() < end) usleep(5000);
    fill();
    int st = 0;
    waitpid(pid, &st, 0);
    const std::string err = readFile(dir_ + "/../vesk-full-err.txt");
    EXPECT_EQ(WEXITSTATUS(st), 1) << err;
    EXPECT_NE(err.find("the result for MAC address 02:00:5E:10:00:00 (ok) could not be recorded"),
              std::string::npos)
        << err;
    EXPECT_NE(readFile(s + ".journal").find("02:00:5E:10:00:00 taken\n"), std::string::npos);
}

}  // namespace
