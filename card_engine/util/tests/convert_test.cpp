// Hexadecimal text, BCD, Luhn and the user card number, as tables of cases.
#include "card_engine/util/convert.h"

#include "platform/clock/clock.h"
#include "platform/msgbox/scripted_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string U8(std::u8string_view s) { return std::string(s.begin(), s.end()); }

TEST(HexToBytes, Cases) {
    struct Case {
        std::string text;
        int result;
        Bytes bytes;  // the output's first bytes afterwards (the rest stays EE)
    };
    // clang-format off
    const Case cases[] = {
        {"", 0, {}},
        {"0a1B", 2, {0x0A, 0x1B}},
        {"ABC", 2, {0xAB, 0xC0}},
        {"abcdef0123456789", 8, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}},
        {"0G", -1, {0xEE}},      // a bad digit: nothing written
        {"1234 5", -1, {0xEE}},  // a blank is no digit
        {"12-4", -1, {0xEE}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Exactly the characters on the heap: nothing past n may be read.
        const std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
        std::copy(c.text.begin(), c.text.end(), text.get());
        uint8_t out[8];
        std::fill(std::begin(out), std::end(out), 0xEE);
        EXPECT_EQ(HexToBytes(c.text.size(), text.get(), out, sizeof out), c.result);
        EXPECT_EQ(Bytes(out, out + c.bytes.size()), c.bytes);
        if (c.result >= 0) {
            EXPECT_EQ(Bytes(out + c.result, out + 8), Bytes(8 - c.result, 0xEE)) << "wrote too much";
        }
        EXPECT_EQ(std::string(text.get(), c.text.size()), c.text) << "the text is left unchanged";
    }
    // An odd count stops at n even when more digits follow.
    uint8_t out[2] = {};
    EXPECT_EQ(HexToBytes(3, "ABCD", out, 2), 2);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xAB, 0xC0}));
}

TEST(HexToBytes, RefusesAnOutputTooSmall) {
    uint8_t out[2] = {0xEE, 0xEE};
    EXPECT_EQ(HexToBytes(5, "12345", out, 2), -1);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xEE, 0xEE}));
}

TEST(HexTextToBytes, ReportsEveryFailureAndWritesNothing) {
    auto script = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver use(script);

    uint8_t key[16];
    EXPECT_EQ(HexTextToBytes("3E8B50A7D21C6F94B8E305D71A2C4F96", key), 16);
    EXPECT_EQ(key[0], 0x3E);
    EXPECT_EQ(key[15], 0x96);

    std::fill(std::begin(key), std::end(key), 0xEE);
    const std::string tooLong(kMaxHexText + 1, 'A');
    const std::string longest(kMaxHexText, 'A');
    // clang-format off
    const char* failing[] = {
        nullptr,
        "3E8B50A7D21C6F94B8E305D71A2C4FZ6",    // bad digit
        "3E8B50A7D21C6F94B8E305D71A2C4F9601",  // 17 bytes into 16
        tooLong.c_str(),
        longest.c_str(),  // allowed length, but 256 bytes do not fit 16
    };
    // clang-format on
    for (const char* text : failing) {
        EXPECT_EQ(HexTextToBytes(text, key), -1);
        EXPECT_EQ(Bytes(std::begin(key), std::end(key)), Bytes(16, 0xEE));
    }
    // Only the over-long text is a fault worth a message; the process goes on.
    EXPECT_EQ(script->Texts(), std::vector<std::string>{U8(u8"重要错误,请联系开发人员！")});
    uint8_t big[256];
    EXPECT_EQ(HexTextToBytes(longest.c_str(), big), 256);
}

TEST(Conversions, BytesToHex16AndSwapBytes32) {
    const uint8_t bytes[16] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                               0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x10};
    char hex[33];
    std::fill(std::begin(hex), std::end(hex), 'x');
    BytesToHex16(hex, bytes);
    EXPECT_STREQ(hex, "000123456789ABCDEFFEDCBA98765410");

    static_assert(SwapBytes32(0x11223344) == 0x44332211);
    EXPECT_EQ(SwapBytes32(0x80000001), 0x01000080u);
}

TEST(Bcd, IntToBcdCases) {
    struct Case {
        size_t n;
        int32_t value;
        Bytes bytes;
    };
    // clang-format off
    const Case cases[] = {
        {4, 20121119, {0x20, 0x12, 0x11, 0x19}},
        {2, 123456, {0x34, 0x56}},
        {4, 7, {0x00, 0x00, 0x00, 0x07}},
        {1, 0, {0x00}},
        {5, 2147483647, {0x21, 0x47, 0x48, 0x36, 0x47}},
        {5, -1, {0x42, 0x94, 0x96, 0x72, 0x95}},  // taken as 4294967295
        {0, 99, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out(c.n + 1, 0xEE);
        EXPECT_EQ(IntToBcd(c.n, c.value, out.data()), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.n), c.bytes);
        EXPECT_EQ(out[c.n], 0xEE);
    }
}

TEST(Bcd, NowAsBcdUnderAFixedClock) {
    platform::SetFixedTime({2013, 5, 6, 7, 8, 9, 999});
    uint8_t out[7];
    NowAsBcd(out);
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{0x20, 0x13, 0x05, 0x06, 0x07, 0x08, 0x09}));
    platform::SetFixedTime({1999, 12, 31, 23, 59, 59, 0});
    NowAsBcd(out);
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{0x19, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59}));
    platform::ClearFixedTime();
}

TEST(Luhn, CheckValuesOneToTen) {
    // One text per check value 1..10, and the value for every one of them.
    struct Case {
        const char* digits;
        int value;
    };
    // clang-format off
    const Case cases[] = {
        {"860002020130303", 4},  {"860002000000007", 10}, {"0", 10},   {"", 10},   {"9", 1},
        {"4", 2},                {"1", 8},                {"3", 4},    {"2", 6},   {"7", 5},
        {"8", 3},                {"6", 7},                {"5", 9},    {"18", 2},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(LuhnDigit(c.digits), c.value) << c.digits;
    EXPECT_EQ(LuhnDigit("12a4"), -1);
    EXPECT_EQ(LuhnDigit(nullptr), -1);

    const uint8_t zeros[15] = {};
    EXPECT_EQ(LuhnDigit15(zeros), 10);
    // Bytes are taken modulo 10: the same value as the digit text.
    const uint8_t bytes[15] = {8, 6, 0, 0, 0, 2, 0, 2, 0, 1, 3, 0, 3, 0, 3};
    EXPECT_EQ(LuhnDigit15(bytes), 4);
    uint8_t wide[15];
    for (int i = 0; i < 15; ++i) wide[i] = uint8_t(bytes[i] + 10 * (i % 3));
    EXPECT_EQ(LuhnDigit15(wide), 4);
}

TEST(UserCardNumber, Cases) {
    struct Case {
        int32_t serial;
        Bytes number;
    };
    // clang-format off
    const Case cases[] = {
        {20130303, {0x86, 0x00, 0x02, 0x02, 0x01, 0x30, 0x30, 0x34}},
        {7, {0x86, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x71}},  // check value 10: its 1 is the 16th digit
        {123456789, {0x86, 0x00, 0x02, 0x02, 0x34, 0x56, 0x78, 0x94}},  // the last 8 digits,
        {0, {0x86, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x05}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const std::unique_ptr<uint8_t[]> out(new uint8_t[8]);  // exactly 8 bytes
        MakeUserCardNumber(c.serial, out.get());
        EXPECT_EQ(Bytes(out.get(), out.get() + 8), c.number);
    }
}

}  // namespace
