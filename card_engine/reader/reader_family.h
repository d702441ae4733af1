// The supported reader families, one record of behaviour each: how the family is recognised, the
// names of its three readers, the command it wants after every connect, how it reads the UID of a
// contactless card, and its Mifare Classic frames. CPCSC chooses the record once, when it detects
// the readers, and every family-dependent command takes its frame from it; no caller branches on
// the family.
//
//   frame           W5181 (model 0)            EastRiver (model 1)        D5 (model 2)
//   set-up          none                       none                       FF 70 00 00 03 FF FE 01
//   UID read        00 12 00 00 00, bytes 2-5  00 12 00 00 00, bytes 2-5  FF CA 00 00 00, bytes 0-3
//   Mifare reset    80 11 09 00 00             80 11 09 00 00             FF 71 10 00 00
//   key load        none                       FF 82 00 00 06 key         FF 82 00 00 06 key
//   authenticate    80 11 02 00 08 kt blk key  FF 88 00 blk 60|61 00      FF 86 00 00 05 01 00 blk 60|61 00
//   read block      80 11 03 00 01 blk         FF B0 00 blk 10            FF B0 00 blk 10
//   write block     80 11 04 00 11 blk data    FF D6 00 blk 10 data       FF D6 00 blk 10 data
//
// kt is the caller's key-type code (0 key A, any other key B), carried as it is by the W5181 frame;
// the PC/SC pseudo-APDUs of the other families name key A as 60 and key B as 61 and use the
// reader's key number 00, which the key load fills first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

// What a frame takes from its call, in the place where it stands among the frame's fixed bytes.
enum FrameField : std::uint16_t {
    kFieldBlock = 0x100,  // the block number
    kFieldKeyTypeCode,    // the caller's key-type code as it is
    kFieldPcscKeyType,    // 60 for key-type code 0, 61 for any other
    kFieldKey,            // the 6 key bytes
    kFieldData,           // the 16 block bytes
};

// The values a frame's fields are filled from.
struct FrameInputs {
    std::uint8_t block = 0;
    std::uint8_t keyTypeCode = 0;
    std::span<const std::uint8_t> key;   // 6 bytes where the frame has kFieldKey
    std::span<const std::uint8_t> data;  // 16 bytes where the frame has kFieldData
};

// One command of a family: fixed bytes (00 to FF) and FrameField places, in frame order.
class FrameTemplate {
public:
    static constexpr std::size_t kMaxParts = 12;
    // The longest frame built: a write of 6 fixed bytes and 16 data bytes.
    static constexpr std::size_t kMaxBytes = 32;

    constexpr FrameTemplate() = default;
    constexpr FrameTemplate(std::initializer_list<std::uint16_t> parts) {
        for (std::uint16_t part : parts) parts_[count_++] = part;
    }

    constexpr bool empty() const { return count_ == 0; }

    // Writes the frame into `out` and returns its length; 0 when a field's input is missing or of
    // the wrong length, or the frame would not fit.
    std::size_t Build(const FrameInputs& inputs, std::span<std::uint8_t, kMaxBytes> out) const;

private:
    std::array<std::uint16_t, kMaxParts> parts_{};
    std::size_t count_ = 0;
};

struct ReaderFamilyRecord {
    std::int32_t model;                    // ReaderModelCode
    const char* detectionName;             // a listed reader's name must begin with it
    std::array<const char*, 3> slotNames;  // indexed by ReaderSlot

    FrameTemplate setup;    // sent after every connect of every slot; none when empty
    FrameTemplate readUid;  // UID read of the contactless slot
    std::size_t uidOffset;  // where the four UID bytes start in its reply data

    FrameTemplate mifareReset;    // activates the card in the field
    FrameTemplate mifareLoadKey;  // loads the key before authentication; none when empty
    FrameTemplate mifareAuthenticate;
    FrameTemplate mifareRead;
    FrameTemplate mifareWrite;
};

// The families in the order detection tries them: W5181, EastRiver, D5.
std::span<const ReaderFamilyRecord> ReaderFamilies();

// The record of a ReaderModelCode; null for an unknown code.
const ReaderFamilyRecord* FindReaderFamily(std::int32_t model);
