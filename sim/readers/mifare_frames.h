// The Mifare commands of the contactless readers: each family's firmware turns its own frames
// into operations on the Mifare Classic card in its field (sim/card/mifare_access.h).
//
//   W5181       80 11 09 00 00 activate, 80 11 02 00 08 kt blk key authenticate (kt 0 key A,
//               other key B), 80 11 03 00 01 blk read, 80 11 04 00 11 blk data write
//   EastRiver   80 11 09 00 00 activate, FF 82 00 00 06 key load key 00,
//               FF 88 00 blk 60|61 00 authenticate, FF B0 00 blk 10 read, FF D6 00 blk 10 data write
//   D5          FF 71 10 00 00 activate, FF 82 load key as EastRiver,
//               FF 86 00 00 05 01 00 blk 60|61 00 authenticate, FF B0 and FF D6 as EastRiver
//
// A frame of another family is not the reader's: it reaches the card, which refuses it. The
// answers: 90 00 done (a read brings the 16 bytes first); 63 00 authentication failed; 69 82
// not authenticated or not allowed by the access conditions; 69 86 no key loaded; 6A 82 no such
// block; 67 00 wrong length; 6A 86 wrong parameters.
#pragma once

#include "sim/card/card.h"
#include "sim/card/mifare_access.h"
#include "sim/readers/reader_set.h"

#include <optional>

namespace sim {

// What a reader keeps for its Mifare commands: the key that LOAD KEY put into key number 00.
struct MifareReaderMemory {
    std::optional<MifareAccess::Key> key;
};

// The reader's answer to `command` when it is one of its family's Mifare frames and the card in
// the field is a Mifare Classic card; nothing otherwise (the card gets the command).
std::optional<Bytes> AnswerMifareFrame(ReaderFirmware firmware, MifareReaderMemory& memory, Card& card,
                                       const Bytes& command);

// True when `command` is the family's Mifare block write (whatever its answer).
bool IsMifareWriteFrame(ReaderFirmware firmware, const Bytes& command);

}  // namespace sim
