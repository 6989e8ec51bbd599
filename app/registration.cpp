#include "app/registration.h"

#include "app/main_panel.h"
#include "jobs/jobs.h"
#include "loader/loader.h"
#include "sim/sim_target.h"

void RegisterVesk() {
    RegisterPanelCallbacks();
    RegisterLoaderCallbacks();
    RegisterJobCallbacks();
    sim::registerBackend();
}
