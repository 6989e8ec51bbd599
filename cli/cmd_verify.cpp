#include "cli/commands.h"

namespace cli {

// Checks a board against an image without erasing or writing anything.
int runVerify(const Options& o) {
    std::string why;
    image::Image image;
    if (!image::Load(o.image, o.imageOptions, &image, &why)) return setupError(o, why);
    run::MacSource none;
    if (!checkOutputsApart(o, {o.image}, none, &why)) return setupError(o, why);

    JobRun run(o);
    run.setImage(image);
    if (!run.open()) return run.refused();
    return runBoard(run, o, run::Command::Verify, none);
}

}  // namespace cli
