// The card vendors' file-creation, erase and key-writing commands of CPCSC. The attribute bytes
// (file types, access conditions, key types) belong to the vendors' card operating systems and
// are sent as the callers give them.
#include "card_engine/commands/command_rules.h"
#include "card_engine/reader/cpcsc.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <initializer_list>

namespace {

// Hi and Lo split a file id or size into big-endian bytes, e.g. 0xDF01 gives DF then 01.
std::uint8_t Hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t Lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

// A key record of N bytes: the leading bytes (length byte and attributes), the key, then 80 and
// zeros up to the record's size.
template <std::size_t N>
class KeyRecord {
public:
    // The braced-list constructor serves the fixed heads, and the span constructor serves heads
    // that are built or passed in.
    KeyRecord(std::initializer_list<std::uint8_t> head, std::span<const std::uint8_t, 16> key) { Build(head, key); }
    KeyRecord(std::span<const std::uint8_t> head, std::span<const std::uint8_t, 16> key) { Build(head, key); }
    // The destructor wipes the key with explicit_bzero, which the compiler may not drop as a dead
    // store; copying is deleted so that no unwiped copy of the key is left behind.
    ~KeyRecord() { explicit_bzero(bytes_.data(), bytes_.size()); }
    KeyRecord(const KeyRecord&) = delete;
    KeyRecord& operator=(const KeyRecord&) = delete;
    std::span<const std::uint8_t> Bytes() const { return bytes_; }

private:
    // The head must be at most N-16 bytes. When the record is full there is no 80: e.g. a 4-byte
    // head gives 80 at offset 20 and zeros at 21 to 23, and a 9-byte head in 32 gives 80 at offset
    // 25.
    void Build(std::span<const std::uint8_t> head, std::span<const std::uint8_t, 16> key) {
        bytes_.fill(0);
        auto it = std::copy(head.begin(), head.end(), bytes_.begin());
        it = std::copy(key.begin(), key.end(), it);
        if (it != bytes_.end()) *it = 0x80;
    }
    std::array<std::uint8_t, N> bytes_;
};

using Record24 = KeyRecord<24>;
using Record32 = KeyRecord<32>;

}  // namespace

// --- file creation and erase -----------------------------------------------------------------

int CPCSC::CreateDF(std::uint16_t fid, std::uint16_t size, std::span<const std::uint8_t, 16> name) {
    // Lc 0x18 = 24 data bytes: eight attribute bytes starting at 38, then the 16-byte name at
    // offset 13, for 5+24 bytes in all.
    std::uint8_t command[5 + 24] = {0x80,     0xE0, Hi(fid), Lo(fid), 0x18, 0x38, Hi(size),
                                    Lo(size), 0xEF, 0xEF,    0xFF,    0xFF, 0xFF};
    std::copy(name.begin(), name.end(), command + 13);
    return RunCommand(card_rules::kCreateFile, command);
}

int CPCSC::CreateKeyFile(std::uint16_t size) {
    // The file id is 0000 in P1 P2, and the seven data bytes are 3F, the size, 95 F0 FF FF.
    const std::uint8_t command[] = {0x80, 0xE0, 0x00, 0x00, 0x07, 0x3F, Hi(size), Lo(size), 0x95, 0xF0, 0xFF, 0xFF};
    return RunCommand(card_rules::kCreateFile, command);
}

int CPCSC::CreateInfoFile(std::uint16_t fid) {
    // This uses the key file's layout with type 28 and a fixed size of 00B4.
    const std::uint8_t command[] = {0x80, 0xE0, Hi(fid), Lo(fid), 0x07, 0x28, 0x00, 0xB4, 0xF1, 0xF1, 0xFF, 0xFF};
    return RunCommand(card_rules::kCreateFile, command);
}

int CPCSC::CreateFileA8(std::uint16_t fid, std::uint8_t a, std::uint8_t b) {
    const std::uint8_t command[] = {0x80, 0xE0, Hi(fid), Lo(fid), 0x07, 0xA8, a, b, 0xF0, 0xF0, 0xFF, 0xFF};
    return RunCommand(card_rules::kCreateFile, command);
}

int CPCSC::CreateFile02(std::uint16_t fid, std::span<const std::uint8_t, 8> bytes) {
    // P1 is 02, and the ten data bytes are the file id followed by the caller's eight bytes.
    std::uint8_t command[5 + 10] = {0x80, 0xE0, 0x02, 0x00, 0x0A, Hi(fid), Lo(fid)};
    std::copy(bytes.begin(), bytes.end(), command + 7);
    return RunCommand(card_rules::kCreateFile, command);
}

int CPCSC::CreateFile82(std::uint16_t fid, std::span<const std::uint8_t, 4> bytes) {
    // The ten data bytes are 01, the file id, 19 00 19, then the caller's four bytes at offset 11.
    std::uint8_t command[5 + 10] = {0x80, 0xE0, 0x82, 0x00, 0x0A, 0x01, Hi(fid), Lo(fid), 0x19, 0x00, 0x19};
    std::copy(bytes.begin(), bytes.end(), command + 11);
    return RunCommand(card_rules::kCreateFile, command);
}

// This carries no data (Lc 00) and is checked under the create-file rules.
int CPCSC::EraseDF() {
    const std::uint8_t command[] = {0x80, 0x0E, 0x00, 0x00, 0x00};
    return RunCommand(card_rules::kCreateFile, command);
}

// --- key writing -----------------------------------------------------------------------------

int CPCSC::WriteKey(std::uint8_t type, std::uint8_t index, std::uint8_t usage, std::span<const std::uint8_t, 16> key,
                    std::span<const std::uint8_t, 16> protect) {
    // The leading byte counts the bytes that follow it up to the key's end: 0x13 = 19 = 3
    // attributes + 16.
    const Record24 record({0x13, type, index, usage}, key);
    const std::uint8_t header[4] = {0x84, 0xD4, 0x00, 0x00};
    return SecuredKeyWrite(header, record.Bytes(), protect);
}

int CPCSC::WriteKeyF0F0(std::uint8_t p2, std::uint8_t t, std::uint8_t a, std::uint8_t b,
                        std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect) {
    // 0x15 = 21 = 5 attribute bytes + 16, and the record's 80 lands at offset 22.
    const Record24 record({0x15, t, 0xF0, 0xF0, a, b}, key);
    const std::uint8_t header[4] = {0x84, 0xD4, 0x01, p2};
    return SecuredKeyWrite(header, record.Bytes(), protect);
}

// The same frame as WriteKeyF0F0; the issue of another card vendor calls it by this name.
int CPCSC::WriteKeyF0F0Ext(std::uint8_t p2, std::uint8_t t, std::uint8_t a, std::uint8_t b,
                           std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect) {
    return WriteKeyF0F0(p2, t, a, b, key, protect);
}

int CPCSC::WriteKeyP1P2(std::span<const std::uint8_t, 5> attributes, std::span<const std::uint8_t, 16> key,
                        std::span<const std::uint8_t, 16> protect) {
    const std::uint8_t head[6] = {0x15, attributes[0], attributes[1], attributes[2], attributes[3], attributes[4]};
    const Record24 record(std::span<const std::uint8_t>(head), key);
    const std::uint8_t header[4] = {0x84, 0xD4, 0x00, 0x00};
    return SecuredKeyWrite(header, record.Bytes(), protect);
}

int CPCSC::WriteKeyP1P2Ext(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t, 5> head,
                           std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect) {
    // The caller's five bytes go in unchanged, with no length byte added, so 80 lands at offset
    // 21.
    const Record24 record(std::span<const std::uint8_t>(head), key);
    const std::uint8_t header[4] = {0x84, 0xD4, p1, p2};
    return SecuredKeyWrite(header, record.Bytes(), protect);
}

int CPCSC::WriteKeyP1P2Alt(std::span<const std::uint8_t, 4> header, std::span<const std::uint8_t, 6> head,
                           std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect) {
    const Record24 record(std::span<const std::uint8_t>(head), key);
    return SecuredKeyWrite(header, record.Bytes(), protect);
}

int CPCSC::WriteKeyAtIndex(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t, 16> key,
                           std::span<const std::uint8_t, 16> protect) {
    // 0x10 = 16 is the key alone, and 80 follows it at offset 17.
    const Record24 record({0x10}, key);
    const std::uint8_t header[4] = {0x84, 0xD4, p1, p2};
    return SecuredKeyWrite(header, record.Bytes(), protect);
}

int CPCSC::WriteKeyOfType(std::uint8_t p1, std::span<const std::uint8_t, 16> key,
                          std::span<const std::uint8_t, 16> protect) {
    return WriteKeyAtIndex(p1, 0x00, key, protect);
}

int CPCSC::WriteKeyLong(std::uint8_t p1, std::span<const std::uint8_t, 8> attributes,
                        std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect) {
    // 0x18 = 24 = 8 attributes + 16; the 32-byte record ends in 80 at offset 25 and zeros up to
    // offset 31.
    std::uint8_t head[9] = {0x18};
    std::copy(attributes.begin(), attributes.end(), head + 1);
    const Record32 record(std::span<const std::uint8_t>(head), key);
    const std::uint8_t header[4] = {0x84, 0xD4, p1, 0x00};
    return SecuredKeyWrite(header, record.Bytes(), protect);
}

int CPCSC::WriteKeyPlain(std::span<const std::uint8_t, 16> key) {
    // Unlike the 84 frames, the key goes in the clear under class 80; Lc 0x15 = 21 = 5 attributes
    // + 16. The buffer is wiped after the command whatever its result.
    std::uint8_t command[10 + 16] = {0x80, 0xD4, 0x01, 0x00, 0x15, 0xF9, 0xF0, 0xAA, 0x0A, 0x33};
    std::copy(key.begin(), key.end(), command + 10);
    const int result = RunCommand(card_rules::kWriteKey, command);
    explicit_bzero(command, sizeof command);
    return result;
}

int CPCSC::WriteKeyPlain21(std::span<const std::uint8_t, 5> header, std::span<const std::uint8_t, 16> key) {
    // The caller's five bytes are the whole command header, Lc included, and the key follows at
    // offset 5.
    std::uint8_t command[5 + 16];
    std::copy(header.begin(), header.end(), command);
    std::copy(key.begin(), key.end(), command + 5);
    const int result = RunCommand(card_rules::kWriteKey, command);
    explicit_bzero(command, sizeof command);
    return result;
}

int CPCSC::CloseKeyWrite() {
    // This carries no data (Lc 00) and is checked under the key-write rules.
    const std::uint8_t command[] = {0x00, 0xAB, 0x00, 0x00, 0x00};
    return RunCommand(card_rules::kWriteKey, command);
}
