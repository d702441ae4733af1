// The M1 derivation constant setting (no system texts: plain execution character set).
#include "card_engine/m1_keys/m1_keys.h"

#include "card_engine/crypto/des.h"

#include <string.h>  // explicit_bzero

#include <cstdlib>

bool M1KeyConstant(std::uint8_t out[8], std::string& error) {
    const char* text = std::getenv(kM1KeyConstantVariable);
    if (text == nullptr || *text == '\0') text = kDefaultM1KeyConstant;
    std::size_t n = 0;
    while (n < 9 && text[n] != '\0') ++n;
    bool printable = n == 8;
    for (std::size_t i = 0; printable && i < 8; ++i) printable = text[i] > 0x20 && text[i] < 0x7F;
    if (!printable) {
        for (int i = 0; i < 8; ++i) out[i] = 0;
        error = std::string(kM1KeyConstantVariable) + " is not 8 printable ASCII characters";
        return false;
    }
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
    return true;
}

int TripleDesEncryptBlock(const std::uint8_t input[8], const std::uint8_t key[16], std::uint8_t output[8]) {
    // The schedule holds the key before the output (which may be the key's first 8 bytes) is
    // written.
    TripleDesSchedule schedule;
    TripleDesSetKey(key, schedule);
    TripleDesEncryptEcb(8, output, input, schedule);
    explicit_bzero(schedule, sizeof schedule);
    return 0;
}
