/*
 * Simulates a Mifare Classic 1K card as 64 blocks guarded by one mutex, together with the
 * activation flag and the authenticated sector and key type. A reader calls Activate or Reset,
 * then Authenticate on a block of a sector, then Read or Write within that sector. Each of those
 * takes the mutex and hands off to a Locked helper, which passes through OpenedFor before checking
 * the block's rights. Contents, BlockAt and Program reach the memory directly, past authentication
 * and access rights.
 */
#include "sim/mifare/mifare_card.h"

#include "sim/mifare/access_bits.h"

#include <algorithm>
#include <stdexcept>

namespace sim::mifare {

namespace {

constexpr int kTrailerInSector = 3;

// Four blocks per sector with the trailer last: block 13 is in sector 3, whose trailer is block
// 15.
int SectorOf(int block) { return block / 4; }
int TrailerOf(int sector) { return sector * 4 + kTrailerInSector; }
bool IsTrailer(int block) { return block % 4 == kTrailerInSector; }

bool SameBytes(const Block& a, const Block& b, int from, int to) {
    return std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

}  // namespace

Block TransportTrailer() {
    const Key ff = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The access bytes FF 07 80 decode to conditions 0, 0, 0 and 1; 69 is the general-purpose
    // byte.
    return MakeTrailer(ff, {0xFF, 0x07, 0x80, 0x69}, ff);
}

Block MakeTrailer(const Key& keyA, const std::array<std::uint8_t, 4>& accessAndGpb, const Key& keyB) {
    Block t{};
    std::copy(keyA.begin(), keyA.end(), t.begin());
    std::copy(accessAndGpb.begin(), accessAndGpb.end(), t.begin() + 6);
    std::copy(keyB.begin(), keyB.end(), t.begin() + 10);
    return t;
}

Block ManufacturerBlock(const std::array<std::uint8_t, 4>& uid) {
    Block b = {uid[0], uid[1], uid[2], uid[3], 0, 0x08, 0x04, 0x00, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};
    // Example: UID 01 02 03 04 gives check byte 01^02^03^04 = 04.
    b[4] = static_cast<std::uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);
    return b;
}

bool ManufacturerBlockValid(const Block& block0) {
    return (block0[0] ^ block0[1] ^ block0[2] ^ block0[3]) == block0[4];
}

MifareClassic1K::MifareClassic1K(const std::array<std::uint8_t, 4>& uid) {
    memory_[0] = ManufacturerBlock(uid);
    for (int s = 0; s < kSectors; ++s) memory_[TrailerOf(s)] = TransportTrailer();
}

std::unique_ptr<MifareClassic1K> MifareClassic1K::FromMemory(const Memory& memory) {
    if (!ManufacturerBlockValid(memory[0])) throw std::invalid_argument("Mifare card: block 0 holds no valid UID");
    auto card = std::make_unique<MifareClassic1K>(
        std::array<std::uint8_t, 4>{memory[0][0], memory[0][1], memory[0][2], memory[0][3]});
    // The whole memory, trailers included, replaces the blank one the constructor built; no lock
    // is needed since the card is not yet shared.
    card->memory_ = memory;
    return card;
}

Bytes MifareClassic1K::Atr() const {
    // PC/SC storage-card ATR: RID of the PC/SC workgroup, standard ISO 14443 A part 3, card name
    // 00 01 (Mifare Classic 1K), and its check byte.
    return {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
            0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
}

Bytes MifareClassic1K::Uid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Bytes(memory_[0].begin(), memory_[0].begin() + 4);
}

void MifareClassic1K::Reset() { Activate(); }

Bytes MifareClassic1K::Transmit(const Bytes&) { return {0x6D, 0x00}; }

void MifareClassic1K::Activate() {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = true;
    authSector_ = -1;
}

MifareAccess::Result MifareClassic1K::Authenticate(std::uint8_t block, KeyType type, const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block >= kBlocks) return Result::BadBlock;
    // Cleared before the checks, so a failed attempt also drops any earlier authentication; a
    // block number out of range returns first and leaves it as it was.
    authSector_ = -1;
    const int sector = SectorOf(block);
    const Block& trailer = memory_[TrailerOf(sector)];
    const int offset = type == KeyType::A ? 0 : 10;
    // A failure also clears active_, so later authentications fail, and reads and writes return
    // NotAuthenticated, until Activate or Reset. Key B authenticates even where it is readable;
    // OpenedFor refuses it afterwards.
    if (!active_ || !DecodeAccessBits(trailer.data() + 6) ||
        !std::equal(key.begin(), key.end(), trailer.begin() + offset)) {
        active_ = false;
        return Result::AuthFailed;
    }
    authSector_ = sector;
    authKey_ = type;
    return Result::Ok;
}

MifareAccess::Result MifareClassic1K::Read(std::uint8_t block, Block* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadLocked(block, out);
}

MifareAccess::Result MifareClassic1K::OpenedFor(std::uint8_t block, std::array<std::uint8_t, 4>* conditions) const {
    if (block >= kBlocks) return Result::BadBlock;
    if (!active_ || authSector_ != SectorOf(block)) return Result::NotAuthenticated;
    // Decoded on each access, because Program may have changed the trailer since authentication.
    const auto decoded = DecodeAccessBits(memory_[TrailerOf(authSector_)].data() + 6);
    if (!decoded) return Result::AccessDenied;
    // With the transport trailer, condition 1 lets key A read key B, so key B reaches nothing.
    if (authKey_ == KeyType::B && KeyBReadable((*decoded)[kTrailerInSector])) return Result::AccessDenied;
    *conditions = *decoded;
    return Result::Ok;
}

MifareAccess::Result MifareClassic1K::ReadLocked(std::uint8_t block, Block* out) const {
    std::array<std::uint8_t, 4> conditions;
    if (const Result opened = OpenedFor(block, &conditions); opened != Result::Ok) return opened;
    const Block& trailer = memory_[TrailerOf(authSector_)];
    const bool keyB = authKey_ == KeyType::B;

    if (!IsTrailer(block)) {
        if (!Allows(DataRights(conditions[block % 4]).read, keyB)) return Result::AccessDenied;
        *out = memory_[block];
        return Result::Ok;
    }
    const TrailerRights rights = TrailerRightsOf(conditions[kTrailerInSector]);
    if (!Allows(rights.accessRead, keyB)) return Result::AccessDenied;
    // Starts as zeros so key A always reads back as zeros; key B is copied only when the key used
    // may read it.
    Block shown{};  // key A never reads back
    std::copy(trailer.begin() + 6, trailer.begin() + 10, shown.begin() + 6);
    if (Allows(rights.keyBRead, keyB)) std::copy(trailer.begin() + 10, trailer.end(), shown.begin() + 10);
    *out = shown;
    return Result::Ok;
}

MifareAccess::Result MifareClassic1K::Write(std::uint8_t block, const Block& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteLocked(block, data);
}

MifareAccess::Result MifareClassic1K::WriteLocked(std::uint8_t block, const Block& data) {
    std::array<std::uint8_t, 4> conditions;
    if (const Result opened = OpenedFor(block, &conditions); opened != Result::Ok) return opened;
    // Checked after OpenedFor, so an unauthenticated write to block 0 returns NotAuthenticated
    // rather than AccessDenied.
    if (block == 0) return Result::AccessDenied;
    Block& stored = memory_[block];
    const bool keyB = authKey_ == KeyType::B;

    if (!IsTrailer(block)) {
        if (!Allows(DataRights(conditions[block % 4]).write, keyB)) return Result::AccessDenied;
        stored = data;
        return Result::Ok;
    }
    const TrailerRights rights = TrailerRightsOf(conditions[kTrailerInSector]);
    // A part written back unchanged needs no right: under trailer condition 4 with key B, keys A
    // and B may change but bytes 6 to 9 must equal the stored ones.
    const bool keyAMay = SameBytes(stored, data, 0, 6) || Allows(rights.keyAWrite, keyB);
    const bool accessMay = SameBytes(stored, data, 6, 10) || Allows(rights.accessWrite, keyB);
    const bool keyBMay = SameBytes(stored, data, 10, 16) || Allows(rights.keyBWrite, keyB);
    // The rights come from the stored trailer, not the new one; malformed new access bits refuse
    // the write and leave the stored trailer as it was.
    if (!keyAMay || !accessMay || !keyBMay || !DecodeAccessBits(data.data() + 6)) return Result::AccessDenied;
    stored = data;
    return Result::Ok;
}

Memory MifareClassic1K::Contents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_;
}

Block MifareClassic1K::BlockAt(int block) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // at throws std::out_of_range for a block outside 0 to 63, and Program below does the same.
    return memory_.at(static_cast<std::size_t>(block));
}

void MifareClassic1K::Program(int block, const Block& data) {
    if (block == 0 && !ManufacturerBlockValid(data)) {
        throw std::invalid_argument("Mifare card: block 0 must hold a valid UID");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    memory_.at(static_cast<std::size_t>(block)) = data;
}

}  // namespace sim::mifare
