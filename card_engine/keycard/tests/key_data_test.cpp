// The information record's layout on the card, the platform's default root keys and the root
// key file setting.
#include "card_engine/keycard/key_card_info.h"
#include "card_engine/keycard/key_tables.h"
#include "card_engine/keycard/tests/platform_keys.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(KeyCardInfoTest, FieldsLieAtTheirOffsetsLittleEndian) {
    KeyCardInfo info;
    SetInfoText(info.issuingUnit, "UNIT");
    info.kind = kUserMotherCard;
    info.customerType = 13;
    info.rootMark = 1;
    // A non-zero reserved value makes its byte distinguishable from padding.
    info.reserved = 0x5A;
    info.operatorId = 0x01020304;
    info.validFrom = 20121119;  // 0x0133061F
    info.validTo = 21121119;
    info.enterpriseId = 300;
    info.applicationId = 0xA1B2C3D4;
    SetInfoText(info.customerName, "NAME");
    SetInfoText(info.customerAddress, "ADDR");

    std::uint8_t bytes[kKeyCardInfoSize];
    // Pre-filling with 0xEE makes any byte the encoder leaves untouched fail the zero checks
    // below.
    std::memset(bytes, 0xEE, sizeof bytes);
    EncodeKeyCardInfo(info, bytes);

    auto le32 = [&](std::size_t at) {
        // The top byte is widened to 32 bits before shifting by 24, since a promoted byte such as
        // 0xA1 shifted into the sign bit of int would overflow.
        return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
               static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), std::string("UNIT\0", 5));
    // Byte 35 is the last of the 36-byte unit field; a short text leaves it zero.
    EXPECT_EQ(bytes[35], 0);
    // The test expects kUserMotherCard to be encoded as 2 at offset 36.
    EXPECT_EQ(bytes[36], 2);
    EXPECT_EQ(bytes[37], 13);
    EXPECT_EQ(bytes[38], 1);
    EXPECT_EQ(bytes[39], 0x5A);
    EXPECT_EQ(bytes[40], 0x04);  // least significant byte first
    EXPECT_EQ(le32(40), 0x01020304u);
    EXPECT_EQ(le32(44), 20121119u);
    EXPECT_EQ(bytes[44], 0x1F);
    EXPECT_EQ(le32(48), 21121119u);
    EXPECT_EQ(le32(52), 300u);
    // 300 is 0x012C, so least significant first gives 0x2C then 0x01.
    EXPECT_EQ(bytes[52], 0x2C);
    EXPECT_EQ(bytes[53], 0x01);
    EXPECT_EQ(le32(56), 0xA1B2C3D4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 60), 5), std::string("NAME\0", 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 108), 5), std::string("ADDR\0", 5));
    // Byte 155 is the last byte of the 48-byte address field that starts at 108.
    EXPECT_EQ(bytes[155], 0);

    // The round trip needs every field decoded back and compared by KeyCardInfo's equality.
    EXPECT_EQ(DecodeKeyCardInfo(bytes), info);
}

TEST(KeyCardInfoTest, KindIsASignedByte) {
    std::uint8_t bytes[kKeyCardInfoSize] = {};
    bytes[36] = 0xFF;
    // Byte 0xFF must decode as -1, not 255, so kind is taken as a signed byte.
    EXPECT_EQ(DecodeKeyCardInfo(bytes).kind, -1);
}

TEST(KeyCardInfoTest, TextsAreCutAtTheirFieldWithoutTerminator) {
    KeyCardInfo info;
    const std::string unit40(40, 'U');
    // Forty characters go into a 36-byte field: they are cut to 36 with no terminator.
    SetInfoText(info.issuingUnit, unit40);
    // Exactly 48 characters fill the name field to its end.
    SetInfoText(info.customerName, std::string(48, 'N'));
    SetInfoText(info.customerAddress, "");
    // InfoText must stop at the field's end when no terminator is found.
    EXPECT_EQ(InfoText(info.issuingUnit), std::string(36, 'U'));
    EXPECT_EQ(InfoText(info.customerName), std::string(48, 'N'));
    EXPECT_EQ(InfoText(info.customerAddress), "");

    std::uint8_t bytes[kKeyCardInfoSize];
    EncodeKeyCardInfo(info, bytes);
    EXPECT_EQ(bytes[35], 'U');
    // Offset 36 still holds the kind's 0, so the cut text did not spill over.
    EXPECT_EQ(bytes[36], 0);  // the kind follows at once
    const KeyCardInfo back = DecodeKeyCardInfo(bytes);
    EXPECT_EQ(InfoText(back.issuingUnit), std::string(36, 'U'));
    EXPECT_EQ(InfoText(back.customerName), std::string(48, 'N'));

    // A shorter text clears what a longer one left in the field.
    SetInfoText(info.issuingUnit, "AB");
    // After 40 'U's, setting "AB" must zero bytes 2 to 35.
    EXPECT_EQ(InfoText(info.issuingUnit), "AB");
    EXPECT_EQ(info.issuingUnit[35], '\0');
}

// --- root keys ---------------------------------------------------------------------------------

std::string Upper(std::string s) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(RootKeysTest, DefaultKeysAreThePlatformsOwnAsWritten) {
    RootKeyTable table;
    DefaultRootKeys(table);
    EXPECT_STREQ(table.key[0], "9A3E71C5B20F8D46E1572AC39B0D4F68");
    EXPECT_STREQ(table.key[24], "F91C57B3E28A06D4C91F75B2A8E03D6C");
    EXPECT_STREQ(table.key[25], "4D63A0E92F7Bc5C8D43A09E72B5F1C86");
    EXPECT_STREQ(table.key[30], "E6A13F59C04Da2B8E61A35F90C4B27D8");
    EXPECT_STREQ(table.key[31], "1C95B2E47F3A06D8C19B52E4A7F30D68");
    EXPECT_STREQ(table.key[37], "8E3B71F4A0C259D6E83B17F4A2C05D96");

    std::vector<int> withLowerCase;
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        // IsKeyText must accept every default key, mixed-case ones included.
        ASSERT_TRUE(IsKeyText(table.key[i])) << i;
        const std::string text = table.key[i];
        if (text != Upper(text)) {
            withLowerCase.push_back(static_cast<int>(i));
            // one lower-case digit, the 13th
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(text[12]))) << i;
            EXPECT_EQ(Upper(text).substr(13), text.substr(13)) << i;
        }
    }
    // Exactly these six keys carry a lower-case digit.
    EXPECT_EQ(withLowerCase, (std::vector<int>{25, 26, 27, 28, 29, 30}));

    // The lower-case digit converts like the upper-case one.
    const KeyBytes asWritten(table.key[25]);
    const KeyBytes upper(Upper(table.key[25]).c_str());
    ASSERT_TRUE(asWritten.valid());
    // Byte 6 is parsed from digits 12 and 13, the pair holding the lower-case digit.
    EXPECT_EQ(asWritten.data()[6], 0xC5);
    // Mixed case and upper case must give the same 16 bytes.
    EXPECT_EQ(0, std::memcmp(asWritten.data(), upper.data(), 16));
}

TEST(RootKeysTest, EveryDefaultKeyAndFixedKeyIsTheFieldsValue) {
    RootKeyTable table;
    DefaultRootKeys(table);
    for (std::size_t i = 0; i < kKeyCount; ++i)
        EXPECT_STREQ(table.key[i], keycard_test::kPlatformRootKeys[i]) << "root key " << i;

    EXPECT_STREQ(kTransportKeyText, keycard_test::kOracleTransportKey);
    EXPECT_STREQ(kRootMfKeyText, keycard_test::kOracleRootMfKey);
    EXPECT_STREQ(kAppMainKeyText, keycard_test::kOracleAppMainKey);
    EXPECT_STREQ(kRootAppMaintenanceKeyText, keycard_test::kOracleRootMaintenanceKey);
    EXPECT_STREQ(kProtectKeyText, keycard_test::kOracleProtectKey);
    // The DF name is 16 bytes with no terminator, so it is compared as exactly 16 characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kKeyCardDfName), 16), "NORIXKCAID201303");
}

TEST(KeyBytesTest, OnlyThirtyTwoHexDigitsAreAKey) {
    // Empty, 31 digits, 33 digits, a non-hex letter and a space are each refused.
    for (const char* bad : {"", "9A3E71C5B20F8D46E1572AC39B0D4F6", "9A3E71C5B20F8D46E1572AC39B0D4F688",
                            "9A3E71C5B20F8D46E1572AC39B0D4FG8", "9A3E71C5B20F8D46 1572AC39B0D4F68"}) {
        const KeyBytes key(bad);
        EXPECT_FALSE(key.valid()) << bad;
    }
    // A null pointer gives an invalid key instead of being read.
    const KeyBytes none(static_cast<const char*>(nullptr));
    EXPECT_FALSE(none.valid());
}

class RootKeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep files of parallel runs and of different tests
        // apart.
        path_ = ::testing::TempDir() + "root_keys_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // 38 lines "<i> <key i>" of made-up keys: key i is i as two hex digits, sixteen times.
    static std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        // Key i is i in two lower-case hex digits repeated, so key 26 is "1a" sixteen times.
        for (std::size_t i = 0; i < kKeyCount; ++i) lines.push_back(std::to_string(i) + " " + KeyOf(i));
        return lines;
    }
    static std::string KeyOf(std::size_t i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(i));
        std::string key;
        for (int k = 0; k < 16; ++k) key += two;
        return key;
    }
    void Write(const std::vector<std::string>& lines, const char* end = "\n") {
        // Binary mode writes the line end exactly as given, "\r\n" included.
        std::ofstream out(path_, std::ios::binary);
        for (const auto& l : lines) out << l << end;
    }
    std::string path_;
};

TEST_F(RootKeyFileTest, ReadsEveryKeyInEitherForm) {
    std::vector<std::string> lines = Lines();
    // The "root <i> <key>" form must be read like "<i> <key>".
    lines[3] = "root 3 " + KeyOf(3);  // the simulated HSM's form
    lines.insert(lines.begin(), "# the root keys of a test platform");
    lines.insert(lines.begin() + 5, "");
    lines.insert(lines.begin() + 7, "plain 4 C80E3A91F25B7D06E4A9C13B8F5D2E70");  // not a root key
    // With a comment line, a blank line, a non-root line and two keys swapped, every key must
    // still land in its own slot.
    std::swap(lines[10], lines[20]);                                              // any order
    // CR LF line ends must be accepted.
    Write(lines, "\r\n");

    RootKeyTable table;
    std::string error;
    ASSERT_TRUE(LoadRootKeyFile(path_, table, error)) << error;
    // The keys are stored as written, so the lower-case digits of KeyOf come back unchanged.
    for (std::size_t i = 0; i < kKeyCount; ++i) EXPECT_EQ(table.key[i], KeyOf(i)) << i;
}

TEST_F(RootKeyFileTest, AFaultyFileIsRefusedAndNamedAndChangesNothing) {
    struct Case {
        const char* what;
        std::size_t line;         // line to replace (index into Lines())
        std::string replacement;  // "<drop>" removes it
        std::string errorPart;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"a key missing", 7, "<drop>", "key 7 is missing"},
        {"a key twice", 7, "8 " + KeyOf(8), "line 9: key 8 is given twice"},
        {"index out of range", 7, "38 " + KeyOf(7), "\"38\" is no key index"},
        {"index not a number", 7, "seven " + KeyOf(7), "\"seven\" is no key index"},
        {"short key", 7, "7 " + KeyOf(7).substr(1), "key 7 is not 32 hexadecimal digits"},
        {"no key", 7, "7", "key 7 is not 32 hexadecimal digits"},
        {"not hexadecimal", 7, "7 " + KeyOf(7).substr(0, 31) + "g", "key 7 is not 32 hexadecimal digits"},
        // A zero byte inside the word: the digits before it must not pass for the whole word.
        {"zero byte after the digits", 7, "7 " + KeyOf(7) + std::string(1, '\0') + std::string(200, 'A'),
         "line 8: key 7 is not 32 hexadecimal digits"},
        {"zero byte ends the word", 7, "7 " + KeyOf(7) + std::string(1, '\0'), "line 8: key 7 is not 32 hexadecimal digits"},
        {"zero byte inside the digits", 7, "7 " + KeyOf(7).substr(0, 16) + std::string(1, '\0') + KeyOf(7).substr(16),
         "line 8: key 7 is not 32 hexadecimal digits"},
        {"text after the key", 7, "7 " + KeyOf(7) + " extra", "line 8: text after the key"},
        {"root without index", 7, "root", "line 8: the index is missing"},
        {"key without index", 7, KeyOf(7), "line 8: the field is no key index"},
        {"root key without index", 7, "root " + KeyOf(7), "line 8: the field is no key index"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<std::string> lines = Lines();
        // Dropping index 7 leaves key 7 missing.
        if (c.replacement == "<drop>") lines.erase(lines.begin() + static_cast<long>(c.line));
        else lines[c.line] = c.replacement;
        Write(lines);

        RootKeyTable table;
        // The table holds the defaults first, so a refused file must leave them in place.
        DefaultRootKeys(table);
        std::string error;
        EXPECT_FALSE(LoadRootKeyFile(path_, table, error)) << c.what;
        // Each error must name the file it came from.
        EXPECT_NE(error.find(path_), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.what << ": " << error;
        // The error text must never echo key digits; KeyOf(7) is "07" sixteen times.
        EXPECT_EQ(error.find(KeyOf(7)), std::string::npos) << c.what << ": the error repeats a key";
        EXPECT_STREQ(table.key[0], "9A3E71C5B20F8D46E1572AC39B0D4F68") << c.what;  // unchanged
    }

    RootKeyTable table;
    std::string error;
    EXPECT_FALSE(LoadRootKeyFile(path_ + ".missing", table, error));
    // A path that does not exist is refused as unreadable.
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

TEST_F(RootKeyFileTest, TheSettingNamesTheFileOrGivesTheDefaultKeys) {
    RootKeyTable table;
    std::string error;
    ::unsetenv(kRootKeyFileVariable);
    ASSERT_TRUE(LoadRootKeys(table, error));
    // With the variable unset, the defaults are loaded as written, lower-case digit kept.
    EXPECT_STREQ(table.key[25], "4D63A0E92F7Bc5C8D43A09E72B5F1C86");

    ::setenv(kRootKeyFileVariable, "", 1);
    // An empty value is taken like an unset one.
    ASSERT_TRUE(LoadRootKeys(table, error));
    EXPECT_STREQ(table.key[0], "9A3E71C5B20F8D46E1572AC39B0D4F68");

    Write(Lines());
    ::setenv(kRootKeyFileVariable, path_.c_str(), 1);
    // A named file replaces the defaults with its keys.
    ASSERT_TRUE(LoadRootKeys(table, error)) << error;
    EXPECT_EQ(table.key[25], KeyOf(25));

    ::setenv(kRootKeyFileVariable, (path_ + ".missing").c_str(), 1);
    EXPECT_FALSE(LoadRootKeys(table, error));
    // A failed load leaves the keys of the earlier successful one.
    EXPECT_EQ(table.key[25], KeyOf(25));
    ::unsetenv(kRootKeyFileVariable);
}

}  // namespace
