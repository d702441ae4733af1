// What the HSM computes, checked by the simulated cards: the keys it derives are the keys a chain
// of key cards derives, and its cryptograms, key records and MACs are accepted by a card that
// holds the matching keys (and refused by one that does not).
#include <cstring>

#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/hsm/tests/hsm_test_support.h"
#include "card_engine/util/convert.h"
#include "sim/cpucard/key_card.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/tests/card_commands.h"

namespace hsmtest {
namespace {

using namespace sim::cpucard::test;
using sim::cpucard::KeyCard;
using sim::cpucard::Psam;

// The factory transport key, which the simulated HSM also holds as its undiversified slot 0.
const Key16 kTransport = K("C80E3A91F25B7D06E4A9C13B8F5D2E70");
const Key16 kMfKey = K("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
const Key16 kAppKey = K("1111111111111111AAAAAAAAAAAAAAAA");
const Bytes kDfName = H("4E4F52495843414944323031333033FF");

// The reply payload of one HSM request built in buffer, or an empty one when it failed.
Bytes Ask(std::uint8_t* buffer, int length, int minReply) {
    int replyLength = 0;
    if (HsmExchangeReply(length, buffer, 256, "step", minReply, &replyLength) != 0) return {};
    return Bytes(buffer, buffer + replyLength);
}

// A key card holding one key to diversify (type 0F) at the given index, as the card engine issues
// key cards, left open for DIVERSIFY.
void IssueKeyCard(KeyCard& card, std::uint8_t index, const Key16& key) {
    ASSERT_EQ(Sw(ExternalAuthenticate(card, 0, kTransport)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40000"), KeyRecord(H("000000"), kMfKey), kTransport)), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(Cat({H("80E0DF011838067EEFEFFFFFFF"), kDfName}))), 0x9000);
    ASSERT_EQ(Sw(SelectFid(card, 0xDF01)), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(H("80E00000073F047E95F0FFFF"))), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40000"), KeyRecord(H("000000"), kAppKey), kMfKey)), 0x9000);
    ASSERT_EQ(Sw(WriteKey(card, H("84D40000"), KeyRecord(Bytes{0x0F, index, 0x80}, key), kAppKey)), 0x9000);
    card.Reset();
    ASSERT_EQ(Sw(SelectName(card, kDfName)), 0x9000);
    ASSERT_EQ(Sw(ExternalAuthenticate(card, 0, kAppKey)), 0x9000);
}

// DIVERSIFY on a key card: key `index` by 8 bytes.
Key16 Diversify(KeyCard& card, std::uint8_t index, const std::uint8_t* data) {
    Bytes reply = card.Transmit(Cat({{0x80, 0xF6, 0x80, index, 0x08}, Bytes(data, data + 8)}));
    EXPECT_EQ(reply, H("6110"));
    reply = card.Transmit(H("00C0000010"));
    EXPECT_EQ(reply.size(), 18u);
    Key16 key{};
    std::copy_n(reply.begin(), std::min<size_t>(16, reply.size()), key.begin());
    return key;
}

TEST_F(HsmClientTest, UserCardKeyEqualsTheKeyOfTheKeyCardChain) {
    CreateClient();
    WaitConnected();
    const std::uint32_t enterprise = 0x0A0B0C0D;
    const std::int32_t serial = 20260101;
    std::uint8_t d[24];
    BuildDiversifier24(d, enterprise, serial);

    for (std::uint8_t slot : {8, 13}) {
        SCOPED_TRACE(static_cast<int>(slot));
        // Root card -> enterprise mother card -> user mother card, one DIVERSIFY at a time.
        KeyCard root(kTransport), mother(kTransport), userMother(kTransport);
        IssueKeyCard(root, slot, sim::hsm::DefaultKeyStore().root[slot]);
        IssueKeyCard(mother, slot, Diversify(root, slot, d));
        IssueKeyCard(userMother, slot, Diversify(mother, slot, d + 8));
        const Key16 onCards = Diversify(userMother, slot, d + 16);

        Key16 fromHsm{};
        ASSERT_EQ(HsmDeriveUserCardKey(fromHsm.data(), enterprise, serial, slot), 0);
        EXPECT_EQ(fromHsm, onCards);
    }
}

// The first steps of issuing a PSAM through the HSM: authenticate with the transport key, load
// the MF main control key and the maintenance key, write EF 0015 with a MAC, authenticate with
// the new main control key. Every cryptogram, key record and MAC comes from the HSM.
TEST_F(HsmClientTest, CryptogramsKeyWritesAndMacsFromTheHsmAreAcceptedByTheCard) {
    CreateClient();
    WaitConnected();
    Psam psam(kTransport);
    std::uint8_t d[16];
    FormatDiversifier(d, 0x01020304);
    std::uint8_t r[256];

    auto authenticate = [&](int keyIndex, int n) {
        Bytes challenge = Challenge(psam);
        Bytes reply = Ask(r, HsmBuildCryptogramRequest(r, keyIndex, n, d, challenge.data()), 19);
        if (reply.empty()) return Bytes{};
        return psam.Transmit(Cat({H("0082000008"), Bytes(reply.begin() + 11, reply.begin() + 19)}));
    };
    auto loadKey = [&](int protecting, int np, int loaded, int nk, const Bytes& recordHead) {
        const Bytes head = H("84D400001C");
        Bytes challenge = Challenge(psam);
        Bytes reply = Ask(r,
                          HsmBuildKeyLoadRequest(r, protecting, loaded, np, nk, challenge.data(), d, head.data(),
                                                 recordHead.data(), static_cast<int>(recordHead.size())),
                          15);
        if (reply.empty()) return Bytes{};
        const size_t m = reply[10];
        EXPECT_EQ(m + 4, head[4]);
        return psam.Transmit(Cat({head, Bytes(reply.begin() + 11, reply.begin() + 15 + m)}));
    };

    ASSERT_EQ(Sw(authenticate(0, 0)), 0x9000);
    ASSERT_EQ(Sw(loadKey(0, 0, 4, 2, H("000000"))), 0x9000);
    ASSERT_EQ(Sw(loadKey(4, 2, 5, 2, H("010000"))), 0x9000);

    const Bytes info = H("8888002000010000000101010000");
    Bytes apdu = Cat({H("04D6950012"), info});
    Bytes challenge = Challenge(psam);
    Bytes reply =
        Ask(r, HsmBuildUpdateMacRequest(r, 5, 2, d, challenge.data(), apdu.data(), static_cast<int>(apdu.size())), 13);
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(Sw(psam.Transmit(Cat({apdu, Bytes(reply.begin() + 9, reply.begin() + 13)}))), 0x9000);
    EXPECT_EQ(psam.Transmit(H("00B095000E")), Cat({info, H("9000")}));

    ASSERT_EQ(Sw(SelectFid(psam, 0x3F00)), 0x9000);
    EXPECT_EQ(Sw(authenticate(4, 2)), 0x9000);
    // The card checks: another key's cryptogram, or the key under other blocks, is refused.
    EXPECT_NE(Sw(authenticate(5, 2)), 0x9000);
    EXPECT_NE(Sw(authenticate(4, 1)), 0x9000);
}

}  // namespace
}  // namespace hsmtest
