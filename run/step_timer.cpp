/*
 * Measures each step from its start to its success or failure and adds the time to the record; the
 * clock is read before the inner observer hears of the end, so its work there is not counted.
 */
#include "run/step_timer.h"

namespace run {

void StepTimer::stepStarted(unsigned char bank, jobs::Step step) {
    started_ = platform::clock().now();
    running_ = true;
    if (inner_) inner_->stepStarted(bank, step);
}

void StepTimer::stepSucceeded(unsigned char bank, jobs::Step step) {
    ended(bank, step);
    if (inner_) inner_->stepSucceeded(bank, step);
}

void StepTimer::stepFailed(unsigned char bank, jobs::Step step, const jobs::StepFailure& failure) {
    ended(bank, step);
    if (inner_) inner_->stepFailed(bank, step, failure);
}

void StepTimer::ended(unsigned char bank, jobs::Step step) {
    if (!running_) return;
    running_ = false;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now() - started_).count();
    // A step of no bank (the restart after the last one) counts with the
    // bank before it.
    if (bank == 0 && !times_.banks.empty()) bank = static_cast<unsigned char>(times_.banks.back().bank);
    // The MAC's bank has a sum of its own, negative until its first step: steps of 40 and 25 ms
    // give 65.
    if (bank == 0x45) times_.macMs = (times_.macMs < 0 ? 0 : times_.macMs) + ms;
    else if (bank != 0) times_.add(bank, records::StepTimes::KindOf(step), ms);
}

}  // namespace run
