// The headless panel without output, on port 1 leading to the simulated
// board, for the measurements: what bench_download and soak both start from.
#pragma once

#include <cstdlib>

#include "app/main_panel.h"
#include "app/registration.h"
#include "platform/os/files.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_headless.h"
#include "sim/sim_target.h"

// Returns false when the panel cannot be loaded.
inline bool SetUpQuietPanel(platform::HeadlessUi& ui, const char* device) {
    ui.setLogSink(nullptr);
    ui.setProgressSink(nullptr);
    platform::setUiBackend(&ui);
    RegisterVesk();
    sim::resetBoard()->setRecording(false);
    platform::setEnvironment("VESK_COM1", device);
    if (!InitCVIRTEEx(0, nullptr, 0)) return false;
    nMainPanel = LoadPanel(0, "Vesk.uir", 1);
    return nMainPanel > 0;
}
