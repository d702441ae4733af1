// Keys of the simulated HSM. Its slots are numbered like the 38 enterprise keys: with a
// diversifier, slot i is the platform root key i diversified block by block with the shared
// diversification of the simulated key cards (sim/crypto/diversify.h), so that the HSM gives the
// same keys as a root card -> enterprise mother card -> user mother card chain. Without a
// diversifier, a slot is one of the HSM's own undiversified keys.
//
// Defaults: the 38 platform root keys; undiversified slot 0 and 4 the factory transport key of
// blank key cards and PSAMs, slot 0x34 the fixed application main key of the platform's cards.
// A key file replaces any of them, one key a line ('#' starts a comment):
//     root  <slot 0..37>   <32 hexadecimal digits>
//     plain <slot 0..255>  <32 hexadecimal digits>
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "sim/crypto/des.h"

namespace sim::hsm {

constexpr int kRootKeyCount = 38;

struct KeyStore {
    std::array<crypto::Key16, kRootKeyCount> root{};
    std::map<int, crypto::Key16> undiversified;

    // The key of a slot under a diversifier of whole 8-byte blocks; nothing for a slot it lacks.
    std::optional<crypto::Key16> Derive(int slot, std::span<const std::uint8_t> diversifier) const;
};

KeyStore DefaultKeyStore();

// The defaults changed by a key file. Throws std::runtime_error naming the file and line of
// anything it cannot read.
KeyStore LoadKeyStore(const std::string& path);

// 32 hexadecimal digits, either case; std::invalid_argument otherwise.
crypto::Key16 KeyFromHexText(const std::string& text);

}  // namespace sim::hsm
