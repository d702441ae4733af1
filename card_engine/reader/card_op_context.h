// CardOpContext: the card-role record that the control hands to every card operation. It names
// the reader slot of each card role and the file identifiers the operations use. Operations read
// it and never write it; a default-built record holds the values the control uses for every role.
#pragma once

#include <cstdint>

struct CardOpContext {
    // Step callback of the issue operations, called with ProgressArg between steps when not null.
    void (*OnProgress)(std::int32_t) = nullptr;
    std::int32_t ProgressArg = 0;

    std::uint16_t InfoFileId = 0x0015;      // key-card information / public information file
    std::uint16_t PersonalFileId = 0x0016;  // personal-information file
    std::uint16_t RecordFileId = 0x0018;    // record file
    std::uint16_t DfId1 = 0xDF01;
    std::uint16_t DfId2 = 0xDF02;
    std::uint16_t DfId3 = 0xDF03;
    std::uint16_t DfId4 = 0xDF04;
    std::uint16_t MfId = 0x3F00;         // master file
    std::uint16_t ExtraFileId = 0x0019;  // further information file

    std::int32_t UserCardSlot = 1;  // contactless reader
    std::int32_t KeyCardSlot = 0;   // contact reader
    std::int32_t SamSlot = 2;       // SAM reader
};
