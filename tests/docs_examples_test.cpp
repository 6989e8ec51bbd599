// The command lines the README, the manual pages and each command's --help
// offer to be copied run as written: in a scratch folder laid out as the
// quick start leaves it (the built programs where the README names them, the
// demo's image and board), with stand-ins for the user's own files that the
// examples name (firmware.bin, firmware.hex, line3.series, main-board.toml). A command that
// ends with a status its text does not give fails here, so an example that
// drifts from the program (a renamed option, a file the demo no longer
// makes) is caught when it drifts.
//
// Examples that cannot run here are marked where they are written, with the
// reason, and skipped by that mark: in the README an HTML comment before the
// code block (`<!-- examples: not run: needs hardware -->`, `exit 1`,
// `until stopped`), in a manual page a roff comment before the line. Every
// other command block runs and must end with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "image/image.h"
#include "platform/digest/sha256.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// How an example is expected to end.
struct Expect {
    enum Kind { Status, UntilStopped, NotRun } kind = Status;
    int status = 0;
    std::string why;  // for NotRun: the reason its mark gives
};

struct Example {
    std::string where;  // "README.md:25"
    std::string command;
    Expect expect;
};

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = s.find_first_not_of(" \t");
    return i == std::string::npos ? "" : s.substr(i);
}

// Reads a mark's text ("not run: needs hardware", "exit 1", "until stopped");
// a mark that does not read fails the test, so that a typo never skips.
Expect readMark(const std::string& text, const std::string& where) {
    Expect e;
    std::smatch m;
    if (std::regex_match(text, m, std::regex(R"(not run: (.+))"))) {
        e.kind = Expect::NotRun;
        e.why = m[1];
    } else if (std::regex_match(text, m, std::regex(R"(exit (\d+))"))) {
        e.status = std::stoi(m[1]);
    } else if (text == "until stopped") {
        e.kind = Expect::UntilStopped;
    } else {
        ADD_FAILURE() << where << ": a mark that does not read: \"" << text << "\"";
        e.kind = Expect::NotRun;
        e.why = "unreadable mark";
    }
    return e;
}

// A line of a code block is a command when it starts with one of the
// programs a reader would run (after variables set for it).
bool isCommand(const std::string& line) {
    static const std::regex command(
        R"(^([A-Z_0-9]+=\S+ +)*(vesk-cli|vesk-cli\.exe|vesk|printf|echo|sudo|cmake|man|\./\S+|bench/\S+)( |$).*)");
    return std::regex_match(line, command);
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The README's indented code blocks whose lines are commands, each with the
// mark that stands before it. A mark before a block of no commands is stale
// and fails.
std::vector<Example> readmeExamples(const std::string& path, const std::string& name) {
    std::vector<Example> out;
    const auto lines = linesOf(readText(path));
    static const std::regex mark(R"(^ *<!-- examples: (.*) -->$)");
    std::optional<std::pair<Expect, size_t>> pending;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, mark)) {
            if (pending) ADD_FAILURE() << name << ":" << pending->second + 1 << ": a mark with no commands after it";
            pending = std::make_pair(readMark(m[1], name + ":" + std::to_string(i + 1)), i);
            continue;
        }
        const bool code = lines[i].rfind("    ", 0) == 0 && (i == 0 || trim(lines[i - 1]).empty() || lines[i - 1].rfind("    ", 0) == 0);
        if (!code) {
            if (!trim(lines[i]).empty() && pending && trim(lines[i]).rfind("<!--", 0) != 0) {
                ADD_FAILURE() << name << ":" << pending->second + 1 << ": a mark with no commands after it";
                pending.reset();
            }
            continue;
        }
        // One block: every line indented by four, blank lines within it.
        bool any = false;
        for (; i < lines.size() && (lines[i].rfind("    ", 0) == 0 || trim(lines[i]).empty()); ++i) {
            std::string line = trim(lines[i]);
            const size_t at = i;
            while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) line = trim(line.substr(0, line.size() - 1)) + " " + trim(lines[++i]);
            if (!isCommand(line)) continue;
            any = true;
            out.push_back({name + ":" + std::to_string(at + 1), line, pending ? pending->first : Expect{}});
        }
        --i;
        if (pending && !any) ADD_FAILURE() << name << ":" << pending->second + 1 << ": a mark with no commands after it";
        pending.reset();
    }
    return out;
}

// A manual page's EXAMPLES section: each line between .nf and .fi, with the
// mark of a `.\" examples: ...` comment just before it.
std::vector<Example> manExamples(const std::string& path, const std::string& name) {
    std::vector<Example> out;
    const auto lines = linesOf(readText(path));
    bool in = false;
    std::optional<Expect> pending;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.rfind(".SH", 0) == 0) in = l == ".SH EXAMPLES";
        if (!in || l == ".nf" || l == ".fi" || l.rfind(".SH", 0) == 0) continue;
        std::smatch m;
        if (std::regex_match(l, m, std::regex(R"(^\.\\" examples: (.*)$)"))) {
            pending = readMark(m[1], name + ":" + std::to_string(i + 1));
            continue;
        }
        if (l.empty() || l[0] == '.') continue;
        std::string command;
        for (size_t k = 0; k < l.size(); ++k) {
            if (l[k] == '\\' && k + 1 < l.size()) {
                const char c = l[++k];
                command += c == 'e' ? '\\' : c;  // \- is "-", \e is a backslash
            } else {
                command += l[k];
            }
        }
        out.push_back({name + ":" + std::to_string(i + 1), command, pending.value_or(Expect{})});
        pending.reset();
    }
    return out;
}

// What one example did.
struct Ran {
    int status = -1;         // exit status, or -1 when it was killed
    bool stoppedEarly = false;  // an "until stopped" command that ended by itself
    std::string out, err;
};

// A folder laid out as the quick start leaves a checkout, a home of its own
// for the programs it runs, and the user's files the examples name.
class World {
public:
    World() {
        std::string dir = ::testing::TempDir() + "vesk-examples.XXXXXX";
        root_ = mkdtemp(dir.data()) ? dir : "";
        const std::string cli = test::cliPath();
        const std::string bin = test::binDir();
        for (const std::string d : {"build-demo/bin", "build-demo/sample", "build/bin", "path", "home", ".out"})
            fs::create_directories(root_ + "/" + d);
        // The programs where the README names them, and vesk-cli on the PATH
        // as the package installs it.
        fs::create_symlink(cli, root_ + "/build-demo/bin/vesk-cli");
        fs::create_symlink(cli, root_ + "/build/bin/vesk-cli");
        fs::create_symlink(cli, root_ + "/path/vesk-cli");
        if (fs::exists(bin + "/vesk")) fs::create_symlink(bin + "/vesk", root_ + "/build/bin/vesk");
        fs::copy_file(bin + "/../sample/sample-100000.bin", root_ + "/build-demo/sample/sample-100000.bin");
        // The user's own files: a small image as a raw file and as Intel HEX,
        // and a MAC address series.
        const auto image = test::patternImage(3000, 7);
        std::ofstream(root_ + "/firmware.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
        EXPECT_EQ(std::system(("srec_cat '" + root_ + "/firmware.bin' -binary -o '" + root_ + "/firmware.hex' -intel").c_str()), 0);
        std::ofstream(root_ + "/line3.series") << "# line 3\nnext 02:00:5E:10:00:00\nlast 02:00:5E:10:00:FF\n";
        // A job file packed with the HEX image.
        const std::string hex = test::readFile(root_ + "/firmware.hex");
        std::ofstream(root_ + "/main-board.toml")
            << "name = \"main-board\"\nrevision = 3\npart = \"1234-567\"\nimage = \"firmware.hex\"\nsha256 = \""
            << platform::Sha256(hex) << "\"\n";
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

    // Runs `command` with /bin/sh in the folder. "until stopped" commands
    // run on the real clock for a few seconds and are then stopped as Ctrl-C
    // stops them; the others on the test clock, so that simulated boards
    // take no real time.
    Ran run(const std::string& command, bool untilStopped) {
        const std::string out = root_ + "/.out/out", err = root_ + "/.out/err";
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (chdir(root_.c_str()) != 0) _exit(127);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int n = open("/dev/null", O_RDONLY);
            dup2(n, 0), dup2(o, 1), dup2(e, 2);
            std::vector<std::string> env = {
                "PATH=" + root_ + "/path:/usr/bin:/bin", "HOME=" + root_ + "/home",
                "XDG_CONFIG_HOME=" + root_ + "/home/config", "XDG_DATA_HOME=" + root_ + "/home/data",
                "XDG_STATE_HOME=" + root_ + "/home/state", "XDG_CACHE_HOME=" + root_ + "/home/cache",
                "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8", "TZ=UTC"};
            // A numbered port of an example not marked as needing hardware
            // must never reach the machine's own serial ports (the first is
            // its console): each number names a device that is not there.
            for (int p = 1; p <= 16; ++p) env.push_back("VESK_COM" + std::to_string(p) + "=/nonexistent/vesk-example-port" + std::to_string(p));
            if (!untilStopped) env.push_back("VESK_TEST_VIRTUAL_CLOCK=1");
            std::vector<char*> envp;
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            const std::string line = untilStopped ? "exec " + command : command;
            execle("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr), envp.data());
            _exit(127);
        }
        Ran r;
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(untilStopped ? 3 : 120);
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            kill(-pid, untilStopped ? SIGINT : SIGKILL);
            // A second Ctrl-C ends it at once if it has not stopped by then.
            for (int i = 0; i < 1500 && waitpid(pid, &status, WNOHANG) != pid; ++i) {
                if (i == 1000) kill(-pid, SIGINT);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        r.stoppedEarly = untilStopped && ended;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = test::readFile(out);
        r.err = test::readFile(err);
        return r;
    }

    // Runs each example in order; one that ends otherwise than its text
    // says fails with what it printed.
    void runAll(const std::vector<Example>& examples) {
        for (const auto& e : examples) {
            if (e.expect.kind == Expect::NotRun) continue;
            const bool untilStopped = e.expect.kind == Expect::UntilStopped;
            const Ran r = run(e.command, untilStopped);
            if (untilStopped) {
                EXPECT_FALSE(r.stoppedEarly) << e.where << ": `" << e.command << "` ended by itself with status "
                                             << r.status << "\n" << r.err;
                // Ctrl-C stops each of these with 0 (a server) or 130 (a job).
                EXPECT_TRUE(r.status == 0 || r.status == 130)
                    << e.where << ": `" << e.command << "` stopped with status " << r.status << "\n" << r.err;
            } else {
                EXPECT_EQ(r.status, e.expect.status) << e.where << ": `" << e.command << "`\n" << r.err << r.out;
            }
        }
    }

private:
    std::string root_;
};

std::string docsDir() { return test::sourceDir() + "/../docs"; }

// The last line of scripts/demo is the download the quick start shows.
std::string demoCommand() {
    std::string last;
    for (const auto& l : linesOf(readText(test::sourceDir() + "/../scripts/demo")))
        if (!trim(l).empty()) last = trim(l);
    if (last.rfind("exec ", 0) == 0) last = last.substr(5);
    return last;
}

TEST(DocsExamples, TheReadmesCommandsRunAsWritten) {
    const auto examples = readmeExamples(test::sourceDir() + "/../README.md", "README.md");
    ASSERT_GT(examples.size(), 20u);
    World world;
    // The quick start's main job, as scripts/demo ends it, before its
    // follow-up: the demo's board is what the next command verifies.
    const std::string demo = demoCommand();
    ASSERT_EQ(demo.rfind("./build-demo/bin/vesk-cli download ", 0), 0u) << demo;
    const Ran d = world.run(demo, false);
    ASSERT_EQ(d.status, 0) << demo << "\n" << d.err;
    world.runAll(examples);
    // Each example that is not run says why, and at least the ones that
    // need nothing but this machine are run.
    size_t run = 0;
    for (const auto& e : examples) {
        if (e.expect.kind == Expect::NotRun) EXPECT_FALSE(e.expect.why.empty()) << e.where;
        else ++run;
    }
    EXPECT_GE(run, 10u);
}

TEST(DocsExamples, TheManualPagesExamplesRunAsWritten) {
    for (const std::string page : {"vesk-cli.1", "vesk.1"}) {
        const auto examples = manExamples(docsDir() + "/" + page, page);
        World world;
        world.runAll(examples);
    }
}

// Each command's --help ends with an example; those that need a board on the
// machine's own serial device are named here, with the reason.
TEST(DocsExamples, EachCommandsHelpExampleRunsAsWritten) {
    const std::map<std::string, std::string> notRun = {
        {"vesk-cli", "a board on the system's serial device"},
        {"verify", "a board on the system's serial device"},
        {"mac", "a board on the system's serial device"},
        {"erase", "a board on the system's serial device"},
        {"station", "boards on the machine's serial ports 1-4"},
    };
    const std::map<std::string, bool> untilStopped = {{"sim", true}};
    World world;
    // The commands, as the short help lists them.
    const Ran help = world.run("vesk-cli --help", false);
    ASSERT_EQ(help.status, 0) << help.err;
    std::vector<std::string> commands = {"vesk-cli"};
    {
        std::istringstream in(help.out);
        bool listing = false;
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (l.find("ommands:") != std::string::npos) listing = true;
            else if (listing && std::regex_match(l, m, std::regex(R"(^  ([a-z]+)  .*)"))) commands.push_back(m[1]);
            else if (listing && trim(l).empty() && commands.size() > 1) listing = false;
        }
    }
    ASSERT_GT(commands.size(), 10u) << help.out;
    size_t run = 0;
    for (const auto& c : commands) {
        const Ran h = world.run(c == "vesk-cli" ? "vesk-cli --help" : "vesk-cli " + c + " --help", false);
        const size_t at = h.out.rfind("\nExample:\n");
        ASSERT_NE(at, std::string::npos) << c << " --help shows no example:\n" << h.out;
        const std::string example = trim(linesOf(h.out.substr(at + 10)).at(0));
        if (notRun.count(c)) continue;
        ++run;
        const bool stop = untilStopped.count(c) > 0;
        const Ran r = world.run(example, stop);
        if (stop) {
            EXPECT_FALSE(r.stoppedEarly) << c << ": `" << example << "` ended with " << r.status << "\n" << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << c << ": `" << example << "`\n" << r.err << r.out;
        }
    }
    EXPECT_GE(run, 8u);
}

}  // namespace
