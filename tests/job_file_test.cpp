// A job file: what it holds, what it refuses, and `vesk-cli job check`.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/job_file.h"
#include "config/serial_number.h"
#include "image/image.h"
#include "platform/digest/sha256.h"
#include "tests/support.h"

namespace {

// Upper-case digits, while the first test expects the job to hold the hash in lower case. Other
// tests search the text for this run of 64 to put something else in its place.
const std::string kSha = std::string(64, 'A');

// The process id and the name keep the folders of two runs and of two tests apart, and what an
// older run left under the same path is removed first. fw/ starts empty: reading a job succeeds
// without an image there.
std::string folder(const std::string& name) {
    const std::string d = ::testing::TempDir() + "vesk-job-" + std::to_string(getpid()) + "-" + name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d + "/fw");
    return d;
}

std::string writeJob(const std::string& dir, const std::string& text) {
    const std::string path = dir + "/main.toml";
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before its path is handed to a reader.
    std::ofstream(path) << text;
    return path;
}

const char* const kGood =
    "name = \"main-board\"\n"
    "revision = 3\n"
    "part = \"1234-567\"\n"
    "image = \"fw/../fw/main.bin\"\n"
    "sha256 = \"" /* kSha */;

std::string good(const std::string& more = "") {
    return std::string(kGood) + kSha + "\"\nserial-pattern = \"SN-[0-9]{6}\"\nmac-pool = \"line-a\"\nretries = 2\n" + more;
}

TEST(JobFile, HoldsWhatTheEngineerPacked) {
    const std::string dir = folder("good");
    config::JobFile job;
    std::string why;
    ASSERT_TRUE(config::ReadJob(writeJob(dir, good("cycle-limit = 500\n")), &job, &why)) << why;
    EXPECT_EQ(job.name, "main-board");
    EXPECT_EQ(job.revision, "3");
    EXPECT_EQ(job.part, "1234-567");
    EXPECT_EQ(job.sha256, std::string(64, 'a'));
    EXPECT_EQ(job.cycleLimit, 500);
    // Named from the job file's folder, whatever the working folder.
    EXPECT_EQ(job.imagePath, dir + "/fw/main.bin");
    // The setting's value is text although the file gives a bare number, and it is kept with the
    // line it stood on.
    ASSERT_NE(job.settings.find("retries"), nullptr);
    EXPECT_EQ(job.settings.find("retries")->texts, std::vector<std::string>{"2"});
    EXPECT_EQ(job.settings.find("retries")->line, 8);
    // The whole serial number matches, not a part of it.
    EXPECT_TRUE(config::SerialMatches(job, "SN-000123"));
    EXPECT_FALSE(config::SerialMatches(job, "XSN-000123"));
    EXPECT_FALSE(config::SerialMatches(job, "SN-0001234"));
    // An empty serial does not match this pattern, though SerialRefusal in the next test finds no
    // fault with one.
    EXPECT_FALSE(config::SerialMatches(job, ""));
}

// One rule for a board's serial number wherever it comes in: at most 100
// characters of printable text. What a scanner or a person may send, and
// what it is told; a code past the limit is never given to the pattern's
// matcher (std::regex recursed a level a character, and 30 000 of them
// used up a worker's stack).
TEST(SerialNumber, AtMostAHundredCharactersOfPrintableText) {
    struct Case {
        std::string serial;
        const char* says;  // "" when it is a serial number
    };
    // Positions count from 1, so the newline after SN-1 is character 5. The run of \xC3 bytes
    // fails at character 1, since the first begins a two-byte character that the next byte does
    // not continue. For \xC2\x9B the value told is that of the decoded character, 0x9B.
    const std::vector<Case> cases = {
        {"SN-000123", ""},
        {"", ""},  // none given
        {std::string(100, 'A'), ""},
        {"Z\xC3\xBCrich-7", ""},  // UTF-8 text
        {std::string(50, '\xC3') + std::string(1, '\xBC'), "character 1 is not UTF-8"},
        {std::string(101, 'A'), "at most 100 characters; this one has 101"},
        {std::string(100000, '9'), "this one has 100000"},
        {"SN-1\nSN-2", "character 5 is a control character (0x0A)"},
        {"SN-\x1b[2J", "character 4 is a control character (0x1B)"},
        {"SN\t1", "control character (0x09)"},
        {"SN-\x7f", "control character (0x7F)"},
        {"SN-\xC2\x9B", "control character (0x9B)"},  // C1: a terminal's CSI
        {"SN-\xFF", "is not UTF-8"},
        {"SN-\xC0\xAF", "is not UTF-8"},  // an overlong "/"
    };
    // An accepted serial must give an empty text, a refused one a text holding the expected part.
    // Only 20 characters go into a failure message, as one serial is 100 000 long.
    for (const Case& c : cases) {
        const std::string said = config::SerialRefusal(c.serial);
        if (!*c.says) {
            EXPECT_EQ(said, "") << c.serial.substr(0, 20);
        } else {
            EXPECT_NE(said.find(c.says), std::string::npos) << c.serial.substr(0, 20) << ": " << said;
        }
    }
    // The limit holds whatever the pattern: 3 + 30000 characters are refused even by .*, while 3 +
    // 97 = 100, just at the limit, still match. The empty pattern accepts that serial too.
    for (const std::string pattern : {"SN-[0-9]+", ".*", "[A-Z0-9-]+", ""}) {
        EXPECT_FALSE(config::SerialMatches(pattern, "SN-" + std::string(30000, '0'))) << pattern;
        EXPECT_TRUE(config::SerialMatches(pattern, "SN-" + std::string(97, '0'))) << pattern;
    }
    // Keeps the first 6 characters and tells the full length, 3 + 30000; a text that fits comes
    // back unchanged.
    EXPECT_EQ(config::Shortened("SN-" + std::string(30000, '0'), 6), "SN-000... (30003 characters)");
    EXPECT_EQ(config::Shortened("SN-1", 6), "SN-1");
}

// The message need only contain `says`. `name` becomes both the folder's name and the test's, so
// it must be unique and made of letters and digits.
struct Refusal {
    const char* name;
    std::string text;
    const char* says;
};
VESK_PRINT_BY_NAME(Refusal)

class JobFileRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(JobFileRefuses, SayingWhereAndWhy) {
    const Refusal& c = GetParam();
    config::JobFile job;
    std::string why;
    EXPECT_FALSE(config::ReadJob(writeJob(folder(c.name), c.text), &job, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
}

// Cuts from the key to the end of its line, newline included, so later lines move up by one. For
// name the key is at 0 and the newline at 19, so 20 characters go. The key must be in the text:
// erase throws when find returned npos.
std::string without(const std::string& key) {
    std::string text = good();
    const size_t at = text.find(key + " = ");
    return text.erase(at, text.find('\n', at) + 1 - at);
}

// The counts given to replace are the lengths of what is replaced: 17 for the image path, 19 with
// its quotes, 11 for the serial pattern, 8 for the part. In the backslash cases a doubled
// backslash in the source is a single one in the job file.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobFileRefuses,
    ::testing::Values(
        Refusal{"NoName", without("name"), "the job has no \"name\""},
        Refusal{"NoRevision", without("revision"), "the job has no \"revision\""},
        Refusal{"NoPart", without("part"), "the job has no \"part\""},
        Refusal{"NoImage", without("image"), "the job has no \"image\""},
        Refusal{"NoSha", without("sha256"), "the job has no \"sha256\""},
        Refusal{"ShortSha", good("").replace(good("").find(kSha), 64, "abc"), "is not 64 hexadecimal digits"},
        Refusal{"ImageFromTheRoot", good("").replace(good("").find("fw/../fw/main.bin"), 17, "/srv/fw/main.bin"),
                "is named from the root"},
        Refusal{"NotARegularExpression", good("").replace(good("").find("SN-[0-9]{6}"), 11, "SN-([0-9]"),
                "is not a regular expression"},
        Refusal{"MisspeltKey", good("serial_pattern = \"x\"\n"), "unknown key \"serial_pattern\" (did you mean serial-pattern?)"},
        Refusal{"TheStationsKey", good("port = \"sim\"\n"), "key \"port\" is the station's to say"},
        Refusal{"WrongType", good("baud = \"fast\"\n"), "key \"baud\" takes a whole number"},
        Refusal{"OutOfRange", good("baud = 7\n"), "key \"baud\""},
        Refusal{"NoBoards", good("cycle-limit = 0\n"), "cycle-limit"},
        Refusal{"NotToml", "name = \"a\nrevision = 1\n", "line 1"},
        // A Windows path in double quotes: its backslashes read as escapes.
        Refusal{"ImageWithANewline", good("").replace(good("").find("\"fw/../fw/main.bin\""), 19, "\"fw\\new.bin\""),
                "line 4: key \"image\" holds a newline; in double quotes a backslash begins an escape (\"\\n\" is a "
                "newline): write the path in single quotes, image = 'fw\\new.bin', or with each backslash doubled, "
                "image = \"fw\\\\new.bin\""},
        Refusal{"ImageWithAnUnknownEscape", good("").replace(good("").find("\"fw/../fw/main.bin\""), 19, "\"fw\\Main.bin\""),
                "line 4: unknown escape sequence '\\M'; in double quotes a backslash begins an escape (\"\\M\" is not "
                "one): write the path in single quotes, image = 'fw\\Main.bin'"},
        Refusal{"PartWithAControlCharacter", good("").replace(good("").find("1234-567"), 8, "12\\u001B[2J"),
                "line 3: key \"part\" holds a control character (\\x1B) (a setting is one line of printable text)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JobFile, ANameIsOneWord) {
    std::string text = good();
    text.replace(text.find("main-board"), 10, "main board");
    config::JobFile job;
    std::string why;
    EXPECT_FALSE(config::ReadJob(writeJob(folder("twowords"), text), &job, &why));
    EXPECT_NE(why.find("is not one word"), std::string::npos) << why;
}

// ---- vesk-cli job check ---------------------------------------------------------------------

TEST(JobCheck, SaysWhatItWouldDoAndRefusesAnImageThatChanged) {
    const std::string dir = folder("check");
    // 70000 bytes are more than the 65536 of one bank, hence banks 40 and 41 in the report below.
    const auto bytes = test::patternImage(70000, 5);
    std::ofstream(dir + "/fw/main.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
    const std::string sha = platform::Sha256(bytes.data(), bytes.size());
    std::string text = good();
    text.replace(text.find(kSha), 64, sha);
    const std::string job = writeJob(dir, text);

    test::CliRun r = test::runCli({"job", "check", job});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line : {"job main-board revision 3, part 1234-567", "70000 bytes",
                             "the image file's SHA-256 is the one the job was packed with",
                             "each board: banks 40 and 41 erased, written and checked, a MAC address from pool line-a",
                             "serial numbers must match SN-[0-9]{6}", "setting retries 2 (line 8)"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // One byte more in the image: refused, the two hashes named.
    std::ofstream(dir + "/fw/main.bin", std::ios::binary | std::ios::app) << 'x';
    // The job still carries the old hash, so the command has to hash the file anew to notice the
    // change.
    r = test::runCli({"job", "check", job});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the file changed since the job was packed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(sha), std::string::npos) << r.err;

    // A missing image ends with the same status 2 as a changed one, but the message has to name it
    // as the job's image.
    std::filesystem::remove(dir + "/fw/main.bin");
    r = test::runCli({"job", "check", job});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the job's image"), std::string::npos) << r.err;

    r = test::runCli({"job", "check"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("job takes check FILE"), std::string::npos) << r.err;
}

}  // namespace
