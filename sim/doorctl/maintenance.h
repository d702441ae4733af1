// The controller's maintenance commands beyond the clock: identity (customer code, serial number,
// description, model and its lock), initialisation, the maintenance password, clearing the stored
// records, and memory access with the firmware upgrade that is written through it.
#pragma once

#include "sim/doorctl/doorctl_sim.h"

#include <map>

namespace sim {

// The handlers, by command code, that DoorControllerSim serves besides the clock.
std::map<std::uint16_t, Handler> MaintenanceHandlers();

// Memory layout of the firmware upgrade in space 1: the marker A5 A5 at 0, the image length
// (big-endian, 4 bytes) at 2, the image from 0x100 on.
inline constexpr std::uint8_t kImageSpace = 1;
inline constexpr std::uint32_t kImageStart = 0x100;

}  // namespace sim
