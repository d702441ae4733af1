/*
 * Builds and checks the frames exchanged with HSM clients. A payload goes into a length-prefixed,
 * 80-padded plain block, which is enciphered with the data key and followed by the first four
 * bytes of a retail MAC over header and ciphertext under the MAC key. OpenFrame reverses this,
 * checking shape, then MAC, then length byte.
 */
#include "sim/hsm/hsm_sim_frame.h"

#include <stdexcept>

namespace sim::hsm {

namespace {

// The fixed initial chaining value of every frame MAC, used both when sealing and when opening.
constexpr crypto::Block kIcv = {'W', 'O', 'B', 'H', 'A', 'P', 'L', 'I'};

Key16 KeyFromHex(const char* hex) {
    Key16 key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return key;
}

}  // namespace

FrameKeys DefaultFrameKeys() {
    return {KeyFromHex("3E8B50A7D21C6F94B8E305D71A2C4F96"), KeyFromHex("91D4C7E2058BA36FC5E08B21D49F637A")};
}

Bytes PlainBlock(const Bytes& payload) {
    // The smallest multiple of 8 above the payload length: 5 or 7 bytes give 8, 8 bytes give 16,
    // and an empty payload gives 8.
    const size_t c = 8 * ((payload.size() + 8) / 8);
    Bytes block(c, 0x00);
    block[0] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), block.begin() + 1);
    // The 80 goes in only when a byte is left after the payload, so a 7-byte payload fills its
    // 8-byte block without one.
    if (payload.size() + 1 < c) block[payload.size() + 1] = 0x80;
    return block;
}

std::array<std::uint8_t, 4> FrameMac(const FrameKeys& keys, const std::uint8_t* frame, size_t n) {
    crypto::Block mac = crypto::RetailMac(keys.mac, crypto::PadIso({frame, n}), kIcv);
    return {mac[0], mac[1], mac[2], mac[3]};
}

Bytes SealBlock(const FrameKeys& keys, const Bytes& block) {
    Bytes frame{0x02, static_cast<std::uint8_t>(block.size() + 4)};
    Bytes cipher = crypto::TripleDesEncrypt(keys.data, block);
    frame.insert(frame.end(), cipher.begin(), cipher.end());
    auto mac = FrameMac(keys, frame.data(), frame.size());
    frame.insert(frame.end(), mac.begin(), mac.end());
    return frame;
}

Bytes SealFrame(const FrameKeys& keys, const Bytes& payload) {
    // 247 bytes give a 248-byte block and a LEN of 252, the largest that fits its byte; 248 bytes
    // would need a 256-byte block.
    if (payload.size() > 247) throw std::invalid_argument("HSM frame payload longer than 247 bytes");
    return SealBlock(keys, PlainBlock(payload));
}

std::optional<Bytes> OpenFrame(const FrameKeys& keys, const Bytes& frame) {
    const size_t n = frame.size();
    // 14 bytes is header, one block and MAC; LEN must count every byte after itself.
    if (n < 14 || n > 254 || (n - 6) % 8 != 0 || frame[0] != 0x02 || frame[1] != n - 2) return std::nullopt;
    const size_t c = n - 6;
    auto mac = FrameMac(keys, frame.data(), c + 2);
    if (!crypto::EqualConstantTime(mac, {frame.data() + 2 + c, 4})) return std::nullopt;
    Bytes block = crypto::TripleDesDecrypt(keys.data, {frame.data() + 2, c});
    const size_t length = block[0];
    // Accepts only C - 8 to C: a smaller length would not need this many blocks.
    if (length + 8 < c || length > c) return std::nullopt;
    block.push_back(0x00);  // a length byte of C takes one 00 past the block
    return Bytes(block.begin() + 1, block.begin() + 1 + length);
}

}  // namespace sim::hsm
