#include <cstdio>

#include "cli/commands.h"
#include "platform/os/files.h"
#include "cli/output.h"
#include "loader/loader.h"
#include "platform/os/files.h"

namespace cli {

// Shows what an image file holds, bank by bank, with the CRC-16 the loader
// will compute over each bank's bytes, and writes the raw image on request.
int runImage(const Options& o) {
    std::string why;
    image::Image img;
    if (!image::Load(o.image, o.imageOptions, &img, &why)) return setupError(o, why);
    if (!platform::outputsApart({o.image}, {{"output file", o.imageOut}}, &why)) return setupError(o, why);

    Json banks = Json::array();
    std::string text = image::Describe(img) + "\n";
    if (img.format != image::Format::Raw)
        text += "  " + std::to_string(img.records) + (img.format == image::Format::Elf ? " loaded segments" : " data records") + ", base " + image::Hex(o.imageOptions.base) +
                ", gaps filled with " + image::Hex(o.imageOptions.fill, 2) + "\n";
    Json gaps = Json::array();
    for (const auto& g : img.gaps) {
        text += "  gap " + image::Hex(static_cast<unsigned long long>(g.from)) + "-" +
                image::Hex(static_cast<unsigned long long>(g.to - 1)) + " (" + image::Bytes(g.to - g.from) + ")\n";
        gaps.push_back({{"from", g.from}, {"to", g.to - 1}});
    }
    for (const auto& b : jobs::SplitImage(img.size())) {
        const unsigned char* data = img.bytes.data() + b.offset;
        const unsigned crc = f_CRC16(0, static_cast<unsigned>(b.length), data);
        // What verify compares a board with: the bank's bytes, then erased flash.
        const std::vector<unsigned char> whole = jobs::ExpectedBank(img.bytes.data(), b, jobs::VerifyScope::WholeBank);
        const unsigned wholeCrc = f_CRC16(0, static_cast<unsigned>(whole.size()), whole.data());
        char line[128];
        std::snprintf(line, sizeof line, ", CRC-16 %04X (the whole bank, as verify checks it: %04X)\n", crc, wholeCrc);
        text += "  bank " + jobs::BankName(b.bank) + ": " + image::Bytes(b.length) + line;
        banks.push_back({{"bank", b.bank}, {"size", b.length}, {"crc", jobs::CrcText(crc)},
                         {"whole_bank_crc", jobs::CrcText(wholeCrc)}, {"bank_name", jobs::BankName(b.bank)}});
    }
    if (!o.imageOut.empty()) {
        const std::string bytes(img.bytes.begin(), img.bytes.end());
        if (!platform::replaceFileDurably(o.imageOut, bytes, &why)) return setupError(o, why);
        text += "  written to " + o.imageOut + " (" + image::Bytes(img.size()) + ")\n";
    }
    if (o.json) {
        Json e = {{"event", "image"},  {"file", img.name},       {"format", image::FormatName(img.format)},
                  {"size", img.size()}, {"low", img.low},         {"high", img.size() - 1},
                  {"records", img.records}, {"gaps", gaps},        {"banks", banks},
                  {"sha256", img.sha256}};
        if (!img.header.empty()) e["header"] = img.header;
        if (img.startAddress) e["start_address_ignored"] = true;
        jsonLine(e);
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}});
    } else {
        out(safe(text));
    }
    return kExitOk;
}

}  // namespace cli
