#include "cli/commands.h"

namespace cli {

// Checks a board against an image without erasing or writing anything.
int runVerify(const Options& o) {
    std::string why;
    image::Image image;
    if (!image::Load(o.image, o.imageOptions, &image, &why)) return setupError(o, why);
    if (!checkOutputsApart({o.image}, {{"trace file", o.trace}, {"log file", o.logFile}}, &why))
        return setupError(o, why);

    JobRun run(o);
    run.setImage(image);
    if (!run.open()) return run.refused();
    int code = kExitSetup;
    if (!run.beginJob(&code)) return code;
    const auto scope = o.imageOnly ? jobs::VerifyScope::ImageOnly : jobs::VerifyScope::WholeBank;
    const jobs::Result r = jobs::VerifyImage(run.job(), image.bytes.data(), image.size(), scope);
    std::string done = r.banks.size() == 2 ? "banks 40 and 41 match the image" : "bank 40 matches the image";
    if (o.imageOnly) done += " (its own bytes only: --image-only leaves the rest of the bank unchecked)";
    return run.finish(r, done);
}

}  // namespace cli
