// The replies of the Ethernet modules, as upper-case hexadecimal text: the judgement of a command's
// reply and the cutting of whole reply frames out of what discovery received. Pure functions over
// received text, apart from the sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanscout {

inline constexpr std::string_view kReplyHead = "B1B2B3B4B4B3B2B1";
// A discovery read takes at most this much of one datagram.
inline constexpr int32_t kFindReadSize = 2300;
// A reply frame longer than one datagram can carry is no module's: its head is skipped.
inline constexpr uint32_t kMaxFindFrameLength = kFindReadSize - 11;

inline constexpr int32_t kBadHead = 102;
inline constexpr int32_t kBadLength = 103;
inline constexpr int32_t kBadId = 104;
inline constexpr int32_t kStatusBase = 105;

// Judges a command reply on its digits (1-16 head, 17-20 length, 21-44 module ID, 45-48 status):
// the head, for the parameter change (`id_for_check`: 24 digits, or null) also length and module
// ID, then the status. 0 accepted; kBadHead, kBadLength, kBadId, or kStatusBase + the status. A
// reply that ends before its status is no module's reply (kBadHead).
int32_t JudgeReply(std::string_view reply, const char* id_for_check);

// Cuts the next whole reply frame (its digits after the head) out of the discovery buffer, which
// holds received bytes as hexadecimal text. Nothing when no whole frame is there yet: the partial
// frame stays for later reads, and bytes that cannot begin one are dropped.
std::optional<std::string> TakeFindFrame(std::string& buffer);

}  // namespace lanscout
