// The simulated readers inside a real pcscd, through the reader driver and the reader server:
// what an application sees of them through pcsc-lite.
#include "sim/readers/reader_rig.h"
#include "sim/readers/test_cards.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Reader names without the suffix pcsc-lite adds: a two-digit index and 00, as in kContact + " 01
// 00".
const std::string kContact = "Watchdata W5181 Contact Reader";
const std::string kContactless = "Watchdata W5181 Contactless Reader";
// GET CHALLENGE for four bytes; ChallengeCard answers A0 A1 A2 A3 90 00.
const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x04};

class PcscdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips with the rig's reason when pcscd cannot be run here.
        if (const std::string why = ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
    }

    // A context and an exclusive connection to `listedName`.
    LONG Connect(const std::string& listedName, SCARDHANDLE* card, DWORD* protocol) {
        // Always exclusive, accepting T0 or T1.
        return rig.Api().Connect(context, listedName, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                 card, protocol);
    }
    LONG Send(SCARDHANDLE card, DWORD protocol, const Bytes& command, Bytes* reply) {
        // A failed transmit leaves `reply` empty; a successful one leaves exactly the returned
        // length.
        reply->assign(260, 0);
        DWORD length = 260;
        LONG rv = rig.Api().Transmit(card, protocol, command.data(), static_cast<DWORD>(command.size()), reply->data(),
                                     &length);
        reply->resize(rv == SCARD_S_SUCCESS ? length : 0);
        return rv;
    }
    void StartWith(ReaderFamily family) {
        rig.Readers().AddFamily(family);
        rig.Start();
        // The context is made only after the rig is started.
        ASSERT_EQ(rig.Api().EstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_S_SUCCESS);
    }
    void TearDown() override {
        // A context of 0 means SetUp skipped or StartWith failed before establishing one.
        if (context) rig.Api().ReleaseContext(context);
    }

    ReaderRig rig{ReaderRig::Mode::Pcscd};
    SCARDCONTEXT context = 0;
};

TEST_F(PcscdTest, ListsTheReadersInOrderWithSuffixes) {
    rig.Readers().AddReader(kContactless, ReaderFirmware::W5181);
    rig.Readers().AddReader(kContact, ReaderFirmware::W5181);
    rig.Readers().AddReader("DC.Ltd D5 Contactless_Reader", ReaderFirmware::D5);
    rig.Start();
    // Listed in the order added, with indices 00, 01 and 02.
    EXPECT_EQ(rig.ListedNames(), (std::vector<std::string>{kContactless + " 00 00", kContact + " 01 00",
                                                           "DC.Ltd D5 Contactless_Reader 02 00"}));
    EXPECT_EQ(rig.ListedNames(), rig.Readers().ListedNames()) << "the same names in-process";
}

TEST_F(PcscdTest, ExclusiveConnectEmptyReaderAndCommands) {
    StartWith(ReaderFamily::W5181);
    rig.Insert(kContact, std::make_shared<ChallengeCard>());
    SCARDHANDLE card = 0, other = 0;
    DWORD protocol = 0, otherProtocol = 0;
    // In the W5181 family the contact reader comes first (00 00) and the contactless second (01
    // 00).
    ASSERT_EQ(Connect(kContact + " 00 00", &card, &protocol), SCARD_S_SUCCESS);
    // While the first exclusive connection stands, a second to the same reader gets a sharing
    // violation.
    EXPECT_EQ(Connect(kContact + " 00 00", &other, &otherProtocol), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(Connect(kContactless + " 01 00", &other, &otherProtocol), SCARD_E_NO_SMARTCARD);

    Bytes reply;
    ASSERT_EQ(Send(card, protocol, kChallenge, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0x90, 0x00}));
    EXPECT_EQ(rig.Api().Disconnect(card, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
    // An empty string means no context or connection is left open after the disconnect.
    EXPECT_EQ(rig.WhatIsLeftOpen(), "");
}

TEST_F(PcscdTest, SwapAndPullEndTheConnection) {
    StartWith(ReaderFamily::D5);
    const std::string reader = "DC.Ltd D5 Contactless_Reader";
    rig.Insert(reader, std::make_shared<ChallengeCard>(Bytes{1, 2, 3, 4}));
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    Bytes reply;
    ASSERT_EQ(Connect(reader + " 01 00", &card, &protocol), SCARD_S_SUCCESS);
    // The D5 reader answers FF CA with the card's UID 1 2 3 4 and 90 00.
    ASSERT_EQ(Send(card, protocol, {0xFF, 0xCA, 0x00, 0x00, 0x00}, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, (Bytes{1, 2, 3, 4, 0x90, 0x00}));

    rig.Insert(reader, std::make_shared<ChallengeCard>(Bytes{5, 6, 7, 8}));  // a swap
    // The old connection is refused after the swap; disconnecting and connecting again reaches the
    // new card, UID 5 6 7 8.
    EXPECT_NE(Send(card, protocol, kChallenge, &reply), SCARD_S_SUCCESS);
    rig.Api().Disconnect(card, SCARD_LEAVE_CARD);
    ASSERT_EQ(Connect(reader + " 01 00", &card, &protocol), SCARD_S_SUCCESS);
    ASSERT_EQ(Send(card, protocol, {0xFF, 0xCA, 0x00, 0x00, 0x00}, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, (Bytes{5, 6, 7, 8, 0x90, 0x00}));

    // With shortReplyAt 1 the next reply stops after its first byte; with refuseD5Setup the FF 70
    // command below gets 6A 80.
    rig.Readers().SetKnobs(reader, ReaderKnobs{.shortReplyAt = 1, .refuseD5Setup = true});
    ASSERT_EQ(Send(card, protocol, kChallenge, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, Bytes{0xA0}) << "a one-byte reply reaches the application";
    ASSERT_EQ(Send(card, protocol, {0xFF, 0x70, 0x00, 0x00, 0x03, 0xFF, 0xFE, 0x01}, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0x6A, 0x80}));

    rig.Readers().SetKnobs(reader, ReaderKnobs{.transmitFails = true});
    EXPECT_NE(Send(card, protocol, kChallenge, &reply), SCARD_S_SUCCESS);

    // With pullCardAt 1 the card is gone during the next transmit, and the reader's card serial
    // reads 0 afterwards.
    rig.Readers().SetKnobs(reader, ReaderKnobs{.pullCardAt = 1});
    EXPECT_NE(Send(card, protocol, kChallenge, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(rig.Readers().CardSerial(rig.Readers().Find(reader)), 0u);
    rig.Api().Disconnect(card, SCARD_LEAVE_CARD);
}

TEST_F(PcscdTest, NoServiceOnceStopped) {
    StartWith(ReaderFamily::EastRiver);
    rig.StopService();
    SCARDCONTEXT none = 0;
    // Once the service is stopped, a new context gets SCARD_E_NO_SERVICE.
    EXPECT_EQ(rig.Api().EstablishContext(SCARD_SCOPE_SYSTEM, &none), SCARD_E_NO_SERVICE);
}

}  // namespace
}  // namespace sim
