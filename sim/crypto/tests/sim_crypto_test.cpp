// The simulators' ciphers against published vectors (DES, two-key 3DES, ISO 9797-1 MACs, the
// PBOC e-purse session keys and MACs) and vectors derived with an independent implementation
// (the diversification and the challenge-based secure-messaging MAC, marked "derived").
#include "sim/crypto/des.h"
#include "sim/crypto/diversify.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sim::crypto {
namespace {

Bytes H(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> A(const std::string& hex) {
    const Bytes b = H(hex);
    std::array<std::uint8_t, N> out{};
    std::copy_n(b.begin(), N, out.begin());
    return out;
}
template <typename C>
Bytes B(const C& c) {
    return Bytes(c.begin(), c.end());
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes ZeroPad(Bytes d) {
    while (d.size() % 8 != 0) d.push_back(0);
    return d;
}

TEST(SimCrypto, BlockCiphersMatchPublishedVectors) {
    EXPECT_EQ(B(DesEncryptBlock(A<8>("133457799BBCDFF1"), A<8>("0123456789ABCDEF"))), H("85E813540F0AB405"));
    EXPECT_EQ(B(DesEncryptBlock(A<8>("0123456789ABCDEF"), A<8>("4E6F772069732074"))), H("3FA40E8A984D4815"));
    EXPECT_EQ(B(DesDecryptBlock(A<8>("0123456789ABCDEF"), A<8>("3FA40E8A984D4815"))), H("4E6F772069732074"));
    const Key16 k = A<16>("0123456789ABCDEFFEDCBA9876543210");
    EXPECT_EQ(TripleDesEncrypt(k, H("0123456789ABCDEF0123456789ABCDEF")), H("1A4D672DCA6CB3351A4D672DCA6CB335"));
    EXPECT_EQ(TripleDesDecrypt(k, H("1A4D672DCA6CB335")), H("0123456789ABCDEF"));
    EXPECT_EQ(B(TripleDesEncryptBlock(A<16>("01010101010101010101010101010101"), A<8>("8000000000000000"))),
              H("95F8A5E5DD31D900"));
    EXPECT_THROW(TripleDesEncrypt(k, H("01020304")), std::invalid_argument);
}

// Key schedules are kept for the keys used last: a key used again after many others (its
// schedules replaced in between) gives what it gave the first time, and so does the published
// key among them.
TEST(SimCrypto, ResultsDoNotDependOnWhichKeysWereUsedBefore) {
    const Block plain = A<8>("0123456789ABCDEF");
    std::vector<Key16> keys;
    std::vector<Bytes> first;
    for (int i = 0; i < 20; ++i) {
        Key16 key{};
        for (std::size_t j = 0; j < key.size(); ++j) key[j] = static_cast<std::uint8_t>(i * 37 + j * 11);
        keys.push_back(key);
        first.push_back(B(TripleDesEncryptBlock(key, plain)));
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 19; i >= 0; i -= 1 + round) {
            SCOPED_TRACE(i);
            EXPECT_EQ(B(TripleDesEncryptBlock(keys[i], plain)), first[i]);
            EXPECT_EQ(TripleDesDecrypt(keys[i], first[i]), B(plain));
        }
        EXPECT_EQ(B(DesEncryptBlock(A<8>("133457799BBCDFF1"), plain)), H("85E813540F0AB405"));
    }
}

TEST(SimCrypto, MacsMatchIso9797Vectors) {
    const Key16 k = A<16>("0123456789ABCDEFFEDCBA9876543210");
    const Key8 k1 = A<8>("0123456789ABCDEF");
    const Bytes all = Text("Now is the time for all ");
    const Bytes it = Text("Now is the time for it");
    EXPECT_EQ(B(DesCbcMac(k1, ZeroPad(all))), H("70A30640CC76DD8B"));
    EXPECT_EQ(B(RetailMac(k, ZeroPad(all))), H("A1C72E74EA3FA9B6"));
    EXPECT_EQ(B(RetailMac(k, ZeroPad(it))), H("2E2B1428CC78254F"));
    // Padding method 2 (derived): aligned data get a whole extra block.
    EXPECT_EQ(B(RetailMac(k, PadIso(all))), H("E9086230CA3BE796"));
    EXPECT_EQ(B(RetailMac(k, PadIso(it))), H("5A692CE64F404145"));
    EXPECT_EQ(PadIso(H("0102030405060708")), H("01020304050607088000000000000000"));
    EXPECT_EQ(PadIso(H("010203")), H("0102038000000000"));
    EXPECT_THROW(RetailMac(k, it), std::invalid_argument);
}

TEST(SimCrypto, SecureMessagingMacUsesChallengeAsInitialValue) {
    const Key16 k = A<16>("0123456789ABCDEFFEDCBA9876543210");
    // Derived: 04 D6 95 00 07 AA BB CC under challenge 11 22 33 44.
    EXPECT_EQ(B(SecureMessagingMac(k, H("11223344"), H("04D6950007AABBCC"))), H("626D1641"));
    // A 4-byte challenge and the same 4 bytes followed by zeros are the same initial value.
    EXPECT_EQ(SecureMessagingMac(k, H("11223344"), H("04D6950007AABBCC")),
              SecureMessagingMac(k, H("1122334400000000"), H("04D6950007AABBCC")));
    EXPECT_NE(SecureMessagingMac(k, H("11223345"), H("04D6950007AABBCC")),
              SecureMessagingMac(k, H("11223344"), H("04D6950007AABBCC")));
    EXPECT_THROW(SecureMessagingMac(k, H("112233445566778899"), H("00")), std::invalid_argument);
}

TEST(SimCrypto, PurseSessionKeysAndMacsMatchPbocExamples) {
    const Key16 key = A<16>("11223344556677888877665544332211");
    const Key8 load = SessionKey(key, A<8>("1122334400008000"));
    EXPECT_EQ(B(load), H("9B1D924E05595603"));
    EXPECT_EQ(B(PurseMac(load, H("000000000000100001001122334455"))), H("2988AE5A"));
    EXPECT_EQ(B(PurseMac(load, H("0000100001001122334455"
                                 "20111221"
                                 "214822"))),
              H("3A845BF0"));
    const Key8 purchase = SessionKey(key, A<8>("1122334400000001"));
    EXPECT_EQ(B(purchase), H("003238ABC57659DD"));
    EXPECT_EQ(B(PurseMac(purchase, H("0000100006001122334455"
                                     "20120229135100"))),
              H("F15CAB75"));
    EXPECT_EQ(B(PurseMac(purchase, H("00001000"))), H("56988A13"));
}

TEST(SimCrypto, TacIsPurseMacUnderFoldedKey) {
    const Key16 tacKey = A<16>("11223344556677888877665544332211");
    const Bytes data = H("0000100006001122334455000000012012022913510000");
    // Left XOR right of 1122334455667788 8877665544332211 is 99 55 55 11 11 55 55 99.
    EXPECT_EQ(Tac(tacKey, data), PurseMac(A<8>("9955551111555599"), data));
}

TEST(SimCrypto, DiversificationIsOneFunctionChainedPerBlock) {
    const Key16 k = A<16>("0123456789ABCDEFFEDCBA9876543210");
    // Derived: 3DES_K(d) || 3DES_K(~d); the left half is the published 3DES vector.
    const Key16 once = Diversify(k, A<8>("0123456789ABCDEF"));
    EXPECT_EQ(B(once), H("1A4D672DCA6CB3351FD1B02B237AF9AE"));
    EXPECT_EQ(B(DiversifyChain(k, H("0123456789ABCDEF1122334455667788"))), H("50A12B11C35E97C80197E768A1D96EC5"));
    EXPECT_EQ(DiversifyChain(k, H("0123456789ABCDEF1122334455667788")), Diversify(once, A<8>("1122334455667788")));
    EXPECT_EQ(DiversifyChain(k, {}), k);
    EXPECT_THROW(DiversifyChain(k, H("0102030405")), std::invalid_argument);
}

}  // namespace
}  // namespace sim::crypto
