// DES, triple DES and the two MACs: published known answers, the properties the card engine
// relies on, and a randomised comparison with OpenSSL's libcrypto as an independent oracle.
#define OPENSSL_SUPPRESS_DEPRECATED  // the single-DES routines are OpenSSL's legacy API
#include "card_engine/crypto/des.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time. The i + 1 < size bound drops an odd trailing digit, so "ABC"
// gives the single byte 0xAB.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ISO/IEC 9797-1 padding method 2: 80 then zero bytes up to a whole block, always at least one byte.
Bytes PadMethod2(Bytes data) {
    // Padding method 2 always adds the 0x80 before filling with zeros. So 22 bytes become 24 (80
    // 00), and a full 24 bytes grow to 32.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    return data;
}

// key8 must hold at least 8 bytes, since DesSetKey reads 8. The schedule is returned by value, so
// each call site gets its own copy.
DesKeySchedule Schedule(const Bytes& key8) {
    DesKeySchedule ks;
    DesSetKey(key8.data(), ks);
    return ks;
}

// TripleDesSchedule is an array type, which a function cannot return, so this wrapper builds it in
// place. key16 must hold 16 bytes.
struct TripleKey {
    TripleDesSchedule ks;
    explicit TripleKey(const Bytes& key16) { TripleDesSetKey(key16.data(), ks); }
};

// ---- Known answers ----

struct CipherCase {
    const char* source;
    const char* key;  // 16 digits: DES; 32 digits: two-key triple DES
    const char* plain;
    const char* cipher;
};

// clang-format off
const CipherCase kCipherCases[] = {
    {"classic worked DES example", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"FIPS 81 ECB example", "0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"SP 800-20 TDES, K1 = K2", "01010101010101010101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"two-key 3DES, distinct halves", "0123456789ABCDEFFEDCBA9876543210", "0123456789ABCDEF", "1A4D672DCA6CB335"},
    {"two-key 3DES, e-purse session key", "11223344556677888877665544332211", "1122334400008000", "9B1D924E05595603"},
};
// clang-format on

TEST(Des, KnownAnswersBothWays) {
    // The key's length picks the cipher: 16 hex digits give 8 bytes (single DES), and 32 digits
    // give 16 bytes (two-key triple DES).
    for (const auto& c : kCipherCases) {
        SCOPED_TRACE(c.source);
        const Bytes key = Hex(c.key), plain = Hex(c.plain), cipher = Hex(c.cipher);
        Bytes buf = plain;
        if (key.size() == 8) {
            const DesKeySchedule ks = Schedule(key);
            // Here n = 8 with out == in, so exactly one block is enciphered in place.
            DesEncryptEcb(8, buf.data(), buf.data(), ks);
            EXPECT_EQ(buf, cipher);
            DesDecryptEcb(8, buf.data(), buf.data(), ks);
            EXPECT_EQ(buf, plain);

            // Only the first case has this plaintext under a single-DES key, so the block API is
            // checked once. Its halves must match the ECB bytes split 4 and 4.
            uint32_t l = 0x01234567, r = 0x89ABCDEF;  // the block API: halves, first byte most significant
            if (plain == Hex("0123456789ABCDEF")) {
                DesEncryptBlock(ks, l, r);
                EXPECT_EQ(l, 0x85E81354u);
                EXPECT_EQ(r, 0x0F0AB405u);
                DesDecryptBlock(ks, l, r);
                EXPECT_EQ(l, 0x01234567u);
                EXPECT_EQ(r, 0x89ABCDEFu);
            }
        } else {
            const TripleKey k(key);
            TripleDesEncryptEcb(8, buf.data(), buf.data(), k.ks);
            EXPECT_EQ(buf, cipher);
            TripleDesDecryptEcb(8, buf.data(), buf.data(), k.ks);
            EXPECT_EQ(buf, plain);
        }
    }
}

struct MacCase {
    const char* source;
    const char* key;  // 32 digits; algorithm 1 uses the left half
    std::string data;
    bool pad2;         // apply padding method 2; otherwise the routine's zero completion (method 1)
    const char* alg1;  // first 4 bytes, or empty when not given
    const char* alg3;
};

// clang-format off
const MacCase kMacCases[] = {
    {"ISO 9797-1 B.4, 24 bytes", "0123456789ABCDEFFEDCBA9876543210", "Now is the time for all ", false, "70A30640",
     "A1C72E74"},
    {"ISO 9797-1 B.4, 22 bytes", "0123456789ABCDEFFEDCBA9876543210", "Now is the time for it", false, "E45B3AD2",
     "2E2B1428"},
    {"derived, 24 bytes, padding 2", "0123456789ABCDEFFEDCBA9876543210", "Now is the time for all ", true, "10E1F0F1",
     "E9086230"},
    {"derived, 22 bytes, padding 2", "0123456789ABCDEFFEDCBA9876543210", "Now is the time for it", true, "A924C721",
     "5A692CE6"},
    {"ANSI X9.9 CBC-MAC", "0123456789ABCDEF0000000000000000", "7654321 Now is the time for ", false, "F1D30F68", ""},
    {"retail MAC, 16 bytes", "7CA110454A1A6E570131D9619DC1376E", "Hello World !!!!", false, "", "F09B8562"},
    {"retail MAC, padding 1", "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB", "hello world", false, "", "78DA3D3D"},
    {"retail MAC, padding 2", "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB", "hello world", true, "", "2BC2D9ED"},
};
// clang-format on

TEST(DesMac, KnownAnswersOfBothAlgorithms) {
    // Every algorithm 3 known answer here uses an initial value of zero.
    const uint8_t zeroIv[8] = {};
    for (const auto& c : kMacCases) {
        SCOPED_TRACE(c.source);
        const Bytes key = Hex(c.key);
        // Exactly the message bytes on the heap, so that a read past them is caught.
        const Bytes data = c.pad2 ? PadMethod2(Text(c.data)) : Text(c.data);
        // For the 22-byte cases without padding, the third block holds only 6 bytes. The routines
        // must treat bytes 22 and 23 as zero without reading them.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size()]);
        std::memcpy(exact.get(), data.data(), data.size());

        uint8_t mac[4];
        // An empty expectation means no published value. Testing the first character skips that
        // algorithm for the case.
        if (*c.alg1) {
            // Algorithm 1 takes K1, the first 8 of the 16 key bytes.
            DesMac(data.size(), mac, Schedule(Bytes(key.begin(), key.begin() + 8)), exact.get());
            EXPECT_EQ(Bytes(mac, mac + 4), Hex(c.alg1));
        }
        if (*c.alg3) {
            const TripleKey k(key);
            TripleDesMac(data.size(), k.ks, zeroIv, exact.get(), mac);
            EXPECT_EQ(Bytes(mac, mac + 4), Hex(c.alg3));
        }
    }
}

// ---- Properties the callers rely on ----

TEST(Des, EcbByteCountRules) {
    const DesKeySchedule ks = Schedule(Hex("133457799BBCDFF1"));

    Bytes untouched(16, 0xA5);
    // With n = 0 there are ceil(0 / 8) = 0 blocks, so not one of the 16 bytes may be written.
    DesEncryptEcb(0, untouched.data(), untouched.data(), ks);
    EXPECT_EQ(untouched, Bytes(16, 0xA5)) << "n = 0 changes nothing";

    // n = 9: two whole blocks come out; the input is read for 9 bytes only (exactly 9 on the
    // heap) and the rest of the second block counts as zero.
    const std::unique_ptr<uint8_t[]> in(new uint8_t[9]);
    for (int i = 0; i < 9; ++i) in[i] = uint8_t(0x11 * i);
    Bytes out(16, 0);
    DesEncryptEcb(9, out.data(), in.get(), ks);

    // Trace: the 9 input bytes are completed with seven zeros to two blocks (00..77 and 88
    // 00..00). Enciphering that 16-byte buffer must equal the 9-byte call's output.
    Bytes expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0, 0, 0, 0};
    DesEncryptEcb(16, expected.data(), expected.data(), ks);
    EXPECT_EQ(out, expected);
}

TEST(Des, ParityBitsAreIgnored) {
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    Bytes flipped = key;
    // XOR with 0x01 flips the least significant bit of each byte. These are bit positions 8, 16,
    // ..., 64, which no entry of PC-1 selects, so the schedules must come out equal.
    for (auto& b : flipped) b ^= 0x01;
    const Bytes plain = Hex("00112233445566778899AABBCCDDEEFF");

    Bytes a(16), b(16);
    DesEncryptEcb(16, a.data(), plain.data(), Schedule(Bytes(key.begin(), key.begin() + 8)));
    DesEncryptEcb(16, b.data(), plain.data(), Schedule(Bytes(flipped.begin(), flipped.begin() + 8)));
    EXPECT_EQ(a, b);

    // The same flip in both triple-DES halves must leave the triple-DES ciphertext unchanged as
    // well.
    TripleKey k1(key), k2(flipped);
    TripleDesEncryptEcb(16, a.data(), plain.data(), k1.ks);
    TripleDesEncryptEcb(16, b.data(), plain.data(), k2.ks);
    EXPECT_EQ(a, b);
}

// With K1 = K2, the final decipher under K2 and encipher under K1 cancel. With a zero initial
// value on both sides, algorithm 3 then reduces to algorithm 1.
TEST(DesMac, RetailMacWithEqualHalvesIsTheCbcMac) {
    const Bytes key = Hex("3B1A59C04D2E6F78");
    Bytes key16 = key;
    key16.insert(key16.end(), key.begin(), key.end());
    const Bytes data = PadMethod2(Text("an APDU header and some data"));
    const uint8_t zeroIv[8] = {};

    uint8_t retail[4], cbc[4];
    const TripleKey k(key16);
    TripleDesMac(data.size(), k.ks, zeroIv, data.data(), retail);
    DesMac(data.size(), cbc, Schedule(key), data.data());
    EXPECT_EQ(Bytes(retail, retail + 4), Bytes(cbc, cbc + 4));
}

TEST(Des, PermuteGathersBitsAndZeroes) {
    // Trace: index 0 is the top bit of 0x80000001 (1); 31 is its low bit (1); -1 gives 0. Index 63
    // is the low bit of 0x00000003 (1), 62 the next bit (1), and 1 is 0. That reads 110110.
    const uint32_t source[2] = {0x80000001, 0x00000003};
    const int8_t table[6] = {0, 31, -1, 63, 62, 1};
    EXPECT_EQ(DesPermute(6, table, source), 0b110110u);
}

// ---- Randomised comparison with OpenSSL ----

void OpenSslKey(const uint8_t* key8, DES_key_schedule& ks) {
    // The unchecked setup accepts any random key, whatever its parity, like the routines under
    // test.
    DES_cblock k;
    std::memcpy(k, key8, 8);
    DES_set_key_unchecked(&k, &ks);
}

// OpenSSL's CBC over zero-completed blocks; returns the last chain value.
Bytes OpenSslCbcLast(const Bytes& data, DES_key_schedule& ks, const uint8_t iv[8]) {
    // Zero completion to whole blocks mirrors the routines' own rule, for example 9 bytes to 16.
    // That makes OpenSSL's CBC comparable with the MACs.
    Bytes padded = data;
    padded.resize((data.size() + 7) / 8 * 8, 0);
    Bytes out(padded.size());
    DES_cblock ivec;
    std::memcpy(ivec, iv, 8);
    DES_ncbc_encrypt(padded.data(), out.data(), long(padded.size()), &ks, &ivec, DES_ENCRYPT);
    // In CBC the last ciphertext block is the final chain value, from which both MACs are taken.
    return Bytes(out.end() - 8, out.end());
}

TEST(Des, AgreesWithOpenSslOnRandomKeysBlocksAndLengths) {
    // The fixed seed makes every run the same, so a failing round can be replayed. The trace names
    // the round and n.
    std::mt19937 rng(20130506);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    };

    for (int round = 0; round < 400; ++round) {
        // n runs from 1 to 72, covering 1 to 9 blocks and partial last blocks. It never hits 0,
        // which the MACs exclude.
        const size_t n = 1 + rng() % 72;
        SCOPED_TRACE("round " + std::to_string(round) + ", n = " + std::to_string(n));
        const Bytes key = randomBytes(16), iv = randomBytes(8), data = randomBytes(n);
        const size_t whole = (n + 7) / 8 * 8;
        Bytes zeroCompleted = data;
        zeroCompleted.resize(whole, 0);

        DES_key_schedule o1, o2;
        OpenSslKey(key.data(), o1);
        OpenSslKey(key.data() + 8, o2);
        const DesKeySchedule k1 = Schedule(Bytes(key.begin(), key.begin() + 8));
        const TripleKey k3(key);

        // ECB, single and triple, both ways, against OpenSSL block by block.
        Bytes expectDes(whole), expectDesInv(whole), expect3(whole), expect3Inv(whole);
        // OpenSSL is fed the zero-completed blocks, while the routines below get only the n data
        // bytes. A match therefore also checks the zero completion.
        for (size_t i = 0; i < whole; i += 8) {
            DES_cblock in, out;
            std::memcpy(in, zeroCompleted.data() + i, 8);
            DES_ecb_encrypt(&in, &out, &o1, DES_ENCRYPT);
            std::memcpy(expectDes.data() + i, out, 8);
            DES_ecb_encrypt(&in, &out, &o1, DES_DECRYPT);
            std::memcpy(expectDesInv.data() + i, out, 8);
            // With o1, o2, o1 this is E K1, D K2, E K1 per block, the order TripleDesSetKey sets
            // up.
            DES_ecb3_encrypt(&in, &out, &o1, &o2, &o1, DES_ENCRYPT);
            std::memcpy(expect3.data() + i, out, 8);
            DES_ecb3_encrypt(&in, &out, &o1, &o2, &o1, DES_DECRYPT);
            std::memcpy(expect3Inv.data() + i, out, 8);
        }
        Bytes got(whole);
        DesEncryptEcb(n, got.data(), data.data(), k1);
        ASSERT_EQ(got, expectDes);
        // The decipher direction is run on the same random input, not on the ciphertext. It is
        // compared with OpenSSL's decipher of that input.
        DesDecryptEcb(n, got.data(), data.data(), k1);
        ASSERT_EQ(got, expectDesInv);
        TripleDesEncryptEcb(n, got.data(), data.data(), k3.ks);
        ASSERT_EQ(got, expect3);
        TripleDesDecryptEcb(n, got.data(), data.data(), k3.ks);
        ASSERT_EQ(got, expect3Inv);

        // In place, and back again.
        Bytes inPlace = zeroCompleted;
        // Here whole is a multiple of 8, so no block is partial. The round trip must give back the
        // zero-completed data exactly.
        TripleDesEncryptEcb(whole, inPlace.data(), inPlace.data(), k3.ks);
        ASSERT_EQ(inPlace, expect3);
        TripleDesDecryptEcb(whole, inPlace.data(), inPlace.data(), k3.ks);
        ASSERT_EQ(inPlace, zeroCompleted);

        // Algorithm 1 with a zero initial value, algorithm 3 with a random one.
        uint8_t mac[4];
        const uint8_t zeroIv[8] = {};
        // Algorithm 1 has a zero initial value. Its MAC is the first 4 bytes of OpenSSL's last CBC
        // block under K1.
        DesMac(n, mac, k1, data.data());
        const Bytes cbc = OpenSslCbcLast(data, o1, zeroIv);
        ASSERT_EQ(Bytes(mac, mac + 4), Bytes(cbc.begin(), cbc.begin() + 4));

        // Algorithm 3 rebuilt from OpenSSL parts: CBC under K1 with the random initial value, then
        // the last chain deciphered under K2 and enciphered under K1.
        DES_cblock chain, tmp;
        const Bytes last = OpenSslCbcLast(data, o1, iv.data());
        std::memcpy(chain, last.data(), 8);
        DES_ecb_encrypt(&chain, &tmp, &o2, DES_DECRYPT);
        DES_ecb_encrypt(&tmp, &chain, &o1, DES_ENCRYPT);
        TripleDesMac(n, k3.ks, iv.data(), data.data(), mac);
        ASSERT_EQ(Bytes(mac, mac + 4), Bytes(chain, chain + 4));
    }
}

}  // namespace
