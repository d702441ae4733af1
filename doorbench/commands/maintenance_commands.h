// The maintenance commands of the main window: querying and setting one door controller over the
// maintenance frame (clock, customer code, serial number, description, model lock, initialisation,
// maintenance password, clearing the stored records). Each is one row of the table; the runner of
// device_command.h carries it out.
#pragma once

#include "doorbench/commands/device_command.h"

#include <span>

namespace doorbench {

std::span<const DeviceCommand> MaintenanceCommands();

}  // namespace doorbench
