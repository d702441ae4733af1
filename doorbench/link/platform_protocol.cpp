/*
 * Builds and takes platform frames against the shared PlatformFields. KeyOf gives a device its own
 * key or, failing that, the common one. BuildRequestFrame addresses the target device with the
 * target flow number. CreateAckStr answers the last received frame with its sequence + 1 and keeps
 * the frame in the server send buffer. TakeReceivedFrame stores a received frame and records its
 * sequence, command and device for that answer. It also clears the queued command when the frame
 * answers it.
 */
#include "doorbench/link/platform_protocol.h"

#include <algorithm>

namespace doorbench {

const std::string& KeyOf(const PlatformFields& f, const DeviceNumber& device) {
    const auto it = f.device_keys.find(device);
    // Devices without their own key use g_GdCommPwd.
    return it != f.device_keys.end() ? it->second : f.g_GdCommPwd;
}

RequestParts TargetRequest(const PlatformFields& f) {
    return {f.target_device, static_cast<std::uint16_t>(f.target_flow), KeyOf(f, f.target_device)};
}

BuiltTelFrame BuildRequestFrame(PlatformFields& f, std::string_view command, std::string_view data) {
    const std::uint16_t code = TelCommandCode(command);
    const RequestParts parts = TargetRequest(f);
    BuiltTelFrame frame = BuildTelFrame(code, data, parts.sequence, parts.device, parts.key);
    f.g_GdCommSndCmd = code;
    return frame;
}

std::string CreateAckStr(PlatformFields& f, std::string_view command, std::string_view data) {
    const std::uint16_t code = TelCommandCode(command);
    // One past the last received sequence, so 41 gives 42, stored back for the next answer.
    const std::int32_t sequence = f.g_GdCommFlow + 1;
    BuiltTelFrame frame =
        BuildTelFrame(code, data, static_cast<std::uint16_t>(sequence), f.g_GdCommSnr, KeyOf(f, f.g_GdCommSnr));
    f.g_GdCommFlow = sequence;
    std::copy(frame.bytes.begin(), frame.bytes.end(), f.g_SverSndbuf.begin());
    f.g_SverSndLen = static_cast<std::int32_t>(frame.bytes.size());
    f.g_SverSndStr = frame.text;
    return frame.text;
}

ReceivedRequest TakeReceivedFrame(PlatformFields& f, std::span<const std::uint8_t> frame) {
    // At most one byte less than the buffer, whatever the frame's size.
    const std::size_t size = std::min(frame.size(), f.g_SverRecvbuf.size() - 1);
    std::copy_n(frame.begin(), size, f.g_SverRecvbuf.begin());
    f.g_SverRecvLen = static_cast<std::int32_t>(size);
    f.g_SverRecvStr = BytesToHex(f.g_SverRecvbuf.data(), size);
    const TelFrameView v = ReadTelFrame(frame);
    ReceivedRequest r;
    r.command_word = v.command;
    // The top bit is dropped: 8012h is recorded as 0012h.
    r.command = v.command & 0x7FFF;
    f.g_GdCommFlow = v.sequence;
    f.g_GdCommRecvCmd = r.command;
    f.g_GdCommSnr = v.device;
    // The queued command's answer carries it with the top bit set.
    if (static_cast<std::int64_t>(v.command) == f.g_GdZhudongCmd + 0x8000) {
        r.queue_acknowledged = true;
        f.g_GdZhudongCmd = 0;
        if (!f.queued.empty()) f.queued.pop_front();
    }
    return r;
}

}  // namespace doorbench
