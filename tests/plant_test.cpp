// What the plant's own systems get: unit reports (WSJF JSON and JUnit XML)
// read field by field and by an independent reader, written whole while an
// importer reads the folder, pending while the folder refuses them; the
// MES asked before a board (refusing, timing out, a serial full of a
// shell's special characters passed intact) and told after.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "cli/json.h"
#include "records/store.h"
#include "report/unit_report.h"
#include "run/plant.h"
#include "tests/records_support.h"
#include "tests/support.h"

namespace {

using records::Board;
namespace fs = std::filesystem;
using test::runCli;

// The process id keeps test processes that run side by side apart, and the removal clears what an
// earlier process with the same id left, so that counts of files start from zero.
std::string tempDir(const std::string& name) {
    const std::string p = ::testing::TempDir() + "/plant-" + name + "-" + std::to_string(getpid());
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

void writeText(const std::string& path, const std::string& text, bool executable = false) {
    // The stream is a temporary, closed at the end of this statement, so the whole text is in the
    // file before the mode changes or a program reads it.
    std::ofstream(path, std::ios::binary) << text;
    if (executable) chmod(path.c_str(), 0755);
}

// Runs a shell command line of the test's own; its standard output.
std::string outputOf(const std::string& command) {
    // Collects until fread returns 0, which is when the command has closed its output. The exit
    // status is dropped, so callers add 2>&1 to have an error show up in the text they compare; a
    // popen that fails gives an empty string.
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Three boards as their records hold them: a pass (an address, a released
// job), a CRC check that failed in bank 41, and a job stopped during bank
// 40's write.
Board passed() {
    // The base that crcFailed() and stopped() change field by field, so a change here reaches
    // their expectations too. Step times are milliseconds by bank: write=13639 comes out of the
    // report as 13.639 seconds. Bank 45 stands last in stepTimes, while the report is expected to
    // put its MAC step first.
    Board b = test::sampleBoard("3", "line3-a");
    b.id = 42;
    b.started = "2026-12-15T08:00:00.250Z";
    b.ended = "2026-12-15T08:00:31.250Z";
    b.serial = "SN-0001";
    b.job = "ctrl-main", b.jobRevision = "4", b.part = "PN-100";
    b.mac = "02:00:5E:10:00:07";
    b.result = "ok";
    b.durationMs = 31000;
    b.bankCrcs = "45:0000 40:1A2B 41:3C4D";
    b.stepTimes = "40:reset=2053,erase=1000,write=13639,crc=12 41:reset=3053,erase=1000,write=7425,crc=0 45:mac=2100";
    return b;
}

// Bank 45 is gone from both lists, which leaves two banks of four steps, the eight cases that the
// JUnit test counts. failedStep is what ties the failure to one step: the bank and the check it
// names must match the last entry of stepTimes.
Board crcFailed() {
    Board b = passed();
    b.id = 43;
    b.serial = "SN-0002";
    b.result = "failed";
    b.bankCrcs = "40:1A2B 41:3C4D";
    b.failedStep = "CRC check of bank 41";
    b.sent = "C";
    b.received = "C\r\n9F00\r\n";
    b.expected = "the image's CRC 3C4D";
    b.hint = "the bank was not written whole: check the cable";
    b.stepTimes = "40:reset=2053,erase=1000,write=13639,crc=12 41:reset=3053,erase=1000,write=7425,crc=900";
    return b;
}

// The crc=0 here belongs to a step that was never reached, and the report must leave it out. In
// passed() bank 41 has crc=0 too, but there the step was done and appears with 0.000 seconds; the
// failed step makes the difference.
Board stopped() {
    Board b = passed();
    b.id = 44;
    b.serial = "SN-0003";
    b.mac.clear();
    b.result = "interrupted";
    b.bankCrcs.clear();
    b.failedStep = "data transfer and reset of bank 40";
    b.stepTimes = "40:reset=2053,erase=1000,write=5000,crc=0";
    return b;
}

// The tests look at the report's text after a parse, so they check what a receiving system would
// read.
cli::Json wsjf(const Board& b) { return cli::Json::parse(report::WsjfReport(b)); }

// A report's steps as "group/name=status@seconds", in order.
std::vector<std::string> stepLines(const cli::Json& report) {
    std::vector<std::string> lines;
    for (const auto& group : report["root"]["steps"])
        for (const auto& s : group["steps"]) {
            char t[32];
            std::snprintf(t, sizeof t, "%.3f", s["totTime"].get<double>());
            lines.push_back(group["name"].get<std::string>() + "/" + s["name"].get<std::string>() + "=" +
                            s["status"].get<std::string>() + "@" + t);
        }
    return lines;
}

TEST(UnitReport, WsjfHoldsTheBoardFieldByField) {
    const cli::Json p = wsjf(passed());
    EXPECT_EQ(p["type"], "T");
    EXPECT_EQ(p["sn"], "SN-0001");
    EXPECT_EQ(p["pn"], "PN-100");
    EXPECT_EQ(p["rev"], "4");
    EXPECT_EQ(p["result"], "P");
    EXPECT_EQ(p["machineName"], "line3-a");
    EXPECT_EQ(p["processName"], "Programming");
    EXPECT_EQ(p["startUTC"], "2026-12-15T08:00:00.250Z");
    // The local start names its offset and the same instant.
    const std::string start = p["start"];
    // Only the length is compared, as the hour depends on the time zone of the machine: 23
    // characters of date and time with milliseconds, and 6 of offset, make 29 in any zone.
    EXPECT_EQ(start.size(), std::string("2026-12-15T08:00:00.250+00:00").size()) << start;
    EXPECT_NE(start.find(".250"), std::string::npos) << start;
    EXPECT_EQ(p["uut"]["fixtureId"], "3");
    EXPECT_DOUBLE_EQ(p["uut"]["execTime"].get<double>(), 31.0);
    EXPECT_EQ(p["root"]["status"], "P");
    EXPECT_EQ(p["root"]["seqCall"]["name"], "ctrl-main");
    // The same record gives the same id; another record another.
    EXPECT_EQ(p["id"], wsjf(passed())["id"]);
    // Ids 42 and 43 differ, and so do the serial numbers and results; the equality before it shows
    // that nothing random or taken from the clock goes into the report's id.
    EXPECT_NE(p["id"], wsjf(crcFailed())["id"]);
    // One MAC step and two banks of four steps give nine lines. A duration of 0 is still a step
    // that passed, as bank 41's CRC check shows.
    EXPECT_EQ(stepLines(p), (std::vector<std::string>{
                                "MAC address (bank 45)/MAC address write=P@2.100", "bank 40/reset=P@2.053",
                                "bank 40/erase=P@1.000", "bank 40/write=P@13.639", "bank 40/CRC check=P@0.012",
                                "bank 41/reset=P@3.053", "bank 41/erase=P@1.000", "bank 41/write=P@7.425",
                                "bank 41/CRC check=P@0.000"}));
    EXPECT_EQ(p["root"]["steps"][0]["steps"][0]["stringMeas"][0]["value"], "02:00:5E:10:00:07");
    // The report holds these as a list of descriptions and texts; the map makes the lookups
    // independent of their order.
    std::map<std::string, std::string> misc;
    for (const auto& m : p["miscInfos"]) misc[m["description"]] = m["text"];
    EXPECT_EQ(misc["MAC address"], "02:00:5E:10:00:07");
    // passed() sets no hash, so this one is what sampleBoard() supplies.
    EXPECT_EQ(misc["Image SHA-256"], std::string(64, 'a'));
    EXPECT_EQ(misc["Job"], "ctrl-main revision 4");

    const cli::Json f = wsjf(crcFailed());
    EXPECT_EQ(f["result"], "F");
    EXPECT_EQ(f["root"]["status"], "F");
    EXPECT_EQ(f["uut"]["errorMessage"], "CRC check of bank 41");
    const std::vector<std::string> failedSteps = stepLines(f);
    // The failing step closes the list, since stepTimes ends with it.
    EXPECT_EQ(failedSteps.back(), "bank 41/CRC check=F@0.900");
    // Exactly one F: the failure must not spread to bank 41's earlier steps or to bank 40, which
    // passed.
    EXPECT_EQ(std::count_if(failedSteps.begin(), failedSteps.end(),
                            [](const std::string& s) { return s.find("=F@") != std::string::npos; }),
              1);
    // With no MAC group in front, index 0 is bank 40 and index 1 bank 41; within a bank, index 3
    // is the CRC check, after reset, erase and write.
    const cli::Json& bank41 = f["root"]["steps"][1];
    EXPECT_EQ(bank41["status"], "F");
    const cli::Json& crc = bank41["steps"][3];
    EXPECT_EQ(crc["errorMessage"], "CRC check of bank 41");
    EXPECT_EQ(crc["reportText"], "the bank was not written whole: check the cable");
    std::map<std::string, std::string> exchange;
    for (const auto& m : crc["stringMeas"]) exchange[m["name"]] = m["value"];
    EXPECT_EQ(exchange["sent"], "C");
    // The doubled backslashes stand for a visible \r\n: the report spells control characters out
    // as text, and parsing the JSON does not turn them back.
    EXPECT_EQ(exchange["received"], "C\\r\\n9F00\\r\\n");
    EXPECT_EQ(exchange["expected"], "the image's CRC 3C4D");

    const cli::Json s = wsjf(stopped());
    // An interrupted job is T, neither P nor F. The step that was running carries the T, the
    // finished ones before it stay P, and nothing is listed after it.
    EXPECT_EQ(s["result"], "T");
    EXPECT_EQ(stepLines(s), (std::vector<std::string>{"bank 40/reset=P@2.053", "bank 40/erase=P@1.000",
                                                      "bank 40/write=T@5.000"}));
    // A board without a serial number is named by its record.
    Board anonymous = stopped();
    anonymous.serial.clear();
    EXPECT_EQ(wsjf(anonymous)["sn"], "line3-a-44");
}

// The format's own rules: every field it requires is there and not empty
// (rev too, for a board that ran no job), the plant's process code and
// name, the texts within the format's 100 characters (counted as
// characters, never cut inside one; two long serial numbers stay two), and
// the local start in the station's zone whatever the writing machine's.
TEST(UnitReport, WsjfKeepsTheFormatsRequiredFieldsAndLimits) {
    auto chars = [](const std::string& s) {
        size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    Board noJob = passed();
    noJob.job.clear(), noJob.jobRevision.clear(), noJob.part.clear();
    Board huge = crcFailed();
    huge.serial = std::string(150, 'S') + "-1";
    huge.part = std::string(60, 'P');
    for (int i = 0; i < 60; ++i) huge.part += "\xc3\xbc";  // u-umlaut, two bytes each
    huge.station = "line-" + std::string(120, 'x');
    huge.command = "download " + std::string(300, 'c');
    huge.imageName = std::string(200, 'i') + ".bin";
    huge.job = std::string(150, 'j');
    Board huge2 = huge;
    huge2.serial = std::string(150, 'S') + "-2";

    report::UnitOptions plant;
    plant.processCode = 1200;
    plant.processName = "Flash ICT";
    for (const auto& [b, o, rev] : std::vector<std::tuple<Board, report::UnitOptions, std::string>>{
             {passed(), {}, "4"},
             {noJob, {}, std::string(12, 'a')},
             {noJob, [] { report::UnitOptions o; o.revision = "B2"; return o; }(), "B2"},
             {huge, plant, "4"}}) {
        const cli::Json j = cli::Json::parse(report::WsjfReport(b, o));
        for (const char* field : {"type", "id", "pn", "sn", "rev", "processName", "result", "machineName", "location",
                                  "start", "startUTC"})
            EXPECT_FALSE(j[field].get<std::string>().empty()) << field;
        EXPECT_EQ(j["rev"], rev);
        EXPECT_EQ(j["processCode"], o.processCode);
        EXPECT_EQ(j["processName"], o.processName);
        for (const char* field : {"pn", "sn", "rev", "processName", "machineName", "location", "purpose"})
            EXPECT_LE(chars(j[field]), report::kWsjfTextMax) << field;
        for (const auto& m : j["miscInfos"]) {
            EXPECT_LE(chars(m["description"]), report::kWsjfTextMax);
            EXPECT_LE(chars(m["text"]), report::kWsjfTextMax) << m["description"];
        }
        EXPECT_LE(chars(j["root"]["seqCall"]["name"]), report::kWsjfTextMax);
        EXPECT_LE(chars(j["uut"]["fixtureId"]), report::kWsjfTextMax);
    }
    const cli::Json h = cli::Json::parse(report::WsjfReport(huge, plant));
    const cli::Json h2 = cli::Json::parse(report::WsjfReport(huge2, plant));
    EXPECT_NE(h["sn"], h2["sn"]) << "two long serial numbers stay two";
    EXPECT_EQ(h["sn"].get<std::string>().substr(0, 50), std::string(50, 'S'));
    EXPECT_EQ(h["pn"].get<std::string>().substr(0, 60), std::string(60, 'P'));
    EXPECT_EQ(h["machineName"].get<std::string>().substr(h["machineName"].get<std::string>().size() - 3), "...");

    // The station's zone, whatever the machine's: offsets, and rules with
    // summer time north and south, at the changes' very seconds.
    setenv("TZ", "America/New_York", 1);
    tzset();
    for (const auto& [zone, utc, local] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"+05:30", "2026-12-15T08:00:00.250Z", "2026-12-15T13:30:00.250+05:30"},
             {"-03:00", "2026-01-01T01:00:00.000Z", "2025-12-31T22:00:00.000-03:00"},
             {"UTC", "2026-12-15T08:00:00.250Z", "2026-12-15T08:00:00.250+00:00"},
             {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-15T08:00:00.250Z", "2026-12-15T09:00:00.250+01:00"},
             {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01T08:00:00.000Z", "2026-07-01T10:00:00.000+02:00"},
             {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29T00:59:59.000Z", "2026-03-29T01:59:59.000+01:00"},
             {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29T01:00:00.000Z", "2026-03-29T03:00:00.000+02:00"},
             {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-25T00:59:59.000Z", "2026-10-25T02:59:59.000+02:00"},
             {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-25T01:00:00.000Z", "2026-10-25T02:00:00.000+01:00"},
             {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-01-15T00:00:00.000Z", "2026-01-15T11:00:00.000+11:00"},
             {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-07-15T00:00:00.000Z", "2026-07-15T10:00:00.000+10:00"},
             {"<+0530>-5:30", "2026-12-15T08:00:00.250Z", "2026-12-15T13:30:00.250+05:30"}}) {
        report::UnitOptions o;
        std::string why;
        ASSERT_TRUE(report::TimeZone::Parse(zone, &o.zone, &why)) << zone << ": " << why;
        Board b = passed();
        b.started = utc;
        EXPECT_EQ(cli::Json::parse(report::WsjfReport(b, o))["start"], local) << zone << " " << utc;
    }
    unsetenv("TZ");
    tzset();
    for (const std::string bad : {"CET", "+25:00", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                                  "CET-1CEST,J60,J300", "Europe/Berlin", "+01:00 "}) {
        report::TimeZone z;
        std::string why;
        EXPECT_FALSE(report::TimeZone::Parse(bad, &z, &why)) << bad;
        EXPECT_NE(why.find("is no time zone"), std::string::npos) << bad << ": " << why;
    }
}

// File names from whatever a serial number holds: nothing of it leads
// elsewhere or means something to a shell.
TEST(UnitReport, NamesAreFilesInTheFolderWhateverTheSerialHolds) {
    Board b = passed();
    // The tail _line3-a_42 is station and id, the same in each row, so only the serial number's
    // part varies. Slashes, spaces and shell characters each turn into an underscore while dots
    // and dashes stay: "../../etc/passwd" gives ".._.._etc_passwd", one name with no folder in it.
    // An empty serial number becomes "board".
    for (const auto& [serial, name] : std::vector<std::pair<std::string, std::string>>{
             {"SN-0001", "SN-0001_line3-a_42"},
             {"../../etc/passwd", ".._.._etc_passwd_line3-a_42"},
             {"a b$(rm -rf ~);|&`x`\\C:", "a_b__rm_-rf_______x__C__line3-a_42"},
             {"", "board_line3-a_42"}}) {
        b.serial = serial;
        EXPECT_EQ(report::UnitReportName(b), name) << serial;
    }
    // A serial number of 300 characters would make a name longer than common file systems accept,
    // so the name has to be cut.
    b.serial = std::string(300, 'x');
    EXPECT_LE(report::UnitReportName(b).size(), 80u);
}

// JUnit XML as a CI system's reader takes it: Python's own XML parser reads
// each file, its counts, its cases and the failure's message.
TEST(UnitReport, JUnitIsReadByAnIndependentReader) {
    const std::string dir = tempDir("junit");
    Board markup = crcFailed();
    // The characters that XML reserves, then a control character that XML 1.0 forbids even when
    // escaped, then a byte that is not valid UTF-8.
    markup.serial = "SN<&\"'>\x01\xff";
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end; eight bytes count that zero, the escape character and the six after it.
    markup.received = std::string("\x00\x1b[2J<x>", 8);
    run::PlantLinks links;
    links.unitReports = dir;
    links.unitFormat = "junit";
    std::vector<std::string> files;
    for (const Board& b : {passed(), crcFailed(), stopped(), markup}) {
        std::vector<std::string> paths;
        std::string why;
        ASSERT_TRUE(run::WriteUnitReports(links, b, &paths, &why)) << why;
        // "junit" alone gives one file for a board, so paths[0] is the XML.
        ASSERT_EQ(paths.size(), 1u);
        files.push_back(paths[0]);
    }
    const std::string reader = dir + "/read.py";
    // Prints one line for each file: the suite's name, its own counts of tests, failures and
    // errors, the number of cases really present, the result, and the cases that went wrong.
    // Setting the declared count beside the counted cases catches a header that disagrees with its
    // body. A file that is not well formed raises an error, whose traceback then spoils the
    // comparison.
    writeText(reader,
              "import sys, xml.etree.ElementTree as ET\n"
              "for path in sys.argv[1:]:\n"
              "    root = ET.parse(path).getroot()\n"
              "    suite = root.find('testsuite')\n"
              "    props = {p.get('name'): p.get('value') for p in suite.find('properties')}\n"
              "    cases = suite.findall('testcase')\n"
              "    bad = [(c.get('classname') + '/' + c.get('name'), e.tag, e.get('message')) "
              "for c in cases for e in c if e.tag in ('failure', 'error')]\n"
              "    print(suite.get('name'), suite.get('tests'), suite.get('failures'), suite.get('errors'), "
              "len(cases), props.get('result'), bad)\n");
    std::string command = "python3 " + reader;
    for (const auto& f : files) command += " '" + f + "'";
    const std::string out = outputOf(command + " 2>&1");
    // The counts follow from the step times: 1 + 4 + 4 = 9 for the pass, 4 + 4 = 8 for the CRC
    // failure, 3 for the stopped job. A failed check is a failure, an interrupted job an error. In
    // the last line the two bytes that XML cannot carry are expected as the readable text \x01 and
    // \xFF.
    EXPECT_EQ(out,
              "SN-0001 9 0 0 9 ok []\n"
              "SN-0002 8 1 0 8 failed [('bank 41/CRC check', 'failure', 'CRC check of bank 41')]\n"
              "SN-0003 3 0 1 3 interrupted [('bank 40/write', 'error', 'data transfer and reset of bank 40')]\n"
              "SN<&\"'>\\x01\\xFF 8 1 0 8 failed [('bank 41/CRC check', 'failure', 'CRC check of bank 41')]\n");
}

// An importer that reads the folder the whole time the reports are written
// (and written again, over their old selves) never meets half a file.
TEST(UnitReport, AnImporterRacingTheWriterNeverSeesAPartialFile) {
    const std::string dir = tempDir("race");
    // The script lives in a folder of its own, and the done file beside the report folder, so that
    // the count of files at the end sees only what the writer left.
    const std::string importer = tempDir("race-importer") + "/import.py";
    // The done file is looked for before the folder is listed, so at least one full pass starts
    // after the last report was written. A name that vanishes between listing and opening is no
    // error, and names with other endings are passed over, as an importer would do with a file
    // still being prepared. Whatever else goes wrong on a report counts as bad and is printed.
    writeText(importer,
              "import json, os, sys, time, xml.etree.ElementTree as ET\n"
              "folder, done = sys.argv[1], sys.argv[2]\n"
              "read = bad = 0\n"
              "while True:\n"
              "    finished = os.path.exists(done)\n"
              "    for name in os.listdir(folder):\n"
              "        path = os.path.join(folder, name)\n"
              "        try:\n"
              "            if name.endswith('.wsjf.json'):\n"
              "                with open(path) as f: json.load(f)\n"
              "            elif name.endswith('.junit.xml'):\n"
              "                ET.parse(path)\n"
              "            else:\n"
              "                continue\n"
              "            read += 1\n"
              "        except FileNotFoundError:\n"
              "            pass\n"
              "        except Exception as e:\n"
              "            bad += 1\n"
              "            print('partial', name, e)\n"
              "    if finished: break\n"
              "print('read', read, 'bad', bad)\n");
    const std::string done = dir + "-done";
    std::string result;
    // outputOf() returns only when the script ends, so it needs a thread of its own while this one
    // writes. The thread sets result, which may be read only after the join.
    std::thread reader([&] { result = outputOf("python3 " + importer + " " + dir + " " + done + " 2>&1"); });
    run::PlantLinks links;
    links.unitReports = dir;
    links.unitFormat = "both";
    Board b = crcFailed();
    // Long reports, so that a write takes more than one system call.
    b.hint = std::string(200000, 'h');
    // Ten boards, each written 30 times: i = 3, 13, 23 and so on all give id 103 and SN-3, hence
    // the same two file names, which makes most of the writes replacements of a file the importer
    // may have open.
    for (int i = 0; i < 300; ++i) {
        b.id = 100 + i % 10;
        b.serial = "SN-" + std::to_string(i % 10);
        std::vector<std::string> paths;
        std::string why;
        ASSERT_TRUE(run::WriteUnitReports(links, b, &paths, &why)) << why;
    }
    // The order matters: the script loops until this file exists, so joining first would never
    // return.
    writeText(done, "");
    reader.join();
    EXPECT_EQ(result.find("partial"), std::string::npos) << result;
    EXPECT_NE(result.find(" bad 0"), std::string::npos) << result;
    // Guards against an empty success: a script that read no report at all would also have nothing
    // bad to tell.
    EXPECT_EQ(result.find("read 0 "), std::string::npos) << result;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 20u);  // ten boards, two forms each, nothing left aside
    fs::remove(done);
}

// A script standing in for a plant's MES: it keeps every variable it was
// given, one per line, and says no to serial numbers that begin with HOLD.
std::string mesScript(const std::string& dir) {
    // The first argument, ask or tell, becomes part of the file names, as in mes.sh.ask.env, so
    // the two calls do not overwrite each other, while a later call of the same kind does: the
    // files show the last board. The serial number also goes to a file by itself through printf,
    // with no newline added, for a comparison byte by byte. What the script echoes before exit 3
    // is the reason the refusal must repeat.
    const std::string path = dir + "/mes.sh";
    writeText(path,
              "#!/bin/sh\n"
              "env | grep '^VESK_' | sort > \"$0.$1.env\"\n"
              "printf '%s' \"$VESK_SERIAL\" > \"$0.$1.serial\"\n"
              "case \"$VESK_SERIAL\" in HOLD*) echo \"unit $VESK_SERIAL is held at the test step\"; exit 3;; esac\n"
              "exit 0\n",
              true);
    return path;
}

// Gives "(none)" for a variable that is absent, so that a test can tell it from one that is empty.
// For "VESK_SERIAL=SN-7" on the first line, at is 0 and the name has 11 characters: the value
// starts at 12, the newline is at 16, and 16 - 0 - 11 - 1 = 4 characters are taken.
std::string envOf(const std::string& file, const std::string& name) {
    const std::string text = test::readFile(file);
    const size_t at = text.find(name + "=");
    if (at == std::string::npos) return "(none)";
    return text.substr(at + name.size() + 1, text.find('\n', at) - at - name.size() - 1);
}

TEST(Mes, ADownloadWritesItsReportsAndTellsTheMesHowItWent) {
    const std::string dir = tempDir("tell");
    const std::string mes = mesScript(dir);
    const std::string db = dir + "/line.db";
    const std::string image = test::writeTempFile("plant.bin", test::patternImage(70000, 3));
    // What a station's own variables hold (the database's address) never reaches the MES.
    setenv("VESK_DB", db.c_str(), 1);
    test::CliRun r = runCli({"download", "-p", "sim", "--serial", "SN-7", "--unit-reports", dir + "/drop",
                             "--unit-format", "both", "--ask", mes + " ask", "--tell", mes + " tell", image});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runCli({"download", "-p", "sim:wrongcrc", "--serial", "SN-8", "--unit-reports", dir + "/drop", "--tell",
                mes + " tell", image});
    unsetenv("VESK_DB");
    EXPECT_EQ(r.status, 1) << r.err;

    const std::vector<records::Board> boards = [&] {
        std::string why;
        auto store = test::OpenStore(db, &why);
        std::vector<records::Board> found;
        EXPECT_TRUE(store && test::Ok(store->history({}, &found))) << why;
        return found;
    }();
    ASSERT_EQ(boards.size(), 2u);
    const std::string name = report::UnitReportName(boards[0]);
    const cli::Json passed = cli::Json::parse(test::readFile(dir + "/drop/" + name + ".wsjf.json"));
    EXPECT_EQ(passed["sn"], "SN-7");
    EXPECT_EQ(passed["result"], "P");
    EXPECT_EQ(passed["startUTC"], boards[0].started);
    EXPECT_TRUE(fs::exists(dir + "/drop/" + name + ".junit.xml"));
    const cli::Json failed = cli::Json::parse(test::readFile(dir + "/drop/" + report::UnitReportName(boards[1]) + ".wsjf.json"));
    EXPECT_EQ(failed["result"], "F");
    EXPECT_EQ(stepLines(failed).back().substr(0, 21), "bank 40/CRC check=F@0") << failed.dump();

    // Asked before, told after, with the board's facts and nothing of the tool's own.
    EXPECT_EQ(envOf(mes + ".ask.env", "VESK_SERIAL"), "SN-7");
    EXPECT_EQ(envOf(mes + ".ask.env", "VESK_IMAGE_SHA256"), boards[0].imageSha256);
    EXPECT_EQ(envOf(mes + ".ask.env", "VESK_DB"), "(none)");
    EXPECT_EQ(envOf(mes + ".tell.env", "VESK_SERIAL"), "SN-8");  // the last board told
    EXPECT_EQ(envOf(mes + ".tell.env", "VESK_RESULT"), "failed");
    EXPECT_EQ(envOf(mes + ".tell.env", "VESK_FAILED_STEP"), "CRC check of bank 40");
    EXPECT_EQ(envOf(mes + ".tell.env", "VESK_RECORD"), std::to_string(boards[1].id));
    EXPECT_EQ(envOf(mes + ".tell.env", "VESK_UNIT_REPORT"),
              dir + "/drop/" + report::UnitReportName(boards[1]) + ".wsjf.json");
    EXPECT_EQ(envOf(mes + ".tell.env", "VESK_DB"), "(none)");

    // A backfill on a machine in another time zone, with the plant's own
    // process and revision: the station's offset, the settings' process,
    // a revision (the image's) for boards that ran no job.
    setenv("TZ", "America/New_York", 1);
    r = runCli({"history", "--all", "--db", db, "--unit-reports", dir + "/back", "--unit-process-code", "1200",
                "--unit-process-name", "Flash ICT", "--unit-time-zone", "+05:30"});
    unsetenv("TZ");
    EXPECT_EQ(r.status, 0) << r.err;
    const cli::Json back = cli::Json::parse(test::readFile(dir + "/back/" + name + ".wsjf.json"));
    EXPECT_EQ(back["processCode"], 1200);
    EXPECT_EQ(back["processName"], "Flash ICT");
    EXPECT_EQ(back["rev"], boards[0].imageSha256.substr(0, 12));
    EXPECT_EQ(back["start"].get<std::string>().substr(23), "+05:30") << back["start"];
    EXPECT_EQ(back["id"], passed["id"]);
    r = runCli({"history", "--all", "--db", db, "--unit-reports", dir + "/back", "--unit-time-zone", "CET"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("\"CET\" is no time zone"), std::string::npos) << r.err;
}

// The MES's no: a refusal with its reason, a check that does not answer in
// time, a program that is not there; each refuses the board before
// anything is sent, and no record is written for it. A serial number full
// of a shell's special characters reaches the check as it was typed.
TEST(Mes, TheCheckRefusesTimesOutAndTakesAnySerialIntact) {
    const std::string dir = tempDir("ask");
    const std::string mes = mesScript(dir);
    const std::string slow = dir + "/slow.sh";
    writeText(slow, "#!/bin/sh\nsleep 30\n", true);
    const std::string db = dir + "/line.db";
    const std::string image = test::writeTempFile("plant-ask.bin", test::patternImage(3000, 4));
    struct Case {
        std::string serial, ask, timeout;
        int status;
        std::string said;
    };
    // A serial number is at most 100 characters: the canary is named from
    // the (test's own) home folder, whatever the length of the test's paths.
    const std::string canary = std::string(std::getenv("HOME")) + "/canary";
    fs::remove(canary);
    const std::string wild = "x'\"; touch ~/canary; $(touch ~/canary) `touch ~/canary` | & > < * ?";
    for (const Case& c : std::vector<Case>{
             {"HOLD-1", mes + " ask", "10", 2,
              "the MES refused the board: unit HOLD-1 is held at the test step (the MES check, exit status 3)"},
             {"SN-2", slow, "0.5", 2, "the MES refused the board: the MES check (" + slow + ") did not answer within 0.5 s"},
             {"SN-3", dir + "/missing.sh", "10", 2, "the MES check cannot run: no program " + dir + "/missing.sh"},
             {wild, mes + " ask", "10", 0, ""}}) {
        const auto started = std::chrono::steady_clock::now();
        const test::CliRun r = runCli({"download", "-p", "sim", "--db", db, "--serial", c.serial, "--ask", c.ask,
                                       "--mes-timeout", c.timeout, image});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.serial;
        EXPECT_EQ(r.status, c.status) << c.serial << "\n" << r.err;
        if (!c.said.empty()) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Bank 40"), std::string::npos) << "nothing is sent: " << r.err;
        }
    }
    EXPECT_EQ(test::readFile(mes + ".ask.serial"), wild);
    EXPECT_FALSE(fs::exists(canary));
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    std::vector<records::Board> boards;
    ASSERT_TRUE(test::Ok(store->history({}, &boards)));
    ASSERT_EQ(boards.size(), 1u);  // only the board the MES let through
    EXPECT_EQ(boards[0].serial, wild);

    const test::CliRun open = runCli({"download", "-p", "sim", "--ask", "check \"line 3", image});
    EXPECT_EQ(open.status, 2);
    EXPECT_NE(open.err.find("--ask: the command has an open \" quote"), std::string::npos) << open.err;
}

// A check or a tell that hangs is ended at its time-out with everything it
// started: a hook's shell that waits for a `sleep 1000` of its own leaves
// no sleep behind, for either command.
TEST(Mes, AHungCommandIsEndedWithWhatItStarted) {
    const std::string dir = tempDir("hung");
    const std::string image = test::writeTempFile("plant-hung.bin", test::patternImage(1000, 4));
    // A process that has ended (a zombie until its parent is gone counts).
    auto gone = [](const std::string& pid) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    for (const std::string option : {"--ask", "--tell"}) {
        SCOPED_TRACE(option);
        const std::string hook = dir + "/hook" + option.substr(2) + ".sh", pidFile = hook + ".pid";
        writeText(hook, "#!/bin/sh\nsleep 1000 &\necho $! > " + pidFile + "\nwait\n", true);
        const test::CliRun r = runCli({"download", "-p", "sim", "--db", "none", "--serial", "SN-1", option, hook,
                                       "--mes-timeout", "0.5", image});
        EXPECT_NE(r.err.find("did not answer within 0.5 s"), std::string::npos) << r.err;
        const std::string pid = test::readFile(pidFile).substr(0, test::readFile(pidFile).find('\n'));
        ASSERT_FALSE(pid.empty());
        // The kill is sent before the command returns; its end may take a moment to show.
        bool ended = false;
        for (int i = 0; i < 250 && !(ended = gone(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended) << "the hook's sleep " << pid << " outlived the time-out";
        if (!ended) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
}

// A station asks the MES for each scanned board: a held unit is refused on
// the spot (never recorded), the next one is programmed.
TEST(Mes, AStationAsksBeforeEachScannedBoard) {
    const std::string dir = tempDir("station");
    const std::string mes = mesScript(dir);
    const std::string db = dir + "/line.db";
    const std::string image = test::writeTempFile("plant-station.bin", test::patternImage(2000, 5));
    // The child takes over the environment when it is started, so the variable is needed only
    // around its construction.
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(),
                        {"station", "-p", "sim", "--next", "key", "--db", db, "--ask", mes + " ask", "--unit-reports",
                         dir + "/drop", "--json", image},
                        true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    // Reads events until one satisfies the condition, dropping those before it and lines that do
    // not parse, for 60 seconds at most. The stream is not rewound: each call goes on where the
    // last one stopped, so the calls below must follow the order in which the station reports. The
    // return statement stores the event first and then yields true.
    auto readUntil = [&](const std::function<bool(const cli::Json&)>& until, cli::Json* seen) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            cli::Json e;
            if (cli::parseEvent(station.readLine(1), &e) && until(e)) return *seen = e, true;
        }
        return false;
    };
    auto waiting = [](const cli::Json& e) { return e.value("state", "") == "key"; };
    cli::Json e;
    ASSERT_TRUE(readUntil(waiting, &e));
    ASSERT_TRUE(station.write("HOLD-9\n"));
    ASSERT_TRUE(readUntil([](const cli::Json& e) { return e.value("event", "") == "code_refused"; }, &e));
    EXPECT_EQ(e.value("code", ""), "HOLD-9");
    EXPECT_NE(e.value("reason", "").find("unit HOLD-9 is held at the test step"), std::string::npos) << e.dump();
    // The station has to ask for a code again after the refusal; seeing that before typing the
    // next one shows that a held unit does not block the line.
    ASSERT_TRUE(readUntil(waiting, &e));
    ASSERT_TRUE(station.write("SN-10\n"));
    // Waiting for this event before closing the input makes sure that the board is finished and
    // its report written when the files are checked; the end of input then lets the station exit
    // with 0.
    ASSERT_TRUE(readUntil([](const cli::Json& e) { return e.value("event", "") == "unit_report"; }, &e));
    station.closeInput();
    EXPECT_EQ(station.wait(), 0);
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    std::vector<records::Board> boards;
    ASSERT_TRUE(test::Ok(store->history({}, &boards)));
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].serial, "SN-10");
    EXPECT_TRUE(fs::exists(dir + "/drop/" + report::UnitReportName(boards[0]) + ".wsjf.json"));
}

// A folder that does not take the report: the board's result stands, its
// record says the report is pending; history writes it for a folder that
// takes it, and a station writes what its own records left pending.
TEST(UnitReport, OneThatCannotBeWrittenIsPendingUntilItIs) {
    const std::string dir = tempDir("pending");
    const std::string db = dir + "/line.db";
    const std::string image = test::writeTempFile("plant-pending.bin", test::patternImage(3000, 6));
    // A plain file where a folder is needed: nothing can be created below it, not even by root,
    // whom permission bits would not stop.
    writeText(dir + "/not-a-folder", "");
    test::CliRun r = runCli({"download", "-p", "sim", "--db", db, "--station", "bench", "--serial", "SN-20",
                             "--unit-reports", dir + "/not-a-folder/drop", image});
    // The board was programmed, so the status stays 0 and the lost report is only a message and a
    // mark in the record.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the board's unit report could not be written"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("its record says it is pending"), std::string::npos) << r.err;
    // A second record in the same state, so that the counts below are 2 and the later choice by
    // serial number has something to leave out.
    r = runCli({"download", "-p", "sim", "--db", db, "--station", "bench", "--serial", "SN-21", "--unit-reports",
                dir + "/not-a-folder/drop", image});
    r = runCli({"history", "--db", db, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    int pending = 0;
    std::istringstream lines(r.out);
    // With --json each line is an event of its own. The comparison adds 1 for a board whose
    // pending field has text and 0 when the field is empty or absent.
    for (std::string line; std::getline(lines, line);) {
        cli::Json e;
        if (cli::parseEvent(line, &e) && e.value("event", "") == "board")
            pending += !e.value("unit_report_pending", "").empty();
    }
    EXPECT_EQ(pending, 2) << r.out;
    r = runCli({"history", "--db", db});
    EXPECT_NE(r.err.find("2 records' unit reports are pending"), std::string::npos) << r.err;

    // The station's own pending reports are written when it starts.
    r = runCli({"station", "-p", "sim", "--next", "key", "--db", db, "--station", "bench", "--unit-reports",
                dir + "/station-drop", image});
    // The name bench matches the one both downloads recorded, which is what makes their pending
    // reports this station's to write.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("2 pending unit reports written to " + dir + "/station-drop"), std::string::npos) << r.err;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir + "/station-drop")) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);

    // history --unit-reports writes any period's again, for a system installed later.
    r = runCli({"history", "--db", db, "--serial", "SN-21", "--unit-reports", dir + "/backfill", "--unit-format", "junit"});
    // By now the station's run has written SN-21's report, so this shows that history also writes
    // reports that are no longer pending; the serial number narrows two records to one.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("1 unit report written to " + dir + "/backfill"), std::string::npos) << r.err;
    r = runCli({"history", "--db", db});
    EXPECT_EQ(r.err.find("are pending"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The worked example of docs/integration.md against a stand-in for a
// plant's MES (its HTTP interface, as the example speaks it): a held unit
// is refused with the MES's reason, the next is programmed and its result
// reaches the MES.
TEST(Mes, TheWorkedExampleAsksAndTellsAnMesOverHttp) {
    const std::string dir = tempDir("example");
    const std::string mesServer = dir + "/mes.py";
    // Port 0 lets the system choose a free port, which the script prints once the socket is bound.
    // The serial number is the path's fourth piece after splitting at slashes, and is decoded only
    // after the split: the slash in "HOLD 7/b" travels encoded and cannot add a piece. The log is
    // flushed before each answer, so a request the client has seen answered is already in the
    // file.
    writeText(mesServer,
              "import json, sys, http.server, urllib.parse\n"
              "log = open(sys.argv[1], 'a')\n"
              "class H(http.server.BaseHTTPRequestHandler):\n"
              "    def log_message(self, *a): pass\n"
              "    def reply(self, body):\n"
              "        data = json.dumps(body).encode()\n"
              "        self.send_response(200); self.send_header('Content-Length', str(len(data))); self.end_headers()\n"
              "        self.wfile.write(data)\n"
              "    def do_GET(self):\n"
              "        u = urllib.parse.urlparse(self.path)\n"
              "        serial = urllib.parse.unquote(u.path.split('/')[3])\n"
              "        q = urllib.parse.parse_qs(u.query)\n"
              "        log.write('ask %s %s\\n' % (serial, q.get('station', [''])[0])); log.flush()\n"
              "        self.reply({'ok': False, 'reason': 'unit %s failed ICT' % serial} if serial.startswith('HOLD')\n"
              "                   else {'ok': True})\n"
              "    def do_POST(self):\n"
              "        body = json.loads(self.rfile.read(int(self.headers['Content-Length'])))\n"
              "        log.write('tell %s %s\\n' % (urllib.parse.unquote(self.path.split('/')[3]), body['result']))\n"
              "        log.flush(); self.reply({})\n"
              "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
              "print(s.server_address[1], flush=True)\n"
              "s.serve_forever()\n");
    const std::string log = dir + "/mes.log";
    test::Child server("/usr/bin/python3", {mesServer, log});
    const std::string port = server.readLine(10);
    // The port arrives only after the server is listening, so the first request cannot come too
    // early; an empty line means that it did not start.
    ASSERT_FALSE(port.empty());
    const std::string example = test::sourceDir() + "/../docs/mes-check.py";
    const std::string image = test::writeTempFile("plant-example.bin", test::patternImage(2000, 8));
    // Set in this process and inherited down to the example script, which finds the server through
    // it.
    setenv("MES_URL", ("http://127.0.0.1:" + port + "/api").c_str(), 1);
    const test::CliRun held = runCli({"download", "-p", "sim", "--station", "line3", "--serial", "HOLD 7/b", "--ask",
                                      "python3 " + example + " ask", image});
    const test::CliRun passed = runCli({"download", "-p", "sim", "--station", "line3", "--serial", "SN-0100", "--ask",
                                        "python3 " + example + " ask", "--tell", "python3 " + example + " tell", image});
    unsetenv("MES_URL");
    // Stopped before the checks, so that a failing one does not leave it running.
    server.terminate();
    EXPECT_EQ(held.status, 2);
    EXPECT_NE(held.err.find("the MES refused the board: unit HOLD 7/b failed ICT"), std::string::npos) << held.err;
    EXPECT_EQ(passed.status, 0) << passed.err;
    // The whole log is compared, so an extra, missing or reordered request fails too: two
    // questions with the station's name, then one result, and the first serial number back with
    // its space and slash.
    EXPECT_EQ(test::readFile(log), "ask HOLD 7/b line3\nask SN-0100 line3\ntell SN-0100 ok\n");
}

}  // namespace
