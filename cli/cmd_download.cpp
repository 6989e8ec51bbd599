#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/mac_series.h"
#include "cli/output.h"
#include "platform/os/files.h"

namespace cli {

bool readImage(const std::string& path, std::vector<unsigned char>* bytes, std::string* why) {
    const platform::FileStatus st = platform::fileStatus(path);
    bytes->assign(static_cast<size_t>(st.size), 0);
    const int r = platform::readWholeFile(path, bytes->data(), bytes->size());
    if (r == platform::kFileChanged) {
        *why = "the image file " + path + " changed while it was read; nothing was sent";
        return false;
    }
    if (r < 0) {
        *why = "the image file " + path + " could not be read whole; nothing was sent";
        return false;
    }
    return true;
}

int runDownload(const Options& o) {
    std::string why;
    if (!checkImage(o.image, &why)) return setupError(o, why);
    SeriesRun series(o);
    if (!series.checkOutputs({o.image}, &why)) return setupError(o, why);
    std::vector<unsigned char> image;
    if (!readImage(o.image, &image, &why)) return setupError(o, why);

    JobRun run(o);
    if (!run.open()) return run.refused();
    // With a MAC series, the board's address first, so that the image's
    // restart comes last.
    jobs::Result mac;
    if (series.active()) {
        int code = kExitSetup;
        if (!series.take(run, &code)) return code;
        mac = writeMac(run, series.mac());
        if (!mac.ok()) return series.finish(run, mac, "");
    }
    run.view().message(jobs::kLoadingText);
    jobs::Result r = jobs::DownloadImage(run.job(), image.data(), static_cast<long>(image.size()));
    r.banks.insert(r.banks.begin(), mac.banks.begin(), mac.banks.end());
    if (r.ok()) run.listen(0.3);  // the new program's first words
    std::string done = image.size() > static_cast<size_t>(BANK_SIZE)
                           ? "banks 40 and 41 programmed and verified, program started"
                           : "bank 40 programmed and verified, program started";
    if (!series.active()) return run.finish(r, done);
    return series.finish(run, r, "MAC address " + formatMac(series.mac()) + ", " + done);
}

}  // namespace cli
