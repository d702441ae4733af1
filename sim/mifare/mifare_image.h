// A simulated Mifare Classic card kept in a small text file, like the CPU cards (sim/cpucard):
// what the card stores, its 64 blocks with keys and access bits, so that a card issued in one run
// can be used in the next. Written with owner-only permissions and replaced whole.
//
//   norix-mifare-card 1
//   block 0 <32 hexadecimal digits>
//   ...
//   block 63 <32 hexadecimal digits>
//   end
#pragma once

#include "sim/mifare/mifare_card.h"

#include <memory>
#include <string>

namespace sim::mifare {

// Throws std::runtime_error when the file cannot be written; an existing file is then unchanged.
void SaveMifareImage(const MifareClassic1K& card, const std::string& path);

// Throws std::runtime_error naming the file and line when the file cannot be read or is not a
// valid Mifare card image (every block exactly once, a valid UID in block 0).
std::unique_ptr<MifareClassic1K> LoadMifareImage(const std::string& path);

}  // namespace sim::mifare
