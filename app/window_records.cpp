#include "app/window_records.h"

#include <chrono>

#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/serial/port_state.h"
#include "records/job_record.h"

namespace {
std::string g_where, g_station;

double now() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

void SetWindowDatabase(const std::string& where, const std::string& station) {
    g_where = where == "none" ? "" : where;
    g_station = station;
}

bool WindowRecord::begin(const std::string& command, const image::Image* image, const std::string& mac,
                         std::string* why) {
    if (g_where.empty()) return true;
    store_ = records::Store::Open(g_where, why);
    if (!store_) return false;
    board_.started = records::Store::Now();
    board_.station = g_station.empty() ? platform::hostName() : g_station;
    board_.port = std::to_string(nCOMPORT);
    board_.device = platform::portDevice(nCOMPORT);
    board_.command = command;
    board_.mac = mac;
    board_.toolVersion = VESK_VERSION;
    if (image) {
        board_.imageName = image->name;
        board_.imageFormat = image::FormatName(image->format);
        board_.imageSize = image->size();
        board_.imageSha256 = image->sha256;
    }
    started_ = now();
    if (store_->begin(&board_, why)) return true;
    *why = "cannot write the board's record: " + *why;
    store_.reset();
    return false;
}

bool WindowRecord::finish(const jobs::Result& r, std::string* why) {
    if (!store_) return true;
    board_.ended = records::Store::Now();
    board_.durationMs = static_cast<long long>(now() - started_);
    board_.result = records::ResultWord(r);
    records::NoteJob(&board_, r);
    if (!r.ok()) {
        board_.failedStep = jobs::StepName(r.step);
        if (r.bank != 0 && r.step != jobs::Step::Restart) {
            char bank[16];
            std::snprintf(bank, sizeof bank, " of bank %X", r.bank);
            board_.failedStep += bank;
        }
    }
    const bool ok = store_->finish(board_, why);
    store_.reset();
    return ok;
}
