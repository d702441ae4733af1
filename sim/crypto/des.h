// DES, two-key triple DES and the MACs that the simulated cards and security modules compute.
// Everything runs on OpenSSL's DES, never on the system's own cipher code, so that a fault there
// cannot agree with itself in a test.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::crypto {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 8>;
using Key8 = std::array<std::uint8_t, 8>;
using Key16 = std::array<std::uint8_t, 16>;

// Two-key triple DES (E K1, D K2, E K1) of whole 8-byte blocks in ECB mode. The data length must
// be a multiple of 8 (std::invalid_argument otherwise).
Bytes TripleDesEncrypt(const Key16& key, std::span<const std::uint8_t> data);
Bytes TripleDesDecrypt(const Key16& key, std::span<const std::uint8_t> data);
Block TripleDesEncryptBlock(const Key16& key, const Block& block);

// Single DES of one block.
Block DesEncryptBlock(const Key8& key, const Block& block);
Block DesDecryptBlock(const Key8& key, const Block& block);

// ISO/IEC 9797-1 padding method 2: 80 and zeros up to the next multiple of 8 (a whole block
// 80 00 .. 00 when the data already fill whole blocks).
Bytes PadIso(std::span<const std::uint8_t> data);

// ISO/IEC 9797-1 MAC algorithm 1 with single DES (CBC-MAC), over data that are already padded to
// whole blocks, from the given initial value.
Block DesCbcMac(const Key8& key, std::span<const std::uint8_t> padded, const Block& iv = {});

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) under K1 K2, over already padded data.
Block RetailMac(const Key16& key, std::span<const std::uint8_t> padded, const Block& iv = {});

// Secure-messaging MAC of a command: retail MAC with the card's challenge (4 or 8 bytes, followed
// by zeros up to 8) as initial value, over the command with padding method 2; the first 4 bytes.
std::array<std::uint8_t, 4> SecureMessagingMac(const Key16& key, std::span<const std::uint8_t> challenge,
                                               std::span<const std::uint8_t> command);

// E-purse MAC under an 8-byte session key: single-DES CBC-MAC, zero initial value, padding
// method 2, the first 4 bytes (MAC1, MAC2).
std::array<std::uint8_t, 4> PurseMac(const Key8& sessionKey, std::span<const std::uint8_t> data);

// TAC: the e-purse MAC under the left half XOR the right half of the 16-byte TAC key.
std::array<std::uint8_t, 4> Tac(const Key16& tacKey, std::span<const std::uint8_t> data);

// First 8 bytes of a two-key triple-DES encipherment, as an 8-byte session key.
Key8 SessionKey(const Key16& key, const Block& input);

// Compares in time independent of where the first difference lies.
bool EqualConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace sim::crypto
