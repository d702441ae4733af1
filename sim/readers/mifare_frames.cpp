/*
 * Answers a reader's Mifare command frames by turning them into calls on the Mifare Classic card
 * in its field. AnswerMifareFrame casts the card to MifareAccess and hands the frame to the parser
 * for the firmware family. Each parser checks the frame's header, exact length and fixed
 * parameters, calls Activate, Authenticate, Read or Write on the card, and StatusOf maps the
 * card's Result to a two-byte status. EastRiver and D5 differ only in their activate and
 * authenticate frames and share PcscStorageFrame for load key, read and update. Authenticating
 * with the loaded key needs an earlier LOAD KEY, since that key lives in the MifareReaderMemory
 * the caller keeps between commands.
 */
#include "sim/readers/mifare_frames.h"

#include <algorithm>

namespace sim {

namespace {

using Result = MifareAccess::Result;
using KeyType = MifareAccess::KeyType;

const Bytes kOk = {0x90, 0x00};
const Bytes kWrongLength = {0x67, 0x00};
const Bytes kWrongParameters = {0x6A, 0x86};
const Bytes kNoKeyLoaded = {0x69, 0x86};

// NotAuthenticated and AccessDenied both give 69 82. BadBlock and any value outside the enum fall
// through to 6A 82.
Bytes StatusOf(Result result) {
    switch (result) {
    case Result::Ok: return kOk;
    case Result::AuthFailed: return {0x63, 0x00};
    case Result::NotAuthenticated:
    case Result::AccessDenied: return {0x69, 0x82};
    case Result::BadBlock: break;
    }
    return {0x6A, 0x82};
}

// A command shorter than the head never matches, so callers may index up to head.size() - 1
// without a length check.
bool Begins(const Bytes& command, std::initializer_list<std::uint8_t> head) {
    return command.size() >= head.size() && std::equal(head.begin(), head.end(), command.begin());
}

// On success the reply is the block's bytes followed by 90 00. On failure it is the status alone,
// with no data.
Bytes Read(MifareAccess& card, std::uint8_t block) {
    MifareAccess::Block data{};
    const Result result = card.Read(block, &data);
    if (result != Result::Ok) return StatusOf(result);
    Bytes reply(data.begin(), data.end());
    reply.insert(reply.end(), kOk.begin(), kOk.end());
    return reply;
}

// Copies exactly one block from dataAt. Every caller checks the frame's exact length first: W5181
// needs 22 bytes with data at 6, and UPDATE BINARY needs 21 bytes with data at 5. So the copy
// stays inside the command.
Bytes Write(MifareAccess& card, std::uint8_t block, const Bytes& command, std::size_t dataAt) {
    MifareAccess::Block data{};
    std::copy_n(command.begin() + static_cast<std::ptrdiff_t>(dataAt), data.size(), data.begin());
    return StatusOf(card.Write(block, data));
}

Bytes AuthenticateWithLoadedKey(MifareAccess& card, const MifareReaderMemory& memory, std::uint8_t block,
                                std::uint8_t keyType, std::uint8_t keyNumber) {
    // Only 60 (key A) and 61 (key B) are accepted. Only key number 00 exists, because the memory
    // holds a single key.
    if ((keyType != 0x60 && keyType != 0x61) || keyNumber != 0x00) return kWrongParameters;
    // Without a LOAD KEY before it, nothing is tried on the card.
    if (!memory.key) return kNoKeyLoaded;
    return StatusOf(card.Authenticate(block, keyType == 0x60 ? KeyType::A : KeyType::B, *memory.key));
}

// The W5181 vendor command set, 80 11 xx.
std::optional<Bytes> W5181Frame(MifareAccess& card, const Bytes& c) {
    if (!Begins(c, {0x80, 0x11})) return std::nullopt;
    // The size is checked before c[3] and c[4] are read. A 4-byte 80 11 xx yy frame is a wrong
    // length, not someone else's frame.
    if (c.size() < 5) return kWrongLength;
    if (c[3] != 0x00) return kWrongParameters;
    switch (c[2]) {
    case 0x09:  // activate
        if (c[4] != 0x00 || c.size() != 5) return kWrongLength;
        card.Activate();
        return kOk;
    case 0x02: {  // authenticate: kt blk key
        // Lc 08 is one key-type byte, one block byte and six key bytes, so the frame is 5 + 8 = 13
        // bytes. The key is copied from index 7 to the end.
        if (c[4] != 0x08 || c.size() != 13) return kWrongLength;
        MifareAccess::Key key;
        std::copy_n(c.begin() + 7, key.size(), key.begin());
        return StatusOf(card.Authenticate(c[6], c[5] == 0 ? KeyType::A : KeyType::B, key));
    }
    case 0x03:  // read: blk
        if (c[4] != 0x01 || c.size() != 6) return kWrongLength;
        return Read(card, c[5]);
    case 0x04:  // write: blk data
        // Lc 11 (17) is the block number plus 16 data bytes, so the frame is 5 + 17 = 22 bytes.
        if (c[4] != 0x11 || c.size() != 22) return kWrongLength;
        return Write(card, c[5], c, 6);
    default: return kWrongParameters;
    }
}

// The PC/SC pseudo-APDUs that the EastRiver and D5 readers share: LOAD KEY, READ and UPDATE BINARY.
std::optional<Bytes> PcscStorageFrame(MifareAccess& card, MifareReaderMemory& memory, const Bytes& c) {
    if (Begins(c, {0xFF, 0x82})) {
        // 11 bytes is the 5-byte header plus a 6-byte key. P1 and P2 must both be 00.
        if (c.size() != 11 || c[4] != 0x06) return kWrongLength;
        if (c[2] != 0x00 || c[3] != 0x00) return kWrongParameters;
        MifareAccess::Key key;
        std::copy_n(c.begin() + 5, key.size(), key.begin());
        // Replaces any key loaded before. It stays until the next LOAD KEY.
        memory.key = key;
        return kOk;
    }
    if (Begins(c, {0xFF, 0xB0})) {
        // Le 10 asks for one 16-byte block. The block number is P2.
        if (c.size() != 5 || c[4] != 0x10) return kWrongLength;
        if (c[2] != 0x00) return kWrongParameters;
        return Read(card, c[3]);
    }
    if (Begins(c, {0xFF, 0xD6})) {
        if (c.size() != 21 || c[4] != 0x10) return kWrongLength;
        if (c[2] != 0x00) return kWrongParameters;
        return Write(card, c[3], c, 5);
    }
    return std::nullopt;
}

std::optional<Bytes> EastRiverFrame(MifareAccess& card, MifareReaderMemory& memory, const Bytes& c) {
    // The frame must match these 5 bytes exactly. Any other 80 11 frame is not this reader's:
    // PcscStorageFrame returns nothing for it.
    if (c == Bytes{0x80, 0x11, 0x09, 0x00, 0x00}) {
        card.Activate();
        return kOk;
    }
    if (Begins(c, {0xFF, 0x88})) {  // FF 88 00 blk kt keyNumber
        // c[3] is the block, c[4] the key type and c[5] the key number; the last two are checked
        // by AuthenticateWithLoadedKey.
        if (c.size() != 6) return kWrongLength;
        if (c[2] != 0x00) return kWrongParameters;
        return AuthenticateWithLoadedKey(card, memory, c[3], c[4], c[5]);
    }
    return PcscStorageFrame(card, memory, c);
}

std::optional<Bytes> D5Frame(MifareAccess& card, MifareReaderMemory& memory, const Bytes& c) {
    if (c == Bytes{0xFF, 0x71, 0x10, 0x00, 0x00}) {
        card.Activate();
        return kOk;
    }
    if (Begins(c, {0xFF, 0x86})) {  // FF 86 00 00 05 | 01 00 blk kt keyNumber
        if (c.size() != 10 || c[4] != 0x05) return kWrongLength;
        // Besides P1 P2 00 00, the data field must begin 01 00 before the block, key type and key
        // number.
        if (c[2] != 0x00 || c[3] != 0x00 || c[5] != 0x01 || c[6] != 0x00) return kWrongParameters;
        return AuthenticateWithLoadedKey(card, memory, c[7], c[8], c[9]);
    }
    return PcscStorageFrame(card, memory, c);
}

}  // namespace

std::optional<Bytes> AnswerMifareFrame(ReaderFirmware firmware, MifareReaderMemory& memory, Card& card,
                                       const Bytes& command) {
    // A card that is not MifareAccess yields nothing for every firmware.
    auto* mifare = dynamic_cast<MifareAccess*>(&card);
    if (!mifare) return std::nullopt;
    switch (firmware) {
    case ReaderFirmware::W5181: return W5181Frame(*mifare, command);
    case ReaderFirmware::EastRiver: return EastRiverFrame(*mifare, memory, command);
    case ReaderFirmware::D5: return D5Frame(*mifare, memory, command);
    // Plain readers have no Mifare frames.
    case ReaderFirmware::Plain: break;
    }
    return std::nullopt;
}

// Only the header is checked, not the length, so a malformed write frame still counts as a write.
bool IsMifareWriteFrame(ReaderFirmware firmware, const Bytes& command) {
    switch (firmware) {
    case ReaderFirmware::W5181: return Begins(command, {0x80, 0x11, 0x04});
    case ReaderFirmware::EastRiver:
    case ReaderFirmware::D5: return Begins(command, {0xFF, 0xD6});
    default: return false;
    }
}

}  // namespace sim
