// The HSM interface server's side of the frame (02 | LEN | 3DES-ECB ciphertext | retail MAC),
// written apart from the card engine's with OpenSSL, so that each checks the other.
#pragma once

#include <optional>

#include "sim/crypto/des.h"

namespace sim::hsm {

using crypto::Bytes;
using crypto::Key16;

struct FrameKeys {
    Key16 data;
    Key16 mac;
};

// The keys every client and server of the platform carries.
FrameKeys DefaultFrameKeys();

// The plain block before enciphering: [L][payload][80][00 ..] cut to 8 * floor((L + 8) / 8).
Bytes PlainBlock(const Bytes& payload);

// Seals a payload of at most 247 bytes (std::invalid_argument otherwise).
Bytes SealFrame(const FrameKeys& keys, const Bytes& payload);

// Seals a plain block as it is (any whole number of blocks, any length byte): for frames with a
// length byte out of range.
Bytes SealBlock(const FrameKeys& keys, const Bytes& block);

// The 4-byte MAC over the first n bytes of a frame (header and ciphertext).
std::array<std::uint8_t, 4> FrameMac(const FrameKeys& keys, const std::uint8_t* frame, size_t n);

// Opens a whole frame; nothing when its shape, MAC or length byte is wrong.
std::optional<Bytes> OpenFrame(const FrameKeys& keys, const Bytes& frame);

}  // namespace sim::hsm
