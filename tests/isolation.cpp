// Every test program, and every process it starts, runs apart from the
// user's own data: no VESK_* variable from outside (a VESK_DB pointing at a
// shared server would receive test records), and a home, settings, data and
// state folder of its own, made afresh for each test program.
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
        char dir[] = "/tmp/vesk-test-home.XXXXXX";
        if (!mkdtemp(dir)) return;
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
    }
};
const Isolation kIsolation;

}  // namespace
