// The controller's door-access data as the platform writes them and the maintenance protocol reads
// them back, and the platform protocol on the controller's own links.
//
// Platform frame (first byte 01, told apart from a maintenance frame by it):
//   01 | length (3) = n + 23 | sequence (2) | command (2) | device number (11) | data (n) | MAC (4)
// The MAC is the retail MAC (ISO/IEC 9797-1 algorithm 3, padding method 2) of the bytes before it
// under the controller's communication key. A request is served only when its length, MAC and
// device number (the controller's serial) are right; anything else gets no answer. The reply is
// command | 8000h with the request's sequence + 1, the controller's device number and a MAC under
// the key the request came with; a request the controller declines gets the reply 8000h without
// data.
#pragma once

#include "sim/doorctl/doorctl_sim.h"

#include <map>

namespace sim {

inline constexpr std::uint8_t kPlatformStart = 0x01;
inline constexpr std::size_t kPlatformOverhead = 23;
inline constexpr std::size_t kMaxPlatformFrame = 499;

// The length field of a platform frame (at least 4 bytes).
std::size_t PlatformFrameLength(const Bytes& frame);

// Maintenance reads of the door data: 0502 door parameters, 0504 one card, 0505 a week plan, 0506
// a holiday plan, 0508 multi-card groups, 0509 password users, 0208 the last swipe.
std::map<std::uint16_t, Handler> DoorReadHandlers();

// Platform commands: 4401 door parameters, 4402 card list, 0403 week plan, 0404 holiday plan, 0406
// multi-card groups, 4407 remote door control, 4408 door status, 4410 password users, 0003
// communication key, 0004 server address, 0005 communication parameters.
std::map<std::uint16_t, Handler> PlatformHandlers();

// A platform frame as the controller builds it (for tests that play the controller's side).
Bytes BuildPlatformFrame(std::uint16_t command, std::uint16_t sequence, const std::array<std::uint8_t, 11>& device,
                         const Bytes& data, const std::array<std::uint8_t, 16>& key);

}  // namespace sim
