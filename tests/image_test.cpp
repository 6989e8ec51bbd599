// Firmware image files: our readers against srec_cat (Debian's srecord) and
// GNU objcopy as the independent references, the refusals, and a HEX image
// programmed into the simulated target.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "app/main_panel.h"
#include "image/image.h"
#include "jobs/jobs.h"
#include "platform/digest/password.h"
#include "platform/digest/sha256.h"
#include "tests/support.h"

namespace {

std::string writeText(const std::string& name, const std::string& text) {
    return test::writeTempFile(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// srec_cat's conversions of a raw image read back as the raw image.
struct Conversion {
    const char* name;
    size_t size;
    const char* crop;      // srec_cat's input filter, "" for the whole file
    unsigned long long base;
    std::vector<std::pair<long, long>> holes;  // [from, to) filled with FF in the expected bytes
};
VESK_PRINT_BY_NAME(Conversion)

class SrecCat : public ::testing::TestWithParam<Conversion> {};

TEST_P(SrecCat, EveryFormatReadsBackAsTheRawImage) {
    const Conversion& c = GetParam();
    std::vector<uint8_t> raw = test::patternImage(c.size, 21);
    const std::string in = test::writeTempFile(std::string(c.name) + ".bin", raw);
    std::vector<uint8_t> expected = raw;
    for (auto [from, to] : c.holes)
        for (long i = from; i < to; ++i) expected[static_cast<size_t>(i)] = 0xFF;
    char offset[64] = "";
    if (c.base) std::snprintf(offset, sizeof offset, " -offset 0x%llX", c.base);
    const std::string source = *c.crop ? c.crop : "'" + in + "' -binary";
    struct Format {
        const char* ext;
        const char* args;
    } formats[] = {{"hex", "-intel"},
                   {"s19", "-motorola -address-length=2"},
                   {"s28", "-motorola -address-length=3"},
                   {"s37", "-motorola -address-length=4"}};
    for (const auto& f : formats) {
        const std::string out = in + "." + f.ext;
        std::string cmd = "srec_cat " + source + std::string(offset) + " -o '" + out + "' " + f.args;
        for (size_t at; (at = cmd.find("IN")) != std::string::npos;) cmd.replace(at, 2, "'" + in + "'");
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        image::ReadOptions o;
        o.base = c.base;
        o.baseGiven = c.base != 0;
        image::Image img;
        std::string why;
        ASSERT_TRUE(image::Load(out, o, &img, &why)) << f.ext << ": " << why;
        EXPECT_EQ(img.format, f.ext[0] == 'h' ? image::Format::IntelHex : image::Format::SRecord);
        EXPECT_EQ(img.bytes, expected) << f.ext;
        EXPECT_EQ(img.sha256, platform::Sha256(expected.data(), expected.size()));
        EXPECT_EQ(img.gaps.size(), c.holes.size()) << f.ext;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, SrecCat,
    ::testing::Values(Conversion{"OneBank", 1000, "", 0, {}},
                      Conversion{"TwoBanks", 70000, "", 0, {}},
                      Conversion{"OddLength", 65537, "", 0, {}},
                      Conversion{"GapInTheMiddle", 5000, "IN -binary -crop 0 1000 IN -binary -crop 3000 5000", 0,
                                 {{1000, 3000}}},
                      Conversion{"LinkedElsewhere", 70000, "", 0x08000000ULL, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Extended segment addressing (which srec_cat does not write past 64 KB):
// segment 0x1000 puts offset 0x0010 at 0x10010.
TEST(IntelHex, ExtendedSegmentAndLinearAddresses) {
    const std::string f = writeText("segment.hex",
                                    ":020000021000EC\n"
                                    ":02001000AABB89\n"
                                    ":020000040000FA\n"
                                    ":0100000011EE\n"
                                    ":0400000500000000F7\n"
                                    ":00000001FF\n");
    image::Image img;
    std::string why;
    ASSERT_TRUE(image::Load(f, {}, &img, &why)) << why;
    ASSERT_EQ(img.size(), 0x10012);
    EXPECT_EQ(img.bytes[0], 0x11);
    EXPECT_EQ(img.bytes[0x10010], 0xAA);
    EXPECT_EQ(img.bytes[0x10011], 0xBB);
    EXPECT_EQ(img.bytes[0x5000], 0xFF);
    EXPECT_TRUE(img.startAddress);
    EXPECT_NE(image::Describe(img).find("start address record is read and ignored"), std::string::npos);
}

// Each refusal names the file and the line, before anything is sent.
struct Bad {
    const char* name;
    const char* file;
    const char* text;
    unsigned long long base;
    const char* says;
};
VESK_PRINT_BY_NAME(Bad)

class Refused : public ::testing::TestWithParam<Bad> {};

TEST_P(Refused, NamesTheFileAndTheLine) {
    const Bad& c = GetParam();
    const std::string f = writeText(c.file, c.text);
    image::ReadOptions o;
    o.base = c.base;
    o.baseGiven = c.base != 0;
    image::Image img;
    std::string why;
    EXPECT_FALSE(image::Load(f, o, &img, &why));
    EXPECT_NE(why.find(f), std::string::npos) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        Bad{"BadChecksum", "a.hex", ":0100000011EF\n:00000001FF\n", 0, "line 1: bad checksum (the record says EF"},
        Bad{"NotARecord", "b.hex", ":0100000011EE\nhello\n:00000001FF\n", 0, "line 2: a record begins with ':'"},
        Bad{"CutShort", "c.hex", ":0100000011E\n:00000001FF\n", 0, "line 1: an odd number of hexadecimal digits"},
        Bad{"LengthDisagrees", "d.hex", ":0200000011ED\n:00000001FF\n", 0, "line 1: the record is cut short"},
        Bad{"NotHex", "e.hex", ":01000000G1EE\n:00000001FF\n", 0, "line 1: not a hexadecimal digit: 'G'"},
        Bad{"BelowTheBase", "f.hex", ":0100000011EE\n:00000001FF\n", 0x1000, "line 1: address 0x00000 lies below the base"},
        Bad{"BeyondTwoBanks", "g.hex", ":020000040002F8\n:0100000011EE\n:00000001FF\n", 0,
            "line 2: address 0x20000 lies beyond the two banks"},
        Bad{"Contradiction", "h.hex", ":0100100011DE\n:0100100022CD\n:00000001FF\n", 0,
            "line 2: address 0x00010 was written by line 1 with other bytes (11, then 22)"},
        Bad{"NoEnd", "i.hex", ":0100000011EE\n", 0, "no end-of-file record"},
        Bad{"AfterTheEnd", "j.hex", ":00000001FF\n:0100000011EE\n", 0, "line 2: more after the end-of-file record"},
        Bad{"UnknownType", "k.hex", ":0100000611E8\n:00000001FF\n", 0, "line 1: unknown record type 06"},
        Bad{"NoData", "l.hex", ":00000001FF\n", 0, "holds no data"},
        Bad{"SCountDisagrees", "m.s19", "S104000011EA\nS5030002FA\n", 0,
            "line 2: the count record says 2 data records, the file has 1"},
        Bad{"SBadChecksum", "n.s19", "S104000011EB\n", 0, "line 1: bad checksum (the record says EB, its bytes need EA)"},
        Bad{"SReserved", "o.s19", "S404000011EA\n", 0, "line 1: S4 is not a record type"},
        Bad{"SNoData", "p.s19", "S00600004844521B\nS9030000FC\n", 0, "holds no data"},
        Bad{"SCutShort", "p2.s19", "S00600004844521B\nS104000011EA\n", 0, "no termination record (S7, S8 or S9) nor count record"},
        Bad{"SCutAfterACount", "p4.s19", "S104000011EA\nS5030001FB\nS104000111E9\n", 0,
            "no termination record (S7, S8 or S9) nor count record"},
        Bad{"SAfterTheEnd", "p3.s19", "S104000011EA\nS9030000FC\nS104000111E9\n", 0,
            "line 3: more after the termination record"},
        Bad{"NamedHexButNot", "q.hex", "just some words\n", 0, "is named like an Intel HEX file"},
        Bad{"BaseOnRaw", "r.bin", "\x01\x02", 0x10, "is a raw binary image, which has no addresses"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file whose name or content says records is never sent as a raw image:
// a text editor's byte-order mark is skipped, the names build tools use are
// known, and a record file with a fault is refused at the faulty line.
TEST(RecordFiles, AreNeverTakenForRawImages) {
    const std::string hex = ":0100000011EE\r\n:0100010022DC\r\n:00000001FF\r\n";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* file;
        std::string text;
        const char* says;  // "" when it reads as the two bytes 11 22
    };
    const Case cases[] = {
        {"bom.ihex", bom + hex, ""},
        {"bom.mcs", bom + hex, ""},
        {"bom.hex", bom + hex, ""},
        {"noname", bom + hex, ""},
        {"bom.s19", bom + "S10500001122C7\nS9030000FC\n", ""},
        // A zero byte inside a record, in a file with no telling name.
        {"zero", ":0100000011EE\n:01000100" + std::string(1, '\0') + "2DC\n:00000001FF\n",
         "line 2: not a hexadecimal digit: byte 0x00"},
        // Almost every line a record: one that is not is named.
        {"almost.txt", ":0100000011EE\n:0100010022DC\nmangled line\n:0100020033CA\n:0100030044B8\n:0100040055A6\n"
                       ":010005006694\n:010006007782\n:010007008870\n:01000800995E\n:00000001FF\n",
         "line 3: a record begins with ':'"},
    };
    for (const auto& c : cases) {
        const std::string f = writeText(c.file, c.text);
        image::Image img;
        std::string why;
        const bool read = image::Load(f, {}, &img, &why);
        if (!*c.says) {
            ASSERT_TRUE(read) << c.file << ": " << why;
            EXPECT_NE(img.format, image::Format::Raw) << c.file;
            EXPECT_EQ(img.bytes, (std::vector<unsigned char>{0x11, 0x22})) << c.file;
        } else {
            EXPECT_FALSE(read) << c.file;
            EXPECT_NE(why.find(f + " " + c.says), std::string::npos) << why;
        }
    }
}

// An ELF file as a build's linker writes it: the loadable segments at their
// physical (load) addresses, a data section's initial values where the
// linker put them in flash, .bss not sent. Read as GNU objcopy -O binary
// makes the raw image from the same file, for 32 and 64 bits.
TEST(Elf, ReadsWhatTheLinkerPlacedInFlashAsObjcopyDoes) {
    if (std::system("command -v as >/dev/null && command -v ld >/dev/null && command -v objcopy >/dev/null") != 0)
        GTEST_SKIP() << "GNU binutils (as, ld, objcopy) are not installed";
    const std::string dir = ::testing::TempDir() + "elf-" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string source = writeText("elf-src.s", ".text\n.ascii \"code of the firmware\"\n.fill 300, 1, 0x5A\n"
                          ".data\n.ascii \"initial values\"\n.bss\n.skip 4096\n");
    std::ofstream(dir + "/flash.ld") << "SECTIONS {\n  . = 0x08000000;\n  .text : { *(.text) }\n"
                                        "  .data 0x20000000 : AT(0x08000400) { *(.data) }\n  .bss : { *(.bss) }\n}\n";
    for (const auto& [as, ld] : {std::pair<const char*, const char*>{"--32", "elf_i386"}, {"--64", "elf_x86_64"}}) {
        const std::string elf = dir + "/firmware" + as + ".elf", bin = elf + ".bin";
        const std::string build = std::string("as ") + as + " -o '" + dir + "/f.o' '" + source + "' && ld -m " + ld + " -T '" + dir + "/flash.ld' -o '" + elf + "' '" + dir +
                                  "/f.o' && objcopy -O binary --gap-fill 0xff '" + elf + "' '" + bin + "'";
        ASSERT_EQ(std::system(build.c_str()), 0) << build;
        image::ReadOptions o;
        o.base = 0x08000000;
        o.baseGiven = true;
        image::Image img;
        std::string why;
        ASSERT_TRUE(image::Load(elf, o, &img, &why)) << why;
        EXPECT_EQ(img.format, image::Format::Elf);
        const std::string made = test::readFile(bin);
        EXPECT_EQ(img.bytes, std::vector<unsigned char>(made.begin(), made.end())) << as;
        EXPECT_EQ(img.low, 0);
        ASSERT_EQ(img.gaps.size(), 1u);
        EXPECT_EQ(img.gaps[0].to, 0x400);
        // Linked at 0x08000000 and no --base: the tool says where to look.
        EXPECT_FALSE(image::Load(elf, {}, &img, &why));
        EXPECT_NE(why.find("segment 1: address 0x8000000 lies beyond the two banks"), std::string::npos) << why;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Both byte orders and both classes, written here byte by byte: the same
// two segments (one of them with bytes beyond its file size, as .data and
// .bss together) read as the same image; files that hold nothing to load or
// lie about their sizes are refused, naming the file.
TEST(Elf, EitherByteOrderAndClassAndTheFilesToRefuse) {
    struct Segment {
        uint32_t type;
        uint64_t paddr, vaddr;
        std::string bytes;
        uint64_t memsz;
    };
    auto write = [](bool wide, bool big, const std::vector<Segment>& segments, uint64_t cutAt = 0) {
        std::string f;
        auto put = [&](uint64_t v, unsigned n) {
            for (unsigned i = 0; i < n; ++i) f.push_back(static_cast<char>(v >> (8 * (big ? n - 1 - i : i))));
        };
        const unsigned ehsize = wide ? 64 : 52, phentsize = wide ? 56 : 32, word = wide ? 8 : 4;
        f = "\x7F" "ELF";
        f += static_cast<char>(wide ? 2 : 1);
        f += static_cast<char>(big ? 2 : 1);
        f += '\1';
        f.resize(16, '\0');
        put(2, 2);  // executable
        put(0, 2);  // no machine in particular
        put(1, 4);
        put(0, word);        // entry
        put(ehsize, word);   // program headers right after this header
        put(0, word);        // no sections
        put(0, 4);
        put(ehsize, 2);
        put(phentsize, 2);
        put(segments.size(), 2);
        put(0, 2), put(0, 2), put(0, 2);
        uint64_t offset = ehsize + phentsize * segments.size();
        for (const Segment& s : segments) {
            put(s.type, 4);
            if (wide) put(5, 4);
            put(offset, word);
            put(s.vaddr, word);
            put(s.paddr, word);
            put(s.bytes.size(), word);
            put(s.memsz, word);
            if (!wide) put(5, 4);
            put(4, word);
            offset += s.bytes.size();
        }
        for (const Segment& s : segments) f += s.bytes;
        if (cutAt) f.resize(cutAt);
        return f;
    };
    const std::vector<Segment> firmware = {{1, 0x100, 0x100, "code", 4},
                                           {6, 0, 0, "", 0},  // a header segment: not loaded
                                           {1, 0x10002, 0x20000000, "data", 64}};
    std::vector<unsigned char> expected(0x10006, 0xFF);
    for (int i = 0; i < 4; ++i) expected[0x100 + i] = static_cast<unsigned char>("code"[i]);
    for (int i = 0; i < 4; ++i) expected[0x10002 + i] = static_cast<unsigned char>("data"[i]);
    for (bool wide : {false, true})
        for (bool big : {false, true}) {
            const std::string name = std::string("firmware-") + (wide ? "64" : "32") + (big ? "be" : "le");
            image::Image img;
            std::string why;
            ASSERT_TRUE(image::Load(writeText(name, write(wide, big, firmware)), {}, &img, &why)) << name << ": " << why;
            EXPECT_EQ(img.bytes, expected) << name;
            EXPECT_EQ(img.records, 2) << name;
            EXPECT_NE(image::Describe(img).find(": ELF, 65542 bytes at 0x00100-0x10005"), std::string::npos)
                << image::Describe(img);
        }
    const struct {
        const char* file;
        std::string content;
        const char* says;
    } bad[] = {
        {"nothing.elf", write(false, false, {{1, 0, 0, "", 256}}), "is an ELF file with nothing to load"},
        {"cut.elf", write(true, false, firmware, 238), "segment 3: its 4 bytes lie beyond the end of the file"},
        {"short.elf", std::string("\x7F" "ELF\1\1\1", 7), "is not an ELF file this tool can read: it is cut short"},
        {"words.elf", "not an ELF at all", "is named like an ELF file but is not one"},
    };
    for (const auto& b : bad) {
        image::Image img;
        std::string why;
        const std::string f = writeText(b.file, b.content);
        EXPECT_FALSE(image::Load(f, {}, &img, &why)) << b.file;
        EXPECT_NE(why.find(f), std::string::npos) << why;
        EXPECT_NE(why.find(b.says), std::string::npos) << b.file << ": " << why;
    }
}

// Passwords as a station keeps them: PBKDF2-HMAC-SHA-256 as published and
// as Python's own library computes it (a long password, a key of two
// blocks), the stored form checked, and stored forms that are not one refused.
TEST(Password, KnownValuesStoredFormAndRefusals) {
    auto hex = [](const std::string& b) { return platform::Hex(reinterpret_cast<const unsigned char*>(b.data()), b.size()); };
    EXPECT_EQ(hex(platform::Pbkdf2Sha256("password", "salt", 1, 32)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(hex(platform::Pbkdf2Sha256("password", "salt", 2, 32)),
              "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    EXPECT_EQ(hex(platform::Pbkdf2Sha256("password", "salt", 4096, 32)),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    const std::string longPassword(100, 'k');
    const std::string python =
        "python3 -c \"import hashlib; print(hashlib.pbkdf2_hmac('sha256', b'k' * 100, b'NaCl', 1000, 40).hex())\"";
    std::string expected;
    if (FILE* p = popen(python.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) expected += buf;
        pclose(p);
    }
    EXPECT_EQ(hex(platform::Pbkdf2Sha256(longPassword, "NaCl", 1000, 40)) + "\n", expected);

    const std::string stored = platform::HashPassword("line 3 engineer", 1000);
    EXPECT_EQ(stored.rfind("pbkdf2-sha256$1000$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("line 3"), std::string::npos);
    EXPECT_NE(stored, platform::HashPassword("line 3 engineer", 1000));  // a salt of its own each time
    std::string why;
    EXPECT_TRUE(platform::PasswordMatches(stored, "line 3 engineer", &why)) << why;
    for (const char* wrong : {"", "line 3 Engineer", "line 3 engineer ", "line 3 enginee"})
        EXPECT_FALSE(platform::PasswordMatches(stored, wrong)) << wrong;
    for (const std::string& bad : {std::string("line 3 engineer"), std::string("pbkdf2-sha256$$00$") + std::string(64, '0'),
                                   std::string("pbkdf2-sha256$10$zz$") + std::string(64, '0'),
                                   std::string("pbkdf2-sha256$10$00$abc"), std::string("md5$10$00$") + std::string(64, '0')}) {
        EXPECT_FALSE(platform::PasswordMatches(bad, "line 3 engineer", &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(Sha256, KnownValues) {
    struct Case {
        std::string in;
        const char* hash;
    } cases[] = {{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                 {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                 {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
                 {std::string(1000, 'x'), "44f8354494a5ba03ba1792a8d3e9c534c47a9181980fde7a3f44b06ef2ae7c7f"}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::Sha256(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.hash)
            << c.in.size();
        EXPECT_EQ(platform::Sha256Portable(c.in.data(), c.in.size()), c.hash) << c.in.size();
    }
    // The processor's SHA instructions (where this one has them) and the
    // portable code agree on every length around the blocks' edges.
    std::string bytes;
    for (int n = 0; n < 300; ++n) {
        EXPECT_EQ(platform::Sha256(bytes), platform::Sha256Portable(bytes.data(), bytes.size())) << n;
        bytes += static_cast<char>(n * 37 + 11);
    }
}

// A two-bank HEX image programs the same flash as the raw image.
class HexDownload : public test::PortFixture {};

TEST_F(HexDownload, TheFlashHoldsTheRawImage) {
    auto board = std::make_shared<sim::SimTarget>();
    openWith(board);
    const auto raw = test::patternImage(70000, 22);
    const std::string bin = test::writeTempFile("two-banks.bin", raw);
    ASSERT_EQ(std::system(("srec_cat '" + bin + "' -binary -o '" + bin + ".hex' -intel").c_str()), 0);
    image::Image img;
    std::string why;
    ASSERT_TRUE(image::Load(bin + ".hex", {}, &img, &why)) << why;
    jobs::Job job;
    job.port = 1;
    ASSERT_TRUE(jobs::DownloadImage(job, img.bytes.data(), img.size()).ok());
    const auto& low = board->bank(0x40);
    const auto& high = board->bank(0x41);
    EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 65536, low.begin()));
    EXPECT_TRUE(std::equal(raw.begin() + 65536, raw.end(), high.begin()));
}

// The window's Download takes an S-record file and programs what a raw
// image of the same bytes would, with the same log texts.
class WindowImage : public test::PanelFixture {};

TEST_F(WindowImage, DownloadOfAnSRecordFileProgramsTheRawImage) {
    openPort();
    ASSERT_EQ(cCOMOPEN, 1);
    const auto raw = test::patternImage(70000, 23);
    const std::string bin = test::writeTempFile("window.bin", raw);
    ASSERT_EQ(std::system(("srec_cat '" + bin + "' -binary -o '" + bin + ".s19' -motorola -address-length=2").c_str()),
              0);
    platform::setFileSelectHook([&](std::string* p) {
        *p = bin + ".s19";
        return 1;
    });
    commit(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 1) << log();
    EXPECT_NE(log().find("BIN File Used Two Banks\r\n"), std::string::npos);
    EXPECT_TRUE(popups_.empty());
    EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 65536, board_->bank(0x40).begin()));
    EXPECT_TRUE(std::equal(raw.begin() + 65536, raw.end(), board_->bank(0x41).begin()));
    // A file that does not read: refused in a message box naming its line.
    const std::string bad = test::writeTempFile("window-bad.s19", {'S', '1', '0', '4', '0', '0', '0', '0', '1', '1',
                                                                   'E', 'B', '\n'});
    platform::setFileSelectHook([&](std::string* p) {
        *p = bad;
        return 1;
    });
    board_->clearTranscript();
    commit(PANEL_DOWNLOAD);
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_EQ(popups_[0].first, "Error");
    EXPECT_NE(popups_[0].second.find(bad + " line 1: bad checksum"), std::string::npos) << popups_[0].second;
    EXPECT_EQ(board_->transcript(), "");
}

}  // namespace
