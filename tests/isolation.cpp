// Every test program, and every process it starts, runs apart from the
// user's own data: no VESK_* variable from outside (a VESK_DB pointing at a
// shared server would receive test records), and a home, settings, data and
// state folder of its own, made afresh for each test program. Its scratch
// files go there too (TMPDIR, and gtest's TempDir()), so that whatever a test
// writes beside it is gone with the program: a run leaves nothing in the
// system's temporary folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string g_home;
pid_t g_owner = 0;

struct Isolation {
    Isolation() {
        std::vector<std::string> ours;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "VESK_", 5) == 0) ours.emplace_back(*e, std::strchr(*e, '=') - *e);
        for (const auto& name : ours) unsetenv(name.c_str());
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/vesk-test-home.XXXXXX";
        if (!mkdtemp(dir.data())) return;
        const std::string home = dir;
        g_home = home;
        g_owner = getpid();
        // Gone with the test program (not with a process it forked).
        std::atexit([] {
            std::error_code ec;
            if (getpid() == g_owner) std::filesystem::remove_all(g_home, ec);
        });
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        std::error_code ec;
        if (std::filesystem::create_directory(home + "/tmp", ec)) {
            setenv("TMPDIR", (home + "/tmp").c_str(), 1);
            setenv("TEST_TMPDIR", (home + "/tmp").c_str(), 1);
        }
        // Qt makes its runtime folder in the temporary folder when none is set.
        if (std::filesystem::create_directory(home + "/runtime", ec)) {
            std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all, ec);
            setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
        }
    }
};
const Isolation kIsolation;

}  // namespace
