/*
 * Holds the table of the three supported reader families and the code that turns one of a family's
 * frame templates into command bytes. FrameTemplate::Build walks a template's parts in order,
 * copying fixed bytes as they are and filling each FrameField place from the FrameInputs of the
 * call. ReaderFamilies gives detection the table in its order, and FindReaderFamily maps a
 * ReaderModel code back to its record. The records are constexpr, so the spans and pointers handed
 * out stay valid for the whole run.
 */
#include "card_engine/reader/reader_family.h"

#include "card_engine/reader/cpcsc.h"

#include <algorithm>

namespace {

// W5181 and EastRiver are recognised by their contact reader, D5 by its contactless reader.
// clang-format off
constexpr ReaderFamilyRecord kFamilies[] = {
    {.model = kModelW5181,
     .detectionName = "Watchdata W5181 Contact Reader",
     .slotNames = {"Watchdata W5181 Contact Reader", "Watchdata W5181 Contactless Reader",
                   "Watchdata W5181 SAM Reader"},
     .setup = {},
     .readUid = {0x00, 0x12, 0x00, 0x00, 0x00},
     .uidOffset = 2,
     .mifareReset = {0x80, 0x11, 0x09, 0x00, 0x00},
     .mifareLoadKey = {},
     .mifareAuthenticate = {0x80, 0x11, 0x02, 0x00, 0x08, kFieldKeyTypeCode, kFieldBlock, kFieldKey},
     .mifareRead = {0x80, 0x11, 0x03, 0x00, 0x01, kFieldBlock},
     .mifareWrite = {0x80, 0x11, 0x04, 0x00, 0x11, kFieldBlock, kFieldData}},
    {.model = kModelEastRiver,
     .detectionName = "EastRiver Contact SmartCard Reader",
     .slotNames = {"EastRiver Contact SmartCard Reader", "EastRiver Contactless SmartCard Reader",
                   "EastRiver SAM SmartCard Reader"},
     .setup = {},
     .readUid = {0x00, 0x12, 0x00, 0x00, 0x00},
     .uidOffset = 2,
     .mifareReset = {0x80, 0x11, 0x09, 0x00, 0x00},
     .mifareLoadKey = {0xFF, 0x82, 0x00, 0x00, 0x06, kFieldKey},
     .mifareAuthenticate = {0xFF, 0x88, 0x00, kFieldBlock, kFieldPcscKeyType, 0x00},
     .mifareRead = {0xFF, 0xB0, 0x00, kFieldBlock, 0x10},
     .mifareWrite = {0xFF, 0xD6, 0x00, kFieldBlock, 0x10, kFieldData}},
    {.model = kModelD5,
     .detectionName = "DC.Ltd D5 Contactless_Reader",
     .slotNames = {"DC.Ltd D5 Smart_Card_Reader", "DC.Ltd D5 Contactless_Reader", "DC.Ltd D5 SAM1_Reader"},
     .setup = {0xFF, 0x70, 0x00, 0x00, 0x03, 0xFF, 0xFE, 0x01},
     .readUid = {0xFF, 0xCA, 0x00, 0x00, 0x00},
     .uidOffset = 0,
     .mifareReset = {0xFF, 0x71, 0x10, 0x00, 0x00},
     .mifareLoadKey = {0xFF, 0x82, 0x00, 0x00, 0x06, kFieldKey},
     .mifareAuthenticate = {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, kFieldBlock, kFieldPcscKeyType, 0x00},
     .mifareRead = {0xFF, 0xB0, 0x00, kFieldBlock, 0x10},
     .mifareWrite = {0xFF, 0xD6, 0x00, kFieldBlock, 0x10, kFieldData}},
};
// clang-format on

constexpr std::size_t kKeyLength = 6;
constexpr std::size_t kBlockLength = 16;

}  // namespace

// Example: the EastRiver authenticate template FF 88 00 blk 60|61 00, built with block 4 and
// key-type code 1, gives FF 88 00 04 61 00 and returns 6.
std::size_t FrameTemplate::Build(const FrameInputs& inputs, std::span<std::uint8_t, kMaxBytes> out) const {
    std::size_t length = 0;
    // append checks the exact length a field needs before the room left in `out`, so a 5-byte key
    // or 15 bytes of data fail the whole build instead of giving a short frame.
    auto append = [&](std::span<const std::uint8_t> bytes, std::size_t expected) {
        if (bytes.size() != expected || length + bytes.size() > out.size()) return false;
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(length));
        length += bytes.size();
        return true;
    };
    for (std::size_t i = 0; i < count_; ++i) {
        const std::uint16_t part = parts_[i];
        bool ok = true;
        switch (part) {
        case kFieldBlock: ok = append({&inputs.block, 1}, 1); break;
        case kFieldKeyTypeCode: ok = append({&inputs.keyTypeCode, 1}, 1); break;
        case kFieldPcscKeyType: {
            // Code 0 gives 60 and every other code 61, so codes 1 and 2 both name key B.
            const std::uint8_t keyType = inputs.keyTypeCode == 0 ? 0x60 : 0x61;
            ok = append({&keyType, 1}, 1);
            break;
        }
        case kFieldKey: ok = append(inputs.key, kKeyLength); break;
        case kFieldData: ok = append(inputs.data, kBlockLength); break;
        // Any part that is not a field is a fixed byte. A value above FF that is no FrameField
        // (they run from 0x100 to 0x104) fails the build rather than being cut to its low byte.
        default: {
            const std::uint8_t byte = static_cast<std::uint8_t>(part);
            ok = part <= 0xFF && append({&byte, 1}, 1);
        }
        }
        // On failure `out` may already hold some of the frame's bytes, so callers must treat 0 as
        // no frame and not read `out`.
        if (!ok) return 0;
    }
    // An empty template, such as the set-up or key load of a family that has none, also returns 0.
    return length;
}

// The span runs over the constexpr table in the order W5181, EastRiver, D5, which is the order
// detection tries them.
std::span<const ReaderFamilyRecord> ReaderFamilies() { return kFamilies; }

// A linear scan: kModelUnknown (-1), or any code not in the table, gives null.
const ReaderFamilyRecord* FindReaderFamily(std::int32_t model) {
    for (const ReaderFamilyRecord& family : kFamilies)
        if (family.model == model) return &family;
    return nullptr;
}
