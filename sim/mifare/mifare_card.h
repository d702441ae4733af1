// A simulated Mifare Classic 1K card: 16 sectors of 4 blocks of 16 bytes, a 4-byte UID in the
// read-only manufacturer block 0, and in block 3 of every sector its trailer: key A (bytes 0 to 5),
// the access bits (6 to 8), a general-purpose byte (9) and key B (10 to 15).
//
// The card checks what a real one checks:
//  - Authentication names a block and a key type; it succeeds when the key matches that key of the
//    block's sector and the sector's access bits are well formed. A failure leaves the card
//    unauthenticated and silent until the reader activates it again.
//  - Read and write need the sector last authenticated, and the access conditions of the block
//    for the key used. Where the trailer lets key B be read, key B gives no access at all.
//  - A trailer reads back with key A as zeros, and key B as zeros unless it is readable. A
//    trailer write is refused, and the trailer left as it was, when it would change a part that
//    the key may not write, or when its access bits are not well formed (a real card would block
//    the sector for good).
//  - Block 0 is never written.
// A blank card is in the transport state: data blocks zero, every trailer FF x 6, FF 07 80 69,
// FF x 6 (key A opens everything, key B is readable data).
#pragma once

#include "sim/card/card.h"
#include "sim/card/mifare_access.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace sim::mifare {

constexpr int kSectors = 16;
constexpr int kBlocks = 64;

using Block = MifareAccess::Block;
using Key = MifareAccess::Key;
using Memory = std::array<Block, kBlocks>;

// The transport trailer of a blank card.
Block TransportTrailer();
// A trailer from its parts.
Block MakeTrailer(const Key& keyA, const std::array<std::uint8_t, 4>& accessAndGpb, const Key& keyB);
// The manufacturer block of a card with this UID: UID, its check byte (the XOR of the UID bytes),
// SAK 08, ATQA 04 00, and the maker's bytes.
Block ManufacturerBlock(const std::array<std::uint8_t, 4>& uid);
// True when block 0 holds a UID with a matching check byte.
bool ManufacturerBlockValid(const Block& block0);

class MifareClassic1K : public Card, public MifareAccess {
public:
    // A blank card with this UID (lowest-order byte first, as the reader reports it).
    explicit MifareClassic1K(const std::array<std::uint8_t, 4>& uid);
    // A card with this memory; block 0 must hold a valid manufacturer block
    // (std::invalid_argument otherwise).
    static std::unique_ptr<MifareClassic1K> FromMemory(const Memory& memory);

    // --- Card ---------------------------------------------------------------------------------
    // The ATR a PC/SC contactless reader builds for a Mifare Classic 1K.
    Bytes Atr() const override;
    Bytes Uid() const override;
    // Power-up: active, unauthenticated.
    void Reset() override;
    // The card speaks no APDUs: every command is refused with 6D 00.
    Bytes Transmit(const Bytes& command) override;

    // --- MifareAccess ---------------------------------------------------------------------------
    void Activate() override;
    Result Authenticate(std::uint8_t block, KeyType type, const Key& key) override;
    Result Read(std::uint8_t block, Block* out) override;
    Result Write(std::uint8_t block, const Block& data) override;

    // --- what a test or a card image sees: the memory as stored, keys included ---------------
    Memory Contents() const;
    Block BlockAt(int block) const;
    // Writes a block as a card programmer would, past every check (block 0 must stay valid).
    void Program(int block, const Block& data);

private:
    // Ok when `block` lies in the authenticated sector and the key used may reach it at all (the
    // trailer's access bits well formed, and not key B where key B is readable), with the
    // sector's condition numbers in `conditions`.
    Result OpenedFor(std::uint8_t block, std::array<std::uint8_t, 4>* conditions) const;
    Result ReadLocked(std::uint8_t block, Block* out) const;
    Result WriteLocked(std::uint8_t block, const Block& data);

    mutable std::mutex mutex_;
    Memory memory_{};
    bool active_ = true;
    int authSector_ = -1;  // -1: not authenticated
    KeyType authKey_ = KeyType::A;
};

}  // namespace sim::mifare
