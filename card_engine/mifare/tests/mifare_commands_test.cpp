// The Mifare commands of CPCSC on a simulated Mifare Classic 1K behind each reader family:
// in-process, and (built with NORIX_THROUGH_PCSCD) the same cases through a real pcscd with the
// project's reader driver.
#include "card_engine/reader/cpcsc.h"
#include "card_engine/reader/pcsc_m1.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/mifare/mifare_card.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::Bytes;
using sim::ReaderFamily;
using sim::ReaderRig;
using sim::mifare::Block;
using sim::mifare::MifareClassic1K;

#if NORIX_THROUGH_PCSCD
constexpr ReaderRig::Mode kMode = ReaderRig::Mode::Pcscd;
#else
constexpr ReaderRig::Mode kMode = ReaderRig::Mode::InProcess;
#endif

using Key6 = std::array<std::uint8_t, 6>;
const Key6 kTransport = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Key6 kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Key6 kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
constexpr std::uint8_t kCodeA = 0;
constexpr std::uint8_t kCodeB = 7;
const std::array<std::uint8_t, 4> kUid = {0x11, 0x22, 0x33, 0x44};

Block Filled(std::uint8_t v) {
    Block b;
    b.fill(v);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
Bytes Of(const Key6& k) { return Bytes(k.begin(), k.end()); }
Bytes Of(const Block& b) { return Bytes(b.begin(), b.end()); }

struct Family {
    ReaderFamily family;
    std::int32_t model;
    const char* name;
};
// clang-format off
const Family kFamilies[] = {
    {ReaderFamily::W5181, kModelW5181, "W5181"},
    {ReaderFamily::EastRiver, kModelEastRiver, "EastRiver"},
    {ReaderFamily::D5, kModelD5, "D5"},
};
// clang-format on

// The authentication method the M1 operations choose by the reader family.
int Authenticate(PCSC_M1& reader, std::uint8_t keyType, std::uint8_t block, const Key6& key) {
    switch (reader.ReaderModel) {
    case kModelW5181: return reader.MifareAuthW5181(keyType, block, key);
    case kModelEastRiver: return reader.MifareAuthEastRiver(keyType, block, key);
    default: return reader.MifareAuthD5(keyType, block, key);
    }
}

class MifareCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (kMode == ReaderRig::Mode::Pcscd) {
            const std::string why = ReaderRig::WhyNoPcscd();
            if (!why.empty()) GTEST_SKIP() << why;
        }
    }

    // A fresh reader set of the family with a blank Mifare card in its contactless reader, and a
    // PCSC_M1 connected to it.
    void StartFamily(const Family& f) {
        reader.reset();
        rig.reset();
        rig = std::make_unique<ReaderRig>(kMode);
        rig->Readers().AddFamily(f.family);
        contactless = sim::NamesOf(f.family).contactless;
        card = std::make_shared<MifareClassic1K>(kUid);
        rig->Readers().Insert(contactless, card);
        rig->Start();
        reader = std::make_unique<PCSC_M1>();
        ASSERT_EQ(reader->Connect(kSlotContactless), 0x44332211u);
        ASSERT_EQ(reader->ReaderModel, f.model);
        rig->Readers().ClearLog(rig->Readers().Find(contactless));
    }

    // The commands the contactless reader was sent since the last call.
    std::vector<Bytes> Sent() {
        std::vector<Bytes> commands;
        const std::size_t index = rig->Readers().Find(contactless);
        for (const sim::ReaderEvent& event : rig->Readers().Log(index))
            if (event.kind == sim::ReaderEvent::Command) commands.push_back(event.bytes);
        rig->Readers().ClearLog(index);
        return commands;
    }

    std::shared_ptr<platform::ScriptedMessageDriver> boxes = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scopedBoxes{boxes};
    std::unique_ptr<ReaderRig> rig;
    std::unique_ptr<PCSC_M1> reader;
    std::shared_ptr<MifareClassic1K> card;
    std::string contactless;
};

// Family x operation: the exact frames, the result, and what the card holds afterwards.
TEST_F(MifareCommandsTest, EachFamilySendsItsOwnFrames) {
    const Block data = Filled(0x5A);
    Block read{};
    struct Step {
        const char* what;
        std::function<int(PCSC_M1&)> run;
        std::vector<Bytes> frames[3];  // W5181, EastRiver, D5
    };
    const Bytes loadTransport = Cat({{0xFF, 0x82, 0x00, 0x00, 0x06}, Of(kTransport)});
    // clang-format off
    const Step steps[] = {
        {"reset",
         [](PCSC_M1& r) { return r.MifareReset(); },
         {{{0x80, 0x11, 0x09, 0x00, 0x00}}, {{0x80, 0x11, 0x09, 0x00, 0x00}}, {{0xFF, 0x71, 0x10, 0x00, 0x00}}}},
        {"authenticate key A, block 4",
         [](PCSC_M1& r) { return Authenticate(r, kCodeA, 4, kTransport); },
         {{Cat({{0x80, 0x11, 0x02, 0x00, 0x08, 0x00, 0x04}, Of(kTransport)})},
          {loadTransport, {0xFF, 0x88, 0x00, 0x04, 0x60, 0x00}},
          {loadTransport, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00}}}},
        {"write block 5",
         [&](PCSC_M1& r) { return r.MifareWrite(5, data); },
         {{Cat({{0x80, 0x11, 0x04, 0x00, 0x11, 0x05}, Of(data)})},
          {Cat({{0xFF, 0xD6, 0x00, 0x05, 0x10}, Of(data)})},
          {Cat({{0xFF, 0xD6, 0x00, 0x05, 0x10}, Of(data)})}}},
        {"read block 5",
         [&](PCSC_M1& r) { return r.MifareRead(5, read); },
         {{{0x80, 0x11, 0x03, 0x00, 0x01, 0x05}}, {{0xFF, 0xB0, 0x00, 0x05, 0x10}}, {{0xFF, 0xB0, 0x00, 0x05, 0x10}}}},
        {"authenticate key B (code 7), block 6",
         [](PCSC_M1& r) { return Authenticate(r, kCodeB, 6, kTransport); },
         {{Cat({{0x80, 0x11, 0x02, 0x00, 0x08, 0x07, 0x06}, Of(kTransport)})},
          {loadTransport, {0xFF, 0x88, 0x00, 0x06, 0x61, 0x00}},
          {loadTransport, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x06, 0x61, 0x00}}}},
        {"authenticate with code 1 (any code but 0 is key B), block 8",
         [](PCSC_M1& r) { return Authenticate(r, 1, 8, kTransport); },
         {{Cat({{0x80, 0x11, 0x02, 0x00, 0x08, 0x01, 0x08}, Of(kTransport)})},
          {loadTransport, {0xFF, 0x88, 0x00, 0x08, 0x61, 0x00}},
          {loadTransport, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x08, 0x61, 0x00}}}},
    };
    // clang-format on
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        StartFamily(f);
        read.fill(0);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            EXPECT_EQ(step.run(*reader), 0);
            EXPECT_EQ(Sent(), step.frames[f.model]);
            EXPECT_EQ(reader->Sw1, 0x90);
            EXPECT_EQ(reader->Sw2, 0x00);
        }
        EXPECT_EQ(card->BlockAt(5), data);
        EXPECT_EQ(read, data);
    }
    EXPECT_TRUE(boxes->Texts().empty());
}

TEST_F(MifareCommandsTest, AWrongKeyIsRefusedUntilTheCardIsReset) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        StartFamily(f);
        EXPECT_EQ(Authenticate(*reader, kCodeA, 8, kKeyA), -4);
        EXPECT_EQ(reader->Sw1, 0x63);
        EXPECT_EQ(reader->Sw2, 0x00);
        Block out = Filled(0xEE);
        EXPECT_EQ(reader->MifareRead(8, out), -4);
        EXPECT_EQ(out, Filled(0xEE));
        EXPECT_EQ(reader->MifareWrite(9, Filled(1)), -4);
        EXPECT_EQ(card->BlockAt(9), Block{});
        // The card stays silent after a failed authentication until the reader activates it.
        EXPECT_EQ(Authenticate(*reader, kCodeA, 8, kTransport), -4);
        EXPECT_EQ(reader->MifareReset(), 0);
        EXPECT_EQ(Authenticate(*reader, kCodeA, 8, kTransport), 0);
        EXPECT_EQ(reader->MifareRead(8, out), 0);
        EXPECT_EQ(out, Block{});
    }
}

// The identification-sector trailer the platform writes: key A reads, only key B writes.
TEST_F(MifareCommandsTest, AWriteTheAccessBitsForbidLeavesTheBlockUnchanged) {
    const Block trailer = sim::mifare::MakeTrailer(kKeyA, {0x78, 0x77, 0x88, 0x00}, kKeyB);
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        StartFamily(f);
        card->Program(7, trailer);
        card->Program(5, Filled(0x55));

        ASSERT_EQ(Authenticate(*reader, kCodeA, 5, kKeyA), 0);
        Block out{};
        EXPECT_EQ(reader->MifareRead(5, out), 0);
        EXPECT_EQ(out, Filled(0x55));
        EXPECT_EQ(reader->MifareWrite(5, Filled(0x66)), -4);
        EXPECT_EQ(reader->Sw1, 0x69);
        EXPECT_EQ(reader->Sw2, 0x82);
        EXPECT_EQ(reader->MifareWrite(7, sim::mifare::TransportTrailer()), -4);
        EXPECT_EQ(card->BlockAt(5), Filled(0x55));
        EXPECT_EQ(card->BlockAt(7), trailer);

        ASSERT_EQ(Authenticate(*reader, kCodeB, 5, kKeyB), 0);
        EXPECT_EQ(reader->MifareWrite(5, Filled(0x66)), 0);
        EXPECT_EQ(card->BlockAt(5), Filled(0x66));
    }
}

// The trailers an issue writes, used as the issue, the wallet and the wash use them: trailers
// written under the transport key A, identification and protected sectors written with key B,
// wallet blocks with key A, and the wash back to the transport state with key B.
TEST_F(MifareCommandsTest, ThePlatformsTrailersCarryAnIssueAndAWash) {
    const Key6 idA = {0x41, 1, 1, 1, 1, 1}, idB = {0x42, 1, 1, 1, 1, 1};
    const Key6 walletA = {0x41, 2, 2, 2, 2, 2}, walletB = {0x42, 2, 2, 2, 2, 2};
    const Key6 protectedA = {0x41, 3, 3, 3, 3, 3}, protectedB = {0x42, 3, 3, 3, 3, 3};
    const Block transport = sim::mifare::MakeTrailer(kTransport, {0xFF, 0x07, 0x80, 0x00}, kTransport);
    struct Sector {
        std::uint8_t number;
        Block trailer;
        Key6 keyA, keyB;
    } sectors[] = {
        {1, sim::mifare::MakeTrailer(idA, {0x78, 0x77, 0x88, 0x00}, idB), idA, idB},
        {2, sim::mifare::MakeTrailer(walletA, {0x7F, 0x07, 0x88, 0x00}, walletB), walletA, walletB},
        {3, sim::mifare::MakeTrailer(protectedA, {0x78, 0x77, 0x88, 0x00}, protectedB), protectedA, protectedB},
    };
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        StartFamily(f);
        ASSERT_EQ(reader->MifareReset(), 0);
        for (const Sector& s : sectors) {
            const std::uint8_t trailer = std::uint8_t(s.number * 4 + 3);
            ASSERT_EQ(Authenticate(*reader, kCodeA, trailer, kTransport), 0);
            ASSERT_EQ(reader->MifareWrite(trailer, s.trailer), 0);
        }
        // Holder block with key B of the identification sector; key A may only read it.
        ASSERT_EQ(Authenticate(*reader, kCodeB, 6, idB), 0);
        EXPECT_EQ(reader->MifareWrite(6, Filled(0x11)), 0);
        ASSERT_EQ(Authenticate(*reader, kCodeA, 4, idA), 0);
        EXPECT_EQ(reader->MifareWrite(4, Filled(0x12)), -4);
        // Wallet block with key A, as a credit writes it.
        ASSERT_EQ(Authenticate(*reader, kCodeA, 9, walletA), 0);
        EXPECT_EQ(reader->MifareWrite(9, Filled(0x21)), 0);
        Block out{};
        EXPECT_EQ(reader->MifareRead(9, out), 0);
        EXPECT_EQ(out, Filled(0x21));
        // An issued sector no longer opens with the transport key.
        EXPECT_EQ(Authenticate(*reader, kCodeA, 7, kTransport), -4);
        ASSERT_EQ(reader->MifareReset(), 0);

        // The wash: key B of each sector clears its blocks and puts the transport trailer back.
        for (const Sector& s : sectors) {
            for (std::uint8_t b = std::uint8_t(s.number * 4); b < s.number * 4 + 3; ++b) {
                ASSERT_EQ(Authenticate(*reader, kCodeB, b, s.keyB), 0);
                EXPECT_EQ(reader->MifareWrite(b, Block{}), 0);
            }
            ASSERT_EQ(Authenticate(*reader, kCodeB, std::uint8_t(s.number * 4 + 3), s.keyB), 0);
            EXPECT_EQ(reader->MifareWrite(std::uint8_t(s.number * 4 + 3), transport), 0);
        }
        sim::mifare::Memory expected = MifareClassic1K(kUid).Contents();
        for (const Sector& s : sectors) expected[s.number * 4 + 3] = transport;
        EXPECT_EQ(card->Contents(), expected);
    }
}

TEST_F(MifareCommandsTest, ARefusedKeyLoadSendsNoAuthentication) {
    for (const Family& f : {kFamilies[1], kFamilies[2]}) {
        SCOPED_TRACE(f.name);
        StartFamily(f);
        const Bytes loadKey = Cat({{0xFF, 0x82, 0x00, 0x00, 0x06}, Of(kTransport)});
        rig->Readers().SetReply(contactless, loadKey, {0x63, 0x00});
        EXPECT_EQ(Authenticate(*reader, kCodeA, 4, kTransport), -4);
        EXPECT_EQ(reader->Sw1, 0x63);
        EXPECT_EQ(reader->Sw2, 0x00);
        EXPECT_EQ(Sent(), std::vector<Bytes>{loadKey});
        Block out{};
        EXPECT_EQ(reader->MifareRead(4, out), -4) << "nothing was authenticated";
    }
}

// A transmit that fails, at the key load or at the authentication after it, is -3 and nothing
// further is sent; a failed read hands nothing back and a failed write changes nothing.
TEST_F(MifareCommandsTest, ATransmitFailureIsMinusThree) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        const std::size_t commands = f.model == kModelW5181 ? 1 : 2;
        for (std::size_t k = 1; k <= commands; ++k) {
            SCOPED_TRACE(k);
            StartFamily(f);
            sim::ReaderKnobs knobs;
            knobs.pullCardAt = static_cast<int>(k);
            rig->Readers().SetKnobs(contactless, knobs);
            EXPECT_EQ(Authenticate(*reader, kCodeA, 4, kTransport), -3);
            EXPECT_EQ(Sent().size(), k);
        }

        StartFamily(f);
        sim::ReaderKnobs knobs;
        knobs.transmitFails = true;
        rig->Readers().SetKnobs(contactless, knobs);
        Block out = Filled(0xEE);
        EXPECT_EQ(reader->MifareRead(4, out), -3);
        EXPECT_EQ(out, Filled(0xEE));
        EXPECT_EQ(reader->MifareWrite(5, Filled(1)), -3);
        EXPECT_EQ(card->BlockAt(5), Block{});
    }
}

// A read hands back a block only when the reply holds exactly 16 bytes before 90 00.
TEST_F(MifareCommandsTest, AReadDeliversExactlySixteenBytes) {
    struct Case {
        std::size_t length;
        int result;
    } cases[] = {{16, 0}, {15, -4}, {17, -4}, {0, -4}, {255, -4}};
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        StartFamily(f);
        const Bytes readCommand =
            f.model == kModelW5181 ? Bytes{0x80, 0x11, 0x03, 0x00, 0x01, 0x05} : Bytes{0xFF, 0xB0, 0x00, 0x05, 0x10};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.length);
            Bytes reply(c.length, 0x42);
            reply.push_back(0x90);
            reply.push_back(0x00);
            rig->Readers().SetReply(contactless, readCommand, reply);
            Block out = Filled(0xEE);
            EXPECT_EQ(reader->MifareRead(5, out), c.result);
            EXPECT_EQ(out, c.result == 0 ? Filled(0x42) : Filled(0xEE));
        }
    }
}

// A reader refuses the Mifare frames of the other families: the card sees them and refuses them
// too, and nothing is authenticated or written.
TEST_F(MifareCommandsTest, AFamilyRefusesTheOtherFamiliesFrames) {
    using Auth = int (PCSC_M1::*)(std::uint8_t, std::uint8_t, std::span<const std::uint8_t, 6>);
    const Auth auths[] = {&PCSC_M1::MifareAuthW5181, &PCSC_M1::MifareAuthEastRiver, &PCSC_M1::MifareAuthD5};
    const std::array<std::uint8_t, 5> w5181Reset = {0x80, 0x11, 0x09, 0x00, 0x00};
    const std::array<std::uint8_t, 5> d5Reset = {0xFF, 0x71, 0x10, 0x00, 0x00};
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        StartFamily(f);
        for (int other = 0; other < 3; ++other) {
            if (other == f.model) continue;
            SCOPED_TRACE(other);
            EXPECT_EQ(reader->MifareReset(), 0);
            EXPECT_EQ(((*reader).*auths[other])(kCodeA, 4, kTransport), -4);
            Block out{};
            EXPECT_EQ(reader->MifareRead(4, out), -4);
        }
        EXPECT_EQ(reader->SendMifareReset(f.model == kModelD5 ? w5181Reset : d5Reset), -4);
        // The family's own frames still work, and nothing was written.
        EXPECT_EQ(reader->MifareReset(), 0);
        EXPECT_EQ(Authenticate(*reader, kCodeA, 4, kTransport), 0);
        EXPECT_EQ(card->Contents(), MifareClassic1K(kUid).Contents());
    }
}

TEST_F(MifareCommandsTest, WithoutAKnownFamilyOrCardNothingIsSent) {
    StartFamily(kFamilies[0]);
    Block out = Filled(0xEE);
    {
        PCSC_M1 unconnected;  // ReaderModel not known yet
        EXPECT_EQ(unconnected.MifareReset(), -3);
        EXPECT_EQ(unconnected.MifareAuthW5181(kCodeA, 4, kTransport), -3);
        EXPECT_EQ(unconnected.MifareAuthEastRiver(kCodeA, 4, kTransport), -3);
        EXPECT_EQ(unconnected.MifareAuthD5(kCodeA, 4, kTransport), -3);
        EXPECT_EQ(unconnected.MifareRead(4, out), -3);
        EXPECT_EQ(unconnected.MifareWrite(4, Filled(1)), -3);
    }
    reader->Disconnect();  // the family stays known, the card is gone
    EXPECT_EQ(reader->MifareReset(), -3);
    EXPECT_EQ(reader->MifareAuthW5181(kCodeA, 4, kTransport), -3);
    EXPECT_EQ(reader->MifareRead(4, out), -3);
    EXPECT_EQ(reader->MifareWrite(4, Filled(1)), -3);
    EXPECT_EQ(out, Filled(0xEE));
    EXPECT_EQ(Sent(), std::vector<Bytes>{});
}

// The one authentication entry for callers sends the attached family's frames: callers no longer
// choose a method by the family.
TEST_F(MifareCommandsTest, TheOneAuthenticationEntryTakesTheAttachedFamilysFrames) {
    const Bytes loadTransport = Cat({{0xFF, 0x82, 0x00, 0x00, 0x06}, Of(kTransport)});
    // clang-format off
    const std::vector<Bytes> frames[3] = {
        {Cat({{0x80, 0x11, 0x02, 0x00, 0x08, 0x07, 0x06}, Of(kTransport)})},
        {loadTransport, {0xFF, 0x88, 0x00, 0x06, 0x61, 0x00}},
        {loadTransport, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x06, 0x61, 0x00}},
    };
    // clang-format on
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        StartFamily(f);
        card->Program(6, Filled(0x66));
        EXPECT_EQ(reader->MifareAuth(kCodeB, 6, kTransport), 0);
        EXPECT_EQ(Sent(), frames[f.model]);
        // Key B of a transport trailer is readable and so opens no data block: key A reads.
        EXPECT_EQ(reader->MifareAuth(kCodeA, 6, kTransport), 0);
        Block out{};
        EXPECT_EQ(reader->MifareRead(6, out), 0);
        EXPECT_EQ(out, Filled(0x66));
        EXPECT_EQ(reader->MifareAuth(kCodeA, 8, kKeyA), -4) << "a wrong key";
        EXPECT_EQ(reader->Sw1, 0x63);
    }
    PCSC_M1 unconnected;
    EXPECT_EQ(unconnected.MifareAuth(kCodeA, 4, kTransport), -3);
    EXPECT_TRUE(boxes->Texts().empty());
}

}  // namespace
