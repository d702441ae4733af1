// What a contactless reader's Mifare commands reach on a Mifare Classic card in its field. A
// Mifare Classic card speaks no APDUs: the reader front end (sim/readers) turns its own family's
// frames into these operations, and a card that implements this interface answers them.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class MifareAccess {
public:
    enum class KeyType { A, B };
    enum class Result {
        Ok,
        AuthFailed,        // wrong key, sector blocked, or the card is not active
        NotAuthenticated,  // the block's sector is not the one authenticated
        AccessDenied,      // the access conditions do not let the key do this
        BadBlock,          // no such block on the card
    };
    using Key = std::array<std::uint8_t, 6>;
    using Block = std::array<std::uint8_t, 16>;

    virtual ~MifareAccess() = default;

    // The reader's activation of the card in the field (its "Mifare reset"): the card is selected
    // again and holds no authentication.
    virtual void Activate() = 0;
    // Three-pass authentication of the sector of `block` with the key of `type`. A failure leaves
    // the card unauthenticated and silent until it is activated again.
    virtual Result Authenticate(std::uint8_t block, KeyType type, const Key& key) = 0;
    virtual Result Read(std::uint8_t block, Block* out) = 0;
    virtual Result Write(std::uint8_t block, const Block& data) = 0;
};

}  // namespace sim
