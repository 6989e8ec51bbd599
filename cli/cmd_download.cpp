#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/mac_series.h"
#include "cli/output.h"

namespace cli {

int runDownload(const Options& o) {
    std::string why;
    image::Image image;
    if (!image::Load(o.image, o.imageOptions, &image, &why)) return setupError(o, why);
    if (!SeriesRun(o).checkOutputs({o.image}, &why)) return setupError(o, why);

    JobRun run(o);
    run.setImage(image);
    if (!run.open()) return run.refused();
    return downloadBoard(run, o, image);
}

int downloadBoard(JobRun& run, const Options& o, const image::Image& image) {
    SeriesRun series(o);
    run.setImage(image);
    // With a MAC address, the board's address first, so that the image's
    // restart comes last.
    jobs::Result mac;
    int code = kExitSetup;
    jobs::Mac address{};
    const bool withMac = series.givesAddress();
    if (!series.takeAddress(run, &address, &code) || !run.beginJob(&code)) return code;
    if (withMac) {
        mac = writeMac(run, address);
        if (!mac.ok()) return series.finish(run, mac, "");
    }
    run.view().message(jobs::kLoadingText);
    jobs::Result r = jobs::DownloadImage(run.job(), image.bytes.data(), image.size());
    r.banks.insert(r.banks.begin(), mac.banks.begin(), mac.banks.end());
    if (r.ok()) run.listen(0.3);  // the new program's first words
    std::string done = image.size() > BANK_SIZE
                           ? "banks 40 and 41 programmed and verified, program started"
                           : "bank 40 programmed and verified, program started";
    if (withMac) done = "MAC address " + jobs::formatMac(address) + ", " + done;
    return series.finish(run, r, done);
}

}  // namespace cli
