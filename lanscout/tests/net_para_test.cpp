// The parameter block and its text form, and the hexadecimal and number texts beneath them.
#include "lanscout/NetPara.h"
#include "lanscout/hex_text.h"
#include "lanscout/tests/test_support.h"

#include <gtest/gtest.h>

namespace lanscout {
namespace {

using lanscout_test::kTextA;
using lanscout_test::kTextB;

// Module A's block, field by field.
const std::string kBlockA = std::string("01") + "0102030405060708090A0B0C" + "0BB8" + "C0A80114" + "001A2B3C4D5E" +
                            "FFFFFF00" + "C0A80101" + "0FA1" + "C0A80105" + "01" + "1E" + "03" + "00" + "0000";
// Module B's block in the same layout, mirroring kTextB. For example, 1388 hex is port 5000 and
// the rfu field 0201 hex is 513.
const std::string kBlockB = std::string("01") + "A1A2A3A4A5A6A7A8A9AAABAC" + "1388" + "0A000007" + "020000000007" +
                            "FF000000" + "0A000001" + "1771" + "0A000002" + "00" + "FA" + "00" + "02" + "0201";

// The layout is: version 2 digits at 0, ID 24 at 2, port 4 at 26, IP 8 at 30, MAC 12 at 38, mask 8
// at 50, gateway 8 at 58, host port 4 at 66, host IP 8 at 70, UDP flag 2 at 78, timeout 2 at 80,
// baud 2 at 82, parity 2 at 84, rfu 4 at 86. That makes 90 digits in all.
TEST(NetPara, BlocksAndTextsConvertBothWays) {
    for (const auto& [block, text] :
         {std::pair{kBlockA, std::string(kTextA)}, std::pair{kBlockB, std::string(kTextB)}}) {
        // The length is checked first, so a mistyped constant fails here rather than as a
        // confusing text mismatch.
        ASSERT_EQ(block.size(), 90u);
        std::string decoded;
        ASSERT_TRUE(NetParaHexToText(block, decoded));
        EXPECT_EQ(decoded, text);
        // The reverse direction must reproduce the block exactly, including upper-case digits.
        EXPECT_EQ(NetParaTextToHex(text), block);
    }
}

TEST(NetPara, LowerCaseBlockDigitsGiveUpperCaseText) {
    std::string lower = kBlockB;
    // Lowers every digit of module B's block, ID included, while kTextB keeps the ID in upper
    // case.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string decoded;
    ASSERT_TRUE(NetParaHexToText(lower, decoded));
    EXPECT_EQ(decoded, kTextB);
}

TEST(NetPara, LongestTextFitsItsBuffer) {
    const std::string widest = std::string("01") + "FFFFFFFFFFFFFFFFFFFFFFFF" + "FFFF" + "FFFFFFFF" + "FFFFFFFFFFFF" +
                               "FFFFFFFF" + "FFFFFFFF" + "FFFF" + "FFFFFFFF" + "FF" + "FF" + "03" + "00" + "FFFF";
    std::string decoded;
    ASSERT_TRUE(NetParaHexToText(widest, decoded));
    EXPECT_EQ(decoded.size(), static_cast<size_t>(kNetParaTextMax));
}

TEST(NetPara, BlockToTextCases) {
    struct Case {
        const char* what;
        std::string block;
        bool converts;
        std::string text;
    };
    // Overwrites the two digits at offset `at` of module A's block, e.g. with(82, "07") sets the
    // baud code.
    auto with = [](size_t at, const char* digits) {
        std::string b = kBlockA;
        b.replace(at, 2, digits);
        return b;
    };
    // This is kTextA up to just before ",115200", i.e. the first eleven fields; the cases append
    // baud, parity and rfu.
    const std::string baud_at = std::string(kTextA).substr(0, std::string(kTextA).find(",115200"));
    // clang-format off
    const Case cases[] = {
        {"ver 2 gives an empty text", with(0, "02"), true, ""},
        {"ver 0 gives an empty text", with(0, "00"), true, ""},
        {"baud code 7 reads as 9600", with(82, "07"), true, baud_at + ",9600,N,0"},
        {"baud codes 1 and 2", with(82, "01"), true, baud_at + ",19200,N,0"},
        {"parity code 4 is S", with(84, "04"), true, baud_at + ",115200,S,0"},
        {"parity code 9 reads as N", with(84, "09"), true, baud_at + ",115200,N,0"},
        {"a block one digit short", kBlockA.substr(0, 89), false, ""},
        {"digits that are not hexadecimal", with(30, "G1"), false, ""},
        {"an empty payload", "", false, ""},
        {"more digits than a block: the rest is not read", kBlockA + "ABCD", true, kTextA},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Preset to a non-empty value so that the "ver" cases prove the conversion clears the
        // output. For failing cases only the return value is checked.
        std::string text = "stale";
        EXPECT_EQ(NetParaHexToText(c.block, text), c.converts) << c.what;
        if (c.converts) {
            EXPECT_EQ(text, c.text) << c.what;
        }
    }
}

TEST(NetPara, TextToBlockCases) {
    // Replaces field `index` of module A's text.
    auto with = [](int index, const std::string& value) {
        std::string text = kTextA;
        size_t start = 0;
        // Steps past `index` commas, e.g. index 2 lands on the port "3000".
        for (int i = 0; i < index; ++i) start = text.find(',', start) + 1;
        const size_t end = text.find(',', start);
        // The last field, rfu at index 13, has no comma after it, so npos replaces to the end.
        text.replace(start, end == std::string::npos ? std::string::npos : end - start, value);
        return text;
    };
    // The replacement may be longer than `size`. For example, port 70000 becomes "11170", five
    // digits, and the expected block grows to 91 digits.
    auto block_with = [](size_t at, size_t size, const std::string& digits) {
        std::string b = kBlockA;
        b.replace(at, size, digits);
        return b;
    };
    struct Case {
        const char* what;
        std::string text;
        std::string block;
    };
    // clang-format off
    const Case cases[] = {
        {"57600 is no code of the table and becomes 0", with(11, "57600"), block_with(82, 2, "00")},
        {"38400", with(11, "38400"), block_with(82, 2, "02")},
        {"parity in lower case", with(12, "e"), block_with(84, 2, "02")},
        {"unknown parity is N", with(12, "X"), block_with(84, 2, "00")},
        {"c_udpflag -1 widens to eight digits", with(9, "-1"), block_with(78, 2, "FFFFFFFF")},
        {"a port over 65535 widens its field", with(2, "70000"), block_with(26, 4, "11170")},
        {"an address part over 255 widens", with(3, "192.168.1.300"), block_with(30, 8, "C0A80112C")},
        {"MAC separators are not looked at", with(4, "00:1a:2b:3c:4d:5e"), block_with(38, 12, "001a2b3c4d5e")},
        {"ver 01 is not 1", with(0, "01"), ""},
        {"ver 2", with(0, "2"), ""},
        {"an empty port", with(2, ""), ""},
        {"a port that is not a number", with(2, "30x0"), ""},
        {"an address with three parts", with(5, "255.255.0"), ""},
        {"an address with an empty part", with(6, "192..1.1"), ""},
        {"fewer fields", "1,0102030405060708090A0B0C,3000", ""},
        {"an empty text", "", ""},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(NetParaTextToHex(c.text), c.block) << c.what;
}

TEST(NetPara, IpAndCheckHelpers) {
    EXPECT_EQ(IPToHex("255.255.255.255"), "FFFFFFFF");
    EXPECT_EQ(IPToHex("10.0.0.1"), "0A000001");
    EXPECT_EQ(IPToHex("1.2.3.4.5"), "");
    EXPECT_EQ(IPToHex("a.b.c.d"), "");

    // Each pair of digits is one byte and the bytes are XORed: 01 ^ 02 = 03.
    EXPECT_EQ(XorCheckHex("0102"), "03");
    EXPECT_EQ(XorCheckHex("000E0102030405060708090A0B0C000002"), "00");  // a frame with its check
    EXPECT_EQ(XorCheckHex("ZZ01"), "01");                                // a pair that is not hexadecimal counts as 0
    EXPECT_EQ(XorCheckHex(""), "00");
    // An odd digit count gives no check at all, whereas HexToBytes below ignores the trailing
    // digit.
    EXPECT_EQ(XorCheckHex("012"), std::nullopt);
}

TEST(HexText, BytesAndNumbers) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(HexToBytes("0aFf1", bytes));  // a trailing odd digit is ignored
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(ToHex(bytes), "0AFF");
    EXPECT_FALSE(HexToBytes("0g", bytes));

    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    for (const Case& c :
         {Case{"0", true, 0}, Case{"3000", true, 3000}, Case{"-1", true, -1}, Case{"+7", true, 7},
          Case{"2147483647", true, 2147483647}, Case{"2147483648", false, 0}, Case{"", false, 0}, Case{" 1", false, 0},
          Case{"1 ", false, 0}, Case{"+-1", false, 0}, Case{"0x10", false, 0}, Case{"-", false, 0}}) {
        int32_t value = 0;
        // Strict parsing: no blanks, no "0x", one sign at most, and the value must fit in int32_t.
        EXPECT_EQ(ParseInt(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    EXPECT_EQ(HexNumber(3000, 4), "0BB8");
    // A negative value is written as all eight digits of its 32-bit pattern, regardless of the
    // width asked for.
    EXPECT_EQ(HexNumber(-1, 2), "FFFFFFFF");
    // Width is a minimum: a value needing more digits is not truncated.
    EXPECT_EQ(HexNumber(0x12345, 4), "12345");
}

}  // namespace
}  // namespace lanscout
