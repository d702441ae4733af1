// The platform-protocol state that the window thread (client requests, the device-number edit)
// and the platform server's connection threads (replies) share, and the two routines that build
// frames from it. The fields keep the names the tool has always used; they are reached only
// through PlatformState::Locked, so that a reply takes the sequence and device number of its own
// request even while the window thread changes them.
#pragma once

#include "doorbench/link/dev_frame.h"
#include "doorbench/link/tel_frame.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace doorbench {

struct PlatformFields {
    std::string g_GdCommPwd = kDefaultPlatformKey;  // MAC key of every frame, 3DES key of keys sent
    std::int32_t g_GdCommFlow = 1;                  // sequence number
    DeviceNumber g_GdCommSnr{};                     // device number of the frames
    std::int32_t g_GdCommSndCmd = 0;                // command of the last request built
    std::int32_t g_GdCommRecvCmd = 0;               // command of the last frame received, AND 7FFF
    std::int64_t g_GdZhudongCmd = 0;                // the queued command waiting for its answer
    // The server's last frame received and last reply built.
    std::array<std::uint8_t, kLinkBufferSize> g_SverRecvbuf{};
    std::int32_t g_SverRecvLen = 0;
    std::string g_SverRecvStr;
    std::array<std::uint8_t, kLinkBufferSize> g_SverSndbuf{};
    std::int32_t g_SverSndLen = 0;
    std::string g_SverSndStr;
    // The client side's own: the target's device number (from Edit12) and sequence, which the
    // server's frames never change, so that a request carries its own target's number whichever
    // controller spoke to the server last.
    DeviceNumber target_device{};
    std::int32_t target_flow = 1;
    // The key each device acknowledged in place of g_GdCommPwd: the tool's requests to that device
    // and the server's checks and replies of its frames use it.
    std::map<DeviceNumber, std::string> device_keys;
    // The frames of queue mode, oldest first, as the command list ListView3 shows them: the oldest
    // goes to its device right after the reply to that device's heartbeat, until it is acknowledged.
    struct QueuedFrame {
        DeviceNumber device{};
        std::uint16_t command = 0;
        Bytes bytes;
    };
    std::deque<QueuedFrame> queued;
};

// The key of the frames of `device`: the one it acknowledged, else g_GdCommPwd.
const std::string& KeyOf(const PlatformFields& f, const DeviceNumber& device);

// What one client request is built from, taken together under the lock.
struct RequestParts {
    DeviceNumber device{};
    std::uint16_t sequence = 0;
    std::string key;
};
RequestParts TargetRequest(const PlatformFields& f);

// A request (Tel_Tcp_Send's frame) to the target: its device number, the client's sequence unchanged
// and the target's key; g_GdCommSndCmd is set. Errors of BuildTelFrame leave the fields as they were.
BuiltTelFrame BuildRequestFrame(PlatformFields& f, std::string_view command, std::string_view data);

// The server's reply under the key of its device (g_GdCommSnr): the sequence is g_GdCommFlow + 1,
// stored back (the frame carries its low 16 bits); the frame goes into g_SverSndbuf and g_SverSndLen, its text into g_SverSndStr and is
// returned. Errors of BuildTelFrame leave the fields as they were.
std::string CreateAckStr(PlatformFields& f, std::string_view command, std::string_view data);

// What the server takes from a received, checked frame: the bytes into g_SverRecvbuf, g_SverRecvLen
// and g_SverRecvStr; the sequence into g_GdCommFlow; the command AND 7FFF into g_GdCommRecvCmd; the
// device number into g_GdCommSnr. The queued command's answer (its command + 8000h) clears
// g_GdZhudongCmd and the oldest queued frame goes.
struct ReceivedRequest {
    std::uint16_t command_word = 0;   // the whole 16-bit command
    std::int32_t command = 0;         // AND 7FFF: what the server dispatches on
    bool queue_acknowledged = false;  // the command answers the queued one: the oldest queued row goes
};
ReceivedRequest TakeReceivedFrame(PlatformFields& f, std::span<const std::uint8_t> frame);

// The fields behind one lock. The lock is held only while the function runs; it never waits for
// anything else.
class PlatformState {
public:
    template <typename F>
    decltype(auto) Locked(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(fields_);
    }
    template <typename F>
    decltype(auto) Locked(F&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(std::as_const(fields_));
    }

private:
    mutable std::mutex mutex_;
    PlatformFields fields_;
};

}  // namespace doorbench
