#include <cstdio>
#include <vector>

#include "app/main_panel.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "loader/diagnosis.h"
#include "loader/loader.h"
#include "platform/ui/ui.h"

namespace cli {

// Checks a board against an image without erasing or writing: for each bank
// of the image (split as a download splits it), a reset with the banner
// check, the select, the CRC check over the image's bytes of that bank, and
// a reset. No restart.
int runVerify(const Options& o, const std::string& image) {
    std::string why;
    if (!checkImage(image, &why)) return setupError(o, why);
    if (!checkOutputsApart({image}, {{"trace file", o.trace}, {"log file", o.logFile}}, &why))
        return setupError(o, why);
    long size = 0;
    GetFileInfo(image.c_str(), &size);
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    const int read = FileToArray(image.c_str(), bytes.data(), VAL_UNSIGNED_CHAR_FILE, bytes.size(), 1, 1, 1, 0);
    if (read == FILE_CHANGED_WHILE_READ) return setupError(o, "the file changed while it was read; nothing was sent");
    if (read < 0) return setupError(o, "the image file could not be read whole: " + image);

    Session s(o);
    if (!s.open()) return kExitSetup;
    struct Bank {
        unsigned char code;
        long offset, length;
    };
    std::vector<Bank> banks = {{BANK_IMAGE_LOW, 0, std::min(size, BANK_SIZE)}};
    if (size > BANK_SIZE) banks.push_back({BANK_IMAGE_HIGH, BANK_SIZE, size - BANK_SIZE});

    bool allMatch = true;
    for (const Bank& b : banks) {
        auto step = [&](const char* name) {
            s.tracker().begin(name, b.code);
            if (!o.json && !o.quiet) {
                char text[64];
                std::snprintf(text, sizeof text, "Bank %X: %s...\n", b.code, name);
                out(text);
            }
        };
        auto failed = [&] {
            s.tracker().markFailed();
            return s.finish(false);
        };
        step("reset");
        if (f_DL_RESET() != 0 || interrupted()) return failed();
        step("select");
        if (f_SELECT_BANK(b.code) != 0 || interrupted()) return failed();
        step("CRC check");
        bool match = f_CRC_CHECK(bytes.data() + b.offset, static_cast<int>(b.length)) == 0;
        const loader::Failure& f = loader::LastFailure();
        const unsigned crc = static_cast<unsigned>(f.imageCrc & 0xFFFF);
        if (!match && f.kind != loader::Failure::Crc) return failed();  // no CRC came back at all
        const unsigned target = match ? crc : static_cast<unsigned>(f.targetCrc & 0xFFFF);
        char line[128];
        std::snprintf(line, sizeof line, "bank %X %s: target %04X, image %04X\n", b.code,
                      match ? "matches" : "differs", target, crc);
        if (o.json) {
            char ev[160];
            std::snprintf(ev, sizeof ev,
                          "\"event\":\"verify\",\"bank\":\"%X\",\"match\":%s,\"target\":\"%04X\",\"image\":\"%04X\"",
                          b.code, match ? "true" : "false", target, crc);
            jsonLine(ev);
        } else {
            out(line);
        }
        allMatch = allMatch && match;
        step("final reset");
        if (f_DL_RESET() != 0 || interrupted()) return failed();
    }
    if (allMatch)
        return s.finish(true, banks.size() == 2 ? "banks 40 and 41 match the image" : "bank 40 matches the image");
    s.tracker().begin("CRC check", banks.back().code);
    err("differs: the board does not hold this image\n");
    if (o.json) jsonLine("\"event\":\"result\",\"ok\":false,\"exit\":1,\"reason\":\"the board does not hold this image\"");
    return kExitJobFailed;
}

}  // namespace cli
