// Process-wide state of the control module, shared by every control of the process: the
// security mode, the silent flag, and the HSM client's life.
//
// The HSM client lives while the process has a use for it: it is made when mode 2 is chosen (or
// when a mode-2 workflow starts and finds none) and ended when another mode is chosen, or when
// the last live control closes or goes away. A control that closes while others live leaves the
// client to them. While any client exists the module refuses to be unloaded (its worker thread
// runs module code), and the module ends a client that is left when it is unloaded at last.
#pragma once

#include <cstdint>

namespace norixctl {

// Key source of the user-card operations: 0 the user mother card, 1 a PSAM, 2 the HSM.
inline constexpr std::uint32_t kModeMotherCard = 0;
inline constexpr std::uint32_t kModePsam = 1;
inline constexpr std::uint32_t kModeHsm = 2;

// The security mode itself is the card engine's (card_engine/util/security_mode.h), which the
// card operations read too.
extern std::int32_t DisablePrompt;

// A control came to life / closed or was destroyed without closing. The last one to go ends
// the HSM client and closes the daily log (after the workflow still running, if any).
void ControlOpened();
void ControlEnded();
int LiveControls();

// Workflows running in the process (re-entered calls run inside an outer one).
void WorkflowStarted();
void WorkflowEnded();
int RunningWorkflows();

// Makes the HSM client when there is none; false when it cannot be made (tried again next time).
bool EnsureHsmClient();
void EndHsmClient();
bool HsmClientExists();

}  // namespace norixctl
