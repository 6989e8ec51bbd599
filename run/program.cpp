/*
 * Runs one board's job: a check of the image alone, or the MAC address and then the image, merged
 * into one result.
 */
#include "run/program.h"

#include <algorithm>

namespace run {

jobs::Result Program(const jobs::Job& job, Command command, const image::Image* image,
                     const std::optional<jobs::Mac>& mac, jobs::VerifyScope scope, const ProgramHooks& hooks) {
    if (command == Command::Verify) return jobs::VerifyImage(job, image->bytes.data(), image->size(), scope);
    jobs::Result written;
    if (mac) {
        if (hooks.beforeMac) hooks.beforeMac(*mac);
        written = jobs::WriteMac(job, mac->data());
        // A failed MAC write ends the job before the image download starts, and its result is
        // returned as it is.
        if (command == Command::Mac || !written.ok()) return written;
    }
    if (hooks.beforeImage) hooks.beforeImage();
    jobs::Job imageJob = job;
    if (mac) imageJob.confirmMac = mac->data();
    jobs::Result r = jobs::DownloadImage(imageJob, image->bytes.data(), image->size());
    // Bank 45 once, as written (its check before the restart is no bank of the image's).
    if (mac && r.ok()) r.banks.erase(std::remove_if(r.banks.begin(), r.banks.end(),
                                                    [](const jobs::BankCheck& c) { return c.bank == BANK_MAC; }),
                                     r.banks.end());
    // The MAC write's banks go in front, as it ran first; tries becomes the larger count, not the
    // sum: 2 and 3 give 3.
    r.banks.insert(r.banks.begin(), written.banks.begin(), written.banks.end());
    r.tries = std::max(r.tries, written.tries);
    return r;
}

}  // namespace run
