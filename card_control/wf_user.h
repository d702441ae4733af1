// Steps that the user-card workflows share: finding the M1 card and taking its sector keys from
// the key source of the security mode.
#pragma once

#include "card_control/dialogs.h"
#include "card_engine/keycard/key_tables.h"

#include <cstdint>

namespace norixctl {

// Key A and key B of an M1 sector in the transport state: 6 bytes FF.
inline constexpr std::uint8_t kM1TransportKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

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

// The opening of the workflows that rewrite an M1 card's sectors (wash, small wallets): the
// prompt box for the mode, a CPU card refused (`cpuRefusal` when it holds the platform
// application), the M1 card found (bar 20) and its keys taken (bar 40; on failure the `failure`
// box and bar 100). True with the card and its keys.
struct M1SectorJob {
    const char* promptHsm;
    const char* promptMotherCard;
    const char* cpuRefusal;
    const char* failure;
};
bool OpenM1ForSectors(CDistribCard& w, std::uint32_t mode, std::uint32_t cardFactory, std::uint32_t enterpriseId,
                      const M1SectorJob& job, M1CardInput& in, EnterpriseKeyTable& keys);

}  // namespace norixctl
