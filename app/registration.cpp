/*
 * Hands start-up registration to the panel, job and simulator modules.
 */
#include "app/registration.h"

#include "app/main_panel.h"
#include "sim/sim_target.h"

void RegisterVesk() {
    RegisterPanelCallbacks();
    RegisterJobCallbacks();
    sim::registerBackend();
}
