// A simulated CPU card kept in a small text file, so that a card issued in one run can be used in
// the next. The file holds what the card stores (files, keys, purse, the PSAM's counter), like a
// card's own memory; it is written with owner-only permissions and replaced whole.
#pragma once

#include "sim/cpucard/cpu_card.h"

#include <memory>
#include <string>

namespace sim::cpucard {

// Throws std::runtime_error when the file cannot be written; an existing file is then unchanged.
void SaveCardImage(const CpuCard& card, const std::string& path);

// Throws std::runtime_error naming the file and line when the file cannot be read or is not a
// valid card image.
std::unique_ptr<CpuCard> LoadCardImage(const std::string& path);

}  // namespace sim::cpucard
