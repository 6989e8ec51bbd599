// A board's job as every front end runs it: its MAC address first (when it
// has one), then the image, which is verified bank by bank and ends with the
// restart; with both, bank 45 is checked again before the restart, so that a
// board swapped in the middle is never passed with its address on another.
// Or a MAC address alone, or a check that the board holds an image.
#pragma once

#include <functional>
#include <optional>

#include "image/image.h"
#include "jobs/job.h"
#include "jobs/mac_address.h"

namespace run {

enum class Command { Download, Mac, Verify };

struct ProgramHooks {
    // Just before the MAC write and before the image's download (a front
    // end names the address, or writes its loading text).
    std::function<void(const jobs::Mac&)> beforeMac;
    std::function<void()> beforeImage;
};

// The job's result, with every bank checked (the MAC's bank first).
jobs::Result Program(const jobs::Job& job, Command command, const image::Image* image,
                     const std::optional<jobs::Mac>& mac, jobs::VerifyScope scope = jobs::VerifyScope::WholeBank,
                     const ProgramHooks& hooks = {});

}  // namespace run
