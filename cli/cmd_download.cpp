#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"

namespace cli {

int runDownload(const Options& o) {
    std::string why;
    image::Image image;
    if (!image::Load(o.image, o.imageOptions, &image, &why)) return setupError(o, why);
    run::MacSource source = macSourceOf(o);
    // Done before the port is opened, so a clash between files ends the command with the board
    // untouched.
    if (!checkOutputsApart(o, {o.image}, source, &why)) return setupError(o, why);

    JobRun run(o);
    run.setImage(image);
    if (!run.open()) return run.refused();
    return runBoard(run, o, run::Command::Download, source);
}

namespace {

// "bank 40 programmed and verified", "banks 40 and 41 unchanged", "bank 40
// unchanged, bank 41 programmed and verified": the image's banks as the job
// left them (bank 45, the address's, apart).
std::string banksDone(const jobs::Result& r) {
    std::vector<std::string> written, unchanged;
    for (const auto& c : r.banks)
        if (c.bank != BANK_MAC) (c.unchanged ? unchanged : written).push_back(jobs::BankName(c.bank));
    auto say = [](const std::vector<std::string>& banks, const char* what) {
        if (banks.empty()) return std::string();
        // Names two banks at most, which is enough for an image in banks 40 and 41.
        return (banks.size() > 1 ? "banks " + banks[0] + " and " + banks[1] : "bank " + banks[0]) + " " + what;
    };
    // Unchanged banks are named first; with neither kind the text is empty.
    const std::string a = say(unchanged, "unchanged"), b = say(written, "programmed and verified");
    return a.empty() ? b : b.empty() ? a : a + ", " + b;
}

// verify --where: "bank 40 first differs at byte 0x01234 (image offset
// 0x01234, address 0x08001234, line 57 of the file), found in 16 CRC
// questions", or where the board holds something past the image's bytes.
std::string differenceText(const jobs::Difference& d, const image::Image* image, const Options& o) {
    const std::string bank = "bank " + jobs::BankName(d.bank);
    if (d.offset < 0) return bank + ": its first difference was not found (" + d.why + ")";
    const long imageOffset = (d.bank == BANK_IMAGE_HIGH ? BANK_SIZE : 0) + d.offset;
    std::string s = bank + " first differs at byte " + image::Hex(static_cast<unsigned long long>(d.offset), 4);
    if (d.offset >= d.imageLength) {
        s += ", past the image's " + std::to_string(d.imageLength) + " bytes of the bank: it holds something where "
             "it should be erased (FF)";
    } else {
        s += " (image offset " + image::Hex(static_cast<unsigned long long>(imageOffset));
        if (o.imageOptions.base != 0 || (image && image->format != image::Format::Raw))
            s += ", address " + image::Hex(o.imageOptions.base + static_cast<unsigned long long>(imageOffset), 8);
        const std::string origin = image ? image::OriginOf(*image, imageOffset) : "";
        if (!origin.empty()) s += ", " + origin + " of " + image->name;
        s += ")";
    }
    return s + ", found in " + std::to_string(d.questions) + " CRC questions";
}

// Also false when the result has no entry for bank 45, so the caller's text then speaks of an
// address that was written.
bool macUnchanged(const jobs::Result& r) {
    for (const auto& c : r.banks)
        if (c.bank == BANK_MAC) return c.unchanged;
    return false;
}

}  // namespace

int runBoard(JobRun& run, const Options& o, run::Command command, run::MacSource& source) {
    std::optional<jobs::Mac> mac;
    int code = kExitSetup;
    if (!run.prepare(source, &mac, &code)) return code;
    const jobs::Result r = run.program(command, o.imageOnly ? jobs::VerifyScope::ImageOnly : jobs::VerifyScope::WholeBank);
    for (const jobs::Difference& d : r.differences) {
        run.view().message(differenceText(d, run.image(), o) + "\n");
        Json e = {{"event", "difference"}, {"bank", d.bank}, {"questions", d.questions}};
        if (d.offset >= 0) {
            e["offset"] = d.offset;
            e["beyond_image"] = d.offset >= d.imageLength;
        } else {
            e["reason"] = d.why;
        }
        run.view().event(e);
    }
    std::string done;
    switch (command) {
        case run::Command::Download:
            if (r.ok()) run.listen(0.3);  // the new program's first words
            done = banksDone(r) + ", program started";
            if (mac) done = "MAC address " + jobs::formatMac(*mac) + (macUnchanged(r) ? " (unchanged)" : "") + ", " + done;
            if (o.noRun) done.replace(done.find("program started"), 15, "the board stays in its loader (--no-run)");
            break;
        case run::Command::Mac:
            done = "MAC address " + jobs::formatMac(*mac) +
                   (macUnchanged(r) ? " already in bank 45: not written" : " written to bank 45 and verified");
            break;
        case run::Command::Verify:
            done = r.banks.size() == 2 ? "banks 40 and 41 match the image" : "bank 40 matches the image";
            if (o.imageOnly) done += " (its own bytes only: --image-only leaves the rest of the bank unchecked)";
            if (r.beyondImage && !r.beyondImage->match)
                done += "; bank 41 is not erased: the board holds more than this image";
            break;
    }
    return run.finish(r, done);
}

int runErase(const Options& o) {
    std::string why;
    // An erase writes no address, but the output check and prepare both take a source, so they get
    // an empty one.
    run::MacSource none;
    if (!checkOutputsApart(o, {}, none, &why)) return setupError(o, why);
    JobRun run(o);
    if (!run.open()) return run.refused();
    std::optional<jobs::Mac> mac;
    int code = kExitSetup;
    if (!run.prepare(none, &mac, &code)) return code;
    const jobs::Result r = jobs::EraseBank(run.job(), o.eraseBank);
    return run.finish(r, "bank " + jobs::BankName(o.eraseBank) + " erased");
}

}  // namespace cli
