// The engine's hexadecimal, BCD and Luhn helpers against plain references written here.
#include "card_engine/util/convert.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The usual Luhn check digit by trial: the digit that makes the whole number pass.
int ReferenceLuhn(const std::string& digits) {
    for (int check = 0; check < 10; ++check) {
        const std::string all = digits + static_cast<char>('0' + check);
        int sum = 0;
        for (std::size_t k = 0; k < all.size(); ++k) {
            int d = all[all.size() - 1 - k] - '0';
            if (k % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
            sum += d;
        }
        if (sum % 10 == 0) return check == 0 ? 10 : check;  // the engine's 10 for a usual 0
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InstallQuietMessages();
    const std::string text(reinterpret_cast<const char*>(data), size);

    // HexToBytes over exactly n characters, with a room chosen by the first byte.
    const std::size_t room = size > 0 ? data[0] % 40 : 0;
    std::vector<std::uint8_t> out(room + 1, 0xA5);
    const int got = HexToBytes(size, text.data(), out.data(), room);
    bool allHex = true;
    for (char c : text) allHex = allHex && Nibble(c) >= 0;
    const std::size_t needed = (size + 1) / 2;
    if (allHex && needed <= room) {
        FUZZ_CHECK(got == static_cast<int>(needed));
        for (std::size_t i = 0; i < needed; ++i) {
            const int high = Nibble(text[2 * i]);
            const int low = 2 * i + 1 < size ? Nibble(text[2 * i + 1]) : 0;
            FUZZ_CHECK(out[i] == static_cast<std::uint8_t>(high << 4 | low));
        }
    } else {
        FUZZ_CHECK(got == -1);
        for (std::size_t i = 0; i < room; ++i) FUZZ_CHECK(out[i] == 0xA5);
    }
    FUZZ_CHECK(out[room] == 0xA5);

    // The NUL-terminated form agrees with the counted one up to the first NUL.
    const std::string cText = text.c_str();
    std::vector<std::uint8_t> out2(room + 1, 0xA5);
    const int got2 = HexTextToBytes(cText.c_str(), out2.data(), room);
    if (cText.size() <= kMaxHexText) {
        std::vector<std::uint8_t> out3(room + 1, 0xA5);
        FUZZ_CHECK(got2 == HexToBytes(cText.size(), cText.data(), out3.data(), room));
        FUZZ_CHECK(out2 == out3);
    } else {
        FUZZ_CHECK(got2 == -1);
    }

    // Luhn against the reference; anything but decimal digits is -1.
    bool digitsOnly = true;
    for (char c : cText) digitsOnly = digitsOnly && c >= '0' && c <= '9';
    FUZZ_CHECK(LuhnDigit(cText.c_str()) == (digitsOnly ? ReferenceLuhn(cText) : -1));

    // BCD of the first four bytes as a number, against its decimal text.
    if (size >= 4) {
        std::int32_t value;
        std::memcpy(&value, data, 4);
        std::uint8_t bcd[5];
        IntToBcd(5, value, bcd);
        char decimal[16];
        std::snprintf(decimal, sizeof decimal, "%010u", static_cast<unsigned>(value));
        for (int i = 0; i < 5; ++i)
            FUZZ_CHECK(bcd[i] == static_cast<std::uint8_t>((decimal[2 * i] - '0') << 4 | (decimal[2 * i + 1] - '0')));
        std::uint8_t number[8];
        MakeUserCardNumber(value, number);
        char digits[17];
        for (int i = 0; i < 8; ++i) std::snprintf(digits + 2 * i, 3, "%02x", number[i]);
        FUZZ_CHECK(std::string(digits, 15) == "8600020" + std::string(decimal + 2, 8));
        const int check = ReferenceLuhn(std::string(digits, 15));
        FUZZ_CHECK(digits[15] == '0' + check % 10 || (check == 10 && digits[15] == '1'));
    }
    return 0;
}
