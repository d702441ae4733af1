// The door data written as platform commands (page "门禁系统") and the platform client commands
// (page "公用接口[主动]"): each a row of a table run by the one runner as a platform frame to the
// target (kPlatformFrame), and the small builders that fill the lists the commands send.
//
// Every field is taken from its control and checked against the width of its field before
// anything is built: a text that is no number, a number that does not fit its field (a card
// number above 4294967295, a delay above 65535, a plan number outside 1 to 15, ...), a date or time
// that is not all digits of its length, or a list line that is not the hexadecimal record it must
// be ends the command with the conversion error, and nothing is sent.
#pragma once

#include "doorbench/commands/device_command.h"

#include <span>

namespace doorbench {

// The eight door commands (BitBtn9, Button59, BitBtn14, Button60, Button67, Button68, Button76,
// Button78) and the three platform client commands (Button19, Button79, Button58).
std::span<const DeviceCommand> DoorWriteCommands();

// The most card records one card-list frame carries: 11 header bytes and 14 records of 32 within
// the 476 data bytes of a frame.
inline constexpr int kMaxCardLines = 14;

// List builders: the line each adds (the caller adds it), from the page's controls.
QString CardLine(const DoorControls& ui);     // Button65: one card record, 64 hexadecimal digits
QString DayLine(const DoorControls& ui);      // Button62: one day plan, 50 digits
QString HolidayLine(const DoorControls& ui);  // Button61: one holiday entry, 62 digits

// The door-status texts of a 4408 reply: Edit109, the four labels and pictures; only the records
// that the reply holds.
void ShowDoorStatus(const PlatformReply& reply, const CommandContext& context);

}  // namespace doorbench
