// The tool's MAC, 3DES and password key: known answers, the padding rules, the text rules, the
// limits, and a cross-check against OpenSSL's DES on many inputs.
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/crypto/tool_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>

namespace doorbench {
namespace {

// A 16-byte key in hex, shared by the known-answer, text-rule and limit tests below; those tests
// depend on it only through their fixed expected outputs.
const std::string kPlatformKey = "9C4E7A15D2B86F03E1A9574C2D8B6E19";

// Every case holds the computed value and the expected hex, and the loop reports a mismatch under
// the case's description. The formatpwd cases show its rule: it takes at most 16 characters, pads
// a shorter one with '0' (0x30), and returns those 16 bytes as hex. For example, "abc" becomes
// 616263 followed by thirteen 30s.
TEST(ToolCipher, KnownAnswers) {
    struct Case {
        const char* what;
        std::string actual;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"key of the default maintenance password", formatpwd("7D950B717DE130DA"), "37443242394530344336413146383533"},
        {"short password padded with '0'", formatpwd("abc"), "61626330303030303030303030303030"},
        {"20 characters keep 16", formatpwd("ABCDEFGHIJKLMNOPQRST"), "4142434445464748494A4B4C4D4E4F50"},
        {"16 characters, no padding", formatpwd("0123456789abcdef"), "30313233343536373839616263646566"},
        {"empty password", formatpwd(""), "30303030303030303030303030303030"},
        {"maintenance frame MAC", MyMac("A1A2A300080102010201010000", formatpwd("7D950B717DE130DA")), "EB4A36DA"},
        {"MAC of no data is the MAC of 80 00..", MyMac("", kPlatformKey), "4E54D10D"},
        {"password change data", Ecb_3Des_Asc(formatpwd("12345678"), formatpwd("7D950B717DE130DA")),
         "5045DFE1099318B1DF268944672EBF5E"},
        {"platform frame MAC", MyMac("0100001700010006" + std::string(22, '0'), kPlatformKey), "FAEE7095"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// With an 8-byte key, K1, K2 and K3 are all the same key, so the three stages reduce to a single
// DES encryption of the block.
TEST(ToolCipher, EightByteKeyIsSingleDesOfTheStandardExample) {
    EXPECT_EQ(Ecb_3Des_Asc("0123456789ABCDEF", "133457799BBCDFF1"), "85E813540F0AB405");
}

TEST(ToolCipher, MacPaddingAddsA80ByteThenZerosToAWholeBlock) {
    // The MAC is the first 4 bytes of the final block, which is why single_block_mac keeps 8 hex
    // digits.
    const std::string key = "0123456789ABCDEF";  // 8 bytes: a plain CBC-MAC, easy to rebuild by hand
    // 7 data bytes: the 80 byte completes one block, no 00 byte follows.
    // With an 8-byte key K1 = K2 = K3, so the decrypt-encrypt tail cancels: the MAC of one block is
    // the first half of that block enciphered.
    auto single_block_mac = [&](const std::string& block_hex) { return Ecb_3Des_Asc(block_hex, key).substr(0, 8); };
    // 7 data bytes plus the 0x80 byte make exactly 8, so the MAC covers one block.
    EXPECT_EQ(MyMac("11223344556677", key), single_block_mac("1122334455667780"));
    // Empty data still produces a full block, 80 followed by seven 00 bytes.
    EXPECT_EQ(MyMac("", key), single_block_mac("8000000000000000"));
    // 8 data bytes need a second block 80 00 .. 00, chained after the first.
    Bytes chain = HexToBytes(Ecb_3Des_Asc("1122334455667788", key));
    // CBC XORs the padding block 80 00..00 into the first block's cipher text, and only byte 0 is
    // non-zero, so only byte 0 changes.
    chain[0] ^= 0x80;
    EXPECT_EQ(MyMac("1122334455667788", key), single_block_mac(BytesToHex(chain)));
}

TEST(ToolCipher, KeyFormsAndTextRules) {
    const std::string k8 = "0123456789ABCDEF";
    // A 16-byte key with equal halves gives K1 = K2, and the decrypt and encrypt stages cancel.
    EXPECT_EQ(MyMac("A1A2A3", k8 + k8), MyMac("A1A2A3", k8)) << "equal halves act as the 8-byte key";
    EXPECT_EQ(MyMac("A1A2A3", k8 + "FEDCBA9876543210" + k8), MyMac("A1A2A3", k8 + "FEDCBA9876543210"))
        << "a 24-byte key with K3 = K1 equals the 16-byte key";
    // Whole-block input gets no extra padding block, unlike the MAC: 16 bytes in give 32 hex
    // digits out.
    EXPECT_EQ(Ecb_3Des_Asc("00112233445566778899AABBCCDDEEFF", kPlatformKey).size(), 32u);
    EXPECT_EQ(Ecb_3Des_Asc("00112233445566778899", kPlatformKey),
              Ecb_3Des_Asc("00112233445566778899000000000000", kPlatformKey))
        << "10 bytes are zero-padded to two blocks";
    // No data gives no blocks, so the result is an empty string.
    EXPECT_EQ(Ecb_3Des_Asc("", kPlatformKey), "");
    // Spaces between hex digits are skipped, in both the data and the key.
    EXPECT_EQ(MyMac("A1 A2 A3 00 08", "9C4E 7A15 D2B8 6F03 E1A9 574C 2D8B 6E19"), MyMac("A1A2A30008", kPlatformKey));
    EXPECT_EQ(MyMac("a1a2a3", kPlatformKey), MyMac("A1A2A3", kPlatformKey)) << "either case";
    // 7 hex digits decode as 3 bytes; the unpaired last digit is dropped.
    EXPECT_EQ(MyMac("A1A2A30", kPlatformKey), MyMac("A1A2A3", kPlatformKey)) << "a last odd digit is ignored";
}

TEST(ToolCipher, BadInputIsRefusedWithAClearError) {
    try {
        MyMac("A1ZZ", kPlatformKey);
        FAIL() << "no conversion error";
    } catch (const ConvertError& e) {
        // The message quotes the bad digit pair prefixed with '$'. Bad digits raise ConvertError,
        // while a bad size raises std::invalid_argument, as the lines below show.
        EXPECT_STREQ(e.what(), "'$ZZ' is not a valid integer value");
    }
    EXPECT_THROW(Ecb_3Des_Asc("00", "0G"), ConvertError);
    EXPECT_THROW(MyMac("00", "0123456789ABCD"), std::invalid_argument) << "7-byte key";
    EXPECT_THROW(Ecb_3Des_Asc("00", ""), std::invalid_argument) << "no key";
    // MyMac accepts at most 495 data bytes, and Ecb_3Des_Asc accepts at most 1024; one byte more
    // is refused.
    EXPECT_NO_THROW(MyMac(std::string(495 * 2, 'A'), kPlatformKey));
    EXPECT_THROW(MyMac(std::string(496 * 2, 'A'), kPlatformKey), std::invalid_argument);
    EXPECT_NO_THROW(Ecb_3Des_Asc(std::string(1024 * 2, 'A'), kPlatformKey));
    EXPECT_THROW(Ecb_3Des_Asc(std::string(1025 * 2, 'A'), kPlatformKey), std::invalid_argument);
}

// OpenSSL's triple DES as the oracle: single DES is EDE3 with three equal keys.
Bytes OpensslEde3(const Bytes& k1, const Bytes& k2, const Bytes& k3, const Bytes& data, bool encrypt) {
    // The three 8-byte keys are joined into the 24-byte key that EDE3 expects.
    Bytes key(k1);
    key.insert(key.end(), k2.begin(), k2.end());
    key.insert(key.end(), k3.begin(), k3.end());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Eight spare bytes of room; the result is cut back to what OpenSSL actually wrote.
    Bytes out(data.size() + 8);
    int len = 0, tail = 0;
    // The checks use EXPECT rather than ASSERT because ASSERT can only return from a void
    // function.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
    // Padding is off, so callers must pass whole 8-byte blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + len, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

TEST(ToolCipher, AgreesWithOpenssl) {
    // A fixed seed makes every run test the same 60 inputs.
    std::mt19937 rng(20150305);
    auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    for (int round = 0; round < 60; ++round) {
        // The key size cycles through 8, 16 and 24 bytes. The tool expands shorter keys as shown
        // here: K2 = K1 when there are 8 bytes, and K3 = K1 when there are fewer than 24.
        const std::size_t key_size = (round % 3 + 1) * 8;
        const Bytes key = random_bytes(key_size);
        const Bytes k1(key.begin(), key.begin() + 8);
        const Bytes k2 = key_size == 8 ? k1 : Bytes(key.begin() + 8, key.begin() + 16);
        const Bytes k3 = key_size == 24 ? Bytes(key.begin() + 16, key.end()) : k1;
        // Data lengths run from 0 to 199 bytes, so both empty data and whole-block data occur.
        const Bytes data = random_bytes(static_cast<std::size_t>(rng() % 200));

        // Zeros are added only up to the next block boundary, so data already a whole number of
        // blocks, including empty data, is passed unchanged.
        Bytes padded = data;
        while (padded.size() % 8) padded.push_back(0);
        EXPECT_EQ(Ecb_3Des_Asc(BytesToHex(data), BytesToHex(key)), BytesToHex(OpensslEde3(k1, k2, k3, padded, true)));

        // MAC padding always adds 0x80, then zeros to the next block boundary.
        Bytes mac_input = data;
        mac_input.push_back(0x80);
        while (mac_input.size() % 8) mac_input.push_back(0);
        Bytes h(8, 0);
        // A CBC chain with single DES under K1 runs over every block, starting from a zero vector.
        for (std::size_t off = 0; off < mac_input.size(); off += 8) {
            for (int i = 0; i < 8; ++i) h[i] ^= mac_input[off + i];
            h = OpensslEde3(k1, k1, k1, h, true);
        }
        // The last block is then decrypted under K2 and encrypted under K3, and the first 4 bytes
        // form the MAC.
        h = OpensslEde3(k2, k2, k2, h, false);
        h = OpensslEde3(k3, k3, k3, h, true);
        EXPECT_EQ(MyMac(BytesToHex(data), BytesToHex(key)), BytesToHex(h.data(), 4)) << "round " << round;
    }
}

TEST(HexText, DecimalConversionIsStrict) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    };
    // Surrounding spaces and a single sign are accepted. Hex, inner spaces, empty text and values
    // outside the int64 range are refused.
    const Case cases[] = {
        {"0", true, 0},   {"258", true, 258}, {" 42 ", true, 42}, {"-7", true, -7},  {"+7", true, 7},
        {"", false, 0},   {"12a", false, 0},  {"0x10", false, 0}, {"+-1", false, 0}, {"99999999999999999999", false, 0},
        {"1 2", false, 0}};
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_EQ(StrToInt64(c.text), c.value) << c.text;
        } else {
            EXPECT_THROW(StrToInt64(c.text), ConvertError) << c.text;
        }
    }
    try {
        StrToInt64("abc");
    } catch (const ConvertError& e) {
        // The message quotes the whole text that was refused.
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
}

}  // namespace
}  // namespace doorbench
