// Key diversification of the simulated key cards, PSAMs and HSM: the one function that all of
// them use, so that a key derived on a key card, in a PSAM and in the HSM is the same key.
//
//   Diversify(K, d) = 3DES_K(d) || 3DES_K(d XOR FF FF FF FF FF FF FF FF)
//
// with two-key triple DES in ECB mode. A longer diversifier is applied block by block:
// DiversifyChain(K, d1 d2 .. dn) = Diversify(..Diversify(Diversify(K, d1), d2).., dn), which is
// what a chain of key cards (root card -> enterprise mother card -> user mother card -> user
// card) produces one level at a time.
#pragma once

#include "sim/crypto/des.h"

namespace sim::crypto {

Key16 Diversify(const Key16& key, const Block& diversifier);

// The diversifier length must be a multiple of 8 (std::invalid_argument otherwise); an empty
// diversifier gives the key itself.
Key16 DiversifyChain(const Key16& key, std::span<const std::uint8_t> diversifier);

}  // namespace sim::crypto
