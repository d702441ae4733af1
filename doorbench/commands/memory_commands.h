// Raw controller memory and the firmware upgrade, over the maintenance frame.
//
// Memory spaces: 0 "Fram", 1 "Flash1", 2 "flash2". A read (0301) carries space (1), address (4) and
// length (2); a write (0302) the same and then the bytes. The upgrade writes the image (the file
// from offset 8192 on) to space 1 from address 0x100 in blocks of FLOWNUM bytes, then the image
// length at address 2 and the marker A5 A5 at address 0, and ends with 0202, for which it does
// not wait.
#pragma once

#include "doorbench/commands/device_command.h"

#include <span>
#include <string>

namespace doorbench {

// The read (Button81) and write (Button82) rows.
std::span<const DeviceCommand> MemoryCommands();

inline constexpr std::uint64_t kImageOffset = 8192;    // file bytes before the image are not sent
inline constexpr std::uint32_t kImageAddress = 0x100;  // where the image goes in space 1

// What an upgrade needs beyond the command context.
struct UpgradeOptions {
    std::int32_t block_size = 256;  // FLOWNUM
    int end_wait_ms = 5000;         // after 0202, before the link is closed
};

// The upgrade of Button11 with the file named in Label40: progress in ProgressBar4 and Label56,
// texts in the main log, the closing message box "查看是否下载成功" on every end after the link
// was opened. A file whose image is empty, or too large for the controller's 32-bit addresses and
// length record, is refused before the link is opened. A block, the rest, the length record or the
// marker that gets no accepted reply ends the upgrade there, with the failing block's number and
// address in the log line; the marker is never written after a failure, and the upgrade can
// simply be run again. Between blocks the window redraws and its timers run; clicks and keys wait
// until the upgrade is over.
void RunFirmwareUpgrade(CommandContext& context, const UpgradeOptions& options);

}  // namespace doorbench
