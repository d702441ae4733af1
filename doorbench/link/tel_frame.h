// The platform-protocol frame: every message between a door controller and the card platform's
// device-access server, in both directions (the tool builds requests as a client and replies as
// the server).
//
//   01 | length (3) = n + 23 | sequence (2) | command (2) | device number (11) | data (n) | MAC (4)
//
// Numbers are big-endian. The MAC is MyMac of the upper-case hexadecimal text of every byte before
// it, under the platform communication key (32 hexadecimal digits), stored most significant first.
// A frame carries at most 476 data bytes: the MAC covers at most 495 bytes.
#pragma once

#include "doorbench/crypto/hex_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace doorbench {

inline constexpr std::size_t kTelFrameHead = 19;  // bytes before the data
inline constexpr std::size_t kTelFrameMacSize = 4;
inline constexpr std::size_t kTelFrameOverhead = kTelFrameHead + kTelFrameMacSize;  // 23
inline constexpr std::size_t kMaxTelFrameData = 476;
inline constexpr std::size_t kMaxTelFrameSize = kMaxTelFrameData + kTelFrameOverhead;  // 499

// The communication key the tool and the controllers use unless the setting says otherwise.
inline constexpr char kDefaultPlatformKey[] = "9C4E7A15D2B86F03E1A9574C2D8B6E19";

using DeviceNumber = std::array<std::uint8_t, 11>;

struct BuiltTelFrame {
    Bytes bytes;       // the whole frame, MAC included
    std::string text;  // its upper-case hexadecimal text, MAC included
};

// A command text ("0405") read as a hexadecimal number, its low 16 bits. ConvertError for an empty
// text, a character that is not a hexadecimal digit, or more than 8 digits.
std::uint16_t TelCommandCode(std::string_view command);

// Builds one frame. The data are hexadecimal text, two digits a byte, a last odd digit ignored.
// ConvertError for data or a key that is not hexadecimal; std::invalid_argument for more than 476
// data bytes or a key that is not 8, 16 or 24 bytes. Nothing is built then.
BuiltTelFrame BuildTelFrame(std::uint16_t command, std::string_view data, std::uint16_t sequence,
                            const DeviceNumber& device, std::string_view key);

// What a frame holds; `frame` must be at least kTelFrameOverhead bytes (as CheckTelFrame makes sure).
struct TelFrameView {
    std::uint16_t sequence = 0;
    std::uint16_t command = 0;  // the whole 16-bit command word
    DeviceNumber device{};
    std::span<const std::uint8_t> data;
};
TelFrameView ReadTelFrame(std::span<const std::uint8_t> frame);

// The checks of a received frame, in this order.
enum class TelCheck {
    Ok,
    BadStart,   // the first byte is not 01
    BadLength,  // the length field is not the number of bytes, or lies outside 23 to 499
    BadMac,     // the MAC is not that of the bytes before it under the key
};
TelCheck CheckTelFrame(std::span<const std::uint8_t> frame, std::string_view key);
// A line for the log: "帧起始字节错误", ...
const char* TelCheckText(TelCheck check);

// Gathers the bytes of one connection into frames by their length field: two frames received at
// once are two frames, and a frame received in pieces is joined. Bytes that cannot begin a frame
// (a first byte other than 01, a length field outside 23 to 499) are taken as one bad piece, as
// are the bytes of a frame that stays incomplete (the caller decides when it waited long enough).
class TelFrameReader {
public:
    void Add(std::span<const std::uint8_t> bytes);

    struct Piece {
        enum Kind {
            None,     // no whole frame yet
            Frame,    // one frame by its length field (still to be checked)
            Garbage,  // bytes that cannot begin a frame; all that was held is dropped
        } kind = None;
        Bytes bytes;
    };
    Piece Take();

    // Bytes of a frame that has begun and is not yet whole.
    bool HasPartial() const { return !held_.empty(); }
    // Drops those bytes and returns them.
    Bytes DropPartial();

private:
    Bytes held_;
};

// A dotted IPv4 text as hexadecimal text: each of the four parts (cut at the first three dots)
// read as a decimal number and written as "%.2X" ("10.0.0.1" gives "0A000001"; a part above 255
// gives more digits). ConvertError for an empty or non-numeric part.
std::string IP2HexStr(std::string_view address);

}  // namespace doorbench
