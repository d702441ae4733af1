// The maintenance frame of a door controller, and how a reply is found in received bytes.
//
//   A1 A2 A3 | length (2) = n + 7 | machine (2) | machine (2) | command (2) | 00 | data (n) | check
//
// Numbers are big-endian. The check is a 4-byte MAC over TCP (MyMac of the frame's bytes before it,
// under the maintenance key) and one XOR byte over UDP and serial. A reply has the same form; its
// byte 11 is the controller's status, 00 when it did what was asked.
#pragma once

#include "doorbench/crypto/hex_text.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace doorbench {

enum class FrameCheck { Mac, Xor };

inline constexpr std::size_t kDevFrameHead = 12;       // bytes before the data
inline constexpr std::size_t kLinkBufferSize = 1501;   // every send and receive buffer
inline constexpr std::size_t kMaxMacFrameData = 483;   // the MAC covers at most 495 bytes
inline constexpr std::size_t kMaxXorFrameData = 1488;  // the frame fills the 1501-byte buffer

inline std::size_t CheckSize(FrameCheck check) { return check == FrameCheck::Mac ? 4 : 1; }

struct BuiltFrame {
    Bytes bytes;                // the whole frame
    std::string text_unsigned;  // upper-case hexadecimal text of the frame without its check
};

// The request frame for `data`, the machine number's low 16 bits and the command. `mac_key` (32
// hexadecimal digits) is used for FrameCheck::Mac only. std::invalid_argument for more data than the
// transport carries or a MAC key that is not 8, 16 or 24 bytes; ConvertError for a key that is not
// hexadecimal.
BuiltFrame BuildDevFrame(std::uint32_t machine, std::uint16_t command, std::span<const std::uint8_t> data,
                         FrameCheck check, std::string_view mac_key);

// A reply found among received bytes.
struct FoundReply {
    enum Kind {
        None,      // no whole frame for the command with a good check (yet)
        Accepted,  // a whole frame for the command, good check, status 00
        Refused,   // a whole frame for the command, good check, but a status other than 00
    } kind = None;
    std::size_t offset = 0;  // where the frame starts in the received bytes
    std::size_t size = 0;
    std::uint8_t status = 0;
};

// Looks through received bytes for the first whole frame that answers `command` and passes its
// check. Bytes before it, pieces of frames, frames for other commands and frames whose check fails
// are passed over: they never count as the reply.
FoundReply FindReply(std::span<const std::uint8_t> received, std::uint16_t command, FrameCheck check,
                     std::string_view mac_key);

}  // namespace doorbench
