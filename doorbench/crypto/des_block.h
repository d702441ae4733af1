// Single DES (FIPS 46-3) on one 8-byte block: the block cipher under the tool's MAC and 3DES.
#pragma once

#include <cstdint>

namespace doorbench {

enum class DesDirection { Encrypt, Decrypt };

void DesBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8], DesDirection direction);

}  // namespace doorbench
