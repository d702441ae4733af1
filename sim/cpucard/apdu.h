// Command APDUs as the simulated CPU card parses them (ISO/IEC 7816-4 short form), and the
// status words it answers.
#pragma once

#include "sim/card/card.h"

#include <cstdint>
#include <optional>

namespace sim::cpucard {

struct Apdu {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;                     // Lc bytes
    std::optional<std::size_t> le;  // Le (0 stands for 256); absent in cases 1 and 3
    Bytes raw;                      // the command as received

    // Cases 1 to 4 of the short form; nullopt when the lengths do not add up.
    static std::optional<Apdu> Parse(const Bytes& command);
};

namespace sw {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kRecordFileExpected = 0x6981;  // command incompatible with file
inline constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;  // e.g. no challenge, no session
inline constexpr std::uint16_t kNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kBadSecureMessaging = 0x6988;  // MAC of a secured command wrong
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kRecordNotFound = 0x6A83;
inline constexpr std::uint16_t kNotEnoughSpace = 0x6A84;
inline constexpr std::uint16_t kWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kKeyNotFound = 0x6A88;
inline constexpr std::uint16_t kFileExists = 0x6A89;
inline constexpr std::uint16_t kOffsetOutside = 0x6B00;
inline constexpr std::uint16_t kInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kClaNotSupported = 0x6E00;
inline constexpr std::uint16_t kAuthenticationFailed = 0x6300;
inline constexpr std::uint16_t kMacInvalid = 0x9302;  // e-purse MAC1/MAC2 wrong
inline constexpr std::uint16_t kInsufficientFunds = 0x9401;
inline constexpr std::uint16_t kKeyIndexNotSupported = 0x9403;
}  // namespace sw

// A reply holding only a status word.
Bytes Status(std::uint16_t sw);
// Data followed by a status word.
Bytes WithStatus(Bytes data, std::uint16_t sw = sw::kOk);

}  // namespace sim::cpucard
