#include "card_control/state.h"

#include "card_engine/hsm/north_client.h"
#include "card_engine/log/log.h"

namespace norixctl {

std::int32_t DisablePrompt = 0;

namespace {

int g_liveControls = 0;
int g_runningWorkflows = 0;

// Once no control lives and no workflow runs, the client and the daily log have no user left.
void EndWhenUnused() {
    if (g_liveControls > 0 || g_runningWorkflows > 0) return;
    EndHsmClient();
    LogCloseDaily();
}

// A client left when the module is unloaded (the process ends) is stopped before the module's
// code goes away under its worker thread.
struct ClientGuard {
    ~ClientGuard() { EndHsmClient(); }
} g_clientGuard;

}  // namespace

void ControlOpened() { ++g_liveControls; }

void ControlEnded() {
    if (g_liveControls > 0) --g_liveControls;
    EndWhenUnused();
}

int LiveControls() { return g_liveControls; }

void WorkflowStarted() { ++g_runningWorkflows; }

void WorkflowEnded() {
    if (g_runningWorkflows > 0) --g_runningWorkflows;
    EndWhenUnused();
}

int RunningWorkflows() { return g_runningWorkflows; }

bool EnsureHsmClient() {
    if (g_northClient != nullptr) return true;
    const cm_north_config config = cm_north_default_config();
    g_northClient = cm_north_create(&config);
    return g_northClient != nullptr;
}

void EndHsmClient() {
    if (g_northClient != nullptr) cm_north_destroy();
}

bool HsmClientExists() { return g_northClient != nullptr; }

}  // namespace norixctl
