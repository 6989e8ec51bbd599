// A job's observer that times its steps (on the platform's clock, virtual
// in tests) and passes every call on to the front end's observer: where a
// board's time went, for its record.
#pragma once

#include "jobs/job.h"
#include "platform/clock/clock.h"
#include "records/step_times.h"

namespace run {

class StepTimer final : public jobs::Observer {
public:
    explicit StepTimer(jobs::Observer* inner) : inner_(inner) {}
    const records::StepTimes& times() const { return times_; }

    void imageSplit(const std::vector<jobs::BankSlice>& banks) override { if (inner_) inner_->imageSplit(banks); }
    void bankStarted(unsigned char bank, long length, bool last) override {
        if (inner_) inner_->bankStarted(bank, length, last);
    }
    void stepStarted(unsigned char bank, jobs::Step step) override;
    void stepSucceeded(unsigned char bank, jobs::Step step) override;
    void stepFailed(unsigned char bank, jobs::Step step, const jobs::StepFailure& failure) override;
    void resetting(unsigned char bank, jobs::Step step) override { if (inner_) inner_->resetting(bank, step); }
    void streamStarted(unsigned char bank, long size) override { if (inner_) inner_->streamStarted(bank, size); }
    void bytesSent(unsigned char bank, long sent, long size) override { if (inner_) inner_->bytesSent(bank, sent, size); }
    void streamEnded(unsigned char bank, long sent, long size) override {
        if (inner_) inner_->streamEnded(bank, sent, size);
    }
    void bankDone(unsigned char bank) override { if (inner_) inner_->bankDone(bank); }
    void bankBeyondImage(const jobs::BankCheck& check) override { if (inner_) inner_->bankBeyondImage(check); }
    void bankUnchanged(const jobs::BankCheck& check) override { if (inner_) inner_->bankUnchanged(check); }
    void retrying(unsigned char bank, int tried, int of) override { if (inner_) inner_->retrying(bank, tried, of); }
    void bankChecked(const jobs::BankCheck& check) override { if (inner_) inner_->bankChecked(check); }

private:
    // The step that began at started_ ends now: its time to its kind.
    void ended(unsigned char bank, jobs::Step step);
    jobs::Observer* inner_;
    records::StepTimes times_;
    platform::Nanos started_{0};
    bool running_ = false;
};

}  // namespace run
