// Steps that the user-card workflows share: finding the M1 card and taking its sector keys from
// the key source of the security mode.
#pragma once

#include "card_control/dialogs.h"
#include "card_engine/keycard/key_tables.h"

#include <cstdint>

namespace norixctl {

// The M1 card's identity as the key sources take it: the enterprise's diversifier text (16
// bytes, filled for every mode) followed by the card data (its UID twice).
struct M1CardInput {
    std::uint8_t bytes[24] = {};
    const std::uint8_t* CardData() const { return bytes + 16; }
    // The UID: the first 4 bytes of the card data, lowest-order byte first.
    std::uint32_t Uid() const;
};

// The M1 card on the contactless reader: 0, or nonzero after the card engine's message.
int DetectM1Step(CDistribCard& w, std::uint32_t enterpriseId, M1CardInput& in);

// The card's sector keys from the HSM (mode 2), the user mother card (mode 0) or the PSAM (mode
// 1, wallet keys only): 0, or the key source's nonzero code after its message.
int M1KeyStep(CDistribCard& w, std::uint32_t mode, std::uint32_t enterpriseId, const M1CardInput& in,
              EnterpriseKeyTable& keys);

}  // namespace norixctl
