// Test-side builders of card commands, computed with the OpenSSL ciphers of sim/crypto: the
// secured commands that a terminal sends to the simulated cards.
#pragma once

#include "sim/card/card.h"
#include "sim/card/test_bytes.h"
#include "sim/crypto/des.h"

#include <gtest/gtest.h>

#include <string>

namespace sim::cpucard::test {

using crypto::Key16;
using test_bytes::B;
using test_bytes::Cat;
using test_bytes::H;

inline Key16 K(const std::string& hex) {
    const Bytes b = H(hex);
    Key16 k{};
    std::copy_n(b.begin(), 16, k.begin());
    return k;
}

inline std::uint16_t Sw(const Bytes& reply) {
    return reply.size() < 2 ? 0 : static_cast<std::uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
}

inline Bytes Data(const Bytes& reply) { return Bytes(reply.begin(), reply.end() - 2); }

inline Bytes Challenge(Card& card, std::uint8_t n = 4) {
    const Bytes r = card.Transmit({0x00, 0x84, 0x00, 0x00, n});
    EXPECT_EQ(Sw(r), 0x9000);
    return Data(r);
}

// EXTERNAL AUTHENTICATE with key id kid under key, after a fresh challenge.
inline Bytes ExternalAuthenticate(Card& card, std::uint8_t kid, const Key16& key) {
    const Bytes chal = Challenge(card);
    crypto::Block block{};
    std::copy(chal.begin(), chal.end(), block.begin());
    return card.Transmit(Cat({{0x00, 0x82, 0x00, kid, 0x08}, B(crypto::TripleDesEncryptBlock(key, block))}));
}

// Secured key write: head is the 4 header bytes, record the plain 24- or 32-byte key record.
inline Bytes WriteKey(Card& card, const Bytes& head, const Bytes& record, const Key16& protect) {
    const Bytes chal = Challenge(card);
    const Bytes enciphered = crypto::TripleDesEncrypt(protect, record);
    Bytes cmd = Cat({head, {static_cast<std::uint8_t>(record.size() + 4)}, enciphered});
    const auto mac = crypto::SecureMessagingMac(protect, chal, cmd);
    return card.Transmit(Cat({cmd, B(mac)}));
}

// Key record: length byte, attributes, key, 80 00 .. up to size.
inline Bytes KeyRecord(const Bytes& attributes, const Key16& key, std::size_t size = 24) {
    Bytes r = Cat({{static_cast<std::uint8_t>(attributes.size() + 16)}, attributes, B(key)});
    if (r.size() < size) r.push_back(0x80);
    r.resize(size, 0x00);
    return r;
}

// Secured UPDATE BINARY 04 D6 p1 p2 with the data, MAC under key with a fresh challenge.
inline Bytes UpdateBinaryMac(Card& card, std::uint8_t p1, std::uint8_t p2, const Bytes& data, const Key16& key,
                             std::uint8_t challengeLength = 4) {
    const Bytes chal = Challenge(card, challengeLength);
    const Bytes cmd = Cat({{0x04, 0xD6, p1, p2, static_cast<std::uint8_t>(data.size() + 4)}, data});
    return card.Transmit(Cat({cmd, B(crypto::SecureMessagingMac(key, chal, cmd))}));
}

inline Bytes SelectName(Card& card, const Bytes& name) {
    return card.Transmit(Cat({{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(name.size())}, name}));
}

inline Bytes SelectFid(Card& card, std::uint16_t fid) {
    return card.Transmit(
        {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)});
}

}  // namespace sim::cpucard::test
