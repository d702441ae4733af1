#include "doorbench/commands/maintenance_commands.h"

#include <algorithm>

namespace doorbench {

namespace {

// The operation byte that starts the request of a query or setting command.
constexpr std::uint8_t kRead = 0x00;

std::optional<Bytes> ReadRequest(const CommandContext&) { return Bytes{kRead}; }

// The first `count` data bytes of the reply (fewer when the reply is shorter) as hexadecimal text.
QString FirstDataBytes(const DeviceReply& reply, std::size_t count) {
    const auto data = reply.Data();
    return QString::fromStdString(BytesToHex(data.data(), std::min(count, data.size())));
}

const DeviceCommand kMaintenance[] = {
    // Reads the device's clock: the first 8 data bytes of the reply as 16 hexadecimal digits.
    {0x0101, "Button9Click", "Button9", ReadRequest,
     [](const DeviceReply& reply, const CommandContext&) { return FirstDataBytes(reply, 8); },
     u"读时间成功!", u"读时间失败!"},
};

}  // namespace

std::span<const DeviceCommand> MaintenanceCommands() { return kMaintenance; }

}  // namespace doorbench
