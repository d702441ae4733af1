// The engine's HSM client for the targets that reach an HSM interface server on a loopback port:
// the settings pointed at it and the process-wide client connected. Stops the run when it cannot.
#pragma once

#include "card_engine/hsm/north_client.h"
#include "card_engine/hsm/north_settings.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace fuzz {

inline void StartHsmClient(std::uint16_t port, int replyWaitMs) {
    HsmSettings settings = CurrentHsmSettings();
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.replyWaitMs = replyWaitMs;
    if (!SetHsmSettings(settings)) std::abort();
    const cm_north_config config = cm_north_default_config();
    g_northClient = cm_north_create(&config);
    if (g_northClient == nullptr ||
        !cm_north_wait_connected(g_northClient, 1, std::chrono::steady_clock::now() + std::chrono::seconds(10)))
        std::abort();
}

}  // namespace fuzz
