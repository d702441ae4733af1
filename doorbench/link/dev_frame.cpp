/*
 * Builds maintenance request frames and finds the reply to a command among received bytes.
 * BuildDevFrame lays out the head, the length, the machine number twice, the command and a zero
 * status byte, then appends the data. It ends the frame with either a 4-byte MAC of the
 * hexadecimal text before it or one XOR byte. FindReply tries every offset, sizes a candidate from
 * its length field, and returns the first one whose command matches and whose check passes through
 * CheckPasses. CheckPasses applies the same two checks.
 */
#include "doorbench/link/dev_frame.h"

#include "doorbench/crypto/tool_cipher.h"

#include <stdexcept>

namespace doorbench {

namespace {

constexpr std::uint8_t kHead[] = {0xA1, 0xA2, 0xA3};
// The length field counts everything after itself except the check: 4 + 2 + 1 = 7 plus the data,
// so 3 data bytes give length 10.
constexpr std::size_t kLengthBase = 7;  // machine numbers, command and the status byte

// XOR of every byte; 0 for an empty span.
std::uint8_t Xor(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes) x ^= b;
    return x;
}

bool CheckPasses(std::span<const std::uint8_t> frame, FrameCheck check, std::string_view mac_key) {
    // FindReply only passes frames of 5 + at least 7 + check bytes, so `body` cannot underflow.
    const std::size_t body = frame.size() - CheckSize(check);
    // XOR check: the one trailing byte must equal the XOR of everything before it, head included.
    if (check == FrameCheck::Xor) return Xor(frame.first(body)) == frame[body];
    try {
        // Compared as text: MyMac's result against the hexadecimal text of the 4 trailing bytes.
        return MyMac(BytesToHex(frame.data(), body), mac_key) == BytesToHex(frame.data() + body, 4);
    } catch (const std::exception&) {
        return false;  // a frame longer than a MAC can cover cannot carry a good one
    }
}

}  // namespace

BuiltFrame BuildDevFrame(std::uint32_t machine, std::uint16_t command, std::span<const std::uint8_t> data,
                         FrameCheck check, std::string_view mac_key) {
    // The data limit depends on the check, so the same data can fit over UDP or serial but not
    // over TCP.
    const std::size_t limit = check == FrameCheck::Mac ? kMaxMacFrameData : kMaxXorFrameData;
    if (data.size() > limit)
        throw std::invalid_argument("数据长度" + std::to_string(data.size()) + "超过" + std::to_string(limit) + "字节");
    // Example: 10 data bytes give 17 (0011h), written high byte first.
    const auto length = static_cast<std::uint16_t>(data.size() + kLengthBase);
    // Only the low 16 bits go out, so machine 12345h is sent as 2345h.
    const auto m = static_cast<std::uint16_t>(machine);
    BuiltFrame f;
    f.bytes = {kHead[0],
               kHead[1],
               kHead[2],
               static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(m >> 8),
               static_cast<std::uint8_t>(m),
               static_cast<std::uint8_t>(m >> 8),
               static_cast<std::uint8_t>(m),
               static_cast<std::uint8_t>(command >> 8),
               static_cast<std::uint8_t>(command),
               0x00};
    // The data start at offset 12 (kDevFrameHead), right after the status byte.
    f.bytes.insert(f.bytes.end(), data.begin(), data.end());
    // Taken before the check is appended: it is both the MAC's input and the frame text without
    // its check.
    f.text_unsigned = BytesToHex(f.bytes);
    if (check == FrameCheck::Mac) {
        // The MAC text is turned back into bytes and appended as the check.
        const Bytes mac = HexToBytes(MyMac(f.text_unsigned, mac_key));
        f.bytes.insert(f.bytes.end(), mac.begin(), mac.end());
    } else {
        // The XOR covers the whole frame so far, head included.
        f.bytes.push_back(Xor(f.bytes));
    }
    return f;
}

FoundReply FindReply(std::span<const std::uint8_t> received, std::uint16_t command, FrameCheck check,
                     std::string_view mac_key) {
    // Offsets with fewer bytes left than a head plus a check cannot start a frame.
    for (std::size_t at = 0; at + kDevFrameHead + CheckSize(check) <= received.size(); ++at) {
        const auto rest = received.subspan(at);
        if (rest[0] != kHead[0] || rest[1] != kHead[1] || rest[2] != kHead[2]) continue;
        // Big-endian, as written by BuildDevFrame.
        const std::size_t length = static_cast<std::size_t>(rest[3]) << 8 | rest[4];
        // A length below 7 cannot hold the machine, command and status, and reading frame[11]
        // would go past the frame.
        if (length < kLengthBase) continue;
        // Example: length 10 with a MAC gives 5 + 10 + 4 = 19 bytes.
        const std::size_t size = 5 + length + CheckSize(check);
        if (size > rest.size()) continue;  // a piece so far, or a head inside other bytes
        const auto frame = rest.first(size);
        // Bytes 9 and 10 are the command, big-endian.
        const std::uint16_t answered = static_cast<std::uint16_t>(frame[9] << 8 | frame[10]);
        if (answered != command || !CheckPasses(frame, check, mac_key)) continue;
        // `at` is the frame's start in `received`, so the caller can tell what comes before and
        // after the frame.
        return {frame[11] == 0 ? FoundReply::Accepted : FoundReply::Refused, at, size, frame[11]};
    }
    // Kind None with offset and size 0.
    return {};
}

}  // namespace doorbench
