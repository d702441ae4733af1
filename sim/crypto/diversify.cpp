/*
 * Derives a 16-byte key by triple-DES enciphering an 8-byte diversifier and its bitwise complement
 * under the parent key, and repeats that derivation block by block over longer diversifiers.
 */
#include "sim/crypto/diversify.h"

#include <algorithm>
#include <stdexcept>

namespace sim::crypto {

Key16 Diversify(const Key16& key, const Block& diversifier) {
    Block inverted{};
    for (std::size_t i = 0; i < 8; ++i) inverted[i] = static_cast<std::uint8_t>(~diversifier[i]);
    const Block left = TripleDesEncryptBlock(key, diversifier);
    const Block right = TripleDesEncryptBlock(key, inverted);
    Key16 out{};
    std::copy(left.begin(), left.end(), out.begin());
    std::copy(right.begin(), right.end(), out.begin() + 8);
    return out;
}

Key16 DiversifyChain(const Key16& key, std::span<const std::uint8_t> diversifier) {
    if (diversifier.size() % 8 != 0) throw std::invalid_argument("diversifier must be whole 8-byte blocks");
    Key16 k = key;
    for (std::size_t i = 0; i < diversifier.size(); i += 8) {
        Block d{};
        std::copy_n(diversifier.begin() + static_cast<std::ptrdiff_t>(i), 8, d.begin());
        // Each result keys the next step, so swapping two diversifier blocks gives a different
        // key.
        k = Diversify(k, d);
    }
    return k;
}

}  // namespace sim::crypto
