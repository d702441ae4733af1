// Reads of the door-access data over the maintenance frame, into Memo4 on the page
// "读平台设置的参数": door parameters (0502), one card of the card list (0504), multi-card groups
// (0508), password users (0509), the last swipe (0208), and the week and holiday plans (0505,
// 0506), which are read one plan number after the other on one open link.
#pragma once

#include "doorbench/commands/device_command.h"

#include <span>

namespace doorbench {

// The rows of Button17, Button18, Button23, Button24 and Button16.
std::span<const DeviceCommand> DoorReadCommands();

// Button21 (week plans) and Button22 (holiday plans): "!读周计划" and the door, then for plan
// numbers 1 to 15 the raw reply and its decoded text, until the first plan without an accepted
// reply ("编号4:失败"), which ends the loop. The link is opened and closed once.
void RunPlanReads(CommandContext& context, bool holiday);

}  // namespace doorbench
